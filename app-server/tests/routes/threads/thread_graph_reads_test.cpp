// The thread routes that read the graph server, against the real app
// server and the real graph server behind the failure forwarder: the
// detail's deadlines when the graph server is silent, the accepted output
// refresh, the layer and input-children reads, the detail-asset ownership
// checks and the action destinations.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/composer.h"
#include "testing/failure_forwarder.h"
#include "testing/raw_http.h"

namespace vostrek::app_server::testing {
namespace routes_thread_graph_reads_test {

using nlohmann::json;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// Writes product rows straight into the app server's database, scripts or reshapes what the graph
// server answers through the forwarder, then calls the thread routes and checks both the JSON and
// the number of graph requests made. The helpers build threads whose messages are bound to
// consecutive node ids, so expected ids can be worked out by adding an offset to the first. Rows
// made with invented node ids need scripted answers, while the layer, asset and destination tests
// bind messages to nodes of the shared graph conversation. Rules and request counts belong to one
// ComposerServer, so the order of requests within a test matters.
std::string graph_reads_id(std::int64_t value) { return std::to_string(value); }

// Reports a wrong status without stopping the test and still returns the parsed body. No answer
// gives a null value, and a body that is not JSON gives a discarded value, since the false
// argument turns parse exceptions off.
json graph_reads_answer(const std::optional<RawResponse>& answer, int status) {
  EXPECT_TRUE(answer.has_value());
  if (!answer) return json();
  EXPECT_EQ(answer->status, status) << answer->body;
  return json::parse(answer->body, nullptr, false);
}

// A thread of accepted messages bound to graph nodes `first_node` onward,
// written in one statement; the first message's id.
std::int64_t graph_reads_thread(ProductFile& file, std::int64_t thread_id, std::int64_t messages,
                                std::int64_t first_node) {
  // The thread row goes in first because the interactions written next refer to it by id.
  file.exec("INSERT INTO threads(id,title,created_at,updated_at) VALUES (" + graph_reads_id(thread_id) +
            ",'thread','1000','1000')");
  // The recursive part counts k from 0 to messages-1: with 30 messages and first node 500001,
  // sequence 29 gets node 500030. The starting row is produced unconditionally, so a count of 0
  // would still write one message.
  file.exec("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k+1<" + graph_reads_id(messages) +
            ") INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) SELECT " +
            graph_reads_id(thread_id) + ",k,'message','1000','accepted'," + graph_reads_id(first_node) + "+k FROM n");
  // Callers reach the later messages as this id plus an offset, which relies on the single INSERT
  // having given out consecutive ids in sequence order.
  return std::stoll(file.rows("SELECT min(id) FROM interactions WHERE thread_id=" + graph_reads_id(thread_id)).front());
}

// Every control read a thread detail makes.
const std::vector<ScriptedRoute> graph_reads_detail_routes = {
    {"POST", "/api/control/resolved-invoke-roots"},
    {"POST", "/api/control/attached-navigation-roots"},
    {"GET", "/api/control/interactions/{id}"},
    {"GET", "/api/control/interactions/{id}/input"},
    {"GET", "/api/control/interactions/{id}/context-actions"},
    {"GET", "/api/control/interactions/{id}/output"},
    {"GET", "/api/control/interactions/{id}/layers/{layer}/owner"},
    {"POST", "/api/control/accepted-closures"},
    {"POST", "/api/control/live-answers/presentations"},
};

// 30 accepted bound messages, each after the first with a durable context
// on its predecessor's node, and 5 durable invocations between them.
void graph_reads_busy_thread(ProductFile& file) {
  // Thirty messages on nodes 500001 to 500030. The arithmetic below depends on these numbers.
  const std::int64_t first = graph_reads_thread(file, 1, 30, 500001);
  // Sequence 1 sits on node 500002, so its context targets node 600002 and names 500001, the
  // message before it, as the source. Sequence 0 has no predecessor and is left out.
  file.exec(
      "INSERT INTO interaction_context_intents(interaction_id,position,target_node_id,source_interaction_node_id,"
      "source_layer_id) SELECT id,0,graph_node_id+100000,graph_node_id-1,1 FROM interactions WHERE thread_id=1 "
      "AND sequence>0");
  // For k = 0 the first message invokes action 700 with the eleventh message as the result. The
  // prepared node 500011 is the node that the eleventh message is bound to, so the row agrees with
  // the interactions table.
  for (std::int64_t k = 0; k < 5; ++k) {
    const std::int64_t source = first + k;
    const std::int64_t result = first + 10 + k;
    file.exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "invocation_key,prepared_graph_node_id) VALUES (" +
        graph_reads_id(source) + "," + graph_reads_id(700 + k) + "," + graph_reads_id(result) + ",'1000','key-" +
        graph_reads_id(k) + "'," + graph_reads_id(500001 + 10 + k) + ")");
  }
}

// With all the listed reads hanging, the detail must still come back as 200 from stored data. The
// bounds on time and on request counts work together: one hung request per list is affordable, one
// per message would not be.
TEST(ThreadDetailGraphDeadlines, ASilentGraphServerCostsOneRequestPerListWithinTheirDeadlines) {
  ComposerServer world;
  graph_reads_busy_thread(world.file());
  // Hung answers carry no use limit, so they hold for each request the detail makes. They are set
  // once the server is running, which leaves its start-up reads alone.
  for (const auto& route : graph_reads_detail_routes) world.forwarder().on(route, ScriptedAnswer::hung());
  // What the server's start-up read is not the detail's.
  std::vector<std::size_t> before;
  for (const auto& route : graph_reads_detail_routes) before.push_back(world.forwarder().requests(route).size());
  // The argument is a position in graph_reads_detail_routes: 0 is the resolved roots, 1 the
  // attached roots, 3 an interaction's input and 7 the accepted closures. Reordering that list
  // changes what the checks below count.
  auto asked = [&world, &before](std::size_t route) {
    return world.forwarder().requests(graph_reads_detail_routes[route]).size() - before[route];
  };

  const auto start = std::chrono::steady_clock::now();
  // Read with a bound past the four deadlines the request may take.
  const auto answer = vostrek::testing::send_request(
      world.server().port(), vostrek::testing::request_text("GET", "/api/threads/1", {read_only_cookie}),
      std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - start;
  // The silent graph server must not turn into an error status: the detail is served from the
  // product's own rows.
  const json detail = graph_reads_answer(answer, 200);
  // The refresh, the invocations, the inventory and the interactions each
  // wait out one 5 s deadline.
  EXPECT_LT(took, std::chrono::seconds(21));
  // An explicit false lets a reader tell an inventory that could not be read from one that is
  // empty.
  EXPECT_EQ(detail["invocationInventoryAvailable"], false);
  ASSERT_EQ(detail["interactions"].size(), 30U);
  // Nothing could be confirmed against the graph, so each of the 30 messages is marked as not
  // fresh.
  for (const auto& interaction : detail["interactions"]) EXPECT_EQ(interaction["projectionFresh"], false);
  ASSERT_EQ(detail["actionInvocations"].size(), 5U);
  for (const auto& invocation : detail["actionInvocations"]) {
    EXPECT_EQ(invocation["durable"], true);
    // The member has to be absent, not false: the five invocations are known from the database,
    // but whether they can be reused was not learned.
    EXPECT_FALSE(invocation.contains("reusable")) << invocation.dump();
  }
  // The refresh stops at its first request; the invocations and the
  // inventory send one each; the interactions at most one.
  EXPECT_EQ(asked(0), 1U);
  // The attached roots are asked after the resolved ones, and the first timeout ends the refresh
  // before it gets to them.
  EXPECT_EQ(asked(1), 0U);
  EXPECT_EQ(asked(7), 1U);
  // Every message after the first needs its graph input for its contexts:
  // one read waits out the deadline, the rest fall back without a call.
  EXPECT_LE(asked(3), 1U);
  // Adding up the whole list also catches a route that has no check of its own above. Four
  // requests at 5 s each make 20 s, which is why the time limit is 21 s.
  std::size_t total = 0;
  for (std::size_t route = 0; route < graph_reads_detail_routes.size(); ++route) total += asked(route);
  EXPECT_LE(total, 4U) << [&world] {
    std::string seen;
    for (const auto& request : world.forwarder().requests())
      seen += request.request.method + " " + request.request.path + "\n";
    return seen;
  }();
}

// A refusal arrives at once, so there is nothing to wait for. The limit of 2 s is below a single 5
// s deadline, which means that one wait that ran out would already fail the test.
TEST(ThreadDetailGraphDeadlines, AGraphServerThatRefusesEverythingStillAnswersAtOnce) {
  ComposerServer world;
  graph_reads_busy_thread(world.file());
  for (const auto& route : graph_reads_detail_routes) {
    world.forwarder().on(route, ScriptedAnswer::json(502, R"({"error":"gone"})"));
  }
  const auto start = std::chrono::steady_clock::now();
  const json detail = graph_reads_answer(world.request("GET", "/api/threads/1", {write_cookie}), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(detail["invocationInventoryAvailable"], false);
  for (const auto& interaction : detail["interactions"]) EXPECT_EQ(interaction["projectionFresh"], false);
}

// A thread of 150 bound messages whose graph server takes 40 ms over each
// message's metadata: one after another they would outlast the list's
// 5 s, eight at a time every projection comes back complete, in the
// thread's order, on each route that projects the thread's interactions.
TEST(ThreadDetailGraphDeadlines, ALongThreadIsProjectedCompleteWhileTheGraphServerAnswers) {
  ComposerServer world;
  // Invented ids: the messages sit on nodes 610001 to 610150, and the scripted metadata below
  // answers for them.
  constexpr std::int64_t first_node = 610001;
  graph_reads_thread(world.file(), 1, 150, first_node);
  // The real answer is ignored and replaced by metadata built from the path. A request for
  // /api/control/interactions/610001 is cut after its last slash, and 610001 is echoed as nodeId,
  // so each message gets an answer for its own node.
  world.forwarder().rewrite({"GET", "/api/control/interactions/{id}"}, [](const auto& seen, ScriptedAnswer) {
    const std::string node = seen.path.substr(seen.path.rfind('/') + 1);
    const json metadata = {{"durableInvocation", nullptr}, {"hasCompletionContract", false},
                           {"inputDigest", nullptr},       {"inputIdentity", nullptr},
                           {"invocation", nullptr},        {"nodeId", std::stoll(node)}};
    // One at a time, 150 answers of 40 ms take 6 s and miss the 5 s deadline. Eight at a time they
    // take 19 rounds, about 0.8 s.
    return ScriptedAnswer::json(200, metadata.dump()).after(std::chrono::milliseconds(40));
  });
  // An empty page with hasMore false ends the reading of current projections at once, so the
  // delays that count are those of the metadata.
  world.forwarder().on({"POST", "/api/control/current-projections"},
                       ScriptedAnswer::json(200, R"({"cursor":0,"hasMore":false,"states":[],"events":[]})"));
  struct Case {
    const char* target;
    const char* member;  // of the interactions in the answer
  };
  // The three routes share one server and one set of rules, so each pass projects the same 150
  // messages again.
  for (const Case c : {Case{"/api/state?threadId=1", "interactions"}, Case{"/api/threads/1", "interactions"},
                       Case{"/api/threads/1/interactions", "interactions"}}) {
    SCOPED_TRACE(c.target);
    const json answer = graph_reads_answer(world.request("GET", c.target, {read_only_cookie}), 200);
    ASSERT_EQ(answer[c.member].size(), 150U);
    std::int64_t expected_node = first_node;
    std::size_t complete = 0;
    for (const auto& interaction : answer[c.member]) {
      // The counter moves on with each row, so a swapped, missing or repeated message shows up as
      // a wrong node id even though the total is right.
      EXPECT_EQ(interaction["graphNodeId"], expected_node++);
      // Counted and not asserted per row, so a projection cut short gives one number in the
      // failure and not up to 150 messages.
      if (interaction["interactionGraph"]["complete"] == true) ++complete;
    }
    EXPECT_EQ(complete, 150U);
  }
}

// The size 1200 is chosen to need two full chunks and a remainder. The same thread also shows what
// happens to a root reported as changed when its new output cannot be used.
TEST(AcceptedOutputRefresh, ChangedRootsAreAskedInChunksOfFiveHundredOnEachPathInOrder) {
  ComposerServer world;
  const std::int64_t first = graph_reads_thread(world.file(), 1, 1200, 100001);
  // The stored output names the message's own node, 100001, and carries a marker, so the check
  // below can tell it from the graph server's newer answer.
  world.file().exec(R"(UPDATE interactions SET completion_output_json='{"nodeId":100001,"stored":true}' WHERE id=)" +
                    graph_reads_id(first));
  const ScriptedRoute resolved{"POST", "/api/control/resolved-invoke-roots"};
  const ScriptedRoute attached{"POST", "/api/control/attached-navigation-roots"};
  // The first message's root changed; an id never asked for is ignored.
  world.forwarder().on(resolved, ScriptedAnswer::json(200, "[100001,99]"));
  world.forwarder().on(attached, ScriptedAnswer::json(200, "[]"));
  // Its output now names another node: the stored one is kept, stale.
  const ScriptedRoute output{"GET", "/api/control/interactions/100001/output"};
  // The answer names node 7 while 100001 was asked for. Such an output must not overwrite the
  // stored one, so the message keeps its old output and is marked as not fresh.
  world.forwarder().on(output, ScriptedAnswer::json(200, R"({"nodeId":7,"stored":false})"));
  const ScriptedRoute other_outputs{"GET", "/api/control/interactions/{id}/output"};
  // Taken before the request so that the difference below covers this one call. The pattern with
  // {id} matches output reads for any node, including the scripted one.
  const std::size_t outputs_before = world.forwarder().requests(other_outputs).size();

  const json answer = graph_reads_answer(world.request("GET", "/api/threads/1/interactions", {read_only_cookie}), 200);
  ASSERT_EQ(answer["interactions"].size(), 1200U);
  const json& refreshed = answer["interactions"][0];
  EXPECT_EQ(refreshed["projectionFresh"], false);
  EXPECT_EQ(refreshed["completionOutput"], json({{"nodeId", 100001}, {"stored", true}}));
  // The second message was not reported as changed, so its accepted output counts as fresh without
  // being read again.
  EXPECT_EQ(answer["interactions"][1]["projectionFresh"], true);
  // Only the changed root's output was read.
  EXPECT_EQ(world.forwarder().requests(other_outputs).size() - outputs_before, 1U) << [&] {
    std::string seen;
    for (const auto& request : world.forwarder().requests(other_outputs)) seen += request.request.path + "\n";
    return seen;
  }();

  for (const auto& route : {resolved, attached}) {
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> firsts;
    // Both paths are read in arrival order, so sizes and firsts describe the chunks as they were
    // sent.
    for (const auto& seen : world.forwarder().requests(route)) {
      const json body = json::parse(seen.request.body);
      sizes.push_back(body["completionIds"].size());
      firsts.push_back(body["completionIds"][0].get<std::int64_t>());
    }
    // 1200 ids split into 500, 500 and 200. With the first node 100001 the chunks begin at 100001,
    // 100501 and 101001, so none is skipped or sent twice at a boundary.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200})) << route.pattern;
    EXPECT_EQ(firsts, (std::vector<std::int64_t>{100001, 100501, 101001})) << route.pattern;
  }
  // Every resolved path's request came before the first attached one.
  const auto all = world.forwarder().requests();
  std::vector<std::string> order;
  for (const auto& seen : all) {
    // The forwarder sees other routes as well, so the list is narrowed to the two root paths
    // before the order is compared.
    if (seen.request.path == resolved.pattern || seen.request.path == attached.pattern) {
      order.push_back(seen.request.path);
    }
  }
  ASSERT_EQ(order.size(), 6U);
  // Three of the six were already shown to be resolved requests. If they fill the first three
  // places, the attached ones must fill the rest.
  for (std::size_t at = 0; at < 3; ++at) EXPECT_EQ(order[at], resolved.pattern);
}

// The false argument starts the server without the runtime, so freshness has to be judged from the
// database alone. A message with a part in an invocation cannot be confirmed and is stale, while
// one without any stays fresh.
TEST(AcceptedOutputRefresh, WithoutTheRuntimeEveryCandidateIsStale) {
  ComposerServer world(false);
  const std::int64_t first = graph_reads_thread(world.file(), 1, 3, 100001);
  // The second is invoked from; the third's output holds an invoked action.
  world.file().exec(
      "INSERT INTO threads(id,title,created_at,updated_at) VALUES (2,'other','1000','1000');"
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES "
      "(2,0,'result','1000','running');");
  // The row just inserted has the highest id, because ids grow with each insert. It lives in
  // thread 2 and so does not add to the three messages read below.
  const std::string result = world.file().rows("SELECT max(id) FROM interactions").front();
  // Makes the second message the source of an invocation of action 7. The same action id is used
  // in the third message's stored output, which ties that message to the invocation without a row
  // of its own.
  world.file().exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) "
      "VALUES (" +
      graph_reads_id(first + 1) + ",7," + result + ",'1000')");
  world.file().exec(
      R"(UPDATE interactions SET completion_output_json='{"nodeId":100003,"layers":[{"actions":[{"kind":"invoke","id":7}]}]}' WHERE id=)" +
      graph_reads_id(first + 2));
  const json answer = graph_reads_answer(world.request("GET", "/api/threads/1/interactions", {write_cookie}), 200);
  ASSERT_EQ(answer["interactions"].size(), 3U);
  // The first message is not a source and has no stored output with an invoke action, so nothing
  // about it could have changed.
  EXPECT_EQ(answer["interactions"][0]["projectionFresh"], true);
  EXPECT_EQ(answer["interactions"][1]["projectionFresh"], false);
  EXPECT_EQ(answer["interactions"][2]["projectionFresh"], false);
}

// ---- Imported invocation history ---------------------------------------

// The export fixture's lines, each without its record type.
std::vector<json> graph_reads_fixture_lines() {
  // Opened in binary mode so that the lines are read without newline translation.
  std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / "conversation.jsonl", std::ios::binary);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json value = json::parse(line);
    value.erase("recordType");
    lines.push_back(std::move(value));
  }
  return lines;
}

