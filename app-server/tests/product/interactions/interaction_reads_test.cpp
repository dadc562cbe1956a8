/*
 * Checks how committed answers become the input of a send, and how stored interactions are read
 * back. The first tests work on values alone: an answer is validated against its question,
 * converted into a submitted input, and then measured and digested with the message's text and
 * contexts. The fixture tests run the reads against a database, and the last one joins both
 * halves: answers are committed, read as a draft, converted, reserved and digested, and the store
 * accepts the send only when the digest covers what the draft holds. Errors are mostly compared as
 * one line of text.
 */
#include "app_server/product/interactions/interaction_reads.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "graph/model/action.h"
#include "graph/model/context.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace interaction_reads_test {

namespace asio = boost::asio;
namespace graph = vostrek::graph;
namespace json = vostrek::json;
namespace product = vostrek::app_server::product;
namespace sqlite = vostrek::app_server::storage::sqlite;
using product::ActionInputAttachment;
using product::ActionInputValue;
using product::InteractionContextIntent;
using product::InteractionId;
using product::ProductError;
using product::ProductResult;
using product::ProductService;

namespace helpers {

// Drives one coroutine to its end on an io_context of its own. The lambda may capture by reference
// because io.run() returns only when the work is done, and the optional spares T a default
// constructor.
template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// An ASSERT cannot be used in a function that returns a value, so an unreadable question records a
// failure and yields an empty action, and the test goes on.
graph::InputAction question(std::string_view text) {
  auto read = json::read_text<graph::InputAction>(text);
  EXPECT_TRUE(read) << read.error().message << "\n" << text;
  return read ? *read : graph::InputAction{};
}

ActionInputValue text_answer(std::string text) { return {ActionInputValue::Text{std::move(text)}}; }
ActionInputValue keys_answer(std::vector<std::string> keys) { return {ActionInputValue::Selected{std::move(keys)}}; }

// The order is interaction node, layer, action: at(5, 2, 3) is action 3 shown in layer 2 of
// interaction node 5.
graph::PresentingInputOccurrence at(std::int64_t node, std::int64_t layer, std::int64_t action) {
  return {graph::NodeId::unchecked(node), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action)};
}

// The action is given as JSON and parsed here, so an answer carries its own snapshot of the
// question. The thread id is a fixed 1; the store test passes its real thread separately.
ActionInputAttachment answer(graph::PresentingInputOccurrence occurrence, std::string_view action,
                             ActionInputValue value, std::int64_t source_node = 9) {
  return {.thread_id = 1,
          .occurrence = occurrence,
          .source_node_id = source_node,
          .action = question(action),
          .value = std::move(value),
          .committed_at = "1000",
          .draft_revision = 1};
}

// The order is node, source interaction, layer: context(7, 2, 3, {}) is node 7 as seen in layer 3
// of interaction 2, without notes.
InteractionContextIntent context(std::int64_t node, std::int64_t interaction, std::int64_t layer,
                                 std::vector<std::string> annotations) {
  return {{graph::NodeId::unchecked(node), graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer)},
          std::move(annotations)};
}

graph::InteractionInputNode snapshot(std::int64_t node) {
  return {.id = graph::NodeId::unchecked(node),
          .kind = "note",
          .icon = "file",
          .title = "Node",
          .detail = "",
          .state = graph::RecordState::accepted};
}

// Layer and action are fixed, so two of these are different occurrences only if their nodes
// differ.
graph::SubmittedInputDraft typed(std::int64_t node, std::string text) {
  return {.presenting_interaction_node_id = graph::NodeId::unchecked(node),
          .presenting_layer_id = graph::LayerId::unchecked(1),
          .action_id = graph::ActionId::unchecked(1),
          .action = question(R"({"control":"text","prompt":"Why?"})"),
          .value = graph::SubmittedInputValue::text(std::move(text))};
}

// What a refusal says, in one comparable line: "<code>|<path>|<message>"
// for InputValidation, "invalid: <text>" for InvalidInput, the display
// otherwise; "ok" for success.
template <class T>
std::string outcome(const ProductResult<T>& result) {
  if (result) return "ok";
  const auto& error = result.error();
  // The error's type depends on T, so the keyword "template" is needed for get_if to be parsed as
  // a template.
  if (const auto* checked = error.template get_if<ProductError::InputValidation>()) {
    return checked->code + "|" + checked->path + "|" + checked->message;
  }
  if (const auto* invalid = error.template get_if<ProductError::InvalidInput>()) return "invalid: " + invalid->text;
  return error.display();
}

constexpr std::string_view pick = R"({"control":"single_select","prompt":"Pick","options":[)"
                                  R"({"key":"a","label":"A"},{"key":"b","label":"B"}]})";
