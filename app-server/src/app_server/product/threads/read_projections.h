#pragma once
// The thread read projections that the application state and the thread
// reads call, in the form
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

#include "app_server/product/product_error.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/records/models.h"

namespace vostrek::app_server::runtime {
class RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

template <class T>
using ProjectionTask = boost::asio::awaitable<ProductResult<T>>;

// What the projections read through: the product service and the runtime
// client, none without the runtime options.
struct ReadSources {
  const ProductService& product;
  const runtime::RuntimeClient* runtime = nullptr;
};

using ProjectionDeadline = std::chrono::steady_clock::time_point;

// The error text of a failed interaction whose acceptance waits on the
// graph server.
inline constexpr std::string_view quarantine_prefix = "Canonical reconciliation pending:";

// An interaction with a graph node, as the invocation projections take it.
struct InvocationCandidate {
  InteractionId interaction_id;
  std::int64_t graph_node_id = 0;
  ThreadId thread_id = 0;

  friend bool operator==(const InvocationCandidate&, const InvocationCandidate&) = default;
};

// Refreshes, in `interactions`, the accepted outputs the graph may have
// changed since they were stored, and settles the interactions waiting on
// the graph server; the ids of the interactions whose output could not be
// confirmed current. Interactions of threads in `left_out` are not asked
// about. Never fails; writes nothing itself.
boost::asio::awaitable<std::set<InteractionId>> refresh_accepted_outputs(
    ReadSources sources, std::vector<Interaction>& interactions, const std::vector<ActionInvocation>& invocations,
    const std::set<ThreadId>& left_out);

// True when the output holds, at any depth, an object with "kind" "invoke"
// whose integer "id" is one of `action_ids`.
bool output_contains_invoke_action(const nlohmann::json& output, const std::set<std::int64_t>& action_ids);

// The answer record of one interaction; a stale one is not projection-fresh.
// The graph reads it makes share `deadline`.
ProjectionTask<InteractionResponse> project_interaction(Interaction interaction, ProjectionDeadline deadline,
                                                        ReadSources sources, bool imported, bool stale,
                                                        bool include_run_node);

ProjectionTask<std::vector<ActionInvocationResponse>> project_action_invocations(
    std::vector<ActionInvocation> invocations, std::span<const InvocationCandidate> candidates, ReadSources sources);

struct LocalInvocations {
  std::vector<ActionInvocationResponse> invocations;
  // The graph server's local invocation inventory was read (or there was
  // nothing to read).
  bool inventory_available = true;
};

// `project_action_invocations` (its error returned as is), then completed
// from the local invocation inventory of the candidates' graph nodes; a
// missing inventory is never an error.
ProjectionTask<LocalInvocations> project_local_invocations(std::vector<ActionInvocation> invocations,
                                                           std::span<const InvocationCandidate> candidates,
                                                           ReadSources sources);

ProjectionTask<std::vector<ImportedInvocationHistoryResponse>> project_imported_invocation_history(ReadSources sources,
                                                                                                   ThreadId thread_id);

// Child providers running for a thread, by completion id.
class RunningChildProviders {
 public:
  bool in_thread(ThreadId thread_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, ThreadId> entries_;
};

// The registry the service holds.
const RunningChildProviders& running_child_providers(const ProductService& service);

}  // namespace vostrek::app_server::product