// Makes a JSON value usable as an SQL string literal by doubling single quotes. In it's the quote
// at index 2 gets a second one before it, and the search resumes at index 4, past the pair.
// Stepping by one would find the second quote again and never finish.
std::string graph_reads_quoted(const json& value) {
  std::string text = value.dump();
  for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
    text.insert(at, 1, '\'');
  return "'" + text + "'";
}

// Three header entries each reach a different depth of matching: the first finds its turn and its
// presentation, the second finds its turn but a presentation for another node, and the third finds
// neither. The decoys in the data make a wrong choice visible in the ids.
TEST(ImportedInvocationHistory, EntriesMatchPresentationsByTextIdAndTurnsByFirstMatchWithTheirPinnedContents) {
  ComposerServer world;
  auto lines = graph_reads_fixture_lines();
  // The test reads up to index 5: the header, two contents and three turns.
  ASSERT_GE(lines.size(), 6U);
  json header = lines[0];
  const json logo = lines[1];
  const json plan = lines[2];
  // The first entry is the fixture's own invocation with an icon added. The icon's digest is
  // copied from the logo's content, and that is the link by which the contents are later found.
  json pinned = header["invocations"][0];
  pinned["source"]["iconAsset"] = {{"assetId", "asset:logo"},
                                   {"digestSha256", logo["digestSha256"]},
                                   {"mediaType", "image/png"},
                                   {"byteLength", 8},
                                   {"provenance", {{"source", "user"}, {"fileName", "logo.png"}}}};
  // Copied after the icon was added, so it pins the same logo. It points at the second turn's node
  // and has no result turn.
  json second = pinned;
  second["id"] = "invocation:i2";
  second["source"]["interactionNodeId"] = "node:root2";
  second.erase("resultTurnId");
  // Starts again from the fixture's entry and so carries no added icon. Its source node and its
  // result turn are names that no stored turn has.
  json unmatched = header["invocations"][0];
  unmatched["id"] = "invocation:i3";
  unmatched["source"]["interactionNodeId"] = "node:elsewhere";
  unmatched["resultTurnId"] = "turn:9";
  header["invocations"] = json::array({pinned, second, unmatched});

  // The rows are written from the import down to its turns and contents, because the later ones
  // refer to the import and to message ids that must exist by then.
  auto& file = world.file();
  file.exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at,"
      "published_at) VALUES ('imp','sha',4,'{}'," +
      graph_reads_quoted(header) + ",'published','1000','2000')");
  file.exec(
      "INSERT INTO threads(id,title,created_at,updated_at,conversation_import_id) VALUES (1,'imported','1000','1000',"
      "'imp')");
  // Turns 1 to 3, then a second turn on the first's node.
  std::vector<std::int64_t> products;
  for (std::size_t k = 0; k < 4; ++k) {
    // The fourth pass reuses the first turn's record. Two stored turns then name the same source
    // node, and a lookup that took the last match would return the wrong message.
    const json& turn = lines[3 + (k < 3 ? k : 0)];
    file.exec(
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES "
        "(1," +
        graph_reads_id(static_cast<std::int64_t>(k)) + ",'t','1000','accepted'," +
        graph_reads_id(800001 + static_cast<std::int64_t>(k)) + ")");
    // Keeps the product ids, which the imported turn row needs now and the expected history needs
    // later.
    products.push_back(std::stoll(file.rows("SELECT max(id) FROM interactions").front()));
    file.exec(
        "INSERT INTO imported_turns(conversation_import_id,source_turn_id,product_interaction_id,source_origin_json,"
        "source_completion_json) VALUES ('imp','" +
        (k < 3 ? turn["id"].get<std::string>() : std::string("turn:again")) + "'," + graph_reads_id(products.back()) +
        ",'{\"kind\":\"user\"}'," + graph_reads_quoted(turn) + ")");
  }
  // Both contents are stored, though the entries with an icon pin only the logo. The plan must
  // therefore stay out of the returned contents.
  for (const auto& content : {logo, plan}) {
    file.exec(
        "INSERT INTO conversation_import_asset_contents(conversation_import_id,digest_sha256,content_json) VALUES "
        "('imp','" +
        content["digestSha256"].get<std::string>() + "'," + graph_reads_quoted(content) + ")");
  }
  // The first item has a number where a text id is expected and must be passed over. Of the two
  // for invocation:i1, the earlier one must win, giving source node 11 and not 99. The one for
  // invocation:i2 names node 999, while its turn is bound to 800002.
  const json presentations = json::array({
      {{"invocationId", 5}, {"sourceInteractionNodeId", 800001}, {"sourceNodeId", 1}},
      {{"invocationId", "invocation:i1"},
       {"sourceInteractionNodeId", 800001},
       {"sourceNodeId", 11},
       {"sourceActionId", 12},
       {"presentingLayerId", 13}},
      {{"invocationId", "invocation:i1"}, {"sourceInteractionNodeId", 800001}, {"sourceNodeId", 99}},
      {{"invocationId", "invocation:i2"}, {"sourceInteractionNodeId", 999}, {"sourceNodeId", 21}},
  });
  world.forwarder().on({"GET", "/api/control/conversation-imports/1/invocations"},
                       ScriptedAnswer::json(200, presentations.dump()));

  const json detail = graph_reads_answer(world.request("GET", "/api/threads/1", {read_only_cookie}), 200);
  EXPECT_EQ(detail["invocationInventoryAvailable"], true);
  const json& history = detail["importedInvocationHistory"];
  ASSERT_EQ(history.size(), 3U) << detail.dump();
  const json logo_only = json::array({logo});
  EXPECT_EQ(history[0]["inert"], true);
  EXPECT_EQ(history[0]["threadId"], 1);
  // The source is the first message, products[0], and not products[3], which was imported from the
  // same turn record.
  EXPECT_EQ(history[0]["sourceInteractionId"], products[0]);
  EXPECT_EQ(history[0]["sourceNodeId"], 11);
  EXPECT_EQ(history[0]["sourceActionId"], 12);
  EXPECT_EQ(history[0]["presentingLayerId"], 13);
  EXPECT_EQ(history[0]["sourceTurn"]["id"], products[0]);
  // The sequence is the one in the exported turn, whereas the id beside it is the product
  // message's.
  EXPECT_EQ(history[0]["sourceTurn"]["sequence"], lines[3]["sequence"]);
  EXPECT_EQ(history[0]["sourceTurn"]["interactionNodeId"], "node:root1");
  EXPECT_EQ(history[0]["resultInteractionId"], products[2]);
  EXPECT_EQ(history[0]["record"]["id"], "invocation:i1");
  // Just the logo comes back: contents are chosen by what the entry pins, not by what the import
  // holds.
  EXPECT_EQ(history[0]["visualAssetContents"], logo_only);
  // A presentation naming another node: the turn stays, the ids go.
  EXPECT_EQ(history[1]["sourceTurn"]["id"], products[1]);
  // The second entry loses these ids because its presentation does not fit its turn, the third
  // because it has neither a presentation nor a turn. Each member must be null and not some
  // leftover id.
  for (const auto* member :
       {"sourceInteractionId", "sourceNodeId", "sourceActionId", "presentingLayerId", "resultInteractionId"}) {
    EXPECT_TRUE(history[1][member].is_null()) << member;
    EXPECT_TRUE(history[2][member].is_null()) << member;
  }
  EXPECT_EQ(history[1]["visualAssetContents"], logo_only);
  EXPECT_TRUE(history[2]["sourceTurn"].is_null());
  // With no pinned asset the list is empty but still present, so a reader can walk it without a
  // null check.
  EXPECT_EQ(history[2]["visualAssetContents"], json::array());
}

