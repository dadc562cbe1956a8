// Writing records: table order, the none rules, leaf forms, generic values
// and the round trip text -> record -> text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::json_write_test {

enum class Side { left, right };

struct Node {
  std::int64_t id = 0;
  std::optional<std::string> client_key;      // left out when none
  std::optional<std::int64_t> leased_action;  // null when none
  std::string title;
  std::vector<std::int64_t> input_action_ids;  // left out when empty
  bool converted = false;                      // left out when false
  std::string renderer = "svg";                // always written
  // Has three states where std::optional has two: a default one is absent, Presence::null() is an
  // explicit null, and assigning a string makes it a value.
  json::Presence<std::string> patch;           // absent left out, null written
  nlohmann::json detail;
  Side side = Side::left;
};

struct Numbers {
  double ratio = 0;
  std::int32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t negative = 0;
  std::array<double, 2> point{};
  std::map<Side, std::string> by_side;
  std::map<std::string, bool> flags;
};

struct Empty {};

}  // namespace vostrek::json_write_test

namespace vostrek::json {

using namespace vostrek::json_write_test;

// The specialization has to stand before the code that uses it, since specializing a template
// after it was instantiated is ill-formed.
template <>
struct Enum<Side> {
  static constexpr std::pair<std::string_view, Side> values[] = {{"left", Side::left}, {"right", Side::right}};
};

template <>
struct Shape<Node> {
  static constexpr std::string_view name = "Node";
  // The order here is the order of the written text. An optional without omit becomes null when
  // empty, as leasedActionId does; with omit the key is dropped, as for clientKey. Giving
  // defaulted a value instead of omit keeps the key in the text even when the member equals that
  // value, so renderer is written as svg.
  static constexpr auto members =
      json::members(json::required("id", &Node::id), json::optional("clientKey", &Node::client_key, json::omit),
                    json::optional("leasedActionId", &Node::leased_action), json::required("title", &Node::title),
                    json::defaulted("inputActionIds", &Node::input_action_ids, json::omit),
                    json::defaulted("convertedFromInvoke", &Node::converted, json::omit),
                    json::defaulted("renderer", &Node::renderer, "svg"), json::optional("patch", &Node::patch),
                    json::defaulted("detail", &Node::detail, json::omit), json::required("side", &Node::side));
};

template <>
struct Shape<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto members =
      json::members(json::required("ratio", &Numbers::ratio), json::required("small", &Numbers::small),
                    json::required("big", &Numbers::big), json::required("negative", &Numbers::negative),
                    json::required("point", &Numbers::point), json::required("bySide", &Numbers::by_side),
                    json::required("flags", &Numbers::flags));
};

template <>
struct Shape<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto members = json::members();
};

}  // namespace vostrek::json

