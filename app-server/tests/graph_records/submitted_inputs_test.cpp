// Submitted inputs as the app server reads them from an interaction's
// input, input children as the graph server answers a created interaction,
// the child ids, and the two texts the app server writes itself: the child
// receipt and the submitted-input draft it measures a send with.
#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"

namespace vostrek::app_server::graph_records_submitted_inputs {

using graph::InteractionInputChild;
using graph::InteractionInputChildId;
using graph::SubmittedInput;
using graph::SubmittedInputDraft;
using graph::SubmittedInputValue;

using Case = conformance::ExpectedCase;

template <class T>
void expect_table(const std::vector<Case>& cases) {
  conformance::expect_expected_table<T>(cases);
}

// A graph-server answer as the app server reads it.
template <class T>
std::expected<T, json::ReadError> app_value(std::string_view text) {
  // Malformed JSON makes parse throw, so a ReadError speaks only of the shape of the value. parse
  // also keeps the last of two members with one name, which the child receipt test below makes use
  // of.
  return json::read_value<T>(nlohmann::json::parse(text), json::Profile::app);
}

// Already in the form that is written back, so the same text can stand in inputs and in expected
// outputs.
const std::string question = R"({"control":"text","prompt":"Why?"})";
// The cases below also give this record as [1,2,3], its positional form, and expect this text
// back.
const std::string occurrence = R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3})";
// One text for the different ways a value can fail: neither form fits, and the reason inside
// either form is not reported.
const std::string neither = "data did not match any variant of untagged enum SubmittedInputValue";

// The outer record and its action treat extra members differently. SubmittedInput admits action
// and value only, and even a null under another name is refused. The action keeps a member it does
// not know, here hint, and writes it after its own. Its prompt may be missing but is still
// written, while control is required.
TEST(SubmittedInputRecords, Input) {
  const std::string input = R"({"action":)" + question + R"(,"value":{"text":"yes"}})";
  expect_table<SubmittedInput>({
      {"member form", input, input},
      {"members in another order", R"({"value":{"text":"yes"},"action":)" + question + "}", input},
      {"positional form", "[" + question + R"(,{"text":"yes"}])", input},
      {"positional form, one element", "[" + question + "]",
       "invalid length 1, expected struct SubmittedInput with 2 elements"},
      {"positional form, three elements", "[" + question + R"(,{"text":"yes"},null])",
       "invalid length 3, expected fewer elements in array"},
      {"extra member", R"({"action":)" + question + R"(,"note":"n","value":{"text":"yes"}})",
       "unknown field `note`, expected `action` or `value`"},
      {"extra member null", R"({"action":)" + question + R"(,"value":{"text":"yes"},"zz":null})",
       "unknown field `zz`, expected `action` or `value`"},
      {"no action", R"({"value":{"text":"yes"}})", "missing field `action`"},
      {"no value", R"({"action":)" + question + "}", "missing field `value`"},
      {"action without control", R"({"action":{"prompt":"Why?"},"value":{"text":"yes"}})", "missing field `control`"},
      {"action keeps its extra members", R"({"action":{"control":"text","hint":1},"value":{"text":"yes"}})",
       R"({"action":{"control":"text","prompt":"","hint":1},"value":{"text":"yes"}})"},
      {"value of neither form", R"({"action":)" + question + R"(,"value":{}})", neither},
      {"string", R"("input")", "invalid type: string \"input\", expected struct SubmittedInput"},
  });
}

// One member alone decides the form: text with a string, or selected with a list of options. A
// second member spoils both forms, so {"text":"yes","selected":[]} matches neither although each
// half would read alone. One faulty option fails the whole selection, and its own error gives way
// to the general message. Options keep their order, with key written before label. Unlike
// SubmittedInput, the value has no array form.
TEST(SubmittedInputRecords, ValueForms) {
  expect_table<SubmittedInputValue>({
      {"text", R"({"text":"yes"})", R"({"text":"yes"})"},
      {"empty text", R"({"text":""})", R"({"text":""})"},
      {"empty selection", R"({"selected":[]})", R"({"selected":[]})"},
      {"selection in the order given", R"({"selected":[{"key":"b","label":"B"},{"label":"A","key":"a"}]})",
       R"({"selected":[{"key":"b","label":"B"},{"key":"a","label":"A"}]})"},
      {"both members", R"({"text":"yes","selected":[]})", neither},
      {"text and another member", R"({"text":"yes","note":1})", neither},
      {"empty object", "{}", neither},
      {"text a number", R"({"text":5})", neither},
      {"text null", R"({"text":null})", neither},
      {"selected an object", R"({"selected":{}})", neither},
      {"selected holding a faulty option", R"({"selected":[{"key":"a"}]})", neither},
      {"selected holding a string", R"({"selected":["a"]})", neither},
      {"array holding one string", R"(["yes"])", neither},
      {"array holding a selection", R"([[]])", neither},
      {"null", "null", neither},
      {"string", R"("yes")", neither},
      {"number", "5", neither},
      {"boolean", "true", neither},
  });
}