// The third key tests escaping: after JSON decoding it is q, a quote, b, a backslash and a line
// feed, the same string as the C++ literal "q\"b\\\n" in the cases.
constexpr std::string_view several =
    R"({"control":"multi_select","prompt":"Several","options":[)"
    R"({"key":"a","label":"A"},{"key":"b","label":"B"},{"key":"q\"b\\\n","label":"Q"}]})";
// With two options and a minimum of two, only an answer naming both of them passes.
constexpr std::string_view at_least_two = R"({"control":"multi_select","prompt":"Two","minimumSelections":2,)"
                                          R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";
constexpr std::string_view why = R"({"control":"text","prompt":"Why?"})";

}  // namespace helpers

using namespace helpers;

TEST(AnswerValidation, EachControlRefusesWithItsCodePathAndMessage) {
  // Only the code and the path; each case appends the message that its control gives.
  const std::string count = "input_selection_count|attachments[0].value|";
  const std::string mismatch = "invalid: the submitted value does not match the input control";
  // A value of the wrong kind is reported as InvalidInput, so this line has no code and no path.
  struct Case {
    std::string_view action;
    ActionInputValue value;
    std::string expected;
  };
  // For several choices the keys are taken in turn, and a key's membership is seen before its
  // repeat: "z", "z" fails on the first "z" as unknown, while "a", "a", "z" fails on the second
  // "a" before "z" is reached. A single choice is counted first, so "a", "a" is a wrong count
  // there and not a repeat.
  const std::vector<Case> cases = {
      {why, text_answer(" x "), "ok"},
      {why, text_answer("   "), "input_text_blank|attachments[0].value|Enter non-whitespace text or detach the input."},
      {why, text_answer(""), "input_text_blank|attachments[0].value|Enter non-whitespace text or detach the input."},
      // Unicode white space, not only ASCII.
      {why, text_answer("\u3000\u00a0"),
       "input_text_blank|attachments[0].value|Enter non-whitespace text or detach the input."},
      {pick, keys_answer({"b"}), "ok"},
      // The count is tested before the repeat.
      {pick, keys_answer({"a", "a"}), count + "Select exactly one option."},
      {pick, keys_answer({}), count + "Select exactly one option."},
      {pick, keys_answer({"z"}),
       R"(input_option_unknown|attachments[0].value|Option key "z" is not in the accepted action.)"},
      {several, keys_answer({}), "ok"},
      {several, keys_answer({"b", "a"}), "ok"},
      {several, keys_answer({"a", "a"}), "input_option_duplicate|attachments[0].value|Remove repeated option keys."},
      {several, keys_answer({"z", "z"}),
       R"(input_option_unknown|attachments[0].value|Option key "z" is not in the accepted action.)"},
      // The first failing key decides.
      {several, keys_answer({"a", "a", "z"}),
       "input_option_duplicate|attachments[0].value|Remove repeated option keys."},
      {several, keys_answer({"q\"b\\\n", "q\"b\\\t"}),
       R"(input_option_unknown|attachments[0].value|Option key "q\"b\\\t" is not in the accepted action.)"},
      {at_least_two, keys_answer({"a"}), count + "Meet this action's minimum selections."},
      {at_least_two, keys_answer({}), count + "Meet this action's minimum selections."},
      {at_least_two, keys_answer({"b", "a"}), "ok"},
      // Keys are checked before the minimum.
      {at_least_two, keys_answer({"a", "a"}),
       "input_option_duplicate|attachments[0].value|Remove repeated option keys."},
      {why, keys_answer({"a"}), mismatch},
      {pick, text_answer("a"), mismatch},
      {several, text_answer("a"), mismatch},
      {R"({"control":"slider","prompt":"How much?"})", text_answer("3"), mismatch},
  };
  for (const auto& [action, value, expected] : cases) {
    SCOPED_TRACE(std::string(action) + " " + json::write_text(value));
    EXPECT_EQ(outcome(product::validate_action_input_value(question(action), value)), expected);
  }
}

