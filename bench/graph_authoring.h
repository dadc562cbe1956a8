#pragma once
// What the benchmarks that fill a graph server binary share: one request
// on a kept connection, and an accepted interaction as an agent leaves it
// (one node, optionally with an authored detail package, a laid-out layer
// showing it and the root action opening it, submitted).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server_process.h"
#include "product_store_bench.h"
#include "testing/raw_http.h"

namespace app_bench {

// One request on the kept connection; its parsed answer, or the end of the
// run when it is not 200.
inline nlohmann::json call(vostrek::testing::RawConnection& connection, std::string_view method,
                           std::string_view target, std::string_view token, const nlohmann::json& body) {
  connection.send(request_text(method, target, fmt::format("Authorization: Bearer {}\r\n", token),
                               body.is_null() ? std::string() : body.dump()));
  auto answer = connection.receive(std::chrono::seconds(20));
  if (!answer || answer->status != 200) product_bench::fail(std::string(target), answer ? answer->body : "no answer");
  return nlohmann::json::parse(answer->body);
}

// The `k`th accepted interaction of graph thread `thread_id`; its shown
// node carries `authored_detail` when that is not null. Its interaction
// node and the submitted output.
inline std::pair<std::int64_t, nlohmann::json> accepted_interaction(vostrek::testing::RawConnection& graph,
                                                                    std::int64_t thread_id, int k,
                                                                    const nlohmann::json& authored_detail = nullptr) {
  using Json = nlohmann::json;
  const Json created =
      call(graph, "POST", "/api/control/interactions", graph_token,
           {{"threadId", thread_id}, {"text", fmt::format("Message {}", k)}, {"mintCapability", false}});
  const std::int64_t node = created.at("node").at("id").get<std::int64_t>();
  const std::string token = fmt::format("bench-agent-token-{}-{}-0123456789abcdef", thread_id, k);
  call(graph, "POST", "/api/control/capabilities", graph_token, {{"node", node}, {"graphToken", token}});
  Json shown_node = {
      {"clientKey", "answer"}, {"kind", "concept"}, {"icon", "box"}, {"title", "Answer"}, {"detail", "Shown."}};
  if (!authored_detail.is_null()) shown_node["authoredDetail"] = authored_detail;
  const Json shown = call(graph, "POST", "/api/graph/nodes", token, shown_node).at("node").at("id");
  const Json layer = call(graph, "POST", "/api/graph/layers", token,
                          {{"clientKey", "answer"},
                           {"nodes", {shown}},
                           {"edges", Json::array()},
                           {"layout",
                            {{"version", 1},
                             {"edgeShape", "straight"},
                             {"placements", {{{"nodeId", shown}, {"x", 0.5}, {"y", 0.5}}}}}}})
                         .at("layer")
                         .at("id");
  call(graph, "POST", "/api/graph/actions", token,
       {{"clientKey", "root"},
        {"sourceNodeId", node},
        {"kind", "navigate"},
        {"relation", "expand"},
        {"label", "Open"},
        {"targetLayerId", layer}});
  Json output = call(graph, "POST", "/api/graph/submit", token, {{"nodeId", node}});
  return {node, std::move(output)};
}

}  // namespace app_bench
