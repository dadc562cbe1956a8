// POST "/api/graph/search". Against the real program: the order of its
// checks (the body's preflight before the token), the search grant, the
// reader's permit and what it confines a query to, and queries over graphs
// published by completions that returned. In process, on a real index:
// a client that leaves cancels its search, and an index that is missing or
// not ready answers that search is unavailable.
#include "fixtures/tagged_paths.h"
#include "graph_server/routes/search/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/control_call.h"
#include "fixtures/current_scenario.h"
#include "fixtures/dodovad_index.h"
#include "fixtures/in_process_state.h"
#include "graph_server/search_index/search_index.h"
#include "support/budget_stretch.h"
#include "testing/eventually.h"

namespace vostrek::graph_server {
namespace routes_search_search_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::layer_transition;
using testing::refusal;
using testing::transition_body;

const std::vector<std::string> current_switches = {"--temporal-schema-read", "--temporal-root-current-write"};

// {"error":{"code","message","path","phase"}} as a query error is answered.
std::string query_error(std::string_view code, std::string_view phase, std::string_view path,
                        std::string_view message) {
  // nlohmann::json keeps object keys sorted, so the text reads code, message, path, phase whatever
  // the order written here. Tests compare whole bodies byte for byte and rely on that. All
  // parameters are string views, so swapped arguments would still compile.
  return Json{{"error", {{"code", code}, {"message", message}, {"path", path}, {"phase", phase}}}}.dump();
}

std::string body_of(std::string_view query, const Json& parameters = Json::object(), const Json& target = nullptr,
                    const Json& budget = Json::object()) {
  // Optional members are left out when empty or null, so the defaults send just the version and
  // the query and leave target and budget to the server. An explicit empty object cannot be sent
  // through this helper.
  Json body{{"queryContractVersion", 1}, {"query", query}};
  if (!parameters.empty()) body["parameters"] = parameters;
  if (!target.is_null()) body["target"] = target;
  if (!budget.empty()) body["budget"] = budget;
  return body.dump();
}

Json text(std::string_view value) { return {{"type", "string"}, {"value", value}}; }
Json thread(std::int64_t id) { return {{"id", id}, {"scope", "thread"}}; }
Json project(std::int64_t id) { return {{"id", id}, {"scope", "project"}}; }

// The rows of an answer, as compact JSON; the error body otherwise.
std::string rows_of(const std::optional<testing::RawResponse>& answer) {
  // Success and refusal fold into one string, so a table of cases can hold either in one column:
  // the rows as an array, or a status, a space and the body, such as "422 {...}".
  if (!answer) return "no answer";
  if (answer->status != 200) return fmt::format("{} {}", answer->status, answer->body);
  return Json::parse(answer->body)["rows"].dump();
}

std::string titles(const std::vector<std::string>& values) {
  // Each title is a row with a single cell, so titles({"D asks"}) is [[{"type":"string","value":"D
  // asks"}]]. The inner Json::array is explicit because plain braces round a single JSON value may
  // copy it instead of wrapping it.
  Json rows = Json::array();
  for (const auto& value : values) rows.push_back(Json::array({text(value)}));
  return rows.dump();
}

// The ordering makes the expected rows exact. LIMIT 8 is needed because a query without a LIMIT
// returns five rows at most, and the largest answer expected here, for project 4, has eight.
constexpr std::string_view all_titles = "MATCH (c:Content) RETURN c.title AS title ORDER BY title LIMIT 8";

// One server for the suite: completions that returned in several threads
// and projects, an active one holding only drafts, and two readers whose
// completions are still active (a search needs an active authority).
class GraphSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new testing::CurrentScenario(current_switches);
    // Without a server a_ stays null; SetUp then stops each test before its body could use it.
    if (!s_->ready) return;
    // First, so that its ids are the small ones the examples name.
    a_ = new Answered(rich_answer(interaction(4, 1, "A asks"), "a"));
    // Thread 2 shares project 4 with the A graph, thread 3 lies in project 9 and thread 6 in no
    // project, so the permit test has real targets both inside and outside a reader's reach.
    answer(interaction(4, 2, "B asks"), "b", "B answer");
    answer(interaction(9, 3, "C asks"), "c", "C answer");
    answer(interaction(std::nullopt, 6, "D asks"), "d", "D answer");
    // E shares thread 1 with the A graph but never returns, so its titles must be missing from the
    // rows expected of that thread.
    const auto drafting = interaction(4, 1, "E asks");
    s_->at.mint(drafting, "e");
    authored("e", "/api/graph/nodes", node_body("draft", "E draft"));
    s_->at.mint(interaction(4, 1, "R asks"), "reader");
    s_->at.mint(interaction(std::nullopt, 6, "S asks"), "loner");
  }
  static void TearDownTestSuite() {
    delete a_;
    delete s_;
  }
  void SetUp() override { ASSERT_TRUE(s_->ready) << s_->at.server.process->read_stderr_to_end(1s); }

  struct Answered {
    std::int64_t hub, leaf_one, leaf_two, main_layer;
  };

  // An interaction is itself a node: the returned id later serves as the source of the root
  // action, and its text turns up as a title in the rows. mintCapability is false because tokens
  // are minted separately under names the tests choose. Failures throw, since gtest's ASSERT
  // macros do not work in a function that returns a value.
  static std::int64_t interaction(std::optional<std::int64_t> project, std::int64_t thread, std::string_view text) {
    Json body{{"threadId", thread}, {"text", text}, {"mintCapability", false}};
    if (project) body["projectId"] = *project;
    const auto answer = testing::control_call(s_->at.server, "POST", "/api/control/interactions", body.dump());
    if (!answer || answer->status != 200) throw std::runtime_error("interaction not created");
    return Json::parse(answer->body)["node"]["id"].get<std::int64_t>();
  }

  // Nodes, edges, layers and actions are all authored through this call, which throws on anything
  // but 200, so a half-built graph ends the setup instead of giving puzzling rows later.
  static Json authored(std::string_view token, std::string_view target, const Json& body) {
    const auto answer = s_->at.call("POST", target, token, body.dump());
    if (!answer || answer->status != 200) {
      throw std::runtime_error(fmt::format("{} refused: {}", target, answer ? answer->body : "no answer"));
    }
    return Json::parse(answer->body);
  }

  static Json node_body(std::string_view key, std::string_view title) {
    return {{"clientKey", key}, {"icon", "box"}, {"title", title}, {"detail", "Detail of " + std::string(title)}};
  }

  static std::int64_t node(std::string_view token, std::string_view key, std::string_view title) {
    return authored(token, "/api/graph/nodes", node_body(key, title))["node"]["id"].get<std::int64_t>();
  }

  static std::int64_t edge(std::string_view token, std::string_view key, std::int64_t a, std::int64_t b) {
    return authored(token, "/api/graph/edges", {{"clientKey", key}, {"endpoints", {a, b}}})["edge"]["id"]
        .get<std::int64_t>();
  }

  static std::int64_t layer(std::string_view token, std::string_view key, const std::vector<std::int64_t>& nodes,
                            const std::vector<std::int64_t>& edges) {
    Json placements = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // Positions follow from the index: x is 0, 0.25, 0.5 for the first three nodes. Quarters are
      // exact in binary floating point, so a test can expect 0.25 back literally.
      placements.push_back({{"nodeId", nodes[i]}, {"x", 0.25 * static_cast<double>(i)}, {"y", 0.5}});
    }
    const Json body{{"clientKey", key},
                    {"nodes", nodes},
                    {"edges", edges},
                    {"layout", {{"version", 1}, {"edgeShape", "straight"}, {"placements", placements}}}};
    return authored(token, "/api/graph/layers", body)["layer"]["id"].get<std::int64_t>();
  }

  static void action(std::string_view token, const Json& body) { authored(token, "/api/graph/actions", body); }

  // The root action leads from the interaction's own node, with no source layer, to the root
  // layer, and the return transition names that same layer. This comes last for a token because
  // both steps need the layer's id. The return is the completion's first transition, hence
  // revision 0.
  static void root_and_return(std::int64_t interaction, std::string_view token, std::int64_t root_layer) {
    action(token, {{"clientKey", "root"},
                   {"sourceNodeId", interaction},
                   {"kind", "navigate"},
                   {"relation", "expand"},
                   {"label", "Answer"},
                   {"targetLayerId", root_layer}});
    const auto returned = s_->transition(token, transition_body(0, "return-1", layer_transition("return", root_layer)));
    if (!returned || returned->status != 200) {
      throw std::runtime_error("not returned: " + (returned ? returned->body : std::string("no answer")));
    }
  }

  // One node in one layer.
  static void answer(std::int64_t interaction, std::string_view token, std::string_view title) {
    s_->at.mint(interaction, token);
    const auto only = node(token, "only", title);
    root_and_return(interaction, token, layer(token, "main", {only}, {}));
  }

  // A triangle of three nodes in the main layer; the hub opens a layer of
  // details ("Open details", icon file-pen) and the first leaf another
  // ("More", no icon), both from the main layer.
  static Answered rich_answer(std::int64_t interaction, std::string_view token) {
    s_->at.mint(interaction, token);
    const auto hub = node(token, "hub", "A hub");
    const auto leaf_one = node(token, "leaf-one", "A leaf one");
    const auto leaf_two = node(token, "leaf-two", "A leaf two");
    const std::vector<std::int64_t> edges{edge(token, "hub-one", hub, leaf_one), edge(token, "hub-two", hub, leaf_two),
                                          edge(token, "one-two", leaf_one, leaf_two)};
    // The order of this list is tested: leaf_one comes second, so its membership carries order 1
    // and x 0.25. Three nodes here and one in each layer below make the five memberships that the
    // budget cases count on.
    const auto main = layer(token, "main", {hub, leaf_one, leaf_two}, edges);
    const auto details = layer(token, "details", {node(token, "details", "A details")}, {});
    const auto more = layer(token, "more", {node(token, "more", "A more")}, {});
    action(token, {{"clientKey", "open"},
                   {"sourceNodeId", hub},
                   {"sourceLayerId", main},
                   {"kind", "navigate"},
                   {"relation", "expand"},
                   {"label", "Open details"},
                   {"icon", "file-pen"},
                   {"targetLayerId", details}});
    // This action has no icon, which gives one case a null to read back and another a null to mix
    // into a list with a text.
    action(token, {{"clientKey", "more"},
                   {"sourceNodeId", leaf_one},
                   {"sourceLayerId", main},
                   {"kind", "navigate"},
                   {"relation", "expand"},
                   {"label", "More"},
                   {"targetLayerId", more}});
    root_and_return(interaction, token, main);
    return Answered{.hub = hub, .leaf_one = leaf_one, .leaf_two = leaf_two, .main_layer = main};
  }

  static std::optional<testing::RawResponse> search(std::optional<std::string_view> token, std::string_view body) {
    return s_->at.call("POST", "/api/graph/search", token, body);
  }

  // Shared by the whole suite, so a graph returned inside one test could show up in another's
  // rows; interactions that tests add should stay unpublished.
  static testing::CurrentScenario* s_;
  static Answered* a_;
};

