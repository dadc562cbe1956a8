/*
 * Checks how a message's stored input is read back from SQLite, from decoding a single snapshot
 * row up to gathering contexts, annotations and submitted inputs for one interaction or a list of
 * them. The decoder tests build a SELECT of literals and pass its one row to
 * `submitted_input_from_row`, so they need no table rows. The durable tests write rows by raw SQL
 * on the fixture's `connection`, read them through the fetch functions and compare whole values.
 * The same row is also read through the store's coroutine, which must give the same answer.
 * Refusals are compared by kind and text, because the order of the checks is part of what is
 * tested.
 */
#include "app_server/storage/sqlite/interaction_contexts.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

#include "product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/statement.h"

namespace interaction_contexts_test {

namespace interaction_contexts = vostrek::app_server::storage::sqlite::interaction_contexts;
namespace json = vostrek::json;
namespace graph = vostrek::graph;
using vostrek::app_server::product::DurableInteractionInput;
using vostrek::app_server::product::InteractionContextIntent;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::StorageError;

// Key "a" stands at index 0 and again at index 2 with another label, so a lookup that took the
// last match would show. "b" alone carries `hint`, which the parsed option keeps in its `extra`
// members. The two raw literals join into one text without a break.
constexpr std::string_view pick_json =
    R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},)"
    R"({"key":"b","label":"B","hint":{"x":1}},{"key":"a","label":"second a"}]})";

// The text of IncompatibleSchema and Serialization; empty for the others.
std::string text_of(const StorageError& error) {
  if (auto* found = error.get_if<StorageError::IncompatibleSchema>()) return found->text;
  if (auto* found = error.get_if<StorageError::Serialization>()) return found->text;
  return "";
}

// A text that does not parse fails the test without ending it, and the caller gets a default
// action. The streamed `error()` is evaluated only when the check fails, so it is not called on a
// value that parsed.
graph::InputAction action_of(std::string_view text) {
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  EXPECT_TRUE(action) << action.error().with_path();
  return action ? *action : graph::InputAction{};
}

// Takes the ids in the order node, layer, action and wraps them with `unchecked`. The action is
// parsed from the same JSON text that the test stores, so an expected draft compares whole with
// one decoded from a row.
graph::SubmittedInputDraft draft(std::int64_t interaction, std::int64_t layer, std::int64_t action_id,
                                 std::string_view action, graph::SubmittedInputValue value) {
  return {graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer),
          graph::ActionId::unchecked(action_id), action_of(action), std::move(value)};
}

// The option of `action` at `index`, as the snapshot holds it.
graph::InputOption option(std::string_view action, std::size_t index) { return action_of(action).options.at(index); }

// Makes an SQL string literal by doubling each single quote: `it's` becomes `'it''s'`. The double
// quotes and backslashes of JSON pass through as they are, since SQLite gives them no meaning
// inside single quotes.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Adds two readers to the product database fixture: one decodes a row made up on the spot, the
// other reads a stored interaction's whole input.
class InteractionContextsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Decodes the first row of `select` while its statement is still alive. The select must prepare
  // and give at least one row: a function that returns a value cannot use the ASSERT macros, so
  // the code goes on to the row even after a failed check.
  std::expected<graph::SubmittedInputDraft, StorageError> read_row(std::string_view select) {
    auto statement = connection->query(select);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return interaction_contexts::submitted_input_from_row(**row);
  }

  // Builds a one-row SELECT whose aliases are the column names the decoder asks for. The JSON goes
  // in as quoted text and the ids as bare SQL, so "-2" arrives as an integer. The default ids 1, 2
  // and 3 are accepted, which lets a case spoil just the part it names.
  static std::string select(std::string_view action_json, std::string_view value_json, std::string interaction = "1",
                            std::string layer = "2", std::string action_id = "3") {
    return "SELECT " + quoted(action_json) + " AS action_json," + quoted(value_json) + " AS value_json," + interaction +
           " AS presenting_interaction_node_id," + layer + " AS presenting_layer_id," + action_id + " AS action_id";
  }

  // A failed read also comes back as nullopt, but it has already failed the test, so comparing
  // with nullopt cannot hide an error.
  std::optional<DurableInteractionInput> fetch(std::int64_t id) {
    auto read = interaction_contexts::fetch_interaction_input(*connection, InteractionId{id});
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::nullopt;
  }
};

