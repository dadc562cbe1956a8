#pragma once
// Agents' children cut off by a stop of the process, as start-up finds
// them: rows of a real product.sqlite3 (a source interaction on a graph
// node, its child, the authoritative agent invocation between them and the
// child's completion execution), and their completions on the real graph
// server, reached through a forwarder that can fail or rewrite single
// requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "graph_records/graph_server_process.h"
#include "runtime/graph/presentation_graph_fixture.h"
#include "testing/failure_forwarder.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::recovery_fixture {

using Json = nlohmann::json;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
  io.run();
  return std::move(*out);
}

// The lines a call wrote to standard error, one per entry.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

inline std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// The graph server with the current projections the restart pass reads,
// behind the forwarder the client talks to.
struct ProjectingGraph {
  testing::GraphServerProcess server{
      {"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui"}};
  vostrek::testing::FailureForwarder forwarder{server.port()};
  runtime::RuntimeClient client = runtime::presentation_fixture::client_at(forwarder.port());

  // A new interaction of thread 1 with the graph token minted for it; the
  // answer, discarded when it was not 200.
  Json create_interaction(std::string_view text) const {
    const Json body{{"threadId", 1}, {"text", text}};
    return runtime::presentation_fixture::Graph::answer(
        server.control("POST", "/api/control/interactions", body.dump()));
  }
};

class RecoveryTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(graph.server.port(), 0) << graph.server.standard_error();
    thread_id = thread("children", "harness_configuration_name", "'codex-main'");
    const auto source_node = graph_interaction("Source");
    source_id = interaction(thread_id, ++sequence, "accepted", "graph_node_id", std::to_string(source_node));
  }

  // A new interaction on the graph, its completion active; its node.
  std::int64_t graph_interaction(std::string_view text = "Child") {
    const Json created = graph.create_interaction(text);
    EXPECT_FALSE(created.is_discarded()) << "creating a graph interaction";
    if (created.is_discarded()) return 0;
    tokens.push_back(created.value("graphToken", std::string()));
    return created.at("node").at("id").get<std::int64_t>();
  }

  // Answers the graph interaction `node` with its `token`: a node on a
  // layer, the root opening it, and the submission. Its completion
  // succeeds.
  bool succeed(std::int64_t node, const std::string& token) {
    const auto post = [&](const std::string& route, const Json& body) -> std::optional<Json> {
      const auto answer = graph.server.call("POST", route, token, body.dump());
      if (!answer || answer->status != 200) {
        ADD_FAILURE() << route << ": " << (answer ? answer->body : std::string("no answer"));
        return std::nullopt;
      }
      return Json::parse(answer->body);
    };
    const auto shown = post(
        "/api/graph/nodes",
        {{"clientKey", "answer"}, {"kind", "concept"}, {"icon", "box"}, {"title", "Answer"}, {"detail", "Shown."}});
    if (!shown) return false;
    const auto shown_id = shown->at("node").at("id").get<std::int64_t>();
    const auto placed =
        post("/api/graph/layers", {{"clientKey", "answer"},
                                   {"nodes", {shown_id}},
                                   {"edges", Json::array()},
                                   {"layout",
                                    {{"version", 1},
                                     {"edgeShape", "straight"},
                                     {"placements", {{{"nodeId", shown_id}, {"x", 0.5}, {"y", 0.5}}}}}}});
    if (!placed) return false;
    const auto opened = post("/api/graph/actions", {{"clientKey", "root"},
                                                    {"sourceNodeId", node},
                                                    {"kind", "navigate"},
                                                    {"relation", "expand"},
                                                    {"label", "Open"},
                                                    {"targetLayerId", placed->at("layer").at("id")}});
    if (!opened) return false;
    return post("/api/graph/submit", {{"nodeId", node}}).has_value();
  }

  // A child of the source in `status` on graph node `node` (none: NULL),
  // the result of an authoritative agent invocation that requires a graph
  // lease; its id.
  std::int64_t child(std::string_view status, std::optional<std::int64_t> node, std::string_view text = "Child",
                     int graph_failure_pending = 0) {
    const auto id =
        interaction(thread_id, ++sequence, status, "graph_node_id", node ? std::to_string(*node) : std::string("NULL"));
    auto named = connection->execute("UPDATE interactions SET text=?1 WHERE id=?2", text, id);
    EXPECT_TRUE(named) << named.error().text();
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key,graph_failure_pending) VALUES (" +
        std::to_string(source_id) + "," + std::to_string(sequence) + "," + std::to_string(id) +
        ",'1000',1,1,1,"
        "'legacy'," +
        std::to_string(graph_failure_pending) + ")");
    return id;
  }

  // The child's completion execution in `phase` on graph completion `node`.
  void execution(std::int64_t child_id, std::int64_t node, std::string_view phase) {
    exec(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,attachment_json,created_at,"
        "updated_at) VALUES (" +
        std::to_string(child_id) + "," + std::to_string(node) +
        ",'codex-main','sha256:harness','sha256:model','sha256:origin','" + std::string(phase) + "'," +
        (phase == "attached" ? "'{}'" : "NULL") + ",'1000','1000')");
  }

  // The child's status, output and error.
  std::string child_row(std::int64_t id) {
    const auto found = vostrek::testing::rows(
        *connection, "SELECT completion_status,completion_output_json,completion_error FROM interactions WHERE id=" +
                         std::to_string(id));
    return found.empty() ? std::string() : found[0];
  }
  // The execution's phase, settlement and reason.
  std::string execution_row(std::int64_t id) {
    const auto found = vostrek::testing::rows(
        *connection, "SELECT phase,settlement_json,safe_reason FROM completion_executions WHERE interaction_id=" +
                         std::to_string(id));
    return found.empty() ? std::string() : found[0];
  }

  std::string lifecycle(std::int64_t node) {
    const auto answer = graph.server.control("GET", "/api/control/interactions/" + std::to_string(node) + "/current");
    if (!answer || answer->status != 200) return "unreadable";
    return Json::parse(answer->body).value("lifecycle", std::string());
  }

  ProjectingGraph graph;
  std::int64_t thread_id = 0;
  std::int64_t source_id = 0;
  std::int64_t sequence = 0;
  std::vector<std::string> tokens;  // of every graph interaction, in order
};

}  // namespace vostrek::app_server::recovery_fixture
