#pragma once
// The thread read projections that the application state calls, in the form
// they take before the graph-side work behind them is built: the accepted
// output refresh, one interaction's answer record, the action invocations
// with the local invocation inventory, an imported thread's invocation
// history and the running child providers. Until then each answers as it
// would without a runtime client: the refresh reads nothing and counts what
// it would have read as stale, the inventory is unavailable, an interaction
// is its product record converted, and no child provider runs. Callers keep
// the order of these calls; the later forms keep these signatures.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app_server/api/error.h"
#include "app_server/api/types.h"
#include "app_server/records/models.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::routes::threads {

template <class T>
using ApiTask = boost::asio::awaitable<std::expected<T, api::ApiError>>;

using ProjectionDeadline = std::chrono::steady_clock::time_point;

// The error text of a failed interaction whose acceptance waits on the
// graph server.
inline constexpr std::string_view quarantine_prefix = "Canonical reconciliation pending:";

// An interaction with a graph node, as the invocation projections take it.
struct InvocationCandidate {
  product::InteractionId interaction_id;
  std::int64_t graph_node_id = 0;
  product::ThreadId thread_id = 0;

  friend bool operator==(const InvocationCandidate&, const InvocationCandidate&) = default;
};

// Refreshes, in `interactions`, the accepted outputs the graph may have
// changed since they were stored, and settles the interactions waiting on
// the graph server; the ids of the interactions whose output could not be
// confirmed current. Interactions of threads in `left_out` are not asked
// about. Never fails; writes nothing itself.
boost::asio::awaitable<std::set<product::InteractionId>> refresh_accepted_outputs(
    const state::ApiState& state, std::vector<product::Interaction>& interactions,
    const std::vector<product::ActionInvocation>& invocations, const std::set<product::ThreadId>& left_out);

// True when the output holds, at any depth, an object with "kind" "invoke"
// whose integer "id" is one of `action_ids`.
bool output_contains_invoke_action(const nlohmann::json& output, const std::set<std::int64_t>& action_ids);

// The answer record of one interaction; a stale one is not projection-fresh.
// The graph reads it makes share `deadline`.
ApiTask<api::InteractionResponse> project_interaction(product::Interaction interaction, ProjectionDeadline deadline,
                                                      const state::ApiState& state, bool imported, bool stale,
                                                      bool include_run_node);

ApiTask<std::vector<api::ActionInvocationResponse>> project_action_invocations(
    std::vector<product::ActionInvocation> invocations, std::span<const InvocationCandidate> candidates,
    const state::ApiState& state);

struct LocalInvocations {
  std::vector<api::ActionInvocationResponse> invocations;
  // The graph server's local invocation inventory was read (or there was
  // nothing to read).
  bool inventory_available = true;
};

// `project_action_invocations` (its error returned as is), then completed
// from the local invocation inventory of the candidates' graph nodes; a
// missing inventory is never an error.
ApiTask<LocalInvocations> project_local_invocations(std::vector<product::ActionInvocation> invocations,
                                                    std::span<const InvocationCandidate> candidates,
                                                    const state::ApiState& state);

ApiTask<std::vector<api::ImportedInvocationHistoryResponse>> project_imported_invocation_history(
    const state::ApiState& state, product::ThreadId thread_id);

// Child providers running for a thread, by completion id.
class RunningChildProviders {
 public:
  bool in_thread(product::ThreadId thread_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, product::ThreadId> entries_;
};

// The registry the request state holds.
const RunningChildProviders& running_child_providers(const state::ApiState& state);

}  // namespace vostrek::app_server::routes::threads