// ---- Layer and input children -------------------------------------------

// Product thread 1 holds the shared conversation's accepted first message
// and an unbound one; thread 2 another bound message.
struct BoundThreads {
  // These are ids of product messages, the ones used in the routes. The graph nodes they are bound
  // to are separate numbers.
  std::int64_t first = 0;
  std::int64_t unbound = 0;
  std::int64_t elsewhere = 0;
};

BoundThreads graph_reads_bound(ComposerServer& world) {
  auto& file = world.file();
  file.exec(
      "INSERT INTO threads(id,title,created_at,updated_at) VALUES (1,'one','1000','1000'),(2,'two','1000','1000')");
  // Inserts one message and returns its id, read back as the highest. An absent node is written as
  // SQL NULL, which is what makes a message unbound.
  const auto message = [&file](std::int64_t thread, std::int64_t sequence, std::string_view status,
                               std::optional<std::int64_t> node) {
    file.exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES (" +
              graph_reads_id(thread) + "," + graph_reads_id(sequence) + ",'m','1000','" + std::string(status) + "'," +
              (node ? graph_reads_id(*node) : std::string("NULL")) + ")");
    return std::stoll(file.rows("SELECT max(id) FROM interactions").front());
  };
  BoundThreads bound;
  bound.first = message(1, 0, "accepted", world.graph().first);
  bound.unbound = message(1, 1, "not_started", std::nullopt);
  // Accepted and bound like the first one but in thread 2, so a route that refuses it under thread
  // 1 does so for the thread and not for a missing graph.
  bound.elsewhere = message(2, 0, "accepted", world.graph().runner);
  return bound;
}

