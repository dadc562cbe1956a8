/*
 * Exercises the checking, storing and reading back of answers that a new interaction attaches to
 * accepted input questions. The plain tests call the value check and the error re-pathing
 * directly, with no database. The table tests build one thread of layers and questions in SetUp,
 * send batches of drafts through submit(), and compare the result with the raw rows from stored()
 * and with the module's own listing functions. SetUp must have run before the helpers are used,
 * because they share the ids it leaves in the fixture's fields, above all the parent interaction
 * held in fresh.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/model/input.h"
#include "graph/storage/sqlite/input_children.h"
#include "fixtures/store_tables.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::storage {
namespace storage_input_children_test {

using testing::failure_of;
using testing::issue_of;
using testing::reader;

// Leaves `extra` empty, so a test that wants additional members on an option has to set them
// itself after the call.
InputOption option(std::string key, std::string label) {
  return InputOption{.key = std::move(key), .label = std::move(label)};
}

SubmittedInputValue text(std::string value) { return SubmittedInputValue::text(std::move(value)); }
SubmittedInputValue picked(std::vector<InputOption> options) {
  return SubmittedInputValue::selection(std::move(options));
}

// The fixture stores these same constants as the accepted questions. A draft that passes the
// constant unchanged therefore agrees with the stored snapshot, and a test of a stale question
// starts from a modified copy.
const InputAction why{.control = InputControl::text, .prompt = "Why?"};
// No minimum is given here, yet a single select still demands exactly one option: the cases below
// refuse both an empty selection and a selection of two with the count message.
const InputAction pick_one{
    .control = InputControl::single_select, .prompt = "Pick one", .options = {option("a", "A"), option("b", "B")}};
// Three options with a minimum of two leave room for a selection that is large enough and still
// wrong, such as `a` sent twice.
const InputAction pick_two{.control = InputControl::multi_select,
                           .prompt = "Pick two",
                           .options = {option("a", "A"), option("b", "B"), option("c", "C")},
                           .minimum_selections = 2};
// Without a minimum, a multi select accepts an empty selection.
const InputAction pick_any{
    .control = InputControl::multi_select, .prompt = "Pick any", .options = {option("a", "A"), option("b", "B")}};

// "code path message" of a validation result, or "ok".
std::string outcome(const std::expected<SubmittedInputValue, ValidationIssue>& result) {
  if (result) return "ok";
  return result.error().code + " " + result.error().path + " " + result.error().message;
}

// These expected texts contain index 3 because the value test passes 3 to validate_value. The
// index has no other effect there: the function sees a single value, not a list of attachments.
constexpr const char* blank = "input_text_blank attachments[3].value Enter non-whitespace text or detach the input.";
constexpr const char* duplicate_key = "input_option_duplicate attachments[3].value Remove repeated multi-select keys.";
constexpr const char* unknown_key =
    "input_option_unknown attachments[3].value Select only keys and labels from the accepted action snapshot.";
constexpr const char* count =
    "input_selection_count attachments[3].value Meet that action's exact selection count or minimum.";
// The path ends in `.value` because the kind of answer does not fit the question. A question that
// differs from the accepted one gives the same code and message, but with the path of the whole
// attachment, as the mismatch lambda further down shows.
constexpr const char* value_mismatch =
    "input_action_snapshot_mismatch attachments[3].value Refresh the accepted action and recommit its value.";

// The rows run from blank text through selection rules to answers of the wrong kind. Blank means
// more than ASCII spaces: a no-break space followed by an ideographic space is refused too.
// Options are checked in the order sent and the first offence decides, so a, z, a reports the
// unknown key while a, a, z reports the repeated one. Both of these come before the count check:
// a, a has the two entries pick_two asks for and still fails as a duplicate.
TEST(InputChildValueTest, ValuesAreCheckedAgainstTheAcceptedQuestion) {
  InputOption with_extra = option("a", "A");
  // Key and label still match the accepted option, so the additional member does not cause a
  // refusal, and the result must keep it.
  with_extra.extra["note"] = 1;
  const InputAction unsupported{.control = InputControl::unsupported, .prompt = "?"};
  struct Case {
    const char* name;
    // A reference is enough, since the questions are either namespace constants or the local
    // declared just above the table, and both outlive it.
    const InputAction& action;
    SubmittedInputValue value;
    std::string expected;
    // Filled in for the rows that expect "ok" and left empty for refusals. It may differ from the
    // value sent: c, a comes back as a, c, the order in which the question lists its options.
    std::optional<SubmittedInputValue> stored;
  } cases[] = {
      {"text kept with its spaces", why, text(" a "), "ok", text(" a ")},
      {"spaces, tabs and line breaks", why, text(" \t\r\n "), blank, {}},
      {"empty text", why, text(""), blank, {}},
      {"no-break and ideographic spaces", why, text("\u00a0\u3000"), blank, {}},
      {"single with one option", pick_one, picked({option("b", "B")}), "ok", picked({option("b", "B")})},
      {"single with none", pick_one, picked({}), count, {}},
      {"single with two", pick_one, picked({option("a", "A"), option("b", "B")}), count, {}},
      {"label differing in case", pick_one, picked({option("a", "a")}), unknown_key, {}},
      {"unknown key", pick_one, picked({option("z", "A")}), unknown_key, {}},
      {"extra members of a selected option", pick_one, picked({with_extra}), "ok", picked({with_extra})},
      {"repeated key with the minimum met", pick_two, picked({option("a", "A"), option("a", "A")}), duplicate_key, {}},
      {"first offence wins: unknown",
       pick_two,
       picked({option("a", "A"), option("z", "Z"), option("a", "A")}),
       unknown_key,
       {}},
      {"first offence wins: repeated",
       pick_two,
       picked({option("a", "A"), option("a", "A"), option("z", "Z")}),
       duplicate_key,
       {}},
      {"below the minimum", pick_two, picked({option("a", "A")}), count, {}},
      {"stored in canonical order", pick_two, picked({option("c", "C"), option("a", "A")}), "ok",
       picked({option("a", "A"), option("c", "C")})},
      {"no minimum takes none", pick_any, picked({}), "ok", picked({})},
      {"selection for a text question", why, picked({option("a", "A")}), value_mismatch, {}},
      {"text for a choice", pick_one, text("a"), value_mismatch, {}},
      {"unsupported control", unsupported, text("a"), value_mismatch, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = input_children::validate_value(3, c.action, c.value);
    EXPECT_EQ(outcome(result), c.expected);
    // Testing `result` first keeps a refused value from being dereferenced. If that refusal was
    // unexpected, the comparison above has already reported it.
    if (result && c.stored) {
      EXPECT_EQ(*result, *c.stored);
    }
  }
}

// A path that begins with `occurrence` has that word replaced by the attachment, so
// `occurrence.actionId` becomes `attachments[2].actionId`. Other paths are appended straight after
// the bracket, which is why a caller that wants a dot must supply it: `.value` gives
// `attachments[2].value`, but `value` gives `attachments[2]value`.
TEST(InputChildValueTest, AttachmentErrorMovesOnlyValidationPaths) {
  struct Case {
    const char* name;
    GraphError error;
    std::vector<std::string> paths;  // of the result, in order
  } cases[] = {
      {"the occurrence itself", GraphError::validation("c", "occurrence", "m"), {"attachments[2]"}},
      {"a member of the occurrence",
       GraphError::validation("c", "occurrence.actionId", "m"),
       {"attachments[2].actionId"}},
      {"another path goes right after the bracket",
       GraphError::validation("c", ".value", "m"),
       {"attachments[2].value"}},
      {"no separator is added", GraphError::validation("c", "value", "m"), {"attachments[2]value"}},
      {"every issue of a list",
       GraphError::validation_issues(
           {ValidationIssue("c1", "occurrence.presentingLayerId", "one."), ValidationIssue("c2", "x", "two.")}),
       {"attachments[2].presentingLayerId", "attachments[2]x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The original error stays in the case and is read again below, so code and message can be
    // compared before and after the move.
    GraphError moved = input_children::attachment_error(2, c.error);
    std::vector<std::string> paths;
    // A moved error is either one validation issue or a list of them. If it were neither, `paths`
    // would stay empty and the final comparison would fail, because each case expects at least one
    // path.
    if (const auto* one = moved.get_if<GraphError::Validation>()) {
      const auto* before = c.error.get_if<GraphError::Validation>();
      // Also proves that the shape is kept: a single issue must come from a single issue, not from
      // a list that was folded together.
      ASSERT_NE(before, nullptr);
      EXPECT_EQ(one->code, before->code);
      EXPECT_EQ(one->message, before->message);
      paths.push_back(one->path);
    } else if (const auto* many = moved.get_if<GraphError::ValidationIssues>()) {
      const auto* before = c.error.get_if<GraphError::ValidationIssues>();
      ASSERT_NE(before, nullptr);
      // The list has a message of its own besides those of its issues, and moving the paths must
      // not rebuild it from the new ones.
      EXPECT_EQ(many->message, before->message);
      // Asserted, not merely expected, because the loop indexes both lists with the same counter.
      ASSERT_EQ(many->issues.size(), before->issues.size());
      for (std::size_t i = 0; i < many->issues.size(); ++i) {
        EXPECT_EQ(many->issues[i].code, before->issues[i].code);
        EXPECT_EQ(many->issues[i].message, before->issues[i].message);
        paths.push_back(many->issues[i].path);
      }
    }
    EXPECT_EQ(paths, c.paths);
  }
  // Errors that are not about validation pass through unchanged. Two of them have the text
  // "occurrence", so a replacement that worked on any text instead of on validation paths would
  // show up here.
  for (const auto& other : {GraphError::not_found("node 4"), GraphError::forbidden("occurrence"),
                            GraphError::storage("disk I/O error"), GraphError::internal("occurrence")}) {
    EXPECT_EQ(input_children::attachment_error(2, other).display(), other.display());
  }
}

// A presenting interaction in thread 1 whose accepted root navigates to
// `first`, and on from there to `second`; `detached` is reached by nothing.
// One node asks every question in `first`; `why` is asked in all three layers.
class InputChildTableTest : public testing::StoreTablesTest {
 protected:
  void SetUp() override {
    // Runs first, since everything after it inserts rows into the store's tables.
    StoreTablesTest::SetUp();
    presenter = interaction(std::nullopt, 1);
    first = layer(std::nullopt, 1, "accepted", presenter, "first");
    second = layer(std::nullopt, 1, "accepted", presenter, "second");
    detached = layer(std::nullopt, 1, "accepted", presenter, "detached");
    // The root leaves the presenter and targets `first`. It cannot be created before that layer,
    // whose id goes into the target column.
    std::int64_t root = action(std::nullopt, 1, presenter, "navigate", "accepted", presenter, "root",
                               ",target_layer_id", fmt::format(",{}", first));
    // This row ties the root action to the presenter as its completion, which is the starting
    // point from which layers count as presented. `first` is reached directly and `second` by one
    // more step.
    sql(fmt::format("INSERT INTO completions VALUES ({},{})", presenter, root));
    asker = node(std::nullopt, 1, "accepted", presenter, "asker");
    // Becomes a member of `first` below, and that membership is what puts `second` within reach of
    // the root.
    std::int64_t onward = action(std::nullopt, 1, asker, "navigate", "accepted", presenter, "onward",
                                 ",target_layer_id", fmt::format(",{}", second));
    // The order of creation matters. Answers from the same layer are stored by action id, and the
    // tests expect why before one, one before two, and two before any.
    why_id = input("why", why);
    one_id = input("one", pick_one);
    two_id = input("two", pick_two);
    any_id = input("any", pick_any);
    // Created without the payload row that input() adds, so it is an accepted input action with no
    // question to compare against. A draft for it is refused as a snapshot mismatch, not as an
    // action missing from the layer.
    bare_id = action(std::nullopt, 1, asker, "input", "accepted", presenter, "bare");
    member(first, {onward, why_id, one_id, two_id, any_id, bare_id});
    member(second, {why_id});
    member(detached, {why_id});
    // The interaction that receives the answers. submit() reads as this node and stored() filters
    // on it, so assigning a new id to the field moves both to another parent.
    fresh = interaction(std::nullopt, 1, "new message");
  }

  // Builds the option JSON and the SQL by plain formatting without escaping, and writes only key
  // and label. Questions passed here must therefore have no quotes or backslashes in their texts,
  // and additional members would not reach the database.
  std::int64_t input(std::string_view key, const InputAction& question) {
    std::int64_t id = action(std::nullopt, 1, asker, "input", "accepted", presenter, key);
    std::string options = "[";
    for (const auto& o : question.options) {
      // The string starts as "[" with length 1, so the first option gets no comma and later ones
      // do. For pick_one this yields [{"key":"a","label":"A"},{"key":"b","label":"B"}], and for a
      // text question just [].
      options += fmt::format("{}{{\"key\":\"{}\",\"label\":\"{}\"}}", options.size() > 1 ? "," : "", o.key, o.label);
    }
    options += "]";
    // A missing minimum must go in as the bare word NULL: 0 would be a stored minimum, not an
    // absent one.
    sql(fmt::format("INSERT INTO input_action_payloads VALUES ({},'{}','{}','{}',{})", id, to_string(question.control),
                    question.prompt, options,
                    question.minimum_selections ? std::to_string(*question.minimum_selections) : "NULL"));
    return id;
  }
  // Each call also places the asker in the layer at position 0, so all actions of a layer are
  // passed together. Their positions follow the order of the list, starting from 0.
  void member(std::int64_t layer_id, std::vector<std::int64_t> actions) {
    sql(fmt::format("INSERT INTO layer_nodes VALUES ({},{},0)", layer_id, asker));
    int position = 0;
    for (auto a : actions) sql(fmt::format("INSERT INTO layer_actions VALUES ({},{},{})", layer_id, a, position++));
  }

  // A `presenting` of 0 selects the default presenter. The question is a parameter of its own,
  // separate from the action id, so a test can pair a real action with an outdated copy of its
  // question.
  SubmittedInputDraft draft(std::int64_t layer_id, std::int64_t action_id, InputAction question,
                            SubmittedInputValue value, std::int64_t presenting = 0) {
    return SubmittedInputDraft{.presenting_interaction_node_id = NodeId::unchecked(presenting ? presenting : presenter),
                               .presenting_layer_id = LayerId::unchecked(layer_id),
                               .action_id = ActionId::unchecked(action_id),
                               .action = std::move(question),
                               .value = std::move(value)};
  }

  // `thread` changes only the reader's scope; `fresh` itself stays in thread 1. Passing 2 thus
  // makes the same drafts look as if they were sent from another thread.
  GraphResult<std::vector<InteractionInputChild>> submit(const std::vector<SubmittedInputDraft>& drafts,
                                                         std::int64_t thread = 1) {
    return input_children::validate_and_insert_all(*db, reader(std::nullopt, thread, fresh), "new message", "attempt-1",
                                                   "sha256:interaction-input-authority:v1:aa", drafts);
  }

  // Reads the columns directly instead of through children(), so an error made alike in writing
  // and reading would still be seen. Each row comes back as one string with its columns separated
  // by `|`.
  std::vector<std::string> stored() {
    return vostrek::testing::rows(
        *db, fmt::format("SELECT position,presenting_layer_id,action_id,source_node_id,action_snapshot_json,"
                         "value_snapshot_json FROM interaction_input_children WHERE parent_interaction_node_id={} "
                         "ORDER BY position",
                         fresh));
  }

  std::int64_t presenter = 0, first = 0, second = 0, detached = 0, asker = 0, why_id = 0, one_id = 0, two_id = 0,
               any_id = 0, bare_id = 0, fresh = 0;
};

TEST_F(InputChildTableTest, AcceptedInputsAreStoredInOccurrenceOrderWithOneSetOfDigests) {
  // Sent in descending occurrence order.
  std::vector<SubmittedInputDraft> drafts = {
      draft(first, any_id, pick_any, picked({})),
      draft(first, two_id, pick_two, picked({option("c", "C"), option("a", "A")})),
      draft(first, why_id, why, text(" a ")),
  };
  auto children = submit(drafts);
  ASSERT_TRUE(children) << issue_of(children);

  // Accepted question in its writing order; the selection in canonical order.
  const std::string prefix = fmt::format("|{}|", first);
  const std::string by = fmt::format("|{}|", asker);
  EXPECT_EQ(stored(),
            (std::vector<std::string>{
                "0" + prefix + std::to_string(why_id) + by + R"({"control":"text","prompt":"Why?"}|{"text":" a "})",
                "1" + prefix + std::to_string(two_id) + by +
                    R"({"control":"multi_select","prompt":"Pick two","options":[{"key":"a","label":"A"},)"
                    R"({"key":"b","label":"B"},{"key":"c","label":"C"}],"minimumSelections":2}|)"
                    R"({"selected":[{"key":"a","label":"A"},{"key":"c","label":"C"}]})",
                "2" + prefix + std::to_string(any_id) + by +
                    R"({"control":"multi_select","prompt":"Pick any","options":[{"key":"a","label":"A"},)"
                    R"({"key":"b","label":"B"}]}|{"selected":[]})",
            }));

  // Computed once from the message and the whole list of drafts as sent. All three children must
  // carry this value, so it identifies the batch, not a single answer.
  const std::string semantic = interaction_input_semantic_digest("new message", drafts);
  ASSERT_EQ(children->size(), 3u);
  // The drafts were sent as any, two, why. Sorting by occurrence turns them round, and the
  // returned children must follow the stored positions.
  const std::int64_t expected_actions[] = {why_id, two_id, any_id};
  for (std::size_t i = 0; i < children->size(); ++i) {
    const auto& child = (*children)[i];
    SCOPED_TRACE(i);
    EXPECT_GT(child.id.value(), 0);
    EXPECT_EQ(child.parent_interaction_node_id, NodeId::unchecked(fresh));
    EXPECT_EQ(child.occurrence, (PresentingInputOccurrence{NodeId::unchecked(presenter), LayerId::unchecked(first),
                                                           ActionId::unchecked(expected_actions[i])}));
    // The source is the node that asks the question, which differs from the presenting interaction
    // recorded in the occurrence.
    EXPECT_EQ(child.source_node_id, NodeId::unchecked(asker));
    EXPECT_EQ(child.attempt_key, "attempt-1");
    EXPECT_EQ(child.authority_digest, "sha256:interaction-input-authority:v1:aa");
    EXPECT_EQ(child.semantic_digest, semantic);
  }
  EXPECT_EQ((*children)[0].value, text(" a "));
  EXPECT_EQ((*children)[1].action, pick_two);
  EXPECT_EQ((*children)[1].value, picked({option("a", "A"), option("c", "C")}));

  // Reading back must give children equal to those the insert returned, ids and digests included,
  // so a caller may use either result.
  auto listed = input_children::children(*db, NodeId::unchecked(fresh));
  ASSERT_TRUE(listed) << failure_of(listed);
  EXPECT_EQ(*listed, *children);
}

// An empty batch is a success with an empty result, not a refusal.
TEST_F(InputChildTableTest, NoInputsStoreNothing) {
  auto children = submit({});
  ASSERT_TRUE(children) << issue_of(children);
  EXPECT_TRUE(children->empty());
  EXPECT_TRUE(stored().empty());
}

// Several different causes share this text: an action absent from the layer, an unreachable layer,
// a draft presenter and a wrong thread. The index is 0 because each of those cases sends a single
// draft.
constexpr const char* not_in_occurrence =
    "input_action_not_in_occurrence attachments[0].actionId Reopen and commit the input action from the exact "
    "accepted presenting layer.";

TEST_F(InputChildTableTest, RefusedInputsNameTheirAttachmentAndStoreNothing) {
  std::int64_t other_thread = interaction(std::nullopt, 2);
  std::int64_t draft_presenter = node(std::nullopt, 1, "draft", presenter, "draft-presenter");
  // The path stops at the bracket, without `.value`, because the question itself is out of date,
  // whatever the answer says.
  const auto mismatch = [](int i) {
    return fmt::format(
        "input_action_snapshot_mismatch attachments[{}] Refresh the accepted action and recommit its "
        "value.",
        i);
  };
  // Each of the following copies departs from its stored question in one respect, while the answer
  // sent with it would be acceptable. The refusal can then come only from comparing the questions.
  InputAction reworded = why;
  reworded.prompt = "Why not?";
  InputAction reordered = pick_one;
  std::swap(reordered.options[0], reordered.options[1]);
  InputAction relabelled = pick_one;
  relabelled.options[1].label = "Bee";
  // pick_any is stored without a minimum. The case using this copy selects one option, which would
  // satisfy a minimum of 1, so the count check cannot be what refuses it.
  InputAction with_minimum = pick_any;
  with_minimum.minimum_selections = 1;
  InputAction with_extra = why;
  with_extra.extra["hint"] = "x";
  struct Case {
    const char* name;
    // Listed in the order sent, whereas the index in `expected` counts after sorting. When why
    // from `second` is sent before why from `first`, the one from `second` sorts last and is
    // reported as attachments[1].
    std::vector<SubmittedInputDraft> drafts;
    std::string expected;
    std::int64_t thread = 1;
  } cases[] = {
      {"same occurrence twice",
       {draft(first, why_id, why, text("a")), draft(first, why_id, why, text("b"))},
       "input_attachment_duplicate attachments[1] Send at most one value for each exact occurrence."},
      {"same action from two layers",
       {draft(second, why_id, why, text("a")), draft(first, why_id, why, text("b"))},
       "input_action_duplicate attachments[1] Send at most one answer to an exact accepted InputAction within an "
       "interaction."},
      {"index after sorting, not as sent",
       {draft(first, any_id, pick_any, picked({})), draft(first, why_id, why, text("  "))},
       "input_text_blank attachments[0].value Enter non-whitespace text or detach the input."},
      {"later attachment's value",
       {draft(first, why_id, why, text("a")), draft(first, one_id, pick_one, picked({}))},
       "input_selection_count attachments[1].value Meet that action's exact selection count or minimum."},
      {"action not in the presenting layer",
       {draft(second, one_id, pick_one, picked({option("a", "A")}))},
       not_in_occurrence},
      {"layer not reached from the accepted root", {draft(detached, why_id, why, text("a"))}, not_in_occurrence},
      {"presenting node is a draft", {draft(first, why_id, why, text("a"), draft_presenter)}, not_in_occurrence},
      {"presenter outside the new interaction's thread",
       {draft(first, why_id, why, text("a"), other_thread)},
       not_in_occurrence},
      {"new interaction in another thread", {draft(first, why_id, why, text("a"))}, not_in_occurrence, 2},
      {"accepted input without a question", {draft(first, bare_id, why, text("a"))}, mismatch(0)},
      {"prompt changed since", {draft(first, why_id, reworded, text("a"))}, mismatch(0)},
      {"options in another order", {draft(first, one_id, reordered, picked({option("a", "A")}))}, mismatch(0)},
      {"option relabelled", {draft(first, one_id, relabelled, picked({option("a", "A")}))}, mismatch(0)},
      {"minimum added", {draft(first, any_id, with_minimum, picked({option("a", "A")}))}, mismatch(0)},
      {"extra member", {draft(first, why_id, with_extra, text("a"))}, mismatch(0)},
      {"stale second attachment",
       {draft(first, why_id, why, text("a")), draft(first, one_id, reordered, picked({option("a", "A")}))},
       mismatch(1)},
      {"selection answering a text question",
       {draft(first, why_id, why, picked({option("a", "A")}))},
       "input_action_snapshot_mismatch attachments[0].value Refresh the accepted action and recommit its value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_of(submit(c.drafts, c.thread)), c.expected);
    // Some cases have a valid first attachment followed by a bad one. The table must still be
    // empty, so a batch is stored whole or not at all.
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(InputChildTableTest, NormalizedListsQuestionAndAnswerInCanonicalByteOrder) {
  // Stored by action id (text question first); "single_select" sorts before "text".
  auto children =
      submit({draft(first, why_id, why, text("b")), draft(first, one_id, pick_one, picked({option("a", "A")}))});
  ASSERT_TRUE(children) << issue_of(children);
  ASSERT_EQ(children->size(), 2u);
  // The stored order has the text question first. The normalized list below starts with the single
  // select, so it is sorted anew and does not follow the positions.
  EXPECT_EQ((*children)[0].action, why);

  auto normalized = input_children::normalized(*db, NodeId::unchecked(fresh));
  ASSERT_TRUE(normalized) << failure_of(normalized);
  // Entries hold just the question and the answer, with no ids, layers or digests.
  EXPECT_EQ(*normalized, (std::vector<SubmittedInput>{{pick_one, picked({option("a", "A")})}, {why, text("b")}}));
}

// Each case places one damaged row behind a good one and expects both listing functions to fail
// with the same message, without returning the good row.
TEST_F(InputChildTableTest, ImpossibleStoredRowsFailTheWholeListing) {
  constexpr std::string_view good_action = R"({"control":"text","prompt":"Why?"})";
  constexpr std::string_view good_value = R"({"text":"a"})";
  struct Case {
    const char* name;
    std::string columns;  // id, presenting node, layer, action, source node, action json, value json
    // The columns named in the JSON errors are counted within the stored snapshot.
    // {"prompt":"Why?"} is 17 characters long and {"text":1} is 10, so both errors are reported at
    // the closing brace.
    std::string expected;
  } cases[] = {
      {"child id 0", fmt::format("0,{},{},{},{},'{}','{}'", presenter, first, why_id, asker, good_action, good_value),
       "graph engine failed: database returned an invalid input child ID"},
      {"presenting node 0", fmt::format("NULL,0,{},{},{},'{}','{}'", first, why_id, asker, good_action, good_value),
       "graph engine failed: database returned an invalid node ID"},
      {"presenting layer 0",
       fmt::format("NULL,{},0,{},{},'{}','{}'", presenter, why_id, asker, good_action, good_value),
       "graph engine failed: database returned an invalid presenting layer ID"},
      {"action -1", fmt::format("NULL,{},{},-1,{},'{}','{}'", presenter, first, asker, good_action, good_value),
       "graph engine failed: database returned an invalid action ID"},
      {"source node 0", fmt::format("NULL,{},{},{},0,'{}','{}'", presenter, first, why_id, good_action, good_value),
       "graph engine failed: database returned an invalid node ID"},
      {"action snapshot without control",
       fmt::format("NULL,{},{},{},{},'{{\"prompt\":\"Why?\"}}','{}'", presenter, first, why_id, asker, good_value),
       "graph engine failed: missing field `control` at line 1 column 17"},
      {"value snapshot of the wrong type",
       fmt::format("NULL,{},{},{},{},'{}','{{\"text\":1}}'", presenter, first, why_id, asker, good_action),
       "graph engine failed: data did not match any variant of untagged enum SubmittedInputValue at line 1 column "
       "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys cannot be switched off inside a savepoint: each case gets its own
    // parent. A good row first: the bad second row still fails the whole read.
    fresh = interaction(std::nullopt, 1, "new message");
    // Takes position 0 under the new parent, which leaves position 1 for the damaged row.
    ASSERT_TRUE(submit({draft(first, one_id, pick_one, picked({option("a", "A")}))}));
    // SQLite names the columns of a VALUES list column1, column2 and so on. A case can therefore
    // supply its seven values as one string while the select adds the parent, the position and the
    // digests around them. A NULL id lets SQLite choose one.
    damaged(
        fmt::format("INSERT INTO interaction_input_children(id,parent_interaction_node_id,position,"
                    "presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,"
                    "action_snapshot_json,value_snapshot_json,attempt_key,authority_digest,semantic_digest) "
                    "SELECT v.column1,{},1,v.column2,v.column3,v.column4,v.column5,v.column6,v.column7,'k','a','s' "
                    "FROM (VALUES ({})) v",
                    fresh, c.columns));
    EXPECT_EQ(failure_of(input_children::children(*db, NodeId::unchecked(fresh))), c.expected);
    EXPECT_EQ(failure_of(input_children::normalized(*db, NodeId::unchecked(fresh))), c.expected);
  }
  // Another parent's bad row is not read; parent ids are tested like the rest.
  fresh = interaction(std::nullopt, 1, "new message");
  ASSERT_TRUE(submit({draft(first, one_id, pick_one, picked({option("a", "A")}))}));
  // The parent of this row is -3, which no real interaction has. Listing `fresh` must not meet it,
  // while listing -3 must fail on the parent id read from the row.
  damaged(fmt::format("INSERT INTO interaction_input_children VALUES (NULL,-3,0,{},{},{},{},'{}','{}','k','a','s')",
                      presenter, first, why_id, asker, good_action, good_value));
  EXPECT_EQ(failure_of(input_children::children(*db, NodeId::unchecked(fresh))), "<ok>");
  EXPECT_EQ(failure_of(input_children::children(*db, NodeId::unchecked(-3))),
            "graph engine failed: database returned an invalid node ID");
}

}  // namespace storage_input_children_test
}  // namespace vostrek::graph::storage
