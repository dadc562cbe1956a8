#pragma once
// The thread read projections that the application state and the thread
// reads call: the accepted output refresh, one interaction's answer record,
// the action invocations with the local invocation inventory and an
// imported thread's invocation history. They join the product records to
// the graph server's view and degrade instead of failing: a graph read
// that fails or misses its deadline keeps the product's values and marks
// the answer. The graph reads of one list share one deadline of 5 s from
// the list's start; past it, the remaining items take their fallback
// without a call. Only a product read (or the layer input availability)
// fails them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/records/product_records.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

template <class T>
using ProjectionTask = async::Awaitable<ProductResult<T>>;

// What the thread reads ask of the process's running child providers,
// which live on the run road; unset, no child provider runs.
struct ChildProviderChecks {
  std::function<bool(ThreadId)> in_thread;
  std::function<bool(InteractionId)> running;

  bool runs_in(ThreadId thread) const { return in_thread && in_thread(thread); }
  bool runs(InteractionId interaction) const { return running && running(interaction); }
};

// Run control's settlement of a quarantined interaction, as the reads are
// handed it (it lives on the run road): it updates the record in place, or
// tells why it stays quarantined. Unset, a quarantined interaction stays
// stale.
using QuarantineSettlement = std::function<async::Awaitable<ProductResult<void>>(Interaction&)>;

// What the projections read through: the product service, the runtime
// client (none without the runtime options), the child providers and the
// quarantine settlement.
struct ReadSources {
  const ProductService& product;
  const runtime::RuntimeClient* runtime = nullptr;
  ChildProviderChecks providers = {};
  QuarantineSettlement settle_quarantined = {};
};

using ProjectionDeadline = std::chrono::steady_clock::time_point;

// An interaction with a graph node, as the invocation projections take it.
struct InvocationCandidate {
  InteractionId interaction_id;
  std::int64_t graph_node_id = 0;
  ThreadId thread_id = 0;

  friend bool operator==(const InvocationCandidate&, const InvocationCandidate&) = default;
};

// Refreshes, in `interactions`, the accepted outputs the graph may have
// changed since they were stored; the ids of the interactions whose output
// could not be confirmed current. Interactions of threads in `left_out` are
// not asked about. An interaction waiting on the graph server for its
// acceptance is settled first, while the list's deadline lasts; one that
// stays quarantined is stale. Never fails; writes nothing but what the
// settlements write.
async::Awaitable<std::set<InteractionId>> refresh_accepted_outputs(ReadSources sources,
                                                                   std::vector<Interaction>& interactions,
                                                                   const std::vector<ActionInvocation>& invocations,
                                                                   const std::set<ThreadId>& left_out);

// True when the output holds, at any depth, an object with "kind" "invoke"
// whose integer "id" is one of `action_ids`.
bool output_contains_invoke_action(const json::SharedValue& output, const std::set<std::int64_t>& action_ids);

// The answer record of one interaction; a stale one is not projection-fresh.
// The graph reads it makes (input, context actions, interaction graph, the
// root layer's input availability) share `deadline`. With
// `include_run_node` the node run it belongs to is read too.
ProjectionTask<InteractionResponse> project_interaction(Interaction interaction, ProjectionDeadline deadline,
                                                        ReadSources sources, bool imported, bool stale,
                                                        bool include_run_node);

// `project_interaction` of each of `thread`'s interactions, in order, under
// one `deadline`: what the product database holds of them read once for
// the list, the thread as its caller read it for the request (never again
// per interaction), then, one after another in the list's order, a graph
// read of each bound interaction not accepted, which sets up a completion
// the graph server lacks (so that its outbox numbers the set-ups alike on
// every read of the same state), and, after the first interaction with a
// graph node has gone alone (a silent graph server holds one request, not
// one per interaction), the graph reads of up to eight interactions at a
// time, each answer in its place and the lines they write in the list's
// order. The first error in order ends it, as a loop would; nothing after
// it is started.
ProjectionTask<std::vector<InteractionResponse>> project_interaction_list(const Thread& thread,
                                                                          std::vector<Interaction> interactions,
                                                                          const std::set<InteractionId>& stale,
                                                                          ProjectionDeadline deadline,
                                                                          ReadSources sources, bool include_run_node);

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

}  // namespace vostrek::app_server::product