TEST_F(InteractionContextsTest, SnapshotRowsBecomeSubmittedDrafts) {
  struct Case {
    std::string name;
    std::string value_json;
    graph::SubmittedInputValue value;
  };
  // The result follows the order of the keys, not of the options: "b","a" gives the options at
  // index 1 and then 0. With "a","a" the option at index 0 is taken twice, and "second a" at index
  // 2 is not reached. A text of three blanks stays three blanks.
  const std::vector<Case> cases = {
      {"text unchanged", R"({"text":"   "})", graph::SubmittedInputValue::text("   ")},
      {"keys in stored order, options whole", R"({"selectedKeys":["b","a"]})",
       graph::SubmittedInputValue::selection({option(pick_json, 1), option(pick_json, 0)})},
      {"repeated keys copied as often", R"({"selectedKeys":["a","a"]})",
       graph::SubmittedInputValue::selection({option(pick_json, 0), option(pick_json, 0)})},
      {"no keys", R"({"selectedKeys":[]})", graph::SubmittedInputValue::selection({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three different ids, so that a node, layer or action id read from the wrong column breaks
    // the comparison.
    auto read = read_row(select(pick_json, c.value_json, "11", "12", "13"));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, draft(11, 12, 13, pick_json, c.value));
  }
  // The copied option keeps its further members.
  auto read = read_row(select(pick_json, R"({"selectedKeys":["b"]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value.as_selected()->selected.at(0).extra.at("hint"), (nlohmann::json{{"x", 1}}));
}

TEST_F(InteractionContextsTest, SnapshotRowsRefusedWithTheirTexts) {
  struct Case {
    std::string name;
    std::string select;
    StorageError::Kind kind;
    std::string text;
  };
  const auto incompatible = StorageError::Kind::incompatible_schema;
  const auto serialization = StorageError::Kind::serialization;
  // Several cases are wrong in two places at once, which fixes the order of the checks: action
  // JSON, value JSON, option keys, then interaction, layer and action id. With key "z" and three
  // zero ids, for example, the key is reported. The column in both JSON errors is the length of
  // the text: 1 for `{` and 18 for `{"selected":["a"]}`.
  const std::vector<Case> cases = {
      {"unknown key", select(pick_json, R"({"selectedKeys":["a","z"]})"), incompatible,
       R"(submitted input snapshot contains unknown option key "z")"},
      {"unknown key escaped", select(pick_json, R"({"selectedKeys":["q\"\\\n\t"]})"), incompatible,
       R"(submitted input snapshot contains unknown option key "q\"\\\n\t")"},
      {"unknown key before occurrence", select(pick_json, R"({"selectedKeys":["z"]})", "0", "0", "0"), incompatible,
       R"(submitted input snapshot contains unknown option key "z")"},
      {"interaction 0", select(pick_json, R"({"text":"t"})", "0", "0", "0"), incompatible,
       "invalid presenting interaction ID"},
      {"layer 0 though both parse", select(pick_json, R"({"text":"t"})", "1", "0", "3"), incompatible,
       "invalid presenting layer ID"},
      {"action -2", select(pick_json, R"({"text":"t"})", "1", "2", "-2"), incompatible, "invalid input action ID"},
      {"action JSON first", select("{", "{", "0"), serialization, "EOF while parsing an object at line 1 column 1"},
      {"value JSON", select(pick_json, R"({"selected":["a"]})", "0"), serialization,
       "data did not match any variant of untagged enum ActionInputValue at line 1 column 18"},
      {"value null",
       "SELECT " + quoted(pick_json) +
           " AS action_json,NULL AS value_json,1 AS presenting_interaction_node_id,"
           "2 AS presenting_layer_id,3 AS action_id",
       StorageError::Kind::database, ""},
      {"missing column", "SELECT " + quoted(pick_json) + R"( AS action_json,'{"text":"t"}' AS value_json)",
       StorageError::Kind::database, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_row(c.select);
    ASSERT_FALSE(read);
    // The two database cases are told apart by kind alone: `text_of` gives an empty string for
    // them, which is what their `text` holds.
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().display();
    EXPECT_EQ(text_of(read.error()), c.text);
  }
}

// The three ids form the context itself, in the order node, interaction, layer. The annotations
// keep the order they are given in.
InteractionContextIntent intent(std::int64_t node, std::int64_t interaction, std::int64_t layer,
                                std::vector<std::string> annotations) {
  return {{graph::NodeId::unchecked(node), graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer)},
          std::move(annotations)};
}

TEST_F(InteractionContextsTest, DurableInputGathersContextsAndSnapshotsInTheirOrders) {
  const auto thread_id = thread();
  const auto root = interaction(thread_id, 0, "accepted");
  // The draft revision is left NULL on the message, so the first read has to take it from the
  // attempt row, which holds 6.
  const auto sent = interaction(thread_id, 1, "not_started", "input_identity,input_digest,input_draft_revision",
                                "'send-1','sha256:v1:abc',NULL");
  const auto id = std::to_string(sent);
  // Rows inserted out of order: positions and occurrences decide.
  exec("INSERT INTO interaction_context_intents VALUES (" + id + ",1,40,41,42);" +
       "INSERT INTO interaction_context_intents VALUES (" + id + ",0,30,31,32);" +
       "INSERT INTO interaction_context_intents VALUES (" + id + ",2,50,51,52);" +
       "INSERT INTO interaction_context_annotations VALUES (" + id + ",1,1,'second note');" +
       "INSERT INTO interaction_context_annotations VALUES (" + id + ",1,0,' first note ');" +
       "INSERT INTO interaction_context_annotations VALUES (" + id + ",0,0,'only');" +
       "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
       "semantic_digest,state,created_at) VALUES (" +
       id + "," + std::to_string(thread_id) + ",6,'sha256:authority','sha256:semantic','reserved','1000');" +
       "INSERT INTO interaction_submitted_input_attachments VALUES (" + id + ",7,1,1,9," + quoted(pick_json) +
       R"(,'{"selectedKeys":["b"]}','1000');)" + "INSERT INTO interaction_submitted_input_attachments VALUES (" + id +
       R"(,5,2,1,9,'{"control":"text","prompt":"Why?"}','{"text":"t"}','1000');)" +
       "INSERT INTO interaction_submitted_input_attachments VALUES (" + id + ",5,1,4,9," + quoted(pick_json) +
       R"(,'{"selectedKeys":["a"]}','1000');)");

  // Contexts come by position (30, 40, 50) and annotations by their own position, so " first note
  // " comes first and keeps its blanks. A context without annotations has an empty list. Submitted
  // inputs are sorted by node, then layer, then action: (5,1,4) stands before (5,2,1) although its
  // action id is higher, and (7,1,1) is last although it was inserted first.
  DurableInteractionInput expected{
      .input_identity = "send-1",
      .input_digest = "sha256:v1:abc",
      .input_draft_revision = 6,
      .semantic_digest = "sha256:semantic",
      .contexts = {intent(30, 31, 32, {"only"}), intent(40, 41, 42, {" first note ", "second note"}),
                   intent(50, 51, 52, {})},
      .submitted_inputs = {draft(5, 1, 4, pick_json, graph::SubmittedInputValue::selection({option(pick_json, 0)})),
                           draft(5, 2, 1, R"({"control":"text","prompt":"Why?"})",
                                 graph::SubmittedInputValue::text("t")),
                           draft(7, 1, 1, pick_json, graph::SubmittedInputValue::selection({option(pick_json, 1)}))},
  };
  EXPECT_EQ(fetch(sent), expected);

  // The message's own revision wins over its attempt's.
  exec("UPDATE interactions SET input_draft_revision=3 WHERE id=" + id);
  // The attempt row still says 6, and nothing else in the result changes.
  expected.input_draft_revision = 3;
  EXPECT_EQ(fetch(sent), expected);

  // The list read: one entry per message with an input, the same input;
  // an unknown or input-less id has none.
  const std::vector<InteractionId> listed = {InteractionId{root}, InteractionId{sent + 100}, InteractionId{sent}};
  auto inputs = interaction_contexts::fetch_interaction_inputs(*connection, listed);
  ASSERT_TRUE(inputs) << inputs.error().display();
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ(inputs->at(InteractionId{sent}), expected);
  // An empty list of ids is a valid request and gives an empty map, not an error.
  auto none = interaction_contexts::fetch_interaction_inputs(*connection, {});
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  // The store's read answers the same, in a read transaction of its own.
  boost::asio::io_context io;
  // The outcome travels as a string because the ASSERT macros use a plain `return`, which a
  // coroutine does not allow. The lambda holds references to locals, and these outlive it since
  // `io.run()` finishes the work in this scope.
  auto answered = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        const InteractionId sent_id{sent}, root_id{root}, missing_id{sent + 100};
        auto found = co_await store->interaction_input(sent_id);
        auto plain = co_await store->interaction_input(root_id);
        auto missing = co_await store->interaction_input(missing_id);
        if (!found || !plain || !missing) co_return "failed";
        if (*found != expected) co_return "different";
        // Gives exactly "none" when both other reads were empty. An unexpected input adds its name
        // in front, as in "plainnone".
        co_return std::string(*plain ? "plain" : "") + (*missing ? "missing" : "") + "none";
      },
      boost::asio::use_future);
  // The loop must run before `get()`: this thread is the one that drives the coroutine, so waiting
  // on the future first would block forever.
  io.run();
  EXPECT_EQ(answered.get(), "none");
}

