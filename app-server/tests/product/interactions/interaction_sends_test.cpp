/*
 * Checks that two lists of submitted inputs are compared as multisets: order is ignored, while the
 * number of copies, the exact text and the kind of a JSON number all count. A helper builds the
 * text inputs, and one table of cases is run through the comparison in both directions.
 */
#include "app_server/product/interactions/interaction_sends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/input.h"
#include "graph/model/input_action.h"

namespace interaction_sends_test {

using vostrek::app_server::product::submitted_input_semantic_multisets_match;
using vostrek::graph::InputAction;
using vostrek::graph::SubmittedInput;
using vostrek::graph::SubmittedInputValue;

SubmittedInput sends_text_input(const std::string& prompt, const std::string& text,
                                nlohmann::json weight = nlohmann::json()) {
  InputAction action{.control = vostrek::graph::InputControl::text,
                     .prompt = prompt,
                     .options = {},
                     .minimum_selections = std::nullopt,
                     .extra = {}};
  // A null weight adds no key at all, so the default argument yields an input whose `extra` is
  // empty.
  if (!weight.is_null()) action.extra.emplace("weight", std::move(weight));
  return SubmittedInput{.action = std::move(action), .value = SubmittedInputValue::text(text)};
}

TEST(SubmittedInputMultisets, OrderIsIgnoredDuplicatesCountAndNumbersKeepTheirKind) {
  const auto x = sends_text_input("p", "x");
  const auto y = sends_text_input("p", "y");
  struct Case {
    const char* name;
    std::vector<SubmittedInput> left;
    std::vector<SubmittedInput> right;
    bool match;
  };
  // The weights 1 and 1.0 compare equal under nlohmann's own `==`, so this case fails if the match
  // relies on plain JSON equality.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"another order", {x, y}, {y, x}, true},
      {"a duplicate is not another input", {x, x}, {x, y}, false},
      {"another length", {x}, {x, x}, false},
      {"an integer is no fraction",
       {sends_text_input("p", "x", nlohmann::json(1))},
       {sends_text_input("p", "x", nlohmann::json(1.0))},
       false},
      {"text is compared exactly", {sends_text_input("p", "x ")}, {x}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submitted_input_semantic_multisets_match(c.left, c.right), c.match);
    // Swapping the sides checks that the answer is symmetric.
    EXPECT_EQ(submitted_input_semantic_multisets_match(c.right, c.left), c.match);
  }
}

}  // namespace interaction_sends_test