testing::CurrentScenario* GraphSearch::s_ = nullptr;
GraphSearch::Answered* GraphSearch::a_ = nullptr;

TEST_F(GraphSearch, ChecksTheBodyBeforeTheTokenAndTheGrantAfterIt) {
  // Both interactions made here join thread 1 of the shared server, but one stays active and the
  // other is stopped, so neither adds a title to what other tests expect.
  s_->at.mint(interaction(4, 1, "G asks"), "no-search", R"({"search":"disabled"})");
  const auto stopped = interaction(4, 1, "H asks");
  s_->at.mint(stopped, "stopped");
  const auto stop = s_->transition("stopped", transition_body(0, "stop-1", testing::stop_transition()));
  ASSERT_TRUE(stop && stop->status == 200) << (stop ? stop->body : "no answer");

  const std::string valid = body_of(all_titles);
  struct Case {
    std::string name;
    std::optional<std::string_view> token;
    std::string body;
    int status;
    std::string answer;
  };
  // The first three cases pair a faulty body with a missing or unknown token: a 422 rather than a
  // 401 shows that the body was checked first. The next ones send a valid body and fail at the
  // token, the search grant and the stopped completion in turn. The last gets past all of these
  // and fails in planning: LIMIT 5 exceeds the four rows its budget allows and is refused, not cut
  // to four.
  const std::vector<Case> cases = {
      {"a version the store does not serve, without a token", std::nullopt,
       R"({"queryContractVersion":2,"query":"MATCH (c:Content) RETURN c"})", 422,
       query_error("unsupported_query_contract_version", "envelope", "queryContractVersion",
                   "this store serves query contract version 1")},
      {"a query that does not parse, with an unknown token", "nobody", body_of("RETURN 1"), 422,
       query_error("query_syntax_invalid", "parse", "query", "a query begins with MATCH")},
      {"a blank query", std::nullopt, body_of("  "), 422,
       query_error("invalid_request", "envelope", "query", "a request needs a query")},
      {"a valid body without a token", std::nullopt, valid, 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"an unknown token", "nobody", valid, 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"a capability without search", "no-search", valid, 403,
       refusal("capability_not_granted", "This graph capability does not grant search access.")},
      {"a completion that was stopped", "stopped", valid, 422,
       testing::finding("authority_generation_expired", "authority",
                        "This completion broker generation is expired or terminal.")},
      {"a LIMIT over the budget's rows", "reader",
       body_of("MATCH (c:Content) RETURN c.title AS title LIMIT 5", Json::object(), nullptr, {{"resultRows", 4}}), 422,
       query_error("row_limit_exceeded", "plan", "query.limit", "LIMIT may not exceed 4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = search(c.token, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
}

TEST_F(GraphSearch, ABodyOverTheLimitIsRefusedByTheHttpLayer) {
  // The padding is 3,145,728 spaces inside the query string, in front of a query that other tests
  // run, so size is the only thing wrong with the request.
  const auto answer = search("reader", body_of(std::string(3 * 1024 * 1024, ' ') + std::string(all_titles)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413);
}

TEST_F(GraphSearch, AQueryReadsOnlyWhatTheReadersPermitGrants) {
  // The same answer serves for a target outside the permit and for one that does not exist, such
  // as thread 99, so a reader cannot learn from it which threads exist. The leading status is how
  // rows_of prints a refusal.
  const std::string outside = "422 " + query_error("inaccessible_or_missing", "authorize", "target",
                                                   "the requested target is missing or inaccessible");
  const std::vector<std::string> thread_one{"A asks", "A details", "A hub", "A leaf one", "A leaf two", "A more"};
  struct Case {
    std::string name;
    std::string token;
    Json target;
    std::string rows;
  };
  // The reader belongs to thread 1 of project 4 and so reaches that thread, its sibling thread 2
  // and the whole project. The loner has no project: asking for one is refused by scope, with a
  // different code from that for a thread it cannot reach.
  const std::vector<Case> cases = {
      {"no target: the reader's own thread, without the drafts of another interaction", "reader", nullptr,
       titles(thread_one)},
      {"another thread of the project", "reader", thread(2), titles({"B answer", "B asks"})},
      {"the whole project", "reader", project(4),
       titles({"A asks", "A details", "A hub", "A leaf one", "A leaf two", "A more", "B answer", "B asks"})},
      {"a thread of another project", "reader", thread(3), outside},
      {"another project", "reader", project(9), outside},
      {"a thread outside any project", "reader", thread(6), outside},
      {"a thread that does not exist", "reader", thread(99), outside},
      {"a reader outside any project searches its own thread", "loner", nullptr, titles({"D answer", "D asks"})},
      {"and no project", "loner", project(4),
       "422 " + query_error("scope_not_granted", "authorize", "target.scope",
                            "the current interaction grants thread search only")},
      {"nor another thread", "loner", thread(1), outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(search(c.token, body_of(all_titles, Json::object(), c.target))), c.rows);
  }
}

TEST_F(GraphSearch, TheLoweringsExamplesAnswerTheirRows) {
  // The hub is a member of the main layer and its action opens the details layer, so the label
  // "Open details" yields the hub's title with that action's icon.
  const std::string through_action =
      "MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) WHERE e.label = $label "
      "RETURN c.title AS title, e.icon AS icon";
  // On the triangle each edge is matched once: the hub as a meets both leaves, giving 2 and "A
  // leaf two" as the greatest title; leaf one meets only leaf two, giving 1; leaf two never stands
  // as a and has no row. Matching each edge from both ends would give three rows of 2.
  const std::string connected =
      "MATCH (a:Content)-[:CONNECTED]-(b:Content) WHERE a.state = $s AND b.title IS NOT NULL "
      "RETURN a.title AS title, count(DISTINCT b) AS n, max(b.title) AS last";
  const Json integer_two{{"type", "integer"}, {"value", "2"}};
  const Json integer_one{{"type", "integer"}, {"value", "1"}};
  struct Case {
    std::string name;
    std::string query;
    Json parameters;
    std::string rows;
  };
  // The first case expects file-edit although the action was authored with file-pen: the icon name
  // read back is not the one sent.
  const std::vector<Case> cases = {
      {"a member that opens a layer from its own layer",
       through_action,
       {{"label", text("Open details")}},
       Json::array({Json::array({text("A hub"), text("file-edit")})}).dump()},
      {"an action without an icon reads it as null",
       through_action,
       {{"label", text("More")}},
       Json::array({Json::array({text("A leaf one"), {{"type", "null"}}})}).dump()},
      {"a label nothing carries", through_action, {{"label", text("Elsewhere")}}, "[]"},
      {"each undirected edge counted once, the distinct count before another aggregate",
       connected,
       {{"s", text("accepted")}},
       Json::array({Json::array({text("A hub"), integer_two, text("A leaf two")}),
                    Json::array({text("A leaf one"), integer_one, text("A leaf two")})})
           .dump()},
      {"a state nothing has", connected, {{"s", text("draft")}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(search("reader", body_of(c.query, c.parameters))), c.rows);
  }
}

TEST_F(GraphSearch, ExecutionRefusesAQueryWithTheCodeOfItsPhase) {
  // The reader's thread holds five memberships: three in the main layer,
  // one in each layer an action opens.
  const std::string two_parts =
      "MATCH (l:Layer)-[:CONTAINS]->(c:Content), (m:Layer)-[:CONTAINS]->(d:Content) RETURN count(*) AS n";
  // An empty answer for this query is 75 bytes of compact JSON, so a cap of 60 fails before any
  // row. A cap of 100 leaves 25, and a row holding even an empty string takes 30, so there the
  // first row fails.
  const std::string details = "MATCH (c:Content) RETURN c.detail AS detail";
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
  };
  // With five memberships each part of two_parts matches 5 rows, and together they match 5 x 5 =
  // 25. A budget of 7 expansions covers one part but not the 10 of both; 4 intermediate rows are
  // too few for one part; 24 suffice for each part but not for the 25 combined. The normalize case
  // puts the title "A leaf one" beside the null icon of "More".
  const std::vector<Case> cases = {
      {"execute: the expansions of all probes",
       body_of(two_parts, Json::object(), nullptr, {{"examinedExpansions", 7}}),
       query_error("examined_expansions_exceeded", "execute", "budget.examined_expansions",
                   "the query examined more than 7 relationship expansions")},
      {"execute: the rows of one probe", body_of(two_parts, Json::object(), nullptr, {{"intermediateRows", 4}}),
       query_error("intermediate_rows_exceeded", "execute", "budget.intermediate_rows",
                   "the query produced more than 4 intermediate rows")},
      {"execute: the matches of the work probe",
       body_of(two_parts, Json::object(), nullptr, {{"intermediateRows", 24}}),
       query_error("intermediate_rows_exceeded", "execute", "budget.intermediate_rows",
                   "the query matched more than 24 rows before ordering")},
      {"normalize: a list holding a null among texts",
       body_of("MATCH (c:Content)-[e:EXPANDS]->(d:Layer) WHERE e.label = $label RETURN [c.title, e.icon] AS pair",
               {{"label", text("More")}}),
       query_error("heterogeneous_list", "normalize", "result",
                   "the search engine returned a list without one recursive element type")},
      {"encode: the empty envelope over the cap",
       body_of(details, Json::object(), nullptr, {{"encodedResultBytes", 60}}),
       query_error("result_row_too_large", "encode", "result", "the result envelope exceeds the encoded result cap")},
      {"encode: one row over the cap", body_of(details, Json::object(), nullptr, {{"encodedResultBytes", 100}}),
       query_error("result_row_too_large", "encode", "result", "a single row exceeds the encoded result cap")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = search("reader", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body, c.answer);
  }
}

TEST_F(GraphSearch, ARelationshipNamesItsEndsAndVisibleProperties) {
  const auto answer =
      search("reader", body_of("MATCH (l:Layer)-[m:CONTAINS]->(c:Content) WHERE c.title = $t RETURN m AS m, l AS l",
                               {{"t", text("A leaf one")}}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  // Order counts from 0, so the second node of the layer has 1, and x and y are its placement as
  // authored. Object keys are sorted by the JSON library, but properties is an array, so its
  // sequence order, x, y is part of what is compared.
  const Json membership{{"directed", true},
                        {"end", fmt::format("content:{}", a_->leaf_one)},
                        {"id", fmt::format("membership:{}:1:{}", a_->main_layer, a_->leaf_one)},
                        {"kind", "CONTAINS"},
                        {"properties",
                         {{{"name", "order"}, {"value", {{"type", "integer"}, {"value", "1"}}}},
                          {{"name", "x"}, {"value", {{"type", "float"}, {"value", 0.25}}}},
                          {{"name", "y"}, {"value", {{"type", "float"}, {"value", 0.5}}}}}},
                        {"start", fmt::format("layer:{}", a_->main_layer)},
                        {"type", "relationship"}};
  const Json main_layer{{"id", fmt::format("layer:{}", a_->main_layer)},
                        {"kind", "Layer"},
                        {"properties",
                         {{{"name", "state"}, {"value", text("accepted")}},
                          {{"name", "layout_version"}, {"value", {{"type", "integer"}, {"value", "1"}}}}}},
                        {"type", "layer"}};
  // Columns follow RETURN, m before l, not the order in which the pattern names them, and the
  // cells of the row line up with them.
  EXPECT_EQ(answer->body, Json({{"columns", {"m", "l"}},
                                {"queryContractVersion", 1},
                                {"rows", Json::array({Json::array({membership, main_layer})})},
                                {"truncated", false}})
                              .dump());
}

TEST_F(GraphSearch, RowsAreCutToTheLimitAndTheEncodedSize) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
  };
  // This text is both an expected answer and a measure: its length is the byte cap in one case. At
  // that cap two rows fit to the last byte and the rest are dropped, although LIMIT 8 would allow
  // them.
  const std::string first_two =
      R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"A asks"}],)"
      R"([{"type":"string","value":"A details"}]],"truncated":true})";
  // truncated tells whether rows were left out: the thread has six titles, so the default of five
  // drops one and LIMIT 2 drops four. Those six contents have just two kinds, so the DISTINCT
  // answer is complete and says false.
  const std::vector<Case> cases = {
      {"without LIMIT the default five", body_of("MATCH (c:Content) RETURN c.title AS title ORDER BY title DESC"),
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"A more"}],)"
       R"([{"type":"string","value":"A leaf two"}],[{"type":"string","value":"A leaf one"}],)"
       R"([{"type":"string","value":"A hub"}],[{"type":"string","value":"A details"}]],"truncated":true})"},
      {"a LIMIT from a parameter",
       body_of("MATCH (c:Content) RETURN c.title AS title ORDER BY title LIMIT $k",
               {{"k", {{"type", "integer"}, {"value", "2"}}}}),
       first_two},
      {"a size cap that two rows fit",
       body_of(all_titles, Json::object(), nullptr,
               {{"encodedResultBytes", static_cast<std::uint64_t>(first_two.size())}}),
       first_two},
      {"DISTINCT over the kinds", body_of("MATCH (c:Content) RETURN DISTINCT c.kind AS kind"),
       R"({"columns":["kind"],"queryContractVersion":1,"rows":[[{"type":"string","value":"concept"}],)"
       R"([{"type":"string","value":"user-interaction"}]],"truncated":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = search("reader", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, c.answer);
  }
}

