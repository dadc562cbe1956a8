// The whole route table against the real program: every route answers its
// own method and no other, refuses a caller without a token with the body
// of its token class (once its body reads), and buffers bodies up to its
// limit and not one byte more.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "fixtures/running_server.h"

namespace vostrek::graph_server {
namespace startup_route_table_walk_test {

using namespace std::chrono_literals;

// The class picks the expected answer to a call without a token: 200 for none, 401 with
// control_refusal for control, 401 with graph_refusal for graph.
enum class Token { none, control, graph };

// Typed as std::size_t so that the limits, and the limit plus one byte, are computed in the type
// that the std::string constructor takes for its length.
constexpr std::size_t mib = 1024 * 1024;

// body and limit go together: a row with a nullptr body has limit 0, and a row with a body has a
// limit above 0. The walk tests them separately, so a new row must keep both in step.
struct Row {
  const char* method;
  // Used for the count of distinct paths and for the failure trace; it is never sent, since it can
  // still hold placeholders such as {id}.
  const char* path;    // the table's template
  // This is what goes over the wire. Numeric ids become 1, an {import_id} becomes x and an
  // {asset_id} becomes a, so the request gets as far as the token check and is not turned away for
  // its path.
  const char* target;  // the template with path values that read
  Token token;
  // It needs the right fields and types, not real values: "x" is enough for a url or a digest,
  // because the call is refused for its token before the values matter. A field missing here would
  // bring a different error than the expected 401.
  const char* body;   // a body that reads; nullptr for a route that reads none
  // The value is the largest body still read, so a body of exactly this size must pass. Zero also
  // tells the walk to leave out both size requests.
  std::size_t limit;  // body limit; 0 for a route that reads no body
};

// The table is built on the first call and shared from then on, so callers may keep the reference.
// Its pointers lead to string literals, which live as long as the program.
const std::vector<Row>& route_rows() {
  // The usual limit, 2 * 1048576 = 2097152 bytes. The exceptions are spelled out in their rows: 17
  // MiB for imported asset contents, imported turns and import validation, and 12 MiB for
  // visual-asset operations.
  const std::size_t d = 2 * mib;
  // One row stands for one method on one path, so a path with two methods takes two rows. A route
  // added here also changes the counts asserted at the top of the test, and its target, body and
  // limit must match what the program reads, or its round fails.
  static const std::vector<Row> rows = {
      {"GET", "/health", "/health", Token::none, nullptr, 0},
      {"GET", "/api/control/temporal-features", "/api/control/temporal-features", Token::control, nullptr, 0},
      {"PUT", "/api/control/visual-assets/bridge", "/api/control/visual-assets/bridge", Token::control,
       R"({"url":"x","token":"x","generation":1})", d},
      {"PUT", "/api/control/draft-previews/bridge", "/api/control/draft-previews/bridge", Token::control,
       R"({"url":"x","token":"x"})", d},
      {"POST", "/api/control/interactions", "/api/control/interactions", Token::control, R"({"threadId":1,"text":"x"})",
       d},
      {"GET", "/api/control/interactions/{id}", "/api/control/interactions/1", Token::control, nullptr, 0},
      {"POST", "/api/control/durable-invocations/prepare", "/api/control/durable-invocations/prepare", Token::control,
       R"({"sourceInteractionNodeId":1,"actionId":1,"invocationKey":"x"})", d},
      {"GET", "/api/control/interactions/{id}/input", "/api/control/interactions/1/input", Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/live-answers", "/api/control/interactions/1/live-answers", Token::control,
       nullptr, 0},
      {"POST", "/api/control/interactions/{id}/live-answers", "/api/control/interactions/1/live-answers",
       Token::control,
       R"({"threadId":1,"answer":{"attemptId":1,"authorityEpoch":1,"expectedRevision":1,"operationKey":"x",)"
       R"("occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":1,"actionId":1},"value":{"text":"x"}}})",
       d},
      {"GET", "/api/control/interactions/{id}/live-answers/layers/{layer}",
       "/api/control/interactions/1/live-answers/layers/1", Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/live-answer-presentation/{layer}",
       "/api/control/interactions/1/live-answer-presentation/1", Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/input-children", "/api/control/interactions/1/input-children",
       Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/context-actions", "/api/control/interactions/1/context-actions",
       Token::control, nullptr, 0},
      {"POST", "/api/control/context-occurrences/canonical", "/api/control/context-occurrences/canonical",
       Token::control, R"({"nodeId":1,"sourceInteractionNodeId":1,"sourceLayerId":1})", d},
      {"POST", "/api/control/input-action-occurrences/canonical", "/api/control/input-action-occurrences/canonical",
       Token::control,
       R"({"destinationThreadId":1,"occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":1,"actionId":1}})",
       d},
      {"POST", "/api/control/resolved-invoke-roots", "/api/control/resolved-invoke-roots", Token::control,
       R"({"completionIds":[]})", d},
      {"POST", "/api/control/attached-navigation-roots", "/api/control/attached-navigation-roots", Token::control,
       R"({"completionIds":[]})", d},
      {"GET", "/api/control/interactions/{id}/output", "/api/control/interactions/1/output", Token::control, nullptr,
       0},
      {"GET", "/api/control/interactions/{id}/current", "/api/control/interactions/1/current", Token::control, nullptr,
       0},
      {"POST", "/api/control/interactions/{id}/current/transitions", "/api/control/interactions/1/current/transitions",
       Token::control, R"({"expectedRevision":1,"operationKey":"x","transition":{"kind":"advance","layerId":1}})", d},
      {"POST", "/api/control/interactions/{id}/current/receipts", "/api/control/interactions/1/current/receipts",
       Token::control, R"({"operationKey":"x","requestDigest":"x"})", d},
      {"GET", "/api/control/current-projections", "/api/control/current-projections", Token::control, nullptr, 0},
      {"POST", "/api/control/current-projections", "/api/control/current-projections", Token::control,
       R"({"completionIds":[]})", d},
      {"GET", "/api/control/personal-presentation", "/api/control/personal-presentation", Token::control, nullptr, 0},
      {"POST", "/api/control/personal-presentation/versions", "/api/control/personal-presentation/versions",
       Token::control, R"({"versionInteractionNodeId":1})", d},
      {"GET", "/api/control/interactions/{id}/personal-presentation",
       "/api/control/interactions/1/personal-presentation", Token::control, nullptr, 0},
      {"POST", "/api/control/interactions/{id}/personal-presentation",
       "/api/control/interactions/1/personal-presentation", Token::control, R"({"versionInteractionNodeId":1})", d},
      {"GET", "/api/control/interactions/{id}/layers/{layer_id}", "/api/control/interactions/1/layers/1",
       Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/layers/{layer_id}/owner", "/api/control/interactions/1/layers/1/owner",
       Token::control, nullptr, 0},
      {"GET", "/api/control/interactions/{id}/actions/{action_id}", "/api/control/interactions/1/actions/1",
       Token::control, nullptr, 0},
      {"DELETE", "/api/control/conversation-imports", "/api/control/conversation-imports", Token::control,
       R"({"importId":"x"})", d},
      {"GET", "/api/control/conversation-imports/{thread_id}/invocations",
       "/api/control/conversation-imports/1/invocations", Token::control, nullptr, 0},
      {"POST", "/api/control/conversation-import-stages", "/api/control/conversation-import-stages", Token::control,
       R"({"importId":"x","sourceSha256":"x","threadId":1,"createdAt":"x"})", d},
      {"POST", "/api/control/conversation-import-stages/{import_id}/visual-asset-contents",
       "/api/control/conversation-import-stages/x/visual-asset-contents", Token::control,
       R"({"digestSha256":"x","mediaType":"x","byteLength":1,"contentBase64":"x"})", 17 * mib},
      {"POST", "/api/control/conversation-import-stages/{import_id}/turns",
       "/api/control/conversation-import-stages/x/turns", Token::control,
       R"({"sourceTurnId":"x","text":"x","acceptedView":null})", 17 * mib},
      {"POST", "/api/control/conversation-import-stages/{import_id}/finalize",
       "/api/control/conversation-import-stages/x/finalize", Token::control, nullptr, 0},
      {"POST", "/api/control/accepted-closures", "/api/control/accepted-closures", Token::control,
       R"({"interactionNodeIds":[]})", d},
      {"GET", "/api/control/interactions/{id}/accepted-closure", "/api/control/interactions/1/accepted-closure",
       Token::control, nullptr, 0},
      {"GET", "/api/control/nodes/{node_id}/detail-assets/{asset_id}", "/api/control/nodes/1/detail-assets/a",
       Token::control, nullptr, 0},
      {"POST", "/api/control/visual-assets/imports/validate", "/api/control/visual-assets/imports/validate",
       Token::control, R"({"threadId":1,"content":1})", 17 * mib},
      {"POST", "/api/control/capabilities", "/api/control/capabilities", Token::control, R"({"node":1})", d},
      {"DELETE", "/api/control/capabilities", "/api/control/capabilities", Token::control, R"({})", d},
      {"POST", "/api/control/recursive-completions", "/api/control/recursive-completions", Token::control,
       R"({"actionId":1,"parentGraphToken":"x"})", d},
      {"GET", "/api/control/interaction-features", "/api/control/interaction-features", Token::control, nullptr, 0},
      {"POST", "/api/graph/nodes", "/api/graph/nodes", Token::graph,
       R"({"clientKey":"x","icon":"box","title":"x","detail":"x"})", d},
      {"POST", "/api/graph/detail-assets/resolve", "/api/graph/detail-assets/resolve", Token::graph,
       R"({"logicalIds":[]})", d},
      {"GET", "/api/graph/visual-assets/scope", "/api/graph/visual-assets/scope", Token::graph, nullptr, 0},
      {"POST", "/api/graph/visual-assets/operations", "/api/graph/visual-assets/operations", Token::graph,
       R"({"operation":1})", 12 * mib},
      {"GET", "/api/graph/nodes/{id}", "/api/graph/nodes/1", Token::graph, nullptr, 0},
      {"GET", "/api/graph/nodes/{id}/presentation", "/api/graph/nodes/1/presentation", Token::graph, nullptr, 0},
      {"POST", "/api/graph/nodes/{id}/presentation", "/api/graph/nodes/1/presentation", Token::graph,
       R"({"expectedRevision":1,"authoredDetail":1})", d},
      {"GET", "/api/graph/nodes/{id}/neighbors", "/api/graph/nodes/1/neighbors", Token::graph, nullptr, 0},
      {"GET", "/api/graph/input", "/api/graph/input", Token::graph, nullptr, 0},
      {"GET", "/api/graph/history", "/api/graph/history", Token::graph, nullptr, 0},
      {"GET", "/api/graph/nodes/{id}/input", "/api/graph/nodes/1/input", Token::graph, nullptr, 0},
      {"GET", "/api/graph/live-answers", "/api/graph/live-answers", Token::graph, nullptr, 0},
      {"GET", "/api/graph/personal-presentation", "/api/graph/personal-presentation", Token::graph, nullptr, 0},
      {"POST", "/api/graph/edges", "/api/graph/edges", Token::graph, R"({"clientKey":"x","endpoints":[1,2]})", d},
      {"POST", "/api/graph/layers", "/api/graph/layers", Token::graph, R"({"clientKey":"x","nodes":[],"edges":[]})", d},
      {"GET", "/api/graph/layers/{id}", "/api/graph/layers/1", Token::graph, nullptr, 0},
      {"POST", "/api/graph/layers/{id}/discard", "/api/graph/layers/1/discard", Token::graph, nullptr, 0},
      {"POST", "/api/graph/actions", "/api/graph/actions", Token::graph,
       R"({"clientKey":"x","sourceNodeId":1,"kind":"navigate","label":"x"})", d},
      {"GET", "/api/graph/actions/{id}", "/api/graph/actions/1", Token::graph, nullptr, 0},
      {"GET", "/api/graph/actions/{id}/invocations", "/api/graph/actions/1/invocations", Token::graph, nullptr, 0},
      {"POST", "/api/graph/submit", "/api/graph/submit", Token::graph, R"({"nodeId":1})", d},
      {"POST", "/api/graph/thread-icon", "/api/graph/thread-icon", Token::graph, R"({"icon":1})", d},
      {"GET", "/api/graph/current", "/api/graph/current", Token::graph, nullptr, 0},
      {"POST", "/api/graph/completions/prepare", "/api/graph/completions/prepare", Token::graph, R"({"actionId":1})",
       d},
      {"POST", "/api/graph/current/transitions", "/api/graph/current/transitions", Token::graph,
       R"({"expectedRevision":1,"operationKey":"x","transition":{"kind":"advance","layerId":1}})", d},
      {"POST", "/api/graph/search", "/api/graph/search", Token::graph,
       R"({"queryContractVersion":1,"query":"MATCH (c:Content) RETURN c.title AS t LIMIT 1"})", d},
      {"POST", "/api/graph/icons/discover", "/api/graph/icons/discover", Token::graph, R"({"query":"x"})", d},
      {"POST", "/api/graph/icons/inspect", "/api/graph/icons/inspect", Token::graph, R"({"icons":["box"]})", d},
      {"GET", "/api/graph/nodes/{id}/output", "/api/graph/nodes/1/output", Token::graph, nullptr, 0},
  };
  return rows;
}

// Compared as a whole body, so key order and punctuation count as well as the message.
const std::string control_refusal =
    R"({"error":{"code":"unauthorized","message":"A valid bearer token is required."}})";
// Both refusals have status 401 and the code unauthorized; the message alone tells them apart.
// That is how a route put behind the wrong kind of token is noticed.
const std::string graph_refusal =
    R"({"error":{"code":"unauthorized","message":"A graph capability token is required."}})";

// One server serves the whole walk, and the rows are tried in table order. A row gets a wrong
// method, then its own method without a token, then, if it reads a body, one body at the limit and
// one just over it.
TEST(RouteTableWalk, EveryRouteHasItsMethodTokenClassAndBodyLimit) {
  const auto& rows = route_rows();
  // The set folds rows that share a template. Five paths appear twice, such as
  // /api/control/capabilities with POST and DELETE, so 74 rows leave 74 - 5 = 69 paths.
  std::set<std::string> paths;
  for (const auto& row : rows) paths.insert(row.path);
  // The counts are checked before the server starts, so a row dropped or added by accident stops
  // the test at once. Without them a missing row would just shorten the walk and still pass. Both
  // numbers must be kept in step with the table.
  ASSERT_EQ(rows.size(), 74u);
  ASSERT_EQ(paths.size(), 69u);

  // Every feature switch on, so no gate answers before the token check.
  auto server = testing::RunningServer::start({"--temporal-schema-read", "--temporal-root-current-write",
                                               "--temporal-projection-ui", "--temporal-invoke-resolution",
                                               "--temporal-provider-recursion"});
  // Port 0 stands for a server that did not come up; its standard error then goes into the failure
  // message.
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  const std::string json_type = "Content-Type: application/json";

  for (const auto& row : rows) {
    // The method is part of the trace because the path alone does not name a row where two methods
    // share it.
    SCOPED_TRACE(std::string(row.method) + " " + row.path);

    // A method the table never uses: the path is known, the method is not.
    const auto wrong = server.request("PATCH", row.target);
    // An empty optional means that no answer was had. ASSERT ends the test here, before the
    // pointer-like accesses below would read an optional without a value.
    ASSERT_TRUE(wrong.has_value());
    // No token is passed either, yet the expected status is 405 and not 401: an unknown method is
    // reported ahead of the missing token.
    EXPECT_EQ(wrong->status, 405);
    const auto allow = wrong->header("allow");
    ASSERT_TRUE(allow.has_value());
    // A search and not an equality, since one path can allow several methods: for
    // /api/control/capabilities the header has to contain POST in one round and DELETE in another.
    EXPECT_NE(allow->find(row.method), std::string::npos) << *allow;

    std::vector<std::string> headers;
    // A route that reads no body is called without a content type, and with an empty body below.
    if (row.body != nullptr) headers.push_back(json_type);
    // No Authorization header is passed, so a protected route has to refuse. The body is the row's
    // readable one, which leaves the token as the one thing to object to.
    const auto answer = server.request(row.method, row.target, headers, row.body == nullptr ? "" : row.body);
    ASSERT_TRUE(answer.has_value());
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when a token class is added.
    switch (row.token) {
      case Token::none:
        // /health is the one row of this class. It is also the one row whose handler is expected
        // to succeed.
        EXPECT_EQ(answer->status, 200) << answer->body;
        break;
      case Token::control:
        EXPECT_EQ(answer->status, 401) << answer->body;
        // The text is checked along with the status, because a graph route would answer 401 too.
        EXPECT_EQ(answer->body, control_refusal);
        break;
      case Token::graph:
        EXPECT_EQ(answer->status, 401) << answer->body;
        EXPECT_EQ(answer->body, graph_refusal);
        break;
    }

    // Rows without a body have no limit to probe; for them the round ends here.
    if (row.limit == 0) continue;
    // Bytes that are no JSON at all: at the limit they are read (and
    // refused as JSON), one more is not read.
    const auto at_limit = server.request(row.method, row.target, {json_type}, std::string(row.limit, 'x'));
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_NE(at_limit->status, 413) << at_limit->body;
    // One byte more, 2097153 for a 2 MiB row, has to give exactly 413. The two requests pin the
    // limit from both sides: one set too low fails at the request above, one set too high fails at
    // this one.
    const auto over = server.request(row.method, row.target, {json_type}, std::string(row.limit + 1, 'x'));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, 413) << over->body;
  }
}

}  // namespace startup_route_table_walk_test
}  // namespace vostrek::graph_server
