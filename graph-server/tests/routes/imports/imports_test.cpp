// DELETE "/api/control/conversation-imports" and GET
// "/api/control/conversation-imports/{thread_id}/invocations" against the
// real program, over imported threads written into its store with SQL.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/control_call.h"
#include "fixtures/running_server.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/imported_thread.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server {
namespace routes_imports_imports_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using vostrek::testing::sql_text;

// Compared byte for byte with the answer, so the order of its members counts as much as their
// values.
const std::string unauthorized = R"({"error":{"code":"unauthorized","message":"A valid bearer token is required."}})";
// The whole header line, for cases that pass their own header list to request(). Tests that do not
// vary the token go through control_call instead.
const std::string control = "Authorization: Bearer " + std::string(testing::test_control_token);

// One server and one store serve every test of the suite, so rows left by one test are still there
// for the next. The tests stay apart by using their own import ids and thread ids: 31 and 32 for
// removal, 41 for invocations, 51 and 52 for refused reads. A new test needs ids outside these.
class ConversationImports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::RunningServer(testing::RunningServer::start()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A port of 0 means the server did not start. The assertion is fatal here, so the test body is
  // then skipped. The streamed stderr read runs just on failure and costs a passing test nothing.
  void SetUp() override { ASSERT_NE(server_->port, 0) << server_->process->read_stderr_to_end(1s); }

  static std::string database() { return server_->database(); }
  // Returns the id of the new row, which later statements and expected answers use. With run() it
  // is also handed to the shared writers as a callback, so they write into this server's store.
  static std::int64_t insert(const std::string& sql) { return testing::insert_row(database(), sql); }
  static void run(const std::string& sql) { testing::write_sql(database(), sql); }

  static vostrek::testing::ImportedThread imported(const vostrek::testing::ImportedThreadPlan& plan) {
    return vostrek::testing::write_imported_thread(insert, run, plan);
  }
  // Positions count from 0 but source turn ids from 1: position 0 is stored as "turn-1", position
  // 1 as "turn-2". The text goes in as given, without being checked as a turn, which lets a test
  // store one that the read route refuses.
  static void turn(const std::string& import_id, int position, const std::string& text) {
    run(fmt::format("INSERT INTO graph_import_turns(import_id,position,source_turn_id,turn_json) VALUES ({},{},{},{})",
                    sql_text(import_id), position, sql_text(fmt::format("turn-{}", position + 1)), sql_text(text)));
  }
  static std::int64_t count(const std::string& sql) { return testing::read_integer(database(), sql); }

  static std::optional<testing::RawResponse> remove(std::string_view body) {
    return testing::control_call(*server_, "DELETE", "/api/control/conversation-imports", body);
  }

  static testing::RunningServer* server_;
};

testing::RunningServer* ConversationImports::server_ = nullptr;

