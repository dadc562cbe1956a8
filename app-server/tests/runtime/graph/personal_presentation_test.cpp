// The personal presentation versions against the real graph server: the
// contract detection, every built-in version materialised and published
// (and a second start that authors nothing), and the faults of a graph
// server that answers wrongly, scripted through the forwarder.
#include "app_server/runtime/graph/personal_presentation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/personal_presentation_definitions.h"
#include "app_server/runtime/runtime_client.h"
#include "graph/model/context.h"
#include "runtime/graph/presentation_graph_fixture.h"

namespace vostrek::app_server::runtime {
namespace personal_presentation_test {

using presentation_fixture::Graph;
using presentation_fixture::Json;
using presentation_fixture::run;
using vostrek::testing::ForwardedRequest;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// These routes serve two ends: scripting the forwarder's answers and picking requests out of its
// log. A test that scripts one of them changes what the client sees, while calls made on
// graph.server go past the script.
const ScriptedRoute contract_route{"GET", "/api/control/personal-presentation"};
const ScriptedRoute creation_route{"POST", "/api/control/interactions"};
const ScriptedRoute bind_route{"POST", "/api/control/capabilities"};
const ScriptedRoute revoke_route{"DELETE", "/api/control/capabilities"};
const ScriptedRoute nodes_route{"POST", "/api/graph/nodes"};
const ScriptedRoute edges_route{"POST", "/api/graph/edges"};
const ScriptedRoute layers_route{"POST", "/api/graph/layers"};
// The {id} part matches whatever node id stands in the path, so the route can be scripted before
// the id is known.
const ScriptedRoute closure_route{"GET", "/api/control/interactions/{id}/accepted-closure"};
const ScriptedRoute publication_route{"POST", "/api/control/personal-presentation/versions"};

// Detection weighs the implementation named in the catalog, so one configuration is enough.
// Indexing the map by "main" creates that entry.
std::shared_ptr<const HarnessCatalog> catalog_of(std::string implementation) {
  auto catalog = std::make_shared<HarnessCatalog>();
  catalog->configurations["main"].configuration.implementation = std::move(implementation);
  return catalog;
}

// The bearer of the authoring requests: the token the materialisation bound.
std::optional<std::string> authoring_token(const std::vector<ForwardedRequest>& requests) {
  // The first request under /api/graph/ decides. Control requests lie under /api/control/ and are
  // passed over, so a run that authored nothing yields no token.
  for (const auto& r : requests) {
    if (r.request.path.starts_with("/api/graph/")) return r.request.bearer;
  }
  return std::nullopt;
}

// The log is held in a local so that both iterators belong to the same container. The start must
// not exceed the log's size, which holds because callers pass a size they read earlier.
std::vector<ForwardedRequest> since(const Graph& graph, std::size_t from) {
  auto all = graph.forwarder.requests();
  return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

// Each request as the method and pattern of the route it went to.
std::vector<std::string> routes_of(const std::vector<ForwardedRequest>& requests) {
  // The routes whose paths carry ids have to be listed here to be folded into their pattern, for
  // example GET /api/control/interactions/7/output into GET /api/control/interactions/{id}/output.
  const std::vector<ScriptedRoute> known = {creation_route,    bind_route,
                                            revoke_route,      closure_route,
                                            publication_route, {"GET", "/api/control/interactions/{id}/output"}};
  std::vector<std::string> out;
  for (const auto& r : requests) {
    // A request that matches no known route keeps its real path, so an unexpected one still shows
    // up in a comparison instead of vanishing.
    std::string seen = r.request.method + " " + r.request.path;
    for (const auto& route : known) {
      if (route.matches(r.request.method, r.request.path)) seen = route.method + " " + route.pattern;
    }
    out.push_back(std::move(seen));
  }
  return out;
}

TEST(PersonalPresentationDetection, TheContractDecidesTheFlag) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the real graph server's
    std::string implementation;
    bool supported;
    std::optional<std::string> error;  // the display text, or a start of it
  };
  const std::string mismatch = "runtime protocol error: graph personal presentation contract must use schema version 1";
  // Schema version 1 must be a JSON integer: the text "1" and the fraction 1.0 are refused.
  // Version 0 is tolerated under the "test" implementation but leaves the flag down, and under
  // "codex" it is an error. Failed requests keep their own error rather than the mismatch text.
  const std::vector<Case> cases = {
      {"the graph server's own contract", std::nullopt, "codex", true, std::nullopt},
      {"version 1 among other members", ScriptedAnswer::json(200, R"({"extra":true,"schemaVersion":1})"), "codex", true,
       std::nullopt},
      {"version 0 under a test catalog", ScriptedAnswer::json(200, R"({"schemaVersion":0})"), "test", false,
       std::nullopt},
      {"version 0 under a real catalog", ScriptedAnswer::json(200, R"({"schemaVersion":0})"), "codex", false, mismatch},
      {"version 1 as text", ScriptedAnswer::json(200, R"({"schemaVersion":"1"})"), "test", false, mismatch},
      {"version 1 as a fraction", ScriptedAnswer::json(200, R"({"schemaVersion":1.0})"), "test", false, mismatch},
      {"version 2", ScriptedAnswer::json(200, R"({"schemaVersion":2})"), "test", false, mismatch},
      {"a negative version", ScriptedAnswer::json(200, R"({"schemaVersion":-1})"), "test", false, mismatch},
      {"no version", ScriptedAnswer::json(200, R"({})"), "test", false, mismatch},
      {"an array", ScriptedAnswer::json(200, R"([1])"), "test", false, mismatch},
      {"no such route", ScriptedAnswer::json(404, R"({"error":{"code":"not_found"}})"), "codex", false,
       R"(runtime request failed with HTTP 404: {"error":{"code":"not_found"}})"},
      {"no content", ScriptedAnswer::text(204, ""), "codex", false, "runtime request failed with HTTP 204: null"},
      {"a body that is not JSON", ScriptedAnswer::text(200, "schemaVersion=1"), "codex", false,
       "runtime successful response body could not be decoded"},
  };
  // One server is enough for all cases, since detection only reads. What differs from case to case
  // is the scripted answer and the catalog.
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final argument limits the script to one request. Without a scripted answer the request
    // reaches the real graph server.
    if (c.answer) graph.forwarder.on(contract_route, *c.answer, 1);
    // Each case works on a copy, so neither the catalog nor a flag raised by an earlier case
    // carries over into the next one.
    RuntimeClient client = graph.client;
    client.catalog = catalog_of(c.implementation);