TEST(SubmittedInputRecords, ValueFromBody) {
  // The reported column is that of the value's last character: {"text":"yes","text":"no"} is 26
  // characters long, {"text":"yes","selected":[]} is 28 and ["yes"] is 7. Editing one of these
  // inputs means counting its column again.
  constexpr std::string_view neither_at = "data did not match any variant of untagged enum SubmittedInputValue at ";
  const std::string at_26 = std::string(neither_at) + "line 1 column 26";
  const std::string at_28 = std::string(neither_at) + "line 1 column 28";
  const std::string at_7 = std::string(neither_at) + "line 1 column 7";
  using conformance::Via;
  // The cases refer to the strings at_26, at_28 and at_7, so those must stay alive until the table
  // has run. A member given twice is refused on this path, whereas a text that first goes through
  // nlohmann::json::parse has already lost the earlier one.
  const conformance::Case value_bodies[] = {
      {.name = "text", .via = Via::path, .input = R"({"text":"yes"})", .writes = R"({"text":"yes"})"},
      {.name = "selection with white space",
       .via = Via::path,
       .input = R"({ "selected": [ {"key": "a", "label": "A"} ] })",
       .writes = R"({"selected":[{"key":"a","label":"A"}]})"},
      {.name = "text twice", .via = Via::path, .input = R"({"text":"yes","text":"no"})", .fails = at_26},
      {.name = "both forms", .via = Via::path, .input = R"({"text":"yes","selected":[]})", .fails = at_28},
      {.name = "array", .via = Via::path, .input = R"(["yes"])", .fails = at_7},
  };
  conformance::expect_table<SubmittedInputValue>(value_bodies);
}

// Left without its closing brace so that with_child_member can append to it. It is built from
// question and occurrence, which must stay defined above it: these strings are initialised in the
// order in which the file defines them.
const std::string child_open = R"({"id":"interaction-input-child:7","parentInteractionNodeId":4,"occurrence":)" +
                               occurrence + R"(,"sourceNodeId":5,"action":)" + question +
                               R"(,"value":{"text":"yes"},"attemptKey":"attempt-1",)"
                               R"("authorityDigest":"sha256:interaction-input-authority:v1:ab",)"
                               R"("semanticDigest":"sha256:interaction-input-semantic:v1:cd")";
const std::string child = child_open + "}";

// Expects a name with its value and no comma. A new name gives an extra member; a name already
// present comes second and wins, so a case can replace one value and leave the other eight as they
// were.
std::string with_child_member(std::string_view member) { return child_open + "," + std::string(member) + "}"; }

