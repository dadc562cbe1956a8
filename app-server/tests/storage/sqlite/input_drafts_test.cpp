/*
 * Checks the JSON and row forms of values a user has entered for actions but not yet seen through
 * to a result. Small builders at the top make values, occurrences, context intents and
 * attachments, and the tests compare these with what the readers return. The JSON tests pin exact
 * text, error messages and error paths, because stored receipts have to stay readable. The row
 * tests map SELECT results to attachments, and the last one follows a receipt from its JSON
 * through the database and back into attachment rows. The thread and the draft revision are not
 * part of the stored JSON; the caller supplies them on reading.
 */
#include "app_server/storage/sqlite/input_drafts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/statement.h"

namespace input_drafts_test {

namespace input_drafts = vostrek::app_server::storage::sqlite::input_drafts;
namespace json = vostrek::json;
namespace graph = vostrek::graph;
using vostrek::app_server::product::ActionInputAttachment;
using vostrek::app_server::product::ActionInputValue;
using vostrek::app_server::product::InteractionContextIntent;
using vostrek::app_server::storage::StorageError;

// Written compactly and in the member order of the writer, because the submission test expects
// this same text to reappear character for character in the output.
constexpr std::string_view pick_json =
    R"({"control":"single_select","prompt":"Pick","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";

// The text of IncompatibleSchema and Serialization; empty for the others.
std::string text_of(const StorageError& error) {
  // Tables of refusals use the empty result for database errors, whose wording is SQLite's and is
  // not pinned here.
  if (auto* found = error.get_if<StorageError::IncompatibleSchema>()) return found->text;
  if (auto* found = error.get_if<StorageError::Serialization>()) return found->text;
  return "";
}

graph::InputAction action_of(std::string_view text) {
  // A text that does not parse is reported by EXPECT, and the empty action returned in its place
  // keeps the test running without touching a missing value.
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  EXPECT_TRUE(action) << action.error().with_path();
  return action ? *action : graph::InputAction{};
}

// The outer braces build the value and the inner type picks its form. Naming the form matters,
// since text and selected keys are two alternatives of one value.
ActionInputValue text_value(std::string text) { return {ActionInputValue::Text{std::move(text)}}; }
ActionInputValue keys_value(std::vector<std::string> keys) { return {ActionInputValue::Selected{std::move(keys)}}; }

graph::PresentingInputOccurrence occurrence(std::int64_t interaction, std::int64_t layer, std::int64_t action) {
  // The ids are made without a check, so a test can build occurrences from plain numbers. The
  // order is interaction, layer, action, which differs from the order that `intent` below takes.
  return {graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action)};
}

// The value has no tag: its form is recognised by its member alone. That works only if the object
// holds exactly one known member, so extra, repeated and mixed members are refused rather than
// skipped.
TEST(ActionInputValueJson, TextFirstThenSelectedKeysEachWithExactlyItsMember) {
  constexpr std::string_view mismatch = "data did not match any variant of untagged enum ActionInputValue";
  struct Case {
    std::string json;
    std::optional<ActionInputValue> value;  // none: refused with the mismatch
  };
  // Text is kept as typed, blanks included, and keys keep their given order, so ["b","a"] is not
  // sorted. An empty key list is still a valid selection. An object with both members is refused
  // whichever comes first, so neither form wins by position.
  const std::vector<Case> cases = {
      {R"({"text":"hello"})", text_value("hello")},
      {R"({"text":"   "})", text_value("   ")},
      {R"({"selectedKeys":["b","a"]})", keys_value({"b", "a"})},
      {R"({"selectedKeys":[]})", keys_value({})},
      {R"({"text":"x","selectedKeys":["a"]})", std::nullopt},
      {R"({"selectedKeys":["a"],"text":"x"})", std::nullopt},
      {R"({"text":"x","note":1})", std::nullopt},
      {R"({"text":"x","text":"y"})", std::nullopt},
      {R"({"selectedKeys":["a"],"selectedKeys":["b"]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"({"selectedKeys":"a"})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::read_text<ActionInputValue>(c.json);
    if (c.value) {
      ASSERT_TRUE(read) << read.error().with_path();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read);
      // Because both forms are tried, the individual reasons are lost: a null, a wrong type and a
      // duplicate give the same message, and the path stays empty.
      EXPECT_EQ(read.error().message, mismatch);
      EXPECT_EQ(read.error().path, "");
    }
  }
}