    auto detected = run(detect_personal_presentation_support(client));
    // The script is dropped before the checks, so that no way out of this round, such as the
    // continue below, can leave it in place for the next case.
    graph.forwarder.reset(contract_route);
    // Checked before the outcome, so that failures too must leave the flag at the expected value,
    // which is false in all failing cases.
    EXPECT_EQ(client.personal_presentation_supported, c.supported);
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // success.
      EXPECT_TRUE(detected) << detected.error().to_string();
      continue;
    }
    ASSERT_FALSE(detected);
    EXPECT_TRUE(detected.error().to_string().starts_with(*c.error)) << detected.error().to_string();
  }
  // The log covers scripted and real answers alike, so this holds for the requests of all the
  // cases above.
  for (const auto& seen : graph.forwarder.requests(contract_route)) {
    EXPECT_EQ(seen.request.bearer, std::string(testing::graph_control_token));
  }
}

TEST(PersonalPresentationDetection, AHungContractReadEndsWithTheTransportError) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  // Given no count, the hang applies to any number of reads, so a retry would hang as well and
  // show in the count below.
  graph.forwarder.on(contract_route, ScriptedAnswer::hung());
  // Only the detection limit is shortened; the other members of the timeouts keep their defaults.
  auto detected = run(detect_personal_presentation_support(
      graph.client, PersonalPresentationTimeouts{.detection = std::chrono::milliseconds(100)}));
  ASSERT_FALSE(detected);
  EXPECT_NE(detected.error().get_if<RuntimeError::Http>(), nullptr) << detected.error().to_string();
  // A detection that times out is not repeated, unlike a publication, which is tried up to four
  // times when its answers are lost.
  EXPECT_EQ(graph.forwarder.requests(contract_route).size(), 1u);
  EXPECT_FALSE(graph.client.personal_presentation_supported);
}