// Extra members are dropped at this level but refused inside occurrence and value. The id is
// reduced to its number, so 007 is written as 7. The digests are taken as plain text with no check
// of their form, though a null is refused. Of several missing members the first in the record's
// order is named: the input without action, value, key and digests reports action, and the one
// that lacks only the digests reports authorityDigest.
TEST(SubmittedInputRecords, InputChild) {
  expect_table<InteractionInputChild>({
      {"member form", child, child},
      {"extra member", with_child_member(R"("note":{"a":1})"), child},
      {"positional form",
       R"(["interaction-input-child:7",4,[1,2,3],5,)" + question +
           R"(,{"text":"yes"},"attempt-1","sha256:interaction-input-authority:v1:ab",)"
           R"("sha256:interaction-input-semantic:v1:cd"])",
       child},
      {"positional form, eight elements",
       R"(["interaction-input-child:7",4,[1,2,3],5,)" + question +
           R"(,{"text":"yes"},"attempt-1","sha256:interaction-input-authority:v1:ab"])",
       "invalid length 8, expected struct InteractionInputChild with 9 elements"},
      {"id with leading zeros", with_child_member(R"("id":"interaction-input-child:007")"), child},
      {"any digest text", with_child_member(R"("authorityDigest":"not a digest","semanticDigest":"")"),
       R"({"id":"interaction-input-child:7","parentInteractionNodeId":4,"occurrence":)" + occurrence +
           R"(,"sourceNodeId":5,"action":)" + question +
           R"(,"value":{"text":"yes"},"attemptKey":"attempt-1","authorityDigest":"not a digest",)"
           R"("semanticDigest":""})"},
      {"id 0", with_child_member(R"("id":"interaction-input-child:0")"),
       "InteractionInputChildId must be a positive integer"},
      {"id a number", with_child_member(R"("id":7)"), "invalid type: integer `7`, expected a string"},
      {"parent 0", with_child_member(R"("parentInteractionNodeId":0)"), "NodeId must be a positive integer"},
      {"source node -1", with_child_member(R"("sourceNodeId":-1)"), "NodeId must be a positive integer"},
      {"occurrence extra member",
       with_child_member(R"("occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"x":0})"),
       "unknown field `x`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, `actionId`"},
      {"action without control", with_child_member(R"("action":{"prompt":"Why?"})"), "missing field `control`"},
      {"value of neither form", with_child_member(R"("value":{"text":"yes","x":1})"), neither},
      {"attempt key null", with_child_member(R"("attemptKey":null)"), "invalid type: null, expected a string"},
      {"semantic digest null", with_child_member(R"("semanticDigest":null)"), "invalid type: null, expected a string"},
      {"empty object", "{}", "missing field `id`"},
      {"only an id", R"({"id":"interaction-input-child:7"})", "missing field `parentInteractionNodeId`"},
      {"no occurrence", R"({"id":"interaction-input-child:7","parentInteractionNodeId":4,"sourceNodeId":5})",
       "missing field `occurrence`"},
      {"no action, value, digests",
       R"({"id":"interaction-input-child:7","parentInteractionNodeId":4,"occurrence":[1,2,3],"sourceNodeId":5})",
       "missing field `action`"},
      {"no digests",
       R"({"id":"interaction-input-child:7","parentInteractionNodeId":4,"occurrence":[1,2,3],"sourceNodeId":5,)"
       R"("action":)" +
           question + R"(,"value":{"text":"yes"},"attemptKey":"k"})",
       "missing field `authorityDigest`"},
  });
}

// The checks run in order: namespace, number, positive. The prefix with its colon must match
// exactly, case included. What follows may have one sign and then digits only, and must fit an
// i64: 2^63 is too large, while -2^63 fits and so fails only for not being positive, as do 0, +0
// and -0. Leading zeros and a plus are accepted but not kept, so +12 is written as 12 and
// different texts can name the same id.
TEST(SubmittedInputRecords, InputChildIds) {
  expect_table<InteractionInputChildId>({
      {"12", R"("interaction-input-child:12")", R"("interaction-input-child:12")"},
      {"leading zeros", R"("interaction-input-child:007")", R"("interaction-input-child:7")"},
      {"plus sign", R"("interaction-input-child:+12")", R"("interaction-input-child:12")"},
      {"largest", R"("interaction-input-child:9223372036854775807")",
       R"("interaction-input-child:9223372036854775807")"},
      {"prefix alone", R"("interaction-input-child:")", "cannot parse integer from empty string"},
      {"-3", R"("interaction-input-child:-3")", "InteractionInputChildId must be a positive integer"},
      {"0", R"("interaction-input-child:0")", "InteractionInputChildId must be a positive integer"},
      {"+0", R"("interaction-input-child:+0")", "InteractionInputChildId must be a positive integer"},
      {"-0", R"("interaction-input-child:-0")", "InteractionInputChildId must be a positive integer"},
      {"lone plus", R"("interaction-input-child:+")", "invalid digit found in string"},
      {"lone minus", R"("interaction-input-child:-")", "invalid digit found in string"},
      {"two signs", R"("interaction-input-child:+-1")", "invalid digit found in string"},
      {"trailing space", R"("interaction-input-child:12 ")", "invalid digit found in string"},
      {"inner space", R"("interaction-input-child: 12")", "invalid digit found in string"},
      {"separator", R"("interaction-input-child:1_000")", "invalid digit found in string"},
      {"exponent", R"("interaction-input-child:1e3")", "invalid digit found in string"},
      {"2^63", R"("interaction-input-child:9223372036854775808")", "number too large to fit in target type"},
      {"below -2^63", R"("interaction-input-child:-9223372036854775809")", "number too small to fit in target type"},
      {"-2^63", R"("interaction-input-child:-9223372036854775808")",
       "InteractionInputChildId must be a positive integer"},
      {"capital first letter", R"("Interaction-input-child:12")", "InteractionInputChildId has an invalid namespace"},
      {"no prefix", R"("12")", "InteractionInputChildId has an invalid namespace"},
      {"prefix without its colon", R"("interaction-input-child12")",
       "InteractionInputChildId has an invalid namespace"},
      {"leading space", R"(" interaction-input-child:12")", "InteractionInputChildId has an invalid namespace"},
      {"shorter than the prefix", R"("interaction-input")", "InteractionInputChildId has an invalid namespace"},
      {"empty", R"("")", "InteractionInputChildId has an invalid namespace"},
      {"number", "12", "invalid type: integer `12`, expected a string"},
      {"null", "null", "invalid type: null, expected a string"},
  });
}

