#include "app_server/runtime/graph/current_projection.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace vostrek::app_server::runtime {

RuntimeTask<graph::CurrentProjectionPage> current_projection_page(const RuntimeClient& client,
                                                                  std::span<const graph::NodeId> completion_ids,
                                                                  std::uint64_t after, std::uint32_t limit) {
  auto url = client.graph_endpoint("api/control/current-projections");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto ids = nlohmann::json::array();
  for (const graph::NodeId id : completion_ids) ids.push_back(id.value());
  // Members in byte order of their names, which is also the order the
  // graph server documents.
  const nlohmann::json body = {{"after", after}, {"completionIds", std::move(ids)}, {"limit", limit}};
  auto sending = client.send(RuntimeRequest{"POST", std::move(*url), client.graph_control_token, compact_json(body),
                                            client.request_timeout, runtime_graph_answer_limit},
                             200);
  RuntimeResult<nlohmann::json> answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_answer<graph::CurrentProjectionPage>(*answer);
}

}  // namespace vostrek::app_server::runtime
