// The read routes' id reader: text that is no integer keeps the parse
// refusal naming it (and its position in a pair); an integer of zero or
// less gets the id type's text; signs and leading zeros read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/http/extract.h"

namespace vostrek::http {
namespace path_read_id_test {

Request with_params(std::vector<PathParam> params) {
  Request request;
  request.params = std::move(params);
  return request;
}

TEST(PathReadId, RefusesEachFormWithItsOwnText) {
  struct Case {
    std::string text;
    std::int64_t id;  // 0: refused
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"7", 7, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"0", 0, "Invalid URL: NodeId must be a positive integer"},
      {"+0", 0, "Invalid URL: NodeId must be a positive integer"},
      {"-4", 0, "Invalid URL: NodeId must be a positive integer"},
      {"abc", 0, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"1.5", 0, "Invalid URL: Cannot parse `1.5` to a `i64`"},
      {" 7", 0, "Invalid URL: Cannot parse ` 7` to a `i64`"},
      {"+", 0, "Invalid URL: Cannot parse `+` to a `i64`"},
      {"9223372036854775808", 0, "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = with_params({{.name = "id", .value = c.text}});
    const auto read = path_read_id(request, "id", "NodeId");
    if (c.id != 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, c.id);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), (Refusal{.status = 400, .text = c.refusal}));
    }
  }
}

TEST(PathReadId, APairNamesThePositionOfTextThatIsNoInteger) {
  const auto request = with_params({{.name = "id", .value = "5"}, {.name = "action_id", .value = "x"}});
  EXPECT_EQ(path_read_id(request, "id", "NodeId"), 5);
  EXPECT_EQ(path_read_id(request, "action_id", "ActionId").error().text,
            "Invalid URL: Cannot parse value at index 1 with value `x` to a `i64`");
  const auto zero = with_params({{.name = "id", .value = "5"}, {.name = "action_id", .value = "0"}});
  EXPECT_EQ(path_read_id(zero, "action_id", "ActionId").error().text,
            "Invalid URL: ActionId must be a positive integer");
}

}  // namespace path_read_id_test
}  // namespace vostrek::http