TEST(SubmittedInputRecords, ChildReceiptWritesEveryMemberInOrder) {
  // The second child carries its id twice, 7 at the front and 8 at the end. The later one counts,
  // and it is still written in first place.
  const auto children = app_value<std::vector<InteractionInputChild>>(
      "[" + child + "," + with_child_member(R"("id":"interaction-input-child:8")") + "]");
  ASSERT_TRUE(children) << children.error().message;
  std::string second = child;
  // The first :7" in the text is the end of the id, so swapping these three characters turns 7
  // into 8 there and leaves the rest alone.
  second.replace(second.find(":7\""), 3, ":8\"");
  EXPECT_EQ(json::write_text(*children), "[" + child + "," + second + "]");

  // A copy, so the list stays as it was read. An id made from the bare number 7 must be written
  // with its prefix.
  InteractionInputChild seven = children->front();
  seven.id = InteractionInputChildId::unchecked(7);
  EXPECT_EQ(json::write_text(seven.id), R"("interaction-input-child:7")");
}

// The product service counts these bytes against the turn record limit.
TEST(SubmittedInputRecords, DraftWrittenCompactWithFiveMembers) {
  // Read from JSON to get an action with options and a minimum, which the draft has to carry
  // through unchanged.
  const auto question_read = app_value<graph::InputAction>(
      R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
      R"("minimumSelections":1})");
  ASSERT_TRUE(question_read) << question_read.error().message;
  // Only B is selected while both options stay in the action. The three ids stand directly in the
  // draft, not inside an occurrence record as they do in a child.
  const SubmittedInputDraft draft{
      .presenting_interaction_node_id = graph::NodeId::unchecked(11),
      .presenting_layer_id = graph::LayerId::unchecked(12),
      .action_id = graph::ActionId::unchecked(13),
      .action = *question_read,
      .value = SubmittedInputValue::selection({{.key = "b", .label = "B", .extra = {}}}),
  };
  // Compared to the byte because the text is used to measure a send: one added space or member
  // would change its size.
  EXPECT_EQ(json::write_text(draft),
            R"({"presentingInteractionNodeId":11,"presentingLayerId":12,"actionId":13,"action":{"control":)"
            R"("multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
            R"("minimumSelections":1},"value":{"selected":[{"key":"b","label":"B"}]}})");

  // The same check with the other value form and an action made in code with only control and
  // prompt. The options and the minimum, which it does not set, must not appear in the text.
  const SubmittedInputDraft text_draft{
      .presenting_interaction_node_id = graph::NodeId::unchecked(1),
      .presenting_layer_id = graph::LayerId::unchecked(2),
      .action_id = graph::ActionId::unchecked(3),
      .action = graph::InputAction{.control = graph::InputControl::text, .prompt = "Why?"},
      .value = SubmittedInputValue::text("because"),
  };
  EXPECT_EQ(json::write_text(text_draft),
            R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"action":{"control":"text",)"
            R"("prompt":"Why?"},"value":{"text":"because"}})");
}

}  // namespace vostrek::app_server::graph_records_submitted_inputs