TEST(PersonalPresentationVersions, EveryVersionIsPublishedAndASecondRoundAuthorsNothing) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  // The results of the first round are kept in key order, because the second round compares with
  // them by index.
  std::vector<MaterializedPersonalPresentationVersion> first;
  std::vector<std::string> tokens;
  for (const auto key : personal_presentation_version_keys()) {
    SCOPED_TRACE(key);
    // The log grows over the whole test, so its size before the call marks where this version's
    // requests begin.
    const auto before = graph.forwarder.requests().size();
    auto version = run(ensure_personal_presentation_version(graph.client, std::string(key)));
    ASSERT_TRUE(version) << version.error().to_string();
    const auto definition = *personal_presentation_definition(key);
    const auto sent = since(graph, before);

    // The version's graph as the graph server accepted it.
    const auto node = version->version_interaction_node_id;
    // The closure is read from the server itself, so the check compares the definition with what
    // was stored rather than with what the client reported.
    const auto closure = Graph::answer(
        graph.server.control("GET", "/api/control/interactions/" + node.to_string() + "/accepted-closure"));
    ASSERT_FALSE(closure.is_discarded());
    EXPECT_EQ(closure.at("rootLayerId"), version->root_layer_id.value());
    // The closure's first layer is taken as the root. Its nodes must come in the definition's
    // order, as the loop compares them index by index.
    const auto& root = closure.at("layers").at(0);
    ASSERT_EQ(root.at("nodes").size(), definition.nodes.size());
    for (std::size_t i = 0; i < definition.nodes.size(); ++i) {
      EXPECT_EQ(root.at("nodes").at(i).at("title"), definition.nodes[i].title);
      EXPECT_EQ(root.at("nodes").at(i).at("detail"), definition.nodes[i].detail);
      EXPECT_EQ(root.at("nodes").at(i).at("kind"), definition.nodes[i].kind);
    }
    EXPECT_EQ(root.at("edges").size(), definition.edges.size());
    // The returned output belongs to the version's own interaction, so it must name the same node
    // as the result.
    EXPECT_EQ(Json::parse(version->output_json).at("nodeId"), node.value());

    // Published: an interaction can be dressed in it.
    const auto dressed = graph.create_interaction().at("node").at("id").get<std::int64_t>();
    // Attaching names the version by its interaction node. The answer must lead to the root layer
    // that the call returned, which ties the published version to the authored one.
    const auto attached = Graph::answer(
        graph.server.control("POST", "/api/control/interactions/" + std::to_string(dressed) + "/personal-presentation",
                             Json{{"versionInteractionNodeId", node.value()}}.dump()));
    ASSERT_FALSE(attached.is_discarded());
    EXPECT_EQ(attached.at("rootLayerId"), version->root_layer_id.value());

    // Authored with a token of its own that may not search, revoked at the end.
    const auto token = authoring_token(sent);
    ASSERT_TRUE(token);
    EXPECT_NE(*token, std::string(testing::graph_control_token));
    // A 401 after the call returned shows that the server no longer accepts the token, whatever
    // the client reported about revoking it.
    EXPECT_EQ(graph.graph_status(*token), 401);
    std::vector<Json> bindings;
    for (const auto& r : sent) {
      if (bind_route.matches(r.request.method, r.request.path)) bindings.push_back(presentation_fixture::body_of(r));
    }
    // Exactly one token is bound per version, for that version's node and with search disabled.
    // The body names no token, unlike the binding in the cut-off test below, which chooses its
    // own.
    EXPECT_EQ(bindings, (std::vector<Json>{materialization_capability_request(node)}));
    tokens.push_back(*token);
    first.push_back(*version);
  }
  // The set drops repeats, so equal sizes mean that no two versions shared an authoring token.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());

  // Marks the start of the second round as a whole, for the check after the loop, while
  // round_start marks each version within it.
  const auto before = graph.forwarder.requests().size();
  for (std::size_t i = 0; i < first.size(); ++i) {
    // The index finds the right key because the first round pushed its results in key order, and
    // any failed ASSERT there would have ended the test.
    const auto key = personal_presentation_version_keys()[i];
    SCOPED_TRACE(key);
    const auto round_start = graph.forwarder.requests().size();
    auto again = run(ensure_personal_presentation_version(graph.client, std::string(key)));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->version_interaction_node_id, first[i].version_interaction_node_id);
    EXPECT_EQ(again->root_layer_id, first[i].root_layer_id);
    // The repeated creation is answered with the existing node, and reading its output stands
    // where authoring would begin. The DELETE still clears what may be bound to the node, and
    // closure and publication run again. No token is bound, as there is nothing left to author.
    EXPECT_EQ(routes_of(since(graph, round_start)),
              (std::vector<std::string>{"POST /api/control/interactions", "GET /api/control/interactions/{id}/output",
                                        "DELETE /api/control/capabilities",
                                        "GET /api/control/interactions/{id}/accepted-closure",
                                        "POST /api/control/personal-presentation/versions"}));
  }
  // Covers the whole round at once: a second start may send control requests but none to the
  // authoring routes.
  for (const auto& r : since(graph, before)) EXPECT_FALSE(r.request.path.starts_with("/api/graph/")) << r.request.path;
}