TEST_F(GraphSearch, ASearchCarryingALargeParameterLeavesTheIndexFreeForOthers) {
  // Nearly the largest body: a path of 10,000 vertices, returned in each of
  // the 216 rows that three parts over six members match.
  const auto heavy = search("reader", body_of("MATCH (a:Content), (b:Content), (c:Content) RETURN $p AS p LIMIT 1",
                                              {{"p", vostrek::graph_server::testing::chain_path(10000)}}));
  // A refusal in the encode phase is the wanted outcome: it shows that the body was accepted and
  // the query executed, and that only the one row left by LIMIT 1 was too large to send.
  ASSERT_TRUE(heavy);
  EXPECT_EQ(heavy->status, 422);
  EXPECT_EQ(heavy->body,
            query_error("result_row_too_large", "encode", "result", "a single row exceeds the encoded result cap"));
  // Another agent's search is served within its own wall time: the heavy
  // one's work has ended with its answer.
  EXPECT_EQ(rows_of(search("loner", body_of(all_titles))), titles({"D answer", "D asks"}));
}

// ---- In process, on a real index.

class SearchInProcess : public testing::InProcessState {
 protected:
  // The real index is put into the state before any request can run. The reader is made in thread
  // 5, the thread that the unavailable test marks as rebuilding, so the two numbers must change
  // together.
  void SetUp() override {
    InProcessState::SetUp();
    index_ = at_.index;
    state() = std::move(state()).with_search_index(index_);
    reader_ = interaction(5);
    mint(reader_, "agent");
  }
  // The order matters. The held job is released first so that the worker can finish; dropping the
  // guard then lets io_.run() return, without which join() would wait for ever. The join has to
  // happen here, as destroying a thread that is still joinable terminates the process.
  void TearDown() override {
    release_worker();
    guard_.reset();
    if (runner_.joinable()) runner_.join();
  }