TEST(AnswerConversion, SelectedKeysBecomeTheSnapshotsOptionsWholeAndUnknownKeysFail) {
  // Options with further members, and a key given to two options: the first wins.
  const std::string_view rich =
      R"({"control":"multi_select","prompt":"Pick","options":[)"
      R"({"key":"a","label":"A","hint":1},{"key":"b","label":"B"},{"key":"a","label":"A2"}]})";
  // Index 0 is the "a" with the hint, 1 is "b" and 2 is the second "a". The expected selection
  // below uses 1 and 0 only, which shows that the later "a" is never chosen.
  const auto snapshot_action = question(rich);
  // The keys are given as b, a, against the order of the options, and the converted selection has
  // to keep the order of the answer.
  auto converted = product::submitted_input_from_attachment(answer(at(5, 2, 3), rich, keys_answer({"b", "a"})));
  ASSERT_TRUE(converted) << converted.error().display();
  EXPECT_EQ(
      *converted,
      (graph::SubmittedInputDraft{
          .presenting_interaction_node_id = graph::NodeId::unchecked(5),
          .presenting_layer_id = graph::LayerId::unchecked(2),
          .action_id = graph::ActionId::unchecked(3),
          .action = snapshot_action,
          .value = graph::SubmittedInputValue::selection({snapshot_action.options[1], snapshot_action.options[0]}),
      }));
  EXPECT_EQ(json::write_text(converted->value),
            R"({"selected":[{"key":"b","label":"B"},{"key":"a","label":"A","hint":1}]})")
      << "further members of an option travel with it";

  // Text is taken as it is, untrimmed.
  auto typed_answer = product::submitted_input_from_attachment(answer(at(5, 2, 4), why, text_answer("  x\n")));
  ASSERT_TRUE(typed_answer) << typed_answer.error().display();
  EXPECT_EQ(typed_answer->value, graph::SubmittedInputValue::text("  x\n"));

  // The same fault reads differently here than in validation: conversion reports InvalidInput with
  // the code inside its text, and no path. The key is printed escaped, as JSON would write it.
  EXPECT_EQ(outcome(product::submitted_input_from_attachment(answer(at(5, 2, 3), rich, keys_answer({"a", "c\"d"})))),
            R"(invalid: input_option_unknown: option key "c\"d" is not in the accepted action snapshot)");
}

TEST(AnswerConversion, AScopeConvertsOnlyItsOccurrencesInDraftOrderAndTheFirstFailureFailsTheList) {
  // Two answers belong to interaction node 1 and one to node 2. Their texts and keys are valid, so
  // the scope alone decides what is converted.
  const std::vector<ActionInputAttachment> draft = {answer(at(1, 1, 1), why, text_answer("one")),
                                                    answer(at(1, 1, 2), pick, keys_answer({"a"})),
                                                    answer(at(2, 1, 1), why, text_answer("three"))};
  // Reduces a converted list to its occurrences, which shows both what was kept and in which
  // order. A failed conversion is recorded and gives an empty list, as ASSERT is not allowed in a
  // lambda that returns a value.
  const auto occurrences = [](const ProductResult<std::vector<graph::SubmittedInputDraft>>& converted) {
    std::vector<graph::PresentingInputOccurrence> out;
    if (!converted) {
      ADD_FAILURE() << converted.error().display();
      return out;
    }
    for (const auto& input : *converted) out.push_back(input.occurrence());
    return out;
  };
  using Occurrences = std::vector<graph::PresentingInputOccurrence>;
  EXPECT_EQ(occurrences(product::submitted_inputs_from_attachments(draft)),
            (Occurrences{at(1, 1, 1), at(1, 1, 2), at(2, 1, 1)}));
  // The scope's own order does not matter; an occurrence outside the draft is ignored.
  EXPECT_EQ(occurrences(
                product::submitted_inputs_from_attachments(draft, Occurrences{at(2, 1, 1), at(9, 9, 9), at(1, 1, 1)})),
            (Occurrences{at(1, 1, 1), at(2, 1, 1)}));
  // An empty scope converts nothing, whereas no scope at all converts the whole draft. A caller
  // must not pass one for the other.
  EXPECT_EQ(occurrences(product::submitted_inputs_from_attachments(draft, Occurrences{})), Occurrences{});

  // Only the second answer is broken. Without a scope it fails the whole list, although the first
  // answer converts.
  auto broken = draft;
  broken[1].value = keys_answer({"gone"});
  EXPECT_EQ(outcome(product::submitted_inputs_from_attachments(broken)),
            R"(invalid: input_option_unknown: option key "gone" is not in the accepted action snapshot)");
  // Outside the scope a broken answer is never looked at.
  EXPECT_EQ(outcome(product::submitted_inputs_from_attachments(broken, Occurrences{at(2, 1, 1)})), "ok");
}

TEST(DraftReservation, TheNamedRevisionMustBeCurrentAndDecidesTheReservation) {
  struct Case {
    std::optional<std::int64_t> expected;
    std::int64_t current;
    bool has_inputs;
    std::optional<product::InputDraftReservation> reserved;  // none: the conflict
  };
  // A named revision has to equal the current one, and both 4 and 6 against 5 are conflicts. When
  // it is equal the flag is true even with no inputs. With no named revision the current one is
  // taken and the flag follows has_inputs. Zero counts as a named revision, not as none.
  const std::vector<Case> cases = {
      {4, 5, false, std::nullopt},
      {6, 5, true, std::nullopt},
      {std::nullopt, 5, false, product::InputDraftReservation{5, false}},
      {std::nullopt, 5, true, product::InputDraftReservation{5, true}},
      {5, 5, false, product::InputDraftReservation{5, true}},
      {0, 0, true, product::InputDraftReservation{0, true}},
  };
  // In the trace -1 stands for a case that names no revision.
  for (const auto& [expected, current, has_inputs, reserved] : cases) {
    SCOPED_TRACE(std::to_string(expected.value_or(-1)) + " " + std::to_string(current) + " " +
                 std::to_string(has_inputs));
    const auto result = product::input_draft_reservation_revision(expected, current, has_inputs);
    if (reserved) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, *reserved);
      continue;
    }
    // The conflict is the storage layer's own kind of error wrapped in a ProductError, so callers
    // meet the same code whether this check or the store refuses.
    ASSERT_FALSE(result);
    const auto* storage = result.error().get_if<ProductError::Storage>();
    ASSERT_NE(storage, nullptr) << result.error().display();
    const auto* conflict =
        storage->error.get_if<vostrek::app_server::storage::StorageError::ActionInputDraftConflict>();
    ASSERT_NE(conflict, nullptr) << result.error().display();
    EXPECT_EQ(conflict->code, "input_draft_revision_conflict");
    EXPECT_EQ(conflict->message, "The committed interaction inputs changed before Send. Review them and send again.");
  }
}