TEST(PersonalPresentationVersions, TheRequestsOfTheSmallestAndALargerVersion) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  auto v0 = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v0"));
  ASSERT_TRUE(v0) << v0.error().to_string();
  const auto node = v0->version_interaction_node_id.value();

  const auto created = graph.forwarder.requests(creation_route);
  ASSERT_EQ(created.size(), 1u);
  const auto v0_definition = *personal_presentation_definition("personal-presentation-v0");
  // The digest is copied from the request itself, so this comparison settles the other members and
  // that no further ones are sent. The digest's prefix is checked separately below.
  EXPECT_EQ(presentation_fixture::body_of(created[0]),
            (Json{{"projectId", nullptr},
                  {"threadId", personal_presentation_profile_thread_id},
                  {"text", "Personal presentation V0"},
                  {"inputIdentity", "vostrek.personal-presentation:personal-presentation-v0"},
                  {"inputDigest", Json::parse(created[0].request.body).at("inputDigest")},
                  {"contexts", Json::array()},
                  {"mintCapability", false},
                  {"personalPresentationProfile", true}}));
  EXPECT_TRUE(presentation_fixture::body_of(created[0]).at("inputDigest").get<std::string>().starts_with("sha256:v1:"));

  const auto authored = graph.forwarder.requests();
  std::vector<std::string> graph_routes;
  for (const auto& r : authored) {
    if (r.request.path.starts_with("/api/graph/")) graph_routes.push_back(r.request.path);
  }
  // The sequence follows the ids: the layer lists the node, the action targets the layer, and the
  // submission closes the graph. No edge request appears, because version 0 has a single node.
  EXPECT_EQ(graph_routes, (std::vector<std::string>{"/api/graph/nodes", "/api/graph/layers", "/api/graph/actions",
                                                    "/api/graph/submit"}));
  const auto node_body = presentation_fixture::body_of(graph.forwarder.requests(nodes_route).at(0));
  EXPECT_EQ(node_body, (Json{{"clientKey", "neutral-manifest"},
                             {"kind", "personal-presentation-manifest"},
                             {"icon", "settings"},
                             {"title", "Neutral personal presentation"},
                             {"detail", v0_definition.nodes[0].detail}}));
  const auto layer = presentation_fixture::body_of(graph.forwarder.requests(layers_route).at(0));
  EXPECT_EQ(layer.at("clientKey"), "personal-presentation-root");
  EXPECT_EQ(layer.at("edges"), Json::array());
  ASSERT_EQ(layer.at("nodes").size(), 1u);
  // The server assigns the node id, so the expected placement takes it from the layer's own node
  // list. That also proves that the placement refers to a node of this layer.
  EXPECT_EQ(layer.at("layout"),
            (Json{{"version", 1},
                  {"edgeShape", "default"},
                  {"placements", {{{"nodeId", layer.at("nodes").at(0)}, {"x", 0.5}, {"y", 0.5}}}}}));
  const ScriptedRoute actions_route{"POST", "/api/graph/actions"};
  // This action makes the layer the interaction's answer: it leads from the version's interaction
  // node to the root layer that the call returned.
  EXPECT_EQ(presentation_fixture::body_of(graph.forwarder.requests(actions_route).at(0)),
            (Json{{"clientKey", "personal-presentation-response"},
                  {"sourceNodeId", node},
                  {"kind", "navigate"},
                  {"relation", "expand"},
                  {"label", "Personal presentation"},
                  {"variant", "pill"},
                  {"targetLayerId", v0->root_layer_id.value()}}));
  const ScriptedRoute submit_route{"POST", "/api/graph/submit"};
  EXPECT_EQ(presentation_fixture::body_of(graph.forwarder.requests(submit_route).at(0)), (Json{{"nodeId", node}}));

  // Five nodes: four edges, each from the first node to one of the others.
  auto v4 = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v4"));
  ASSERT_TRUE(v4) << v4.error().to_string();
  const auto node_answers = graph.forwarder.requests(nodes_route);
  // The log still holds version 0's requests: one node from there plus five from version 4 makes
  // six.
  ASSERT_EQ(node_answers.size(), 6u);
  const auto edges = graph.forwarder.requests(edges_route);
  // Version 0 sent no edges, so all four requests here belong to version 4.
  ASSERT_EQ(edges.size(), 4u);
  // The ids are not known in advance, so the first edge's first end is taken as the hub and the
  // remaining edges are held against it.
  std::optional<Json> hub;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto body = presentation_fixture::body_of(edges[i]);
    EXPECT_EQ(body.at("clientKey"), "preference-edge-" + std::to_string(i));
    ASSERT_EQ(body.at("endpoints").size(), 2u);
    if (!hub) hub = body.at("endpoints").at(0);
    EXPECT_EQ(body.at("endpoints").at(0), *hub);
    EXPECT_NE(body.at("endpoints").at(1), *hub);
  }
  // Index 1, because index 0 is version 0's layer in the same log.
  const auto v4_layer = presentation_fixture::body_of(graph.forwarder.requests(layers_route).at(1));
  // The hub is the layer's first node, which matches edges that are all given from index 0 in the
  // definition.
  EXPECT_EQ(v4_layer.at("nodes").at(0), *hub);
  EXPECT_EQ(v4_layer.at("layout").at("placements").size(), 5u);
  EXPECT_EQ(v4_layer.at("edges").size(), 4u);
}

