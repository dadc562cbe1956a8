// The rule by which the output refresh finds an accepted output that shows
// an invoked action.
#include "app_server/product/threads/read_projections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace product_threads_read_projections_test {

using vostrek::app_server::product::output_contains_invoke_action;

// The search goes through arrays and objects at any depth. A match needs one object that holds
// both the kind "invoke" as text and an integer id from the invoked set.
TEST(OutputContainsInvokeAction, AnInvokeObjectOfAnInvokedActionAtAnyDepth) {
  const std::set<std::int64_t> invoked = {7, 9};
  struct Case {
    const char* name;
    const char* output;
    bool found;
  };
  // In the nested case, 7 belongs to a "navigate" action and is passed over, while 9 in the next
  // object matches. An id inside a child object does not count for its parent, and "7" and 7.5 are
  // not taken as 7.
  const std::vector<Case> cases = {
      {"at the top", R"({"kind":"invoke","id":7})", true},
      {"deep in arrays and objects",
       R"({"layers":[{"actions":[{"kind":"navigate","id":7},{"kind":"invoke","id":9}]}]})", true},
      {"inside a list at the top", R"([1,"x",{"kind":"invoke","id":9}])", true},
      {"another action id", R"({"kind":"invoke","id":8})", false},
      {"another kind", R"({"kind":"navigate","id":7})", false},
      {"the id as text", R"({"kind":"invoke","id":"7"})", false},
      {"the id as a fraction", R"({"kind":"invoke","id":7.5})", false},
      {"no id", R"({"kind":"invoke","action":{"id":7}})", false},
      {"a kind that is not text", R"({"kind":["invoke"],"id":7})", false},
      {"a scalar", R"("invoke")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_contains_invoke_action(vostrek::json::SharedValue(nlohmann::json::parse(c.output)), invoked),
              c.found);
  }
  // With no invoked action nothing can match, even though this output was found in the first case.
  EXPECT_FALSE(output_contains_invoke_action(
      vostrek::json::SharedValue(nlohmann::json::parse(R"({"kind":"invoke","id":7})")), {}));
}

}  // namespace product_threads_read_projections_test