TEST(MessageInputValidation, RefusalsComeInTheirOrderWithTheirTexts) {
  // One valid input, enough to let a message without text through.
  const std::vector<graph::SubmittedInputDraft> one_input = {typed(5, "answer")};
  const std::string needs = "invalid: An interaction needs message text or at least one context annotation.";
  struct Case {
    std::string name;
    std::string text;
    std::vector<InteractionContextIntent> contexts;
    std::vector<graph::InteractionInputNode> snapshots;
    std::vector<graph::SubmittedInputDraft> inputs;
    std::string expected;
  };
  // Most cases break one rule; those that break two show which is tested first. A text of "" with
  // only a blank note fails for having nothing to say, so that test comes before the one for blank
  // notes. With "  " and "look" the second note satisfies it, and the blank one is refused next.
  // The repeated node has layers 3 and 4, so the node alone makes a target, not its layer.
  const std::vector<Case> cases = {
      {"a snapshot short",
       "hi",
       {context(7, 2, 3, {}), context(8, 2, 3, {})},
       {snapshot(7)},
       {},
       "invalid: context snapshots must match the exact ordered context intents"},
      // The snapshot count is checked before the input count.
      {"a snapshot short with too many inputs",
       "hi",
       {context(7, 2, 3, {})},
       {},
       std::vector<graph::SubmittedInputDraft>(257, typed(5, "x")),
       "invalid: context snapshots must match the exact ordered context intents"},
      {"blank everything", " \t", {}, {}, {}, needs},
      {"a blank note is no note", "", {context(7, 2, 3, {"  "})}, {snapshot(7)}, {}, needs},
      {"a blank note among others",
       "",
       {context(7, 2, 3, {"  ", "look"})},
       {snapshot(7)},
       {},
       "invalid: context annotations must contain non-whitespace text"},
      {"submitted inputs stand in for the text", " ", {}, {}, one_input, "ok"},
      {"the same node twice",
       "hi",
       {context(7, 2, 3, {}), context(7, 2, 4, {})},
       {snapshot(7), snapshot(7)},
       {},
       "invalid: a context target can only be attached once"},
      {"layer 0", "hi", {context(7, 2, 0, {})}, {snapshot(7)}, {}, "invalid: context provenance IDs must be positive"},
      {"interaction 0",
       "hi",
       {context(7, 0, 3, {})},
       {snapshot(7)},
       {},
       "invalid: context provenance IDs must be positive"},
      {"node 0", "hi", {context(0, 2, 3, {})}, {snapshot(0)}, {}, "invalid: context provenance IDs must be positive"},
      // Positivity of a later context is checked after the repeat of an earlier one.
      {"repeat before a later zero",
       "hi",
       {context(7, 2, 3, {}), context(7, 2, 3, {}), context(8, 2, 0, {})},
       {snapshot(7), snapshot(7), snapshot(8)},
       {},
       "invalid: a context target can only be attached once"},
      {"a blank note beside text",
       "hi",
       {context(7, 2, 3, {"fine", "\u2003"})},
       {snapshot(7)},
       {},
       "invalid: context annotations must contain non-whitespace text"},
      {"a context with inputs", "", {context(7, 2, 3, {"look"})}, {snapshot(7)}, one_input, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the outcome matters here; the digest of an accepted message is checked in the tests
    // further down.
    EXPECT_EQ(
        outcome(product::validated_interaction_input_digest(c.text, c.contexts, c.snapshots, c.inputs, std::nullopt)),
        c.expected);
  }
}

TEST(MessageInputValidation, AtMost256SubmittedInputs) {
  std::vector<graph::SubmittedInputDraft> inputs;
  // Nodes 1 to 256 make every occurrence different, so nothing but the count can refuse the list
  // once it grows.
  for (std::int64_t node = 1; node <= 256; ++node) inputs.push_back(typed(node, "answer"));
  const auto passes = product::validated_interaction_input_digest("", {}, {}, inputs, std::nullopt);
  ASSERT_TRUE(passes) << passes.error().display();
  EXPECT_EQ(*passes, graph::interaction_input_authority_digest("", inputs));

  // One more distinct input, the 257th, is the only change from the list that just passed.
  inputs.push_back(typed(257, "answer"));
  EXPECT_EQ(outcome(product::validated_interaction_input_digest("", {}, {}, inputs, std::nullopt)),
            "submitted_input_limit_exceeded|submittedInputs|A Send may contain at most 256 submitted inputs.");
}

TEST(MessageInputValidation, TheTurnRecordEstimateMayReachTheLimitButNotPassIt) {
  // An empty text and two empty lists: `["",[],[]]` and the fixed 1,024.
  auto empty = product::portable_interaction_input_bytes("", "", {}, {}, {});
  ASSERT_TRUE(empty) << empty.error();
  // The JSON array is 10 bytes long, and 10 + 1024 = 1034. The later expectations start from this
  // figure.
  EXPECT_EQ(*empty, 1034U);

  // Each "a" takes one byte in JSON, so 16776182 of them and the 1034 give exactly 16777216. The
  // limit itself is allowed, and the next letter goes over it.
  const std::size_t fits = 16777216 - 1034;
  const auto exactly = product::validated_interaction_input_digest(std::string(fits, 'a'), {}, {}, {}, std::nullopt);
  EXPECT_EQ(outcome(exactly), "ok");
  EXPECT_EQ(outcome(product::validated_interaction_input_digest(std::string(fits + 1, 'a'), {}, {}, {}, std::nullopt)),
            "submitted_input_limit_exceeded|submittedInputs|The submitted input set is too large for the portable "
            "16777216-byte turn record limit.");

  // Each context and each submitted input is counted beyond its own text.
  const std::vector<InteractionContextIntent> contexts = {context(7, 2, 3, {"look"})};
  const std::vector<graph::InteractionInputNode> snapshots = {snapshot(7)};
  const std::vector<graph::SubmittedInputDraft> inputs = {typed(5, "x")};
  auto with_context = product::portable_interaction_input_bytes("", "", contexts, snapshots, {});
  auto with_input = product::portable_interaction_input_bytes("", "", {}, {}, inputs);
  ASSERT_TRUE(with_context && with_input);
  // A lower bound, not an exact size: 512 beyond the base and half of the item's own JSON. The
  // estimate may count more for an item without breaking this test.
  EXPECT_GT(*with_context, 1034U + 512U + json::write_text(contexts[0]).size() / 2);
  EXPECT_GT(*with_input, 1034U + 512U + json::write_text(inputs[0]).size() / 2);

  // The project's folder is counted as the placeholder that stands for it.
  auto redacted = product::portable_interaction_input_bytes("/home/someone/projects/vostrek-example",
                                                            "see "
                                                            "/home/someone/projects/vostrek-example/a.txt",
                                                            {}, {}, {});
  ASSERT_TRUE(redacted);
  // The text counted is 4 + 14 + 6 = 24 bytes, 1058 in all. None of its characters needs escaping
  // in JSON, so size() is also its encoded length.
  EXPECT_EQ(*redacted, 1034U + std::string_view("see [project-path]/a.txt").size());
}

TEST(MessageInputValidation, OptionKeysAreCountedAsTheirPortableKeys) {
  // Portable keys are distinct, at most 128 bytes long and without trailing
  // white space: "a " becomes "a~2" beside "a", one byte more than "ab".
  const auto estimate = [](std::string_view second_key, std::vector<std::string> picked) {
    // Estimates one input whose question offers "a" and the given second key. The rest stays the
    // same from call to call, so the difference between two estimates shows the bytes spent on
    // keys and selections. The second key is written as JSON because it may hold characters that
    // need escaping.
    const std::string action = R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},)"
                               R"({"key":)" +
                               json::write_text(std::string(second_key)) + R"(,"label":"B"}]})";
    auto input = answer(at(5, 1, 1), action, keys_answer(std::move(picked)));
    auto converted = product::submitted_input_from_attachment(input);
    EXPECT_TRUE(converted) << converted.error().display();
    // A failed conversion is already recorded above; the empty draft only lets the estimate
    // finish.
    const std::vector<graph::SubmittedInputDraft> inputs = {converted ? *converted : graph::SubmittedInputDraft{}};
    auto bytes = product::portable_interaction_input_bytes("", "", {}, {}, inputs);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(0);
  };
  // "a~2" has three bytes and "ab" two. With nothing picked the key is counted once, in the
  // question, so the difference is 1.
  EXPECT_EQ(estimate("a ", {}), estimate("ab", {}) + 1);
  // The selected options take the same keys.
  EXPECT_EQ(estimate("a ", {"a ", "a"}), estimate("ab", {"ab", "a"}) + 2);
  // A key of 200 letters is cut to 128, so it costs the same as one that had 128 from the start.
  EXPECT_EQ(estimate(std::string(200, 'k'), {}), estimate(std::string(128, 'k'), {}));
  // Cut on a character boundary: after "x", 63 two-byte letters fit in 128
  // bytes and the 64th does not.
  const auto letters = [](int count) {
    // The leading "x" makes the length odd, 1 + 2n bytes for n letters, so that the 128-byte limit
    // falls in the middle of a letter.
    std::string out = "x";
    for (int i = 0; i < count; ++i) out += "\u00e9";
    return out;
  };
  // 64 letters make 129 bytes, and a cut at 128 would split the last one. The whole letter is
  // dropped, leaving 127 bytes, the same as 63 letters.
  EXPECT_EQ(estimate(letters(64), {}), estimate(letters(63), {}));
  // 63 letters make 127 bytes and are kept whole; 62 make 125. The difference shows that the
  // equality above comes from the cut and not from a lower limit.
  EXPECT_EQ(estimate(letters(63), {}), estimate(letters(62), {}) + 2);
}