  // The handler on a thread of its own, as a connection runs it; from the
  // first call on, the io_context runs there.
  std::future<http::Response> start(http::Request& request) {
    // Done on the first call; later calls share the thread. The guard keeps io_.run() from
    // returning while no handler is pending, and restart() clears a stopped state left by an
    // earlier run, which would make run() return at once.
    if (!runner_.joinable()) {
      guard_.emplace(io_.get_executor());
      io_.restart();
      runner_ = std::thread([this] { io_.run(); });
    }
    // The handler works on the caller's own request object, so that object has to live until the
    // future is ready, and a test can signal through it meanwhile.
    return boost::asio::co_spawn(io_, search(state(), request), boost::asio::use_future);
  }

  void hold_worker() {
    // A promise can only be moved, so the shared pointer and the shared future are what make the
    // job copyable. The wait at the end ensures that the worker is inside the job before the test
    // goes on. release_ hands out its future once, so a second call in the same test would throw.
    auto held = std::make_shared<std::promise<void>>();
    auto started = held->get_future();
    auto job = [held, release = release_.get_future().share()](lbug::main::Connection*) mutable {
      held->set_value();
      release.wait();
    };
    ASSERT_TRUE(index_->current_store()->submit(std::move(job)));
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  }
  void release_worker() {
    // Setting a promise twice throws, so the flag lets a test release the worker early and
    // TearDown still call this again.
    if (!released_) release_.set_value();
    released_ = true;
  }