// A start cut off after binding its authoring token, before or after the
// submission, left the token bound; the next start revokes it.
TEST(PersonalPresentationVersions, ATokenLeftByACutOffStartIsRevoked) {
  for (const bool submitted : {false, true}) {
    SCOPED_TRACE(submitted ? "cut off after the submission" : "cut off before the authoring");
    Graph graph;
    ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
    // Repeats the creation that the client will send later, with the same text, identity and
    // digest, so that the server answers the start with this node instead of making another. The
    // digest is computed for no contexts, in line with the empty list the client sends.
    const Json body{{"projectId", nullptr},
                    {"threadId", personal_presentation_profile_thread_id},
                    {"text", "Personal presentation V1"},
                    {"inputIdentity", "vostrek.personal-presentation:personal-presentation-v1"},
                    {"inputDigest", graph::interaction_input_digest("Personal presentation V1", {})},
                    {"personalPresentationProfile", true},
                    {"mintCapability", false}};
    const auto created = Graph::answer(graph.server.control("POST", "/api/control/interactions", body.dump()));
    ASSERT_FALSE(created.is_discarded());
    const std::int64_t node = created.at("node").at("id");
    // The test chooses the token itself, which lets it author with that token and later ask
    // whether the server still accepts it.
    ASSERT_FALSE(Graph::answer(graph.server.control("POST", "/api/control/capabilities",
                                                    Json{{"node", node}, {"graphToken", "left-behind"}}.dump()))
                     .is_discarded());
    if (submitted) {
      // Authors with the leftover token, directly on the server, as the interrupted start would
      // have done.
      const auto author = [&](std::string_view target, const Json& request) {
        return Graph::answer(graph.server.call("POST", target, "left-behind", request.dump()));
      };
      // Key, title and detail are not those of a built-in node. The submitted graph stands for
      // some earlier start, and this test does not hold its content against the definition.
      const auto preference = author("/api/graph/nodes", {{"clientKey", "p"},
                                                          {"kind", "presentation-preference"},
                                                          {"icon", "compass"},
                                                          {"title", "P"},
                                                          {"detail", "Earlier."}});
      ASSERT_FALSE(preference.is_discarded());
      const std::int64_t preference_id = preference.at("node").at("id");
      // The layer and the action below use the client keys of a real materialisation, so the
      // leftover looks like the product of an earlier start.
      const auto layer =
          author("/api/graph/layers", {{"clientKey", "personal-presentation-root"},
                                       {"nodes", {preference_id}},
                                       {"edges", Json::array()},
                                       {"layout",
                                        {{"version", 1},
                                         {"edgeShape", "default"},
                                         {"placements", {{{"nodeId", preference_id}, {"x", 0.5}, {"y", 0.5}}}}}}});
      ASSERT_FALSE(layer.is_discarded());
      ASSERT_FALSE(author("/api/graph/actions", {{"clientKey", "personal-presentation-response"},
                                                 {"sourceNodeId", node},
                                                 {"kind", "navigate"},
                                                 {"relation", "expand"},
                                                 {"label", "Personal presentation"},
                                                 {"targetLayerId", layer.at("layer").at("id")}})
                       .is_discarded());
      // After this the interaction has an accepted output while the token is still bound, which is
      // the second of the two states tested.
      ASSERT_FALSE(author("/api/graph/submit", {{"nodeId", node}}).is_discarded());
    }
    // The token must still work at this point, otherwise the 401 at the end would prove nothing.
    ASSERT_NE(graph.graph_status("left-behind"), 401);

    auto version = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v1"));
    ASSERT_TRUE(version) << version.error().to_string();
    // The start took over the existing interaction, so the token revoked below was bound to the
    // very node it works on.
    EXPECT_EQ(version->version_interaction_node_id.value(), node);
    EXPECT_EQ(graph.graph_status("left-behind"), 401);
  }
}