TEST(MessageInputValidation, TheDigestIsTheGraphsOwnForTheFormOfTheMessage) {
  const std::vector<InteractionContextIntent> contexts = {context(7, 2, 3, {"look here"}), context(8, 2, 3, {})};
  const std::vector<graph::InteractionInputNode> snapshots = {snapshot(7), snapshot(8)};
  const std::vector<graph::SubmittedInputDraft> inputs = {typed(5, "answer"), typed(4, "other")};

  // Without submitted inputs the digest covers the text and the contexts. The snapshots are needed
  // for validation but are not handed to the graph's function.
  const auto plain = product::validated_interaction_input_digest("hello", contexts, snapshots, {}, std::nullopt);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_TRUE(plain->starts_with("sha256:v1:")) << *plain;
  EXPECT_EQ(*plain, graph::interaction_input_digest("hello", contexts));

  // With submitted inputs the digest is of another form, over text and inputs, and its prefix
  // tells the two apart. The last argument, "/p" here and none below, leaves the digest as it is.
  const auto authority = product::validated_interaction_input_digest("hello", contexts, snapshots, inputs, "/p");
  ASSERT_TRUE(authority) << authority.error().display();
  EXPECT_TRUE(authority->starts_with("sha256:interaction-input-authority:v1:")) << *authority;
  EXPECT_EQ(*authority, graph::interaction_input_authority_digest("hello", inputs));
  // Contexts do not enter the authority digest; the text does.
  EXPECT_EQ(product::validated_interaction_input_digest("hello", {}, {}, inputs, std::nullopt), *authority);
  EXPECT_NE(product::validated_interaction_input_digest("hello!", {}, {}, inputs, std::nullopt), *authority);
}