namespace vostrek::json_write_test {
namespace json_write_test {

TEST(JsonWrite, MembersInTableOrderWithTheirNoneRules) {
  Node node;
  node.id = 7;
  node.title = "T";
  // Five of the ten members appear. clientKey is none, inputActionIds empty, converted false,
  // patch absent and detail null, so their keys are dropped, while the empty leased action still
  // shows as null.
  EXPECT_EQ(json::write_text(node), R"({"id":7,"leasedActionId":null,"title":"T","renderer":"svg","side":"left"})");

  node.client_key = "k";
  node.leased_action = 3;
  node.input_action_ids = {4, 5};
  node.converted = true;
  node.renderer = "html";
  node.patch = json::Presence<std::string>::null();
  node.detail = nlohmann::json::parse(R"({"z":1,"a":{"y":[true,null],"b":"\u00e9"}})");
  node.side = Side::right;
  EXPECT_EQ(
      json::write_text(node),
      R"({"id":7,"clientKey":"k","leasedActionId":3,"title":"T","inputActionIds":[4,5],)"
      R"("convertedFromInvoke":true,"renderer":"html","patch":null,"detail":{"a":{"b":"é","y":[true,null]},"z":1},)"
      R"("side":"right"})");

  node.patch = std::string("p");
  EXPECT_NE(json::write_text(node).find(R"("patch":"p")"), std::string::npos);
  EXPECT_EQ(json::write_text(Empty{}), "{}");
}

TEST(JsonWrite, LeafFormsUseTheSharedFormatters) {
  Numbers numbers;
  numbers.ratio = 1.0;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
  // literal would start from a wider type.
  numbers.small = -2147483647 - 1;
  numbers.big = 18446744073709551615u;
  numbers.negative = INT64_MIN;
  numbers.point = {0.5, 1e16};
  numbers.by_side = {{Side::right, "r"}, {Side::left, "l"}};
  // Keys compare as unsigned bytes, so é, starting with 0xc3, sorts after b, 0x62.
  numbers.flags = {{"b", true}, {"a", false}, {"\xc3\xa9", true}};
  EXPECT_EQ(json::write_text(numbers),
            R"({"ratio":1.0,"small":-2147483648,"big":18446744073709551615,"negative":-9223372036854775808,)"
            R"("point":[0.5,1e16],"bySide":{"left":"l","right":"r"},"flags":{"a":false,"b":true,"é":true}})");

  EXPECT_EQ(json::write_text(std::string("a\"b\\\n\x01/\xc3\xa9")), R"("a\"b\\\n\u0001/é")");
  EXPECT_EQ(json::write_text(std::optional<std::int64_t>{}), "null");
  EXPECT_EQ(json::write_text(std::vector<std::optional<bool>>{true, std::nullopt}), "[true,null]");
  EXPECT_EQ(json::write_text(std::pair<std::string, double>{"x", -0.0}), R"(["x",-0.0])");

  std::string out = "prefix:";
  json::append(out, std::vector<std::int64_t>{});
  EXPECT_EQ(out, "prefix:[]");
}

TEST(JsonWrite, RoundTripKeepsTheText) {
  // Each text must already be in the writer's own form, with keys in table order and dropped
  // members missing, or the comparison would fail even for a correct read. The second one carries
  // the largest signed 64-bit integer, an escaped NUL and an empty renderer, which must not fall
  // back to svg.
  const std::string texts[] = {
      R"({"id":1,"leasedActionId":null,"title":"","renderer":"svg","side":"left"})",
      R"({"id":9223372036854775807,"clientKey":"\u0000\t","leasedActionId":-1,"title":"\"é\"",)"
      R"("inputActionIds":[1],"convertedFromInvoke":true,"renderer":"","patch":"p","detail":[{"a":1.5}],"side":"right"})",
  };
  for (const auto& text : texts) {
    const auto node = json::read_text<Node>(text);
    ASSERT_TRUE(node) << node.error().with_path();
    EXPECT_EQ(json::write_text(*node), text);
  }
  // Reading fills what the text left out; writing shows the table's form.
  const auto sparse = json::read_text<Node>(R"({"side":"left","title":"t","id":2,"renderer":"svg","patch":null})");
  ASSERT_TRUE(sparse);
  // side came first in the input and patch was null: the keys return to table order, the null
  // patch stays, and leasedActionId, missing from the input, is written as null.
  EXPECT_EQ(json::write_text(*sparse),
            R"({"id":2,"leasedActionId":null,"title":"t","renderer":"svg","patch":null,"side":"left"})");
}

TEST(JsonWrite, AsAGenericValueMembersComeOutSorted) {
  Node node;
  node.id = 7;
  node.title = "T";
  node.client_key = "k";
  const nlohmann::json value = json::to_value(node);
  EXPECT_TRUE(value.is_object());
  EXPECT_EQ(value["id"].get<std::int64_t>(), 7);
  EXPECT_TRUE(value["leasedActionId"].is_null());
  EXPECT_EQ(json::write_value(value),
            R"({"clientKey":"k","id":7,"leasedActionId":null,"renderer":"svg","side":"left","title":"T"})");
  // A zero double must stay a float and not turn into the integer 0.
  EXPECT_TRUE(json::to_value(Numbers{})["ratio"].is_number_float());

  // Node has no equality operator, so the two records are compared through their text.
  const auto back = json::read_value<Node>(value);
  ASSERT_TRUE(back) << back.error().with_path();
  EXPECT_EQ(json::write_text(*back), json::write_text(node));
}

}  // namespace json_write_test
}  // namespace vostrek::json_write_test
