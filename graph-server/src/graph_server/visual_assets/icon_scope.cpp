/*
 * Decides which visual-assets scope a request may use. The caller's writer is obtained first and
 * its authority confirmed as active; only then is the default scope answered, or the requested one
 * compared with forms built from the interaction's own ids. Nothing is remembered between calls,
 * so each call checks the authority afresh.
 */
#include "graph_server/visual_assets/icon_scope.h"

#include "graph/reads/interaction.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/state/server_state.h"

namespace vostrek::graph_server {

namespace {

// JSON equality in which 5 and 5.0 differ (nlohmann's == holds them equal).
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  // This has to come before the final ==, which would convert an integer to compare it with a
  // float.
  if (a.is_number_float() || b.is_number_float()) return a.is_number_float() && b.is_number_float() && a == b;
  if (a.is_object()) {
    if (!b.is_object() || a.size() != b.size()) return false;
    // Equal sizes and every name of `a` found in `b` make the name sets equal. A library scope
    // with one extra member has size 2 against 1 and is refused.
    for (const auto& [name, value] : a.items()) {
      const auto other = b.find(name);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (!b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Signed and unsigned integers of the same value are equal here, so an id matches however its
  // integer is stored.
  return a == b;
}

}  // namespace

nlohmann::json default_visual_assets_scope(const graph::InteractionScope& scope) {
  if (scope.project) return nlohmann::json::object({{"kind", "project"}, {"projectId", scope.project->value()}});
  return nlohmann::json::object({{"kind", "thread"}, {"threadId", scope.thread.value()}});
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> icon_scope(
    const ServerState& state, const http::Request& request, const std::optional<nlohmann::json>& requested) {
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  auto active = co_await graph::reads::require_active_authority(*writer);
  if (!active) co_return std::unexpected(ApiError::from(active.error()));

  const auto& scope = writer->scope();
  if (!requested) co_return default_visual_assets_scope(scope);
  // The ids come from the writer's scope, so a request that names another thread or project
  // matches no form.
  std::vector<nlohmann::json> granted;
  granted.push_back(nlohmann::json::object({{"kind", "library"}}));
  granted.push_back(nlohmann::json::object({{"kind", "thread"}, {"threadId", scope.thread.value()}}));
  if (scope.project) {
    granted.push_back(nlohmann::json::object({{"kind", "project"}, {"projectId", scope.project->value()}}));
  }
  for (const auto& form : granted) {
    if (same_value(*requested, form)) co_return *requested;
  }
  co_return std::unexpected(ApiError::capability_not_granted());
}

}  // namespace vostrek::graph_server
