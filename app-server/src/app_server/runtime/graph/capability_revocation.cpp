#include "app_server/runtime/graph/capability_revocation.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"

namespace vostrek::app_server::runtime {

namespace capability_revocation {
namespace {

RuntimeTask<void> revoke(const RuntimeClient& client, nlohmann::json body) {
  // Built once; each attempt sends the same bytes.
  RuntimeClient::Attempt attempt = [&client, body = std::move(body)](int) { return client.delete_control(body); };
  auto revoked = co_await client.retry_idempotent(std::move(attempt));
  if (!revoked) co_return std::unexpected(std::move(revoked.error()));
  co_return RuntimeResult<void>{};
}

}  // namespace
}  // namespace capability_revocation

nlohmann::json token_revocation_body(const std::string& graph_token) {
  return nlohmann::json{{"graphToken", graph_token}};
}

nlohmann::json node_revocation_body(graph::NodeId node) { return nlohmann::json{{"node", node.value()}}; }

RuntimeTask<void> revoke_capability(const RuntimeClient& client, std::string graph_token) {
  auto body = token_revocation_body(graph_token);
  co_return co_await capability_revocation::revoke(client, std::move(body));
}

RuntimeTask<void> invalidate_node_capabilities(const RuntimeClient& client, graph::NodeId node) {
  auto body = node_revocation_body(node);
  co_return co_await capability_revocation::revoke(client, std::move(body));
}

}  // namespace vostrek::app_server::runtime