TEST(AnswerMatchesAction, EveryMemberOfTheQuestionAndTheStateCount) {
  // Action 3 and source node 9 are those of the action below, and both questions are parsed from
  // the same JSON, so the pair matches until a change is applied.
  const auto committed = answer(at(5, 2, 3), pick, keys_answer({"a"}), 9);
  const graph::GraphAction current{.id = graph::ActionId::unchecked(3),
                                   .source_node_id = graph::NodeId::unchecked(9),
                                   .kind = graph::ActionKind::input,
                                   .label = "Pick",
                                   .question = question(pick),
                                   .state = graph::RecordState::accepted};
  // The starting pair must match; otherwise every change below would seem to be noticed without
  // being looked at.
  ASSERT_TRUE(product::input_attachment_matches_action(committed, current));

  using Change = void (*)(graph::GraphAction&, ActionInputAttachment&);
  // Each entry alters one thing in an otherwise matching pair, so a mismatch can have no other
  // cause. The lambdas capture nothing, which lets them convert to the plain function pointer
  // Change. The last entry leaves the action alone and breaks the answer: two keys for a single
  // choice.
  const std::vector<std::pair<std::string, Change>> changes = {
      {"another action", [](auto& a, auto&) { a.id = graph::ActionId::unchecked(4); }},
      {"another source node", [](auto& a, auto&) { a.source_node_id = graph::NodeId::unchecked(8); }},
      {"a draft", [](auto& a, auto&) { a.state = graph::RecordState::draft; }},
      {"stopped", [](auto& a, auto&) { a.state = graph::RecordState::stopped; }},
      {"not an input", [](auto& a, auto&) { a.kind = graph::ActionKind::invoke; }},
      {"no question", [](auto& a, auto&) { a.question.reset(); }},
      {"the prompt changed", [](auto& a, auto&) { a.question->prompt = "Pick one"; }},
      {"the control changed", [](auto& a, auto&) { a.question->control = graph::InputControl::multi_select; }},
      {"an option label changed", [](auto& a, auto&) { a.question->options[1].label = "Bee"; }},
      {"an option was added",
       [](auto& a, auto&) {
         a.question->options.push_back({"c", "C", {}});
       }},
      {"the options swapped", [](auto& a, auto&) { std::swap(a.question->options[0], a.question->options[1]); }},
      {"an option gained a member", [](auto& a, auto&) { a.question->options[0].extra["hint"] = "h"; }},
      {"a minimum appeared", [](auto& a, auto&) { a.question->minimum_selections = 1; }},
      {"the question gained a member", [](auto& a, auto&) { a.question->extra["style"] = "compact"; }},
      {"the answer no longer fits its snapshot",
       [](auto&, auto& c) {
         c.value = keys_answer({"a", "b"});
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Fresh copies for each round, so that changes do not add up.
    auto action = current;
    auto attachment = committed;
    change(action, attachment);
    EXPECT_FALSE(product::input_attachment_matches_action(attachment, action));
  }
}

// The reads against a real migrated product.sqlite3.
class InteractionReadsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The inherited store has to be set up before a service can be made on it.
  void SetUp() override {
    ProductRowsTest::SetUp();
    service.emplace(*store, false);
  }
  // In reverse of SetUp: the service is gone before the base tears down the store it was made
  // from.
  void TearDown() override {
    service.reset();
    ProductRowsTest::TearDown();
  }

  std::optional<ProductService> service;
};

TEST_F(InteractionReadsTest, AnInteractionOfAStagingImportIsNotFoundUntilPublished) {
  exec(R"sql(
    INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at)
      VALUES ('import','aa',1,'{}','{}','staging','1000');
  )sql");
  // The last two arguments name an extra column and its value as SQL text, hence the quotes inside
  // "'import'". They place the thread under the import that is still staging.
  const auto staged = interaction(thread("staged", "conversation_import_id", "'import'"), 1, "accepted");
  const auto own = interaction(thread(), 1);

  // The row exists, yet the answer has the same form as for the unused id below, so a caller
  // cannot tell a staged interaction from a missing one.
  auto hidden = run(product::get_interaction(*service, InteractionId{staged}));
  ASSERT_FALSE(hidden);
  ASSERT_EQ(hidden.error().kind(), ProductError::Kind::not_found);
  EXPECT_EQ(hidden.error().display(), "not found: interaction " + std::to_string(staged));
  auto missing = run(product::get_interaction(*service, InteractionId{own + 100}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: interaction " + std::to_string(own + 100));

  // Nothing but the import's state changes, so the state alone decides whether the same
  // interaction is found.
  exec("UPDATE conversation_imports SET state='published'");
  auto shown = run(product::get_interaction(*service, InteractionId{staged}));
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->id.value, staged);
  EXPECT_EQ(shown->text, "message 1");
}

TEST_F(InteractionReadsTest, InputIsNoneWithoutIdentityAndKeepsItsNotesInOrder) {
  const auto thread_id = thread();
  // This interaction is stored without an input identity, unlike the next one, and that is what
  // makes its input read as none.
  const auto plain = interaction(thread_id, 1);
  const auto sent = interaction(thread_id, 2, "not_started", "input_identity,input_digest", "'send-1','sha256:v1:a'");
  // The numbers after the interaction's id are the context's position 0, then node 7, interaction
  // 2 and layer 3. The note at position 1 is inserted before the one at 0, so a read that followed
  // insertion order would return them the wrong way round.
  exec("INSERT INTO interaction_context_intents VALUES (" + std::to_string(sent) + ",0,7,2,3);" +
       "INSERT INTO interaction_context_annotations VALUES (" + std::to_string(sent) + ",0,1,'second');" +
       "INSERT INTO interaction_context_annotations VALUES (" + std::to_string(sent) + ",0,0,'first');");

  // A missing interaction is no error for this read: like one without an identity it succeeds with
  // an empty value, where get_interaction answers not found.
  for (const auto id : {plain, sent + 100}) {
    auto none = run(product::interaction_input(*service, InteractionId{id}));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(none->has_value()) << id;
  }
  auto input = run(product::interaction_input(*service, InteractionId{sent}));
  // Two things are tested: that the read succeeded and that it holds an input.
  ASSERT_TRUE(input && *input) << (input ? "none" : input.error().display());
  EXPECT_EQ((*input)->input_identity, "send-1");
  EXPECT_EQ((*input)->contexts, (std::vector<InteractionContextIntent>{context(7, 2, 3, {"first", "second"})}));
}

TEST_F(InteractionReadsTest, TheDraftOfAnImportedOrMissingThreadIsRefused) {
  // The import is published here, so the refusal below cannot come from staging: a published
  // thread may be read but still has no draft to work with.
  exec(R"sql(
    INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at)
      VALUES ('import','aa',1,'{}','{}','published','1000');
  )sql");
  const auto own = thread();
  const auto imported = thread("imported", "conversation_import_id", "'import'");
  interaction(own, 0, "accepted");
  interaction(imported, 0, "accepted");

  // A thread of its own with no committed answers is not refused; it has a draft at revision 0
  // with no update time.
  auto empty = run(product::action_input_draft(*service, own));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, (product::ActionInputDraft{.thread_id = own, .revision = 0, .updated_at = "", .attachments = {}}));

  // An imported thread and an unused id get the same storage error, whose text covers both
  // reasons.
  for (const auto id : {imported, own + 100}) {
    auto refused = run(product::action_input_draft(*service, id));
    ASSERT_FALSE(refused) << id;
    ASSERT_EQ(refused.error().kind(), ProductError::Kind::storage);
    EXPECT_EQ(refused.error().display(), vostrek::app_server::storage::StorageError::incompatible_schema(
                                             "thread " + std::to_string(id) + " is missing or immutable")
                                             .display());
  }
}