// Each fault of the authoring ends the materialisation with its text, and
// the bound token is revoked all the same.
TEST(PersonalPresentationVersions, AFaultyAnswerStopsTheAuthoringAndTheTokenIsStillRevoked) {
  struct Case {
    const char* name;
    ScriptedRoute route;
    std::function<Json(Json)> change;  // of the real answer
    std::string error;
  };
  // Shared by the four node cases: a missing id, a text, a fraction and an out-of-range number all
  // count as an omitted id.
  const std::string node_text = "runtime protocol error: graph server omitted a personal presentation node ID";
  // Version 1 is used for all cases because it is the smallest one with an edge: two nodes, one
  // edge and one layer, so each scripted route is reached.
  const std::vector<Case> cases = {
      {"a node answer without its id", nodes_route,
       [](Json a) {
         a["node"].erase("id");
         return a;
       },
       node_text},
      {"a node id as text", nodes_route,
       [](Json a) {
         // dump() turns a number such as 12 into the string "12", so the digits are right and only
         // the JSON type is wrong.
         a["node"]["id"] = a["node"]["id"].dump();
         return a;
       },
       node_text},
      {"a fractional node id", nodes_route,
       [](Json a) {
         a["node"]["id"] = 1.5;
         return a;
       },
       node_text},
      {"a node id beyond 64 bits", nodes_route,
       [](Json a) {
         // This is the largest unsigned 64-bit value. It parses as an integer but lies above
         // 9223372036854775807, the largest signed one.
         a["node"]["id"] = 18446744073709551615u;
         return a;
       },
       node_text},
      {"an edge answer without its id", edges_route,
       [](Json a) {
         a["edge"] = nullptr;
         return a;
       },
       "runtime protocol error: graph server omitted a personal presentation edge ID"},
      {"a layer answer without its id", layers_route,
       [](Json a) {
         a.erase("layer");
         return a;
       },
       "runtime protocol error: graph server omitted the personal presentation root layer ID"},
      {"an accepted root that is another layer", closure_route,
       [](Json a) {
         // The closure is read after the submission, so here the server has accepted the graph and
         // the fault lies in the comparison of root layers alone. An id of 5 would come back as
         // 1005.
         a["rootLayerId"] = a["rootLayerId"].get<std::int64_t>() + 1000;
         return a;
       },
       "runtime protocol error: personal presentation submission returned a mismatched root layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps a version begun under one fault from being found again under
    // the next.
    Graph graph;
    ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
    // The request still reaches the real server and only its answer is altered, so the server's
    // state is genuine. The change is copied into the lambda, which therefore does not depend on
    // the case.
    graph.forwarder.rewrite(c.route, [change = c.change](const auto&, ScriptedAnswer real) {
      real.body = change(presentation_fixture::parse(real.body)).dump();
      return real;
    });
    auto version = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v1"));
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().to_string(), c.error);
    const auto token = authoring_token(graph.forwarder.requests());
    ASSERT_TRUE(token);
    EXPECT_EQ(graph.graph_status(*token), 401);
    const auto revocations = graph.forwarder.requests(revoke_route);
    // More than one revocation may be logged, because the node is cleared before the authoring
    // starts. The last one must be the cleanup, naming the authoring token.
    ASSERT_FALSE(revocations.empty());
    EXPECT_EQ(presentation_fixture::body_of(revocations.back()), (Json{{"graphToken", *token}}));
  }
}