  testing::DodovadIndex at_;
  std::shared_ptr<search_index::DodovadSearchIndex> index_;
  graph::NodeId reader_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread runner_;
  std::promise<void> release_;
  bool released_ = false;
};

const std::string titles_body = R"({"queryContractVersion":1,"query":"MATCH (c:Content) RETURN c.title AS title"})";

TEST_F(SearchInProcess, AClientThatLeavesCancelsItsSearch) {
  // The worker stays held until TearDown, so the search's job cannot run, and an answer has to
  // come from the cancel or from the wall time.
  hold_worker();
  auto request = graph_request("agent", titles_body);
  const auto started = std::chrono::steady_clock::now();
  auto answer = start(request);
  // The search holds the gate while its job waits behind the held one.
  ASSERT_TRUE(vostrek::testing::eventually([&] { return index_->publication_gate().readers() == 1; }));
  // Posted rather than called directly, so the mark is made on the thread that runs the handler
  // and does not race with it.
  boost::asio::post(io_, [&request] { request.context.mark_client_gone(); });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  // The task lets go of the gate while the worker is still held, before
  // its wall time of 250 ms (stretched in a sanitized build) could run out.
  ASSERT_TRUE(vostrek::testing::eventually([&] { return index_->publication_gate().readers() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms * query_wall_time_stretch);
  EXPECT_EQ(answer.get().status, 422);
}

TEST_F(SearchInProcess, SearchIsUnavailableWithoutAReadyIndex) {
  const std::string unavailable = refusal("search_unavailable", "Graph search is temporarily unavailable.");
  // titles_body names no target, so it searches the reader's own thread, and rebuilding that one
  // thread is enough to make the search unavailable.
  index_->mark_rebuilding({graph::SearchTarget::thread(graph::ThreadId::unchecked(5))});
  auto rebuilding = graph_request("agent", titles_body);
  auto answered = start(rebuilding);
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  auto response = answered.get();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, unavailable);

  // A server whose index is not the engine's has nothing to search.
  state() = std::move(state()).with_search_index(
      std::shared_ptr<graph::SearchIndex>(std::make_shared<graph::NoSearchIndex>()));
  // The state was replaced only after the first answer had arrived, so that handler was no longer
  // using it on the other thread. The answer must equal the one for a rebuilding index, so a
  // client cannot tell the two apart.
  auto without = graph_request("agent", titles_body);
  auto refused = start(without);
  ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
  response = refused.get();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, unavailable);
}

}  // namespace routes_search_search_test
}  // namespace vostrek::graph_server