TEST(ActionInputValueJson, WritesTheCompactObjectOfItsForm) {
  // Quotes inside the text must be escaped, and an empty selection is written as [] and not left
  // out, since {} would be refused on reading.
  EXPECT_EQ(json::write_text(text_value("a \"b\"")), R"({"text":"a \"b\""})");
  EXPECT_EQ(json::write_text(keys_value({"b", "a"})), R"({"selectedKeys":["b","a"]})");
  EXPECT_EQ(json::write_text(keys_value({})), R"({"selectedKeys":[]})");
}

InteractionContextIntent intent(std::int64_t node, std::int64_t interaction, std::int64_t layer,
                                std::vector<std::string> annotations) {
  // Takes the node, then the interaction, then the layer, so intent(3, 1, 2) stands for nodeId 3,
  // sourceInteractionNodeId 1 and sourceLayerId 2.
  return {{graph::NodeId::unchecked(node), graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer)},
          std::move(annotations)};
}

// This reader is looser than the one for action values: unknown members are skipped and the
// members may come in either order. Duplicates, nulls and arrays in place of objects are still
// refused.
TEST(InteractionContextIntentJson, ReadingTakesPlainIdsAndNamesTheProductRecords) {
  struct Case {
    std::string json;
    std::optional<InteractionContextIntent> intent;
    std::string message;  // when refused
    std::string path;
  };
  // Missing annotations read as an empty list, while a missing target is an error. The path of a
  // missing or duplicate field names the object that holds it, as "target", whereas a wrong type
  // names the value itself, as "target.nodeId" or "annotations[1]".
  const std::vector<Case> cases = {
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["a","  b "]})",
       intent(3, 1, 2, {"a", "  b "})},
      {R"({"annotations":["a"],"target":{"sourceLayerId":2,"nodeId":3,"sourceInteractionNodeId":1}})",
       intent(3, 1, 2, {"a"})},
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2}})", intent(3, 1, 2, {})},
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2,"x":[1]},"note":{"y":1}})",
       intent(3, 1, 2, {})},
      // Positivity is the message validation's, not the reader's.
      {R"({"target":{"nodeId":0,"sourceInteractionNodeId":-4,"sourceLayerId":0}})", intent(0, -4, 0, {})},
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1}})", std::nullopt, "missing field `sourceLayerId`",
       "target"},
      {R"({"annotations":[]})", std::nullopt, "missing field `target`", ""},
      {R"("context")", std::nullopt, R"(invalid type: string "context", expected struct InteractionContextIntent)", ""},
      {R"([{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2}])", std::nullopt,
       "invalid type: sequence, expected struct InteractionContextIntent", ""},
      {R"({"target":[3,1,2]})", std::nullopt, "invalid type: sequence, expected struct InteractionContextTarget",
       "target"},
      {R"({"target":null})", std::nullopt, "invalid type: null, expected struct InteractionContextTarget", "target"},
      {R"({"target":{"nodeId":"3","sourceInteractionNodeId":1,"sourceLayerId":2}})", std::nullopt,
       R"(invalid type: string "3", expected i64)", "target.nodeId"},
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["a",7]})", std::nullopt,
       "invalid type: integer `7`, expected a string", "annotations[1]"},
      {R"({"target":{"nodeId":3,"nodeId":4,"sourceInteractionNodeId":1,"sourceLayerId":2}})", std::nullopt,
       "duplicate field `nodeId`", "target"},
      {R"({"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"target":{}})", std::nullopt,
       "duplicate field `target`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = vostrek::app_server::product::read_context_intent_text(c.json);
    if (c.intent) {
      ASSERT_TRUE(read) << read.error().with_path();
      EXPECT_EQ(*read, *c.intent);
    } else {
      ASSERT_FALSE(read);
      // Message and path are compared separately, so a correct reason reported at the wrong place
      // still fails.
      EXPECT_EQ(read.error().message, c.message);
      EXPECT_EQ(read.error().path, c.path);
    }
  }
}