TEST(PersonalPresentationVersions, AFailedRevocationAfterAFailedAuthoringShowsBoth) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  // With no count given, node requests get an answer without an id for as long as the test runs,
  // so the authoring fails at its first step.
  graph.forwarder.on(nodes_route, ScriptedAnswer::json(200, R"({"node":{}})"));
  // The node's clearing goes through; the token's revocation is refused.
  auto revocations = std::make_shared<std::atomic<int>>(0);
  // The shared pointer gives copies of the lambda one common counter, and the atomic keeps the
  // count right if calls come from another thread.
  graph.forwarder.rewrite(revoke_route, [revocations](const auto&, ScriptedAnswer real) {
    // The increment comes first: the clearing sees 1 and passes, the token's revocation sees 2 and
    // is answered with 422. That replaces the answer alone, since the real server has already
    // handled the request.
    if (++*revocations == 1) return real;
    return ScriptedAnswer::json(422, R"({"error":{"code":"invalid_input"}})");
  });
  auto version = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v2"));
  ASSERT_FALSE(version);
  // The authoring's error comes first and the revocation's second, so the cause stays visible when
  // the cleanup fails too.
  EXPECT_EQ(version.error().to_string(),
            "runtime completion failed: runtime protocol error: graph server omitted a personal presentation node "
            "ID; graph capability revocation also failed: runtime request failed with HTTP 422: "
            R"({"error":{"code":"invalid_input"}})");
  EXPECT_NE(version.error().get_if<RuntimeError::Cleanup>(), nullptr);
}