// The statuses show the order of the checks. Without a token, a missing content type gives 415, a
// body that is not JSON 400 and a body of the wrong shape 422; a missing token shows as 401 once
// the body reads. With a token, an import id that was not staged still gives 200, since removal
// promises absence and not that something was there.
TEST_F(ConversationImports, TheRemovalBodyIsReadBeforeTheTokenAndAnyImportIdIsRemoved) {
  const std::string json_type = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  // Bodies with a trailing "..." pin the fixed start of the message and leave the parser's own
  // detail open.
  const Case cases[] = {
      {"no content type", {}, "", 415, "Expected request with `Content-Type: application/json`"},
      {"empty JSON body", {json_type}, "", 400, "Failed to parse the request body as JSON: ..."},
      {"no import id", {json_type}, "{}", 422, "Failed to deserialize the JSON body into the target type: ..."},
      {"a number as import id",
       {json_type},
       R"({"importId":5})",
       422,
       "Failed to deserialize the JSON body into the target type: importId: ..."},
      {"import id twice",
       {json_type},
       R"({"importId":"a","importId":"b"})",
       422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"a readable body without a token", {json_type}, R"({"importId":"x"})", 401, unauthorized},
      {"an unknown import", {json_type, control}, R"({"importId":"never-staged"})", 200, R"({"removed":true})"},
      {"other members are ignored", {json_type, control}, R"({"importId":"x","extra":1})", 200, R"({"removed":true})"},
      {"the positional form", {json_type, control}, R"(["x"])", 200, R"({"removed":true})"},
      {"an empty import id", {json_type, control}, R"({"importId":""})", 200, R"({"removed":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with request() and not remove(), because the cases differ in exactly the headers that
    // remove() would fill in.
    const auto answer = server_->request("DELETE", "/api/control/conversation-imports", c.headers, c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // The three dots are a marker and not part of the answer, so they are cut before comparing:
    // "importId: ..." is checked as "importId: ", with the space kept.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(answer->body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
}

TEST_F(ConversationImports, RemovingAnImportTakesItsThreadAwayAndLeavesOtherThreadsAlone) {
  const auto thread = imported({.import_id = "removed-import", .project = 31, .thread = 31});
  // The turn row gives the later count in graph_import_turns something to lose. Its text "{}" has
  // no source turn id, so the removal below also has to succeed without a readable turn.
  turn("removed-import", 0, "{}");
  // Thread 32 shares project 31 with the import, so a removal that went by project instead of by
  // thread would be caught by the counts at the end.
  const auto native = vostrek::testing::publish_completion(insert, run, 31, 32);
  // Taken before any removal, as the number the native thread must still have afterwards.
  const auto native_rows = count("SELECT count(*) FROM nodes WHERE thread_id=32");
  // An action of the native thread that leads into the imported answer.
  const auto pointing = insert(fmt::format(
      "INSERT INTO actions(project_id,thread_id,source_node_id,kind,relation,label,target_layer_id,state,"
      "owner_interaction_id,client_key) VALUES (31,32,{0},'navigate','reference','See',{1},'accepted',{0},'see')",
      native.node, thread.layer));

  // While the native action targets the imported layer, removal must be refused, or that action
  // would be left pointing at a layer that is gone.
  auto answer = remove(R"({"importId":"removed-import"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body,
            R"({"error":{"code":"forbidden","message":"imported conversation is referenced by another thread"}})");
  // The refusal must come before any deletion is kept: the imported thread still has its three
  // nodes.
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE thread_id=31"), 3);

  // With the one outside reference gone, the same request goes through. The second pass finds
  // nothing left and must give the same answer, so a caller can repeat a removal.
  run(fmt::format("DELETE FROM actions WHERE id={}", pointing));
  for (int attempt = 0; attempt < 2; ++attempt) {
    answer = remove(R"({"importId":"removed-import"})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, R"({"removed":true})");
  }
  // These four tables can be counted by thread. The turns and the completion state are counted
  // below by import id and by interaction id instead.
  for (const char* table : {"nodes", "edges", "layers", "actions"}) {
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {} WHERE thread_id=31", table)), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM graph_imports WHERE thread_id=31"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM graph_import_turns WHERE import_id='removed-import'"), 0);
  // Uses the interaction id remembered from writing the thread, because its node row is already
  // gone and could not be looked up now.
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM completion_states WHERE interaction_node_id={}", thread.interaction)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE thread_id=32"), native_rows);
  // The native completion must outlive the removal too, not just its nodes.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM completions WHERE interaction_node_id={}", native.source)), 1);
}

// A staged action of a layer of the accepted view, as the stored turn holds it.
Json staged_action(std::string_view id, std::optional<std::string_view> client_key) {
  Json action{{"id", id},       {"sourceNodeId", "node-a"}, {"sourceLayerId", "layer-a"}, {"kind", "invoke"},
              {"label", "Run"}, {"variant", "chip"},        {"interactionText", "Run it"}};
  // Without a client key the member is left out, not set to null. The row is then expected under
  // the action's id, as for "act-dup"; with one it is expected under the key, so "act-k" leads to
  // the row keyed "keyed-run".
  if (client_key) action["clientKey"] = *client_key;
  return action;
}

// Stored invocations name their sources by the ids of the imported conversation, and the route
// must turn these into row ids of thread 41. Each part resolves or becomes null, and an entry that
// cannot be read still keeps its place in the list. Three things must agree for this: the
// invocations, the rows written with SQL, and the stored turn whose accepted view lists the layer,
// nodes and actions.
TEST_F(ConversationImports, InertInvocationsResolveToTheRowsOfTheirSources) {
  const Json invocations = Json::array({
      42,
      "text",
      {{"id", "full"},
       {"source",
        {{"interactionNodeId", "turn-1-node"},
         {"parentNodeId", "node-a"},
         {"actionId", "act-run"},
         {"presentingLayerId", "layer-a"}}}},
      {{"id", "unknown turn"},
       {"source",
        {{"interactionNodeId", "nobody"},
         {"parentNodeId", "node-a"},
         {"actionId", "act-run"},
         {"presentingLayerId", "layer-a"}}}},
      {{"id", "two rows under the key"},
       {"source",
        {{"interactionNodeId", "turn-1-node"},
         {"parentNodeId", "node-a"},
         {"actionId", "act-dup"},
         {"presentingLayerId", "layer-a"}}}},
      {{"id", {{"composite", 1}}},
       {"source",
        {{"interactionNodeId", "turn-1-node"},
         {"parentNodeId", "node-a"},
         {"actionId", "act-run"},
         {"presentingLayerId", 7}}}},
      {{"id", "keyed"},
       {"source", {{"interactionNodeId", "turn-1-node"}, {"parentNodeId", "node-a"}, {"actionId", "act-k"}}}},
      {{"id", "root action"},
       {"source", {{"interactionNodeId", "turn-1-node"}, {"parentNodeId", "turn-1-node"}, {"actionId", "root"}}}},
      {{"id", "not an imported node"},
       {"source", {{"interactionNodeId", "turn-1-node"}, {"parentNodeId", "loose"}, {"actionId", "act-run"}}}},
      {{"source", "not an object"}},
  });
  // The thread has no project, which is why the inserts below leave out project_id.
  const auto t = imported(
      {.import_id = "invocations", .project = std::nullopt, .thread = 41, .inert_invocations = invocations.dump()});
  // A second turn's interaction also owns an invoke action of node-a under
  // the key "act-dup", as the first does.
  const auto second = insert(
      "INSERT INTO nodes(thread_id,kind,icon,title,detail,state,client_key) VALUES "
      "(41,'user-interaction','user','Second','Second','accepted','turn-2-node')");
  std::int64_t keyed = 0;
  // Two rows now share the key "act-dup" and the source node, and differ in their owner. The
  // lookup is expected to give null for the action rather than pick one, although the invocation
  // names the first turn's interaction.
  for (const auto owner : {t.interaction, second}) {
    insert(fmt::format(
        "INSERT INTO actions(thread_id,source_node_id,source_layer_id,kind,label,interaction_text,state,"
        "owner_interaction_id,client_key) VALUES (41,{},{},'invoke','Dup','Run it','accepted',{},'act-dup')",
        t.first, t.layer, owner));
  }
  // The row's key differs from the action id "act-k", so it can be reached just through the
  // clientKey in the stored turn.
  keyed = insert(fmt::format(
      "INSERT INTO actions(thread_id,source_node_id,source_layer_id,kind,label,interaction_text,state,"
      "owner_interaction_id,client_key) VALUES (41,{},{},'invoke','Keyed','Run it','accepted',{},'keyed-run')",
      t.first, t.layer, t.interaction));
  // The row exists in the thread under the key "loose", but the accepted view does not list it.
  // Its invocation must therefore get null for the node, and null for the action even though
  // "act-run" resolves elsewhere.
  insert(
      fmt::format("INSERT INTO nodes(thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) "
                  "VALUES (41,'concept','box','Loose','Loose','accepted',{},'loose')",
                  t.interaction));
  // The root action starts at the interaction itself and has no source layer. Its invocation is
  // expected to resolve the parent to the interaction's row and leave the action null.
  const Json root{{"id", "root"},
                  {"sourceNodeId", "turn-1-node"},
                  {"kind", "navigate"},
                  {"relation", "expand"},
                  {"label", "Answer"},
                  {"variant", "chip"},
                  {"targetLayerId", "layer-a"}};
  // The inner "nodes" holds the ids that make a node part of the layer. The outer lists of full
  // nodes and edges stay empty, so "node-a" has to resolve from the id alone.
  const Json layer{{"layer", {{"id", "layer-a"}, {"nodes", {"node-a", "node-b"}}, {"edges", Json::array()}}},
                   {"nodes", Json::array()},
                   {"edges", Json::array()},
                   {"actions",
                    {staged_action("act-run", std::nullopt), staged_action("act-dup", std::nullopt),
                     staged_action("act-k", "keyed-run")}}};
  turn("invocations", 0,
       Json{{"sourceTurnId", "turn-1"},
            {"text", "Question"},
            {"interactionNodeId", "turn-1-node"},
            {"acceptedView",
             {{"interactionNodeId", "turn-1-node"},
              {"rootAction", root},
              {"rootLayerId", "layer-a"},
              {"layers", {layer}}}}}
           .dump());
  // A turn without an answer stores null as its view, and must not make the whole read fail.
  turn("invocations", 1, Json{{"sourceTurnId", "turn-2"}, {"text", "Later"}, {"acceptedView", nullptr}}.dump());

  // Builds one expected element. All five members are present in each, with null for a part that
  // did not resolve, so a member missing from the answer fails the comparison.
  auto presentation = [](Json id, std::optional<std::int64_t> layer_id, std::optional<std::int64_t> action,
                         std::optional<std::int64_t> interaction, std::optional<std::int64_t> node) {
    auto value = [](std::optional<std::int64_t> v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"invocationId", std::move(id)},
                {"presentingLayerId", value(layer_id)},
                {"sourceActionId", value(action)},
                {"sourceInteractionNodeId", value(interaction)},
                {"sourceNodeId", value(node)}};
  };
  const auto none = std::nullopt;
  // Same order as the invocations above. The number, the string and the entry whose source is no
  // object give all nulls. The composite id comes back unchanged, and its layer of 7, not a
  // string, costs it the layer while action, interaction and node still resolve.
  const Json expected = Json::array({
      presentation(nullptr, none, none, none, none),
      presentation(nullptr, none, none, none, none),
      presentation("full", t.layer, t.invoke, t.interaction, t.first),
      presentation("unknown turn", none, none, none, none),
      presentation("two rows under the key", t.layer, none, t.interaction, t.first),
      presentation({{"composite", 1}}, none, t.invoke, t.interaction, t.first),
      presentation("keyed", none, keyed, t.interaction, t.first),
      presentation("root action", none, none, t.interaction, t.interaction),
      presentation("not an imported node", none, none, t.interaction, none),
      presentation(nullptr, none, none, none, none),
  });

  const auto answer = testing::control_call(*server_, "GET", "/api/control/conversation-imports/41/invocations", "");
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->status, 200) << answer->body;
  const Json got = Json::parse(answer->body);
  // Fatal, because indexing a constant JSON array past its end is undefined; the loop below relies
  // on equal sizes.
  ASSERT_EQ(got.size(), expected.size()) << answer->body;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "invocation " << i;
  // Members come out sorted by name, as a generic value writes them.
  EXPECT_TRUE(answer->body.starts_with(R"([{"invocationId":null,"presentingLayerId":null,"sourceActionId":null,)"))
      << answer->body;
}

// Ids 0 and -5 are integers but not positive, and "abc" is no integer: all three give 400 without
// a token. Thread 51 without a token gives 401, so its damaged turn does not show until the caller
// is known. Thread 52 has no import and gives an empty list, not an error.
TEST_F(ConversationImports, TheInvocationReadRefusesBadThreadIdsBeforeTheTokenAndUnreadableTurnsAfterIt) {
  imported({.import_id = "damaged", .project = std::nullopt, .thread = 51});
  // Valid JSON that lacks sourceTurnId. The table column still gets "turn-1" from turn(), so the
  // fault lies in the stored text alone.
  turn("damaged", 0, R"({"text":"no source turn id"})");

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string answer;  // exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {"zero",
       "/api/control/conversation-imports/0/invocations",
       {},
       400,
       "Invalid URL: ThreadId must be a positive integer"},
      {"negative",
       "/api/control/conversation-imports/-5/invocations",
       {},
       400,
       "Invalid URL: ThreadId must be a positive integer"},
      {"not an integer", "/api/control/conversation-imports/abc/invocations", {}, 400, "Invalid URL: ..."},
      {"no token", "/api/control/conversation-imports/51/invocations", {}, 401, unauthorized},
      {"a thread without an import", "/api/control/conversation-imports/52/invocations", {control}, 200, "[]"},
      {"a stored turn that no longer reads",
       "/api/control/conversation-imports/51/invocations",
       {control},
       500,
       R"({"error":{"code":"internal","message":"graph engine failed: ...)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server_->request("GET", c.target, c.headers);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // The expected text for the damaged turn stops in the middle of a JSON string, so it is
    // compared as plain text and not parsed.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(answer->body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
}

}  // namespace routes_imports_imports_test
}  // namespace vostrek::graph_server