TEST(InteractionContextIntentJson, ListsNameTheFailingElementAndWriteTargetFirst) {
  // The first element is good and the second lacks two ids. The path counts elements from 0,
  // giving "[1].target", and of the two missing fields the one for the interaction is named.
  auto refused = vostrek::app_server::product::read_context_intents_text(
      R"([{"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2}},{"target":{"nodeId":4}}])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, "[1].target");
  EXPECT_EQ(refused.error().message, "missing field `sourceInteractionNodeId`");

  // One context has a quote to escape, and the other has node id 0 and no annotations. The
  // expected text shows both being written in full, with the target first and the empty list as
  // [].
  const std::vector<InteractionContextIntent> contexts = {intent(3, 1, 2, {"why \"this\""}), intent(0, 1, 2, {})};
  std::string written;
  json::Writer writer(written);
  vostrek::app_server::product::write_context_intents(writer, contexts);
  EXPECT_EQ(written,
            R"([{"target":{"nodeId":3,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":["why \"this\""]},)"
            R"({"target":{"nodeId":0,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":[]}])");
  EXPECT_EQ(vostrek::app_server::product::context_intent_json(contexts[1]),
            R"({"target":{"nodeId":0,"sourceInteractionNodeId":1,"sourceLayerId":2},"annotations":[]})");
  // Reading the written text back must give equal contexts, so the writer and the reader agree on
  // names and escaping.
  auto again = vostrek::app_server::product::read_context_intents_text(written);
  ASSERT_TRUE(again) << again.error().with_path();
  EXPECT_EQ(*again, contexts);
}

ActionInputAttachment attachment(std::int64_t thread, graph::PresentingInputOccurrence at, std::int64_t source,
                                 std::string_view action, ActionInputValue value, std::string committed_at,
                                 std::int64_t revision) {
  // Designated initializers tie each argument to its member. Thread and revision are both plain
  // 64-bit integers, and swapping them in a positional list would still compile.
  return {.thread_id = thread,
          .occurrence = at,
          .source_node_id = source,
          .action = action_of(action),
          .value = std::move(value),
          .committed_at = std::move(committed_at),
          .draft_revision = revision};
}

// Writes attachments to receipt JSON and reads them back. An empty list gives "[]", so a
// submission without inputs still has valid JSON to store.
TEST(SubmissionJson, WritesSnakeCaseMembersInOrderAndReadsThemBack) {
  auto none = input_drafts::submission_json({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");

  // Both attachments come from thread 5 at revision 3, numbers that do not appear in the expected
  // text. They share an interaction and a layer and differ in the action id, 13 and 15.
  const std::vector<ActionInputAttachment> captured = {
      attachment(5, occurrence(11, 12, 13), 14, pick_json, keys_value({"b"}), "1700", 3),
      attachment(5, occurrence(11, 12, 15), 16, R"({"control":"text","prompt":"Why?"})", text_value(" x "), "1701", 3),
  };
  auto written = input_drafts::submission_json(captured);
  ASSERT_TRUE(written);
  // The outer members are in snake case while the occurrence and the value keep their camel case
  // names. Stored receipts contain this exact mix, so renaming a member would change what can be
  // read back.
  EXPECT_EQ(*written, R"([{"occurrence":{"presentingInteractionNodeId":11,"presentingLayerId":12,"actionId":13},)"
                      R"("source_node_id":14,"action":)" +
                          std::string(pick_json) +
                          R"(,"value":{"selectedKeys":["b"]},"committed_at":"1700"},)"
                          R"({"occurrence":{"presentingInteractionNodeId":11,"presentingLayerId":12,"actionId":15},)"
                          R"("source_node_id":16,"action":{"control":"text","prompt":"Why?"},"value":{"text":" x "},)"
                          R"("committed_at":"1701"}])");

  struct Case {
    std::optional<std::int64_t> revision;
    std::int64_t expected_revision;
  };
  // The reader stamps its arguments on the attachments: thread 9 replaces 5, and a given revision
  // 7 is used as it is. Without a revision the result is 0, not the 3 that the attachments had
  // when they were written.
  for (const Case c : {Case{std::nullopt, 0}, Case{7, 7}}) {
    auto read = input_drafts::submission_attachments(9, c.revision, *written);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      auto expected = captured[i];
      expected.thread_id = 9;
      expected.draft_revision = c.expected_revision;
      EXPECT_EQ((*read)[i], expected);
    }
  }
}

// Receipts are read more loosely than they are written: an attachment may also be an array of its
// members in order, and an object may carry unknown members.
TEST(SubmissionJson, ReceiptFormsAcceptedAndRefused) {
  // The positions are occurrence, source node, action, value and commit time. The occurrence
  // inside is still an object.
  const std::string positional = R"([[{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3},4,)" +
                                 std::string(pick_json) + R"(,{"text":"t"},"9"]])";
  const std::string with_extra = R"([{"later":true,"occurrence":{"presentingInteractionNodeId":1,)"
                                 R"("presentingLayerId":2,"actionId":3},"source_node_id":4,"action":)" +
                                 std::string(pick_json) + R"(,"value":{"text":"t"},"committed_at":"9"}])";
  // The revision is 0 because the reads below pass none.
  const auto expected = attachment(2, occurrence(1, 2, 3), 4, pick_json, text_value("t"), "9", 0);
  for (const auto& text : {positional, with_extra}) {
    SCOPED_TRACE(text);
    auto read = input_drafts::submission_attachments(2, std::nullopt, text);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), expected);
  }

  struct Refusal {
    std::string json;
    std::string text;
  };
  // Text errors combine the path, the reason and a position counted from 1. The first points at
  // column 165, the closing brace of the element, where the missing field becomes certain; the
  // second at 163, the closing brace of the value. A document that is not a list fails before any
  // element, so it has no path and column 0.
  const std::vector<Refusal> refusals = {
      {R"([{"occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3},"source_node_id":4,)"
       R"("action":{"control":"text","prompt":"p"},"value":{"text":"t"}}])",
       "[0]: missing field `committed_at` at line 1 column 165"},
      {R"([{"occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3},"source_node_id":4,)"
       R"("action":{"control":"text","prompt":"p"},"value":{"txt":"t"},"committed_at":"9"}])",
       "[0].value: data did not match any variant of untagged enum ActionInputValue at line 1 column 163"},
      {R"({"occurrence":1})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.json);
    auto read = input_drafts::submission_attachments(2, std::nullopt, r.json);
    ASSERT_FALSE(read);
    ASSERT_EQ(read.error().kind(), StorageError::Kind::serialization);
    EXPECT_EQ(read.error().get_if<StorageError::Serialization>()->text, r.text);
  }
}

class InputDraftRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  std::expected<ActionInputAttachment, StorageError> read_row(std::string_view select) {
    // The row is mapped while the statement that owns it is still alive, and the attachment is
    // returned by value, so the result can outlive both.
    auto statement = connection->query(select);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    // Thread 7 and revision 2 are fixed here and do not come from the SELECT; the expected
    // attachment at the end of the test repeats them.
    return input_drafts::attachment_from_row(7, 2, **row);
  }
};

TEST_F(InputDraftRowsTest, AttachmentRowsChecksInColumnOrder) {
  // The action text goes into the SELECT as a string literal, so it is wrapped in single quotes,
  // of which it contains none itself.
  const std::string action = "'" + std::string(pick_json) + "'";
  // Any SELECT naming the columns maps, so rows the schema refuses can be read.
  auto select = [&](std::string interaction, std::string layer, std::string action_id, std::string action_json,
                    std::string value_json) {
    // The source node and the commit time are constant and valid, which leaves the three ids and
    // the two JSON texts as the possible causes of a refusal.
    return "SELECT " + interaction + " AS presenting_interaction_node_id," + layer + " AS presenting_layer_id," +
           action_id + " AS action_id,9 AS source_node_id," + action_json + " AS action_json," + value_json +
           " AS value_json,'1700' AS committed_at";
  };
  struct Refusal {
    std::string select;
    StorageError::Kind kind;
    std::string text;  // IncompatibleSchema and Serialization
  };
  // Several columns are bad at once in these rows, and the error expected belongs to the earliest
  // of them. The first row has three zero ids and two broken texts, and the interaction is named.
  // Moving a check would therefore change the message. Ids must be above zero, while a text '3' or
  // a NULL fails earlier still, as a database error, because the column does not hold an integer.
  const std::vector<Refusal> refusals = {
      {select("0", "0", "0", "'{'", "'{'"), StorageError::Kind::incompatible_schema,
       "invalid presenting interaction ID"},
      {select("1", "-1", "0", "'{'", "'{'"), StorageError::Kind::incompatible_schema, "invalid presenting layer ID"},
      {select("1", "2", "0", "'{'", "'{'"), StorageError::Kind::incompatible_schema, "invalid input action ID"},
      {select("1", "2", "3", "'{\"prompt\":\"p\"}'", "'{'"), StorageError::Kind::serialization,
       "missing field `control` at line 1 column 14"},
      {select("1", "2", "3", action, "'{\"text\":1}'"), StorageError::Kind::serialization,
       "data did not match any variant of untagged enum ActionInputValue at line 1 column 10"},
      {select("1", "2", "'3'", action, "'{}'"), StorageError::Kind::database, ""},
      {select("NULL", "2", "3", action, "'{}'"), StorageError::Kind::database, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.select);
    auto read = read_row(r.select);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), r.kind) << read.error().display();
    EXPECT_EQ(text_of(read.error()), r.text);
  }

  auto read = read_row(select("1", "2", "3", action, "'{\"selectedKeys\":[\"b\",\"a\"]}'"));
  ASSERT_TRUE(read) << read.error().display();
  // A good row keeps the selected keys in their stored order, "b" before "a".
  EXPECT_EQ(*read, attachment(7, occurrence(1, 2, 3), 9, pick_json, keys_value({"b", "a"}), "1700", 2));
}