TEST(PersonalPresentationVersions, AnUnknownKeySendsNothing) {
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  auto version = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v5"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().to_string(),
            "runtime configuration error: unknown personal presentation version personal-presentation-v5");
  // The key is checked before the first request, so an unknown version leaves no interaction
  // behind on the server.
  EXPECT_TRUE(graph.forwarder.requests().empty());
}

TEST(PersonalPresentationPublication, RetriesOnlyLostAnswers) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;  // one request each, then the real server
    std::size_t attempts;
    std::optional<std::string> error;
  };
  // A refusal is an answer and ends the attempt at once. A hang is a lost answer and is tried
  // again, up to four requests in all. After a single hang the second request reaches the real
  // server and succeeds.
  const std::vector<Case> cases = {
      {"a refusal",
       {ScriptedAnswer::json(422, R"({"error":{"code":"invalid_input"}})")},
       1,
       R"(runtime request failed with HTTP 422: {"error":{"code":"invalid_input"}})"},
      {"four hangs",
       {ScriptedAnswer::hung(), ScriptedAnswer::hung(), ScriptedAnswer::hung(), ScriptedAnswer::hung()},
       4,
       "runtime control request timed out during personal presentation publication"},
      {"a hang, then the graph server's answer", {ScriptedAnswer::hung()}, 2, std::nullopt},
  };
  Graph graph;
  ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
  // This already publishes the version once, so the success below also shows that publishing the
  // same version again is accepted.
  auto version = run(ensure_personal_presentation_version(graph.client, "personal-presentation-v0"));
  ASSERT_TRUE(version) << version.error().to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts are added one per request and used in turn. Once they run out, requests reach the
    // real server.
    for (const auto& answer : c.answers) graph.forwarder.on(publication_route, answer, 1);
    // Earlier cases and the setup have left publications in the log, so attempts are counted as a
    // difference.
    const auto before = graph.forwarder.requests(publication_route).size();
    // The short limit applies to the publication and keeps the four hanging attempts quick.
    auto published = run(publish_personal_presentation_version(graph.client, version->version_interaction_node_id,
                                                               std::chrono::milliseconds(100)));
    graph.forwarder.reset(publication_route);
    EXPECT_EQ(graph.forwarder.requests(publication_route).size() - before, c.attempts);
    if (!c.error) {
      EXPECT_TRUE(published) << published.error().to_string();
      continue;
    }
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().to_string(), *c.error);
  }
  // The graph server refuses to publish what has no accepted graph.
  const auto plain = graph.create_interaction().at("node").at("id").get<std::int64_t>();
  // Counted afresh, because the cases above added their own attempts to the log.
  const auto before = graph.forwarder.requests(publication_route).size();
  auto refused = run(publish_personal_presentation_version(graph.client, graph::NodeId::unchecked(plain)));
  ASSERT_FALSE(refused);
  // A remote status means that the server answered with an HTTP status, which sets this refusal
  // apart from a lost answer.
  EXPECT_TRUE(refused.error().remote_status().has_value()) << refused.error().to_string();
  // The real server's refusal is not retried either, matching the scripted 422 in the table.
  EXPECT_EQ(graph.forwarder.requests(publication_route).size() - before, 1u);
}

}  // namespace personal_presentation_test
}  // namespace vostrek::app_server::runtime