TEST_F(InteractionContextsTest, MessagesWithoutOrWithPartOfAnInputIdentity) {
  const auto thread_id = thread();
  const auto root = interaction(thread_id, 0, "accepted");
  const auto bare = interaction(thread_id, 1, "not_started", "input_identity,input_digest", "'send-2','sha256:v1:def'");
  // A message without an identity and an id that does not exist give the same answer, nullopt, and
  // neither is an error.
  EXPECT_EQ(fetch(root), std::nullopt);
  EXPECT_EQ(fetch(root + 100), std::nullopt);
  // With no attempt row, the revision and the semantic digest stay absent and both lists are
  // empty.
  EXPECT_EQ(fetch(bare), (DurableInteractionInput{.input_identity = "send-2", .input_digest = "sha256:v1:def"}));

  // The schema refuses half an identity; an older file may still hold one.
  std::vector<std::string> saved;
  {
    // The triggers' SQL is kept so that the test can put them back word for word at its end. The
    // inner block ends the statement before the triggers it read are dropped.
    auto triggers = connection->query(
        "SELECT sql FROM sqlite_schema WHERE type='trigger' AND name LIKE 'interaction_input_identity_pair_%'");
    ASSERT_TRUE(triggers) << triggers.error().text();
    auto texts = triggers->collect([](const vostrek::sqlite::Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(texts) << texts.error().text();
    saved = std::move(*texts);
  }
  // Checked before the drops, since the two triggers named below must be the ones saved, or the
  // last loop would not restore the schema.
  ASSERT_EQ(saved.size(), 2u);
  exec(
      "DROP TRIGGER interaction_input_identity_pair_insert;"
      "DROP TRIGGER interaction_input_identity_pair_update;");
  // The updates build on each other. The first leaves an identity without a digest. The second
  // then has to set the digest again while it clears the identity, which leaves the other half.
  const std::string half[] = {"input_digest=NULL", "input_identity=NULL,input_digest='sha256:v1:def'"};
  for (const auto& update : half) {
    SCOPED_TRACE(update);
    exec("UPDATE interactions SET " + update + " WHERE id=" + std::to_string(bare));
    auto read = interaction_contexts::fetch_interaction_input(*connection, InteractionId{bare});
    ASSERT_FALSE(read);
    ASSERT_EQ(read.error().kind(), StorageError::Kind::incompatible_schema);
    EXPECT_EQ(read.error().get_if<StorageError::IncompatibleSchema>()->text,
              "interaction input identity is partially populated");
    // The list read refuses it alike.
    const std::vector<InteractionId> listed = {InteractionId{root}, InteractionId{bare}};
    // The root in the list is fine by itself, yet the partly filled message fails the whole list
    // instead of being left out of the map.
    auto inputs = interaction_contexts::fetch_interaction_inputs(*connection, listed);
    ASSERT_FALSE(inputs);
    EXPECT_EQ(inputs.error().display(), read.error().display());
  }
  // After the loop the row holds a digest alone. The identity is filled in first, so the pair is
  // complete again when the triggers return.
  exec("UPDATE interactions SET input_identity='send-2' WHERE id=" + std::to_string(bare));
  for (const auto& sql : saved) exec(sql);
}

// The first attachment selects "a", which the action offers, and the second selects "gone", which
// it does not. The read gives an error, not an input with one answer fewer, so a caller cannot
// take a part for the whole.
TEST_F(InteractionContextsTest, OneUnreadableSnapshotFailsTheWholeInput) {
  const auto thread_id = thread();
  interaction(thread_id, 0, "accepted");
  const auto sent = interaction(thread_id, 1, "not_started", "input_identity,input_digest", "'send-3','sha256:v1:ghi'");
  const auto id = std::to_string(sent);
  exec(
      "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
      "semantic_digest,state,created_at) VALUES (" +
      id + "," + std::to_string(thread_id) + ",1,'a','s','reserved','1000');" +
      "INSERT INTO interaction_submitted_input_attachments VALUES (" + id + ",1,1,1,9," + quoted(pick_json) +
      R"(,'{"selectedKeys":["a"]}','1000');)" + "INSERT INTO interaction_submitted_input_attachments VALUES (" + id +
      ",2,1,1,9," + quoted(pick_json) + R"(,'{"selectedKeys":["gone"]}','1000');)");
  auto read = interaction_contexts::fetch_interaction_input(*connection, InteractionId{sent});
  ASSERT_FALSE(read);
  EXPECT_EQ(
      read.error().display(),
      StorageError::incompatible_schema(R"(submitted input snapshot contains unknown option key "gone")").display());
}

}  // namespace interaction_contexts_test