// Follows a receipt through the database: it is stored as JSON, the invocation fails, and the
// attachments are expected back as rows. The test inserts no attachment rows itself, so those it
// reads can only have come from the trigger.
TEST_F(InputDraftRowsTest, ReceiptJsonIsWhatTheRestoreTriggerPutsBack) {
  const auto thread_id = thread();
  const auto source = interaction(thread_id, 0, "accepted");
  const auto result = interaction(thread_id, 1, "running");
  // The two entries are already in the order the query below sorts by, with action 23 before 25,
  // so the lists can be compared directly. One holds keys and the other text, which covers both
  // forms of the value.
  const std::vector<ActionInputAttachment> captured = {
      attachment(thread_id, occurrence(21, 22, 23), 24, pick_json, keys_value({"a", "b"}), "1700", 4),
      attachment(thread_id, occurrence(21, 22, 25), 26, R"({"control":"text","prompt":"Why?","minimumSelections":0})",
                 text_value("because"), "1701", 4),
  };
  auto receipt = input_drafts::submission_json(captured);
  ASSERT_TRUE(receipt);
  // The thread's draft is at revision 4, the same number the receipt records as its input
  // revision.
  exec("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (" + std::to_string(thread_id) +
       ",4,'1701')");
  // The invocation links the accepted source interaction to the running result, and the receipt
  // refers to that same result.
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
      "invocation_key,prepared_graph_node_id) VALUES (" +
      std::to_string(source) + ",30," + std::to_string(result) + ",'1702','key-1',31)");
  auto stored = connection->execute(
      "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,attachments_json) "
      "VALUES (?1,4,?2)",
      result, *receipt);
  ASSERT_TRUE(stored) << stored.error().text();
  // The change of status from running to failed is what sets off the restore, so the invocation
  // and the receipt must be in place before it.
  exec("UPDATE interactions SET completion_status='failed' WHERE id=" + std::to_string(result));

  auto statement = connection->query(
      "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,source_node_id,action_json,value_json,"
      "committed_at FROM action_input_attachments WHERE thread_id=?1 "
      "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id",
      thread_id);
  ASSERT_TRUE(statement) << statement.error().text();
  std::vector<ActionInputAttachment> restored;
  // A step gives an error, a row, or nothing once the rows are used up, so the error is checked
  // first and the empty row ends the loop. Each row is mapped before the next step.
  while (true) {
    auto row = statement->step();
    ASSERT_TRUE(row) << row.error().text();
    if (!*row) break;
    // The revision is an argument and not a column of this query, so 5 is simply what the
    // attachments get.
    auto read = input_drafts::attachment_from_row(thread_id, 5, **row);
    ASSERT_TRUE(read) << read.error().display();
    restored.push_back(std::move(*read));
  }
  auto expected = captured;
  // The captured attachments carry revision 4, and the rows were read with 5. With that adjusted,
  // everything else must match: ids, action, value and commit time.
  for (auto& one : expected) one.draft_revision = 5;
  EXPECT_EQ(restored, expected);
}

}  // namespace input_drafts_test