// The refusals come first and the two graph routes are then shown to have had no request. The
// bound message is read only after that, because its reads would spoil the zero counts.
TEST(InteractionReadRoutes, LayerAndInputChildrenCheckTheThreadBeforeAnyGraphRead) {
  ComposerServer world;
  ASSERT_TRUE(world.graph().failure.empty()) << world.graph().failure;
  const auto bound = graph_reads_bound(world);
  const std::string layer = graph_reads_id(world.graph().first_layer);
  const ScriptedRoute layers{"GET", "/api/control/interactions/{id}/layers/{layer}"};
  const ScriptedRoute children{"GET", "/api/control/interactions/{id}/input-children"};

  struct Case {
    std::string name;
    std::string target;
    int status;
    json body;
  };
  // With both ids zero the thread's error is expected, which fixes the order of the checks. An
  // unbound message is treated differently by the two routes: a layer needs a graph and is
  // refused, while children are simply an empty list with status 200.
  const std::vector<Case> cases = {
      {"both ids zero",
       "/api/threads/0/interactions/0/layers/" + layer,
       422,
       {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}},
      {"interaction id zero",
       "/api/threads/1/interactions/0/input-children",
       422,
       {{"code", "invalid_input"}, {"error", "interaction id must be a positive integer"}}},
      {"another thread's layer",
       "/api/threads/1/interactions/" + graph_reads_id(bound.elsewhere) + "/layers/" + layer,
       422,
       {{"code", "invalid_input"}, {"error", "interaction does not belong to this thread"}}},
      {"another thread's children",
       "/api/threads/1/interactions/" + graph_reads_id(bound.elsewhere) + "/input-children",
       422,
       {{"code", "invalid_input"}, {"error", "interaction does not belong to this thread"}}},
      {"an unbound message's layer",
       "/api/threads/1/interactions/" + graph_reads_id(bound.unbound) + "/layers/" + layer,
       422,
       {{"code", "invalid_input"}, {"error", "interaction has no accepted graph"}}},
      {"an unbound message's children",
       "/api/threads/1/interactions/" + graph_reads_id(bound.unbound) + "/input-children",
       200,
       {{"children", json::array()}}},
      {"a missing interaction",
       "/api/threads/1/interactions/999/input-children",
       404,
       {{"error", "Not found: interaction 999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_reads_answer(world.request("GET", c.target, {read_only_cookie}), c.status), c.body);
  }
  EXPECT_EQ(world.forwarder().requests(layers).size(), 0U);
  EXPECT_EQ(world.forwarder().requests(children).size(), 0U);

  // The bound message's layer, its question told whether it takes an answer.
  const json shown = graph_reads_answer(
      world.request("GET", "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/layers/" + layer,
                    {read_only_cookie}),
      200);
  EXPECT_EQ(shown["layer"]["id"], world.graph().first_layer);
  // Stays false if the layer shows no input action at all, so the check fails in that case too and
  // cannot pass on an empty list.
  bool told = false;
  for (const auto& action : shown["actions"]) {
    if (action["kind"] == "input") told = action.contains("inputCanAcceptAnswer");
  }
  EXPECT_TRUE(told) << shown.dump();
  // A layer the graph server does not hold: its 404 with its own body.
  const auto missing = world.request(
      "GET", "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/layers/987654", {read_only_cookie});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto forwarded = world.forwarder().requests(layers);
  ASSERT_FALSE(forwarded.empty());
  // The forwarder records the status that the graph server itself gave, which shows that the 404
  // was passed on and not made up by the app server.
  EXPECT_EQ(forwarded.back().upstream_status, 404U);
  // The bound message's children come from the graph server as they are.
  const auto graph_children = world.request(
      "GET", "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/input-children", {read_only_cookie});
  ASSERT_TRUE(graph_children);
  EXPECT_EQ(graph_children->status, 200) << graph_children->body;
  // One request in the whole test: the unbound message's empty list and the refusals above were
  // answered without the graph server.
  EXPECT_EQ(world.forwarder().requests(children).size(), 1U);
}

// The same rows as above but no graph server to ask. The layer route has nothing to show and
// refuses, while the children route still answers from the product's rows, which here record none.
TEST(InteractionReadRoutes, WithoutTheRuntimeTheLayerIsRefusedAndTheChildrenAreTheProductsEvidence) {
  ComposerServer world(false);
  const auto bound = graph_reads_bound(world);
  const std::string base = "/api/threads/1/interactions/" + graph_reads_id(bound.first);
  EXPECT_EQ(graph_reads_answer(world.request("GET", base + "/layers/3", {write_cookie}), 422),
            json({{"code", "invalid_input"}, {"error", "Pellinorvaste runtime is unavailable"}}));
  EXPECT_EQ(graph_reads_answer(world.request("GET", base + "/input-children", {write_cookie}), 200),
            json({{"children", json::array()}}));
  // The missing graph is reported ahead of the missing runtime, so an unbound message gets the
  // same refusal with the runtime or without it.
  EXPECT_EQ(graph_reads_answer(
                world.request("GET", "/api/threads/1/interactions/" + graph_reads_id(bound.unbound) + "/layers/3",
                              {write_cookie}),
                422),
            json({{"code", "invalid_input"}, {"error", "interaction has no accepted graph"}}));
}

// ---- Detail assets and destinations --------------------------------------

TEST(DetailAssetRoute, TheAssetIsReadOnlyWhenItsNodeBelongsToThePresentedLayer) {
  ComposerServer world;
  ASSERT_TRUE(world.graph().failure.empty()) << world.graph().failure;
  const auto bound = graph_reads_bound(world);
  const auto& graph = world.graph();
  const std::string base = "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/nodes/";
  // Counting requests on this route shows whether the ownership check let a read through, which
  // the status alone would not prove.
  const ScriptedRoute assets{"GET", "/api/control/nodes/{node}/detail-assets/{asset}"};
  const json forbidden = {{"code", "forbidden"}, {"error", "accepted icon owner does not belong to this presentation"}};

  struct Case {
    std::string name;
    std::string target;
    int status;
    std::optional<json> body;  // none: the graph server's own answer
  };
  const std::string layer = graph_reads_id(graph.first_layer);
  // The asset named none does not exist in the graph, so 404 from the graph server means that the
  // ownership check passed, and 403 means that it stopped the read. No real image is needed to
  // tell the two apart.
  const std::vector<Case> cases = {
      {"a node of the presented layer",
       base + graph_reads_id(graph.first_node) + "/detail-assets/none?layerId=" + layer, 404, std::nullopt},
      {"an unknown query member is ignored",
       base + graph_reads_id(graph.first_node) + "/detail-assets/none?layerId=" + layer + "&other=1", 404,
       std::nullopt},
      {"a node outside the layer without an expansion",
       base + graph_reads_id(graph.runner) + "/detail-assets/none?layerId=" + layer, 403, forbidden},
      {"its own node without an image icon",
       base + graph_reads_id(graph.first) + "/detail-assets/none?layerId=" + layer, 403, forbidden},
      {"a node id below 1", base + "0/detail-assets/none?layerId=" + layer, 422,
       json({{"code", "invalid_input"}, {"error", "invalid graph node id"}})},
      {"an interaction of another thread",
       "/api/threads/2/interactions/" + graph_reads_id(bound.first) + "/nodes/1/detail-assets/a?layerId=1", 422,
       json({{"code", "invalid_input"}, {"error", "interaction does not belong to this thread"}})},
      {"an unbound interaction",
       "/api/threads/1/interactions/" + graph_reads_id(bound.unbound) + "/nodes/1/detail-assets/a?layerId=1", 422,
       json({{"code", "invalid_input"}, {"error", "interaction has no accepted graph"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = graph_reads_answer(world.request("GET", c.target, {read_only_cookie}), c.status);
    // A row without a body compares only the status, because the text of the graph server's own
    // 404 is not fixed here.
    if (c.body) {
      EXPECT_EQ(answer, *c.body);
    }
  }
  // Only the two owned reads reached the asset route.
  EXPECT_EQ(world.forwarder().requests(assets).size(), 2U);

  // A graph answer for another layer than the one asked for: refused.
  const ScriptedRoute layers{"GET", "/api/control/interactions/{id}/layers/{layer}"};
  world.forwarder().rewrite(
      layers,
      [](const vostrek::testing::SeenRequest&, ScriptedAnswer real) {
        json layer = json::parse(real.body);
        // Moves the layer id by 1000 so that it differs from the one in the request while the rest
        // of the answer stays real. The node would pass on its own, so the refusal comes from the
        // mismatch.
        layer["layer"]["id"] = layer["layer"]["id"].get<std::int64_t>() + 1000;
        real.body = layer.dump();
        return real;
      },
      1);
  EXPECT_EQ(graph_reads_answer(
                world.request("GET", base + graph_reads_id(graph.first_node) + "/detail-assets/none?layerId=" + layer,
                              {read_only_cookie}),
                403),
            forbidden);
  // Still two: the mismatched layer was refused before the asset was asked for.
  EXPECT_EQ(world.forwarder().requests(assets).size(), 2U);

  // The graph's own answers reshaped: a draft node of the presented layer,
  // and the interaction's own node whose root action shows an image icon.
  const ScriptedRoute output{"GET", "/api/control/interactions/{id}/output"};
  // One row changes one real graph answer and then asks for the asset through a given node. The
  // read count is cumulative over the test, so the rows depend on their order.
  struct Reshaped {
    std::string name;
    ScriptedRoute route;
    std::function<void(json&)> change;
    std::int64_t node;
    int status;
    std::size_t asset_reads;  // after the request
  };
  const std::int64_t shown = graph.first_node;
  const auto image_icon = [](std::string_view asset) {
    // The name is copied into a string owned by the lambda, since the function is kept in the
    // table and called after image_icon has returned.
    return [asset = std::string(asset)](json& answer) {
      answer["rootAction"]["icon"] = {{"kind", "image"}, {"assetId", asset}};
    };
  };
  // The local invocation inventory answering `count` accepted expansions
  // from the interaction's own node, each showing `child` (a node outside
  // the presented layer) with the asset's image on its root action.
  const ScriptedRoute inventory{"POST", "/api/control/accepted-closures"};
  const std::int64_t child = 987001;
  // Builds on the real closure in the answer, so the action and node fields keep the graph
  // server's own shape. Only the ids, the target layer and the icon that the ownership check looks
  // at are replaced.
  const auto expansions = [child, &graph](std::size_t count) {
    return [child, count, &graph](json& answer) {
      const json& closure = answer["closures"][0];
      json shown = closure["interaction"];
      shown["id"] = child;
      json root = closure["rootAction"];
      root["sourceNodeId"] = child;
      root["targetLayerId"] = graph.first_layer;
      root["icon"] = {{"kind", "image"}, {"assetId", "none"}};
      json snapshots = json::array();
      // With a count of 2 the snapshots differ in id and invocation key but lead to the same child
      // with the same icon, which leaves two possible owners for one node.
      for (std::size_t k = 1; k <= count; ++k) {
        snapshots.push_back({{"invocation",
                              {{"id", k},
                               {"invocationKey", "expansion-" + std::to_string(k)},
                               {"sourceCompletionId", graph.first},
                               {"sourceActionId", closure["rootAction"]["id"]},
                               {"parentNodeId", graph.first},
                               {"childInteractionNodeId", child},
                               {"actionSnapshot", {{"kind", "invoke"}}},
                               {"state",
                                {{"completionId", child},
                                 {"lifecycle", "succeeded"},
                                 {"headRevision", 2},
                                 {"currentLayerId", graph.first_layer},
                                 {"temporalFeatures",
                                  {{"configVersion", 1},
                                   {"schemaRead", false},
                                   {"rootCurrentWrite", false},
                                   {"projectionUi", false},
                                   {"invokeResolution", false},
                                   {"providerRecursion", false}}}}}}},
                             {"sourceAction", closure["rootAction"]},
                             {"parentNode", closure["interaction"]},
                             {"submittedInputs", json::array()},
                             {"current",
                              {{"nodeId", child},
                               {"interaction", shown},
                               {"rootAction", root},
                               {"rootLayerId", graph.first_layer},
                               {"layers", closure["layers"]}}},
                             {"detailAssetRevisions", json::object()}});
      }
      // Replaces whatever invocations the real answer had, so the number of matches is exactly
      // count.
      answer["invocations"] = std::move(snapshots);
    };
  };
  // The count starts at 2 from the requests above. The draft node and the other image leave it
  // there, the matching image makes it 3, and a single expansion makes it 4. Two expansions are
  // ambiguous and refused, so it stays at 4.
  const std::vector<Reshaped> reshaped = {
      {"a draft node of the layer", layers,
       [shown](json& answer) {
         for (auto& member : answer["nodes"]) {
           // The node is still listed in the layer, so its state alone causes the refusal.
           if (member["id"] == shown) member["state"] = "draft";
         }
       },
       shown, 403, 2},
      {"its own node showing another image", output, image_icon("other"), graph.first, 403, 2},
      {"its own node showing the asset's image", output, image_icon("none"), graph.first, 404, 3},
      {"a node shown by one matching expansion", inventory, expansions(1), child, 404, 4},
      {"a node shown by two matching expansions", inventory, expansions(2), child, 403, 4},
  };
  for (const auto& r : reshaped) {
    SCOPED_TRACE(r.name);
    // The change is copied into the rule, and the limit of 1 applies it to the first matching
    // answer.
    world.forwarder().rewrite(
        r.route,
        [change = r.change](const vostrek::testing::SeenRequest&, ScriptedAnswer real) {
          json answer = json::parse(real.body);
          change(answer);
          real.body = answer.dump();
          return real;
        },
        1);
    const json answer =
        graph_reads_answer(world.request("GET", base + graph_reads_id(r.node) + "/detail-assets/none?layerId=" + layer,
                                         {read_only_cookie}),
                           r.status);
    if (r.status == 403) {
      EXPECT_EQ(answer, forbidden);
    }
    EXPECT_EQ(world.forwarder().requests(assets).size(), r.asset_reads);
    // Drops what is left of the rule so that the next row begins from the real answers on this
    // route.
    world.forwarder().reset(r.route);
  }

  // A repeated layerId, one that is not a number and a missing one are rejected while the query is
  // being read. That is why they give a plain text 400 and not the JSON errors of the checks
  // above.
  for (const auto& query : {"?layerId=" + layer + "&layerId=" + layer, std::string("?layerId=x"), std::string()}) {
    const auto plain = world.request("GET", base + graph_reads_id(graph.first_node) + "/detail-assets/none" + query,
                                     {read_only_cookie});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400) << query;
    // Searching backwards from position 0 tests for a prefix, so a charset after the type is
    // accepted. A missing header becomes an empty string and fails.
    EXPECT_EQ(plain->header("content-type").value_or("").rfind("text/plain", 0), 0U) << query;
  }
}

// The first cases use the graph's real actions and stop at different checks. The last two script a
// fully resolved action to get as far as its destination.
TEST(ActionDestinationRoute, OnlyAResolvedAcceptedInvokeActionLeadsToADestination) {
  ComposerServer world;
  ASSERT_TRUE(world.graph().failure.empty()) << world.graph().failure;
  const auto bound = graph_reads_bound(world);
  const auto& graph = world.graph();
  // A message bound to a graph node but still running, so its refusal is due to the status and not
  // to a missing node.
  world.file().exec(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) "
      "VALUES (2,1,'r','1000','running'," +
      graph_reads_id(graph.pending) + ")");
  const std::string running = world.file().rows("SELECT max(id) FROM interactions").front();
  struct Case {
    std::string name;
    std::string target;
    int status;
    json body;
  };
  auto invalid = [](std::string_view message) { return json({{"code", "invalid_input"}, {"error", message}}); };
  // The accepted sources show two different messages: an expansion is told that it is not a
  // resolved accepted invoke action, whereas an input action and an unresolved invoke action are
  // told that there is no destination yet. The last two rows fail on the source message, whatever
  // the action id is.
  const std::vector<Case> cases = {
      {"an expansion that no invocation resolved",
       "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/actions/" + graph_reads_id(graph.first_root) +
           "/destination",
       422, invalid("action is not a resolved accepted invoke action for this interaction")},
      {"an input action",
       "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/actions/" + graph_reads_id(graph.pick) +
           "/destination",
       422, invalid("invoke action has not resolved to a destination")},
      {"an invoke action not yet resolved",
       "/api/threads/2/interactions/" + graph_reads_id(bound.elsewhere) + "/actions/" + graph_reads_id(graph.invoke) +
           "/destination",
       422, invalid("invoke action has not resolved to a destination")},
      {"a source that is not accepted", "/api/threads/2/interactions/" + running + "/actions/1/destination", 422,
       invalid("action destinations require an accepted source interaction")},
      {"an unbound source", "/api/threads/1/interactions/" + graph_reads_id(bound.unbound) + "/actions/1/destination",
       422, invalid("action destinations require an accepted source interaction")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graph_reads_answer(world.request("GET", c.target, {read_only_cookie}), c.status), c.body);
  }

  // A resolved accepted invoke action, as the graph server would answer it,
  // whose destination is a product message that is not accepted (a
  // quarantined run awaiting settlement), or whose layer owner is another
  // layer than the action's target.
  constexpr std::int64_t action = 4242, target = 9100, destination_node = 990001;
  // The destination exists as a product message on node 990001, so it can be found from the
  // owner's answer, but its status is failed. Sequence 90 stays clear of 0 and 1, which thread 2
  // already uses.
  world.file().exec(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,completion_error,graph_node_id) "
      "VALUES (2,90,'d','1000','failed','reconciliation pending: completion output read failed'," +
      graph_reads_id(destination_node) + ")");
  const ScriptedRoute action_read{"GET", "/api/control/interactions/{id}/actions/{action}"};
  const ScriptedRoute owner_read{"GET", "/api/control/interactions/{id}/layers/{layer}/owner"};
  // The action names the bound message's own node as its source and carries a target layer, so it
  // passes the checks that refused the cases above.
  const json resolved = {{"action",
                          {{"sourceNodeId", graph.first},
                           {"id", action},
                           {"kind", "invoke"},
                           {"targetLayerId", target},
                           {"state", "accepted"}}}};
  struct Destination {
    std::string name;
    std::int64_t owner_layer;
    int status;
    json body;
  };
  // With the owner's layer equal to the target, 9100, the request gets as far as the unaccepted
  // message and gives 422. With 9101 the two graph answers contradict each other, which is
  // reported as a 500 and not as bad input.
  const std::vector<Destination> destinations = {
      {"a quarantined destination", target, 422, invalid("invoke action destination is not accepted")},
      {"an owner of another layer", target + 1, 500,
       json({{"error", "Pellinorvaste returned a mismatched action destination layer"}})},
  };
  for (const auto& d : destinations) {
    SCOPED_TRACE(d.name);
    // Both answers are scripted for one use, so each row sets its own pair and leaves nothing
    // behind for the next.
    world.forwarder().on(action_read, ScriptedAnswer::json(200, resolved.dump()), 1);
    world.forwarder().on(
        owner_read,
        ScriptedAnswer::json(200,
                             json({{"layerId", d.owner_layer}, {"ownerInteractionNodeId", destination_node}}).dump()),
        1);
    const std::string path = "/api/threads/1/interactions/" + graph_reads_id(bound.first) + "/actions/" +
                             graph_reads_id(action) + "/destination";
    EXPECT_EQ(graph_reads_answer(world.request("GET", path, {read_only_cookie}), d.status), d.body);
  }
}

}  // namespace routes_thread_graph_reads_test
}  // namespace vostrek::app_server::testing
