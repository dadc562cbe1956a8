/*
 * Revokes graph capabilities through one shared DELETE; the two public calls differ in the body,
 * which names a token or a node. The request is marked idempotent, which permits its retries.
 */
#include "app_server/runtime/graph/capability_revocation.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/request_bodies.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runtime {

namespace capability_revocation {
namespace {

// Written once; each attempt sends the same bytes.
RuntimeTask<void> revoke(const RuntimeClient& client, RuntimeBody body) {
  // A failed request leaves here with its error. The decoded answer is not looked at: getting one
  // is the success.
  VOSTREK_CO_TRY(
      revoked,
      client.request({.method = "DELETE", .path = "api/control/capabilities", .retry = RuntimeRetry::idempotent},
                     std::move(body)));
  co_return RuntimeResult<void>{};
}

}  // namespace
}  // namespace capability_revocation

RuntimeTask<void> revoke_capability(const RuntimeClient& client, std::string graph_token) {
  auto sending = capability_revocation::revoke(client, TokenRevocation{std::move(graph_token)});
  co_return co_await std::move(sending);
}

RuntimeTask<void> invalidate_node_capabilities(const RuntimeClient& client, graph::NodeId node) {
  auto sending = capability_revocation::revoke(client, NodeRevocation{node});
  co_return co_await std::move(sending);
}

}  // namespace vostrek::app_server::runtime