// A send's digest, computed from the thread's committed answers, is the one
// the store checks them against when it reserves them.
TEST_F(InteractionReadsTest, ADigestOverOtherAnswersThanTheDraftHoldsIsRefusedAndWritesNothing) {
  const auto thread_id = thread();
  interaction(thread_id, 0, "accepted");
  // The expected revision is the draft's before the commit, and each commit raises it by one: 0
  // gives 1, and 1 gives 2. The next commit has to follow that count.
  const auto commit = [&](std::int64_t expected, ActionInputAttachment attachment) {
    auto done =
        run(sqlite::input_drafts::commit_action_input_attachment(*store, thread_id, expected, std::move(attachment)));
    ASSERT_TRUE(done) << done.error().display();
  };
  commit(0, answer(at(5, 1, 2), pick, keys_answer({"b"})));
  commit(1, answer(at(5, 1, 1), why, text_answer("because")));

  auto draft = run(product::action_input_draft(*service, thread_id));
  ASSERT_TRUE(draft) << draft.error().display();
  ASSERT_EQ(draft->revision, 2);
  // No scope is given, so both answers are converted, in the order the draft holds them.
  auto inputs = product::submitted_inputs_from_attachments(draft->attachments);
  ASSERT_TRUE(inputs) << inputs.error().display();
  // Revision 2 is named and current, so the reservation holds 2 for the sends below.
  auto reservation = product::input_draft_reservation_revision(2, draft->revision, !inputs->empty());
  ASSERT_TRUE(reservation) << reservation.error().display();

  // Every send uses the same text and the same reserved revision and differs only in identity and
  // digest. A refusal therefore cannot be blamed on an old revision.
  const auto send = [&](std::string identity, std::string digest) {
    return run(sqlite::interaction_contexts::insert_interaction_input(
        *store, sqlite::interaction_contexts::InteractionInputInsert{.thread_id = thread_id,
                                                                     .text = "go",
                                                                     .input_identity = std::move(identity),
                                                                     .input_digest = std::move(digest),
                                                                     .input_draft_revision = reservation->revision}));
  };
  const auto count = [&] {
    return vostrek::testing::rows(*connection,
                                  "SELECT count(*) FROM interactions WHERE thread_id=" + std::to_string(thread_id));
  };

  // Computed over one answer of the two.
  const std::vector<graph::SubmittedInputDraft> partial = {inputs->front()};
  // The digest is valid for the one answer it covers. What is wrong with it shows only when the
  // store compares it with the two answers of the draft.
  auto short_digest = product::validated_interaction_input_digest("go", {}, {}, partial, std::nullopt);
  ASSERT_TRUE(short_digest) << short_digest.error().display();
  auto refused = send("send-short", *short_digest);
  ASSERT_FALSE(refused);
  const auto* conflict = refused.error().get_if<vostrek::app_server::storage::StorageError::ActionInputDraftConflict>();
  ASSERT_NE(conflict, nullptr) << refused.error().display();
  // The code is the one used for a stale revision, although revision 2 is still current.
  EXPECT_EQ(conflict->code, "input_draft_revision_conflict");
  // The one row is the accepted interaction inserted at the start, so the refused send left
  // nothing behind.
  EXPECT_EQ(count(), (std::vector<std::string>{"1"}));

  auto digest = product::validated_interaction_input_digest("go", {}, {}, *inputs, std::nullopt);
  ASSERT_TRUE(digest) << digest.error().display();
  // The same reservation still works after the refusal, which shows that the refused send did not
  // use up the draft.
  auto sent = send("send-whole", *digest);
  ASSERT_TRUE(sent) << sent.error().display();
  auto stored = run(product::interaction_input(*service, sent->interaction.id));
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error().display());
  // The stored digest and answers are compared with what was computed before the send, so the
  // store has kept them unchanged.
  EXPECT_EQ((*stored)->input_digest, *digest);
  EXPECT_EQ((*stored)->submitted_inputs, *inputs);
}

}  // namespace interaction_reads_test
