/*
 * Builds a message's projection in three passes: it finds the owner of each context's layer, adds
 * the source of the message's own invocation, then reads each owner's message from the product
 * database. The passes meet in one ordered grouping, which removes duplicates and fixes the order
 * of the result. A graph request that fails ends the work with the empty incomplete projection,
 * while a missing or unsuitable item is skipped and only lowers the completeness flag. The
 * overload that takes a thread id reads the thread and passes it to the other, which does the
 * work.
 */
#include "app_server/product/composer/interaction_graph.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/records/run_status.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/storage/sqlite/interactions.h"

namespace vostrek::app_server::product {

namespace {

using Clock = std::chrono::steady_clock;

// The budget covers a whole request, not one projection: if the first message uses 4 s, those
// after it share the 1 s left.
constexpr auto projection_budget = std::chrono::seconds(5);

// A negative answer is cached too, with `found` false, so that a second context in the same layer
// costs no further request.
struct LayerOwner {
  bool found = false;
  std::int64_t owner = 0;
};

// Owner graph node → layer → nodes, each list in first-seen order.
using Grouping = std::map<std::int64_t, std::map<std::int64_t, std::vector<std::int64_t>>>;

using SourceMessage = storage::sqlite::interactions::ProjectionSourceMessage;

// The message of the owner node with its thread's place, in one statement:
// none for an unknown node or a hidden thread.
async::Awaitable<ProductResult<std::optional<SourceMessage>>> source_of_graph_node(
    storage::sqlite::SqliteProductStore store, std::int64_t graph_node_id) {
  auto work = [graph_node_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::interactions::fetch_projection_source(session, graph_node_id);
  };
  auto found = co_await store.read<std::optional<SourceMessage>>(std::move(work));
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  co_return std::move(*found);
}

// A source is in scope in the message's project, or without one in the
// message's own thread; never in an imported conversation.
bool in_scope(const Thread& projected, const SourceMessage& source) {
  if (source.imported) return false;
  // A message in project 3 accepts sources from any thread of project 3. A message without a
  // project accepts only those of its own thread, even if another thread has no project either.
  if (projected.project_id) return source.project_id == projected.project_id;
  return source.thread_id == projected.id;
}

}  // namespace

std::chrono::steady_clock::time_point projection_deadline() { return Clock::now() + projection_budget; }

async::Awaitable<InteractionGraphProjection> project(const ProductService& service,
                                                     const runtime::RuntimeClient* runtime, ThreadId thread_id,
                                                     std::int64_t graph_node_id,
                                                     std::vector<NavigationContext> contexts,
                                                     std::chrono::steady_clock::time_point deadline) {
  using Projection = InteractionGraphProjection;
  // This test precedes the deadline's, so a missing graph client reads as disabled even when the
  // time is already up.
  if (runtime == nullptr) co_return Projection::disabled();
  if (Clock::now() >= deadline) co_return Projection::incomplete();
  auto found = co_await visible_thread(service, thread_id);
  if (!found) co_return Projection::incomplete();
  // The other overload takes the thread by reference. `found` lives in this frame, which stays
  // suspended until the inner coroutine is done, so the reference holds.
  auto projecting = project(service, runtime, *found, graph_node_id, std::move(contexts), deadline);
  co_return co_await std::move(projecting);
}

async::Awaitable<InteractionGraphProjection> project(const ProductService& service,
                                                     const runtime::RuntimeClient* runtime, const Thread& projected,
                                                     std::int64_t graph_node_id,
                                                     std::vector<NavigationContext> contexts,
                                                     std::chrono::steady_clock::time_point deadline) {
  using Projection = InteractionGraphProjection;
  if (runtime == nullptr) co_return Projection::disabled();
  if (Clock::now() >= deadline) co_return Projection::incomplete();
  bool complete = true;

  std::unordered_map<std::int64_t, LayerOwner> owners;
  Grouping grouping;
  for (const NavigationContext& context : contexts) {
    const std::int64_t layer_id = context.source_layer_id.value();
    auto cached = owners.find(layer_id);
    if (cached == owners.end()) {
      auto asking = runtime::get_layer_owner_within(*runtime, graph::NodeId::unchecked(graph_node_id),
                                                    context.source_layer_id, deadline);
      auto answer = co_await std::move(asking);
      // A failed request drops the whole projection, unlike an answer without an owner, which
      // costs only the contexts of that layer.
      if (!answer) co_return Projection::incomplete();
      LayerOwner owner;
      // An answer about a different layer counts as no owner, so nodes are not filed under the
      // wrong message.
      if (*answer && (*answer)->layer_id == layer_id) owner = {true, (*answer)->owner_interaction_node_id};
      cached = owners.emplace(layer_id, owner).first;
    }
    if (!cached->second.found) {
      complete = false;
      continue;
    }
    // Subscripting creates the owner and the layer on first use. Contexts (layer 5, node 11), (5,
    // 12) and (5, 11) leave layer 5 with nodes 11 and 12 after one owner request.
    auto& nodes = grouping[cached->second.owner][layer_id];
    if (std::ranges::find(nodes, context.node_id.value()) == nodes.end()) nodes.push_back(context.node_id.value());
  }

  std::optional<runtime::PreparedInvocation> invocation;
  // The metadata is asked for even when there are no contexts, since the invocation alone can
  // supply a source.
  auto reading = runtime::interaction_metadata_within(*runtime, graph::NodeId::unchecked(graph_node_id), deadline);
  auto metadata = co_await std::move(reading);
  if (!metadata) co_return Projection::incomplete();
  if (!*metadata || (*metadata)->node_id != graph_node_id) {
    complete = false;
  } else {
    invocation = (*metadata)->invocation;
  }
  // The bare subscript is there for its side effect: it adds the invoking message with no layers,
  // or leaves the layers already gathered for it untouched.
  if (invocation) grouping[invocation->source_interaction_node_id];

  std::vector<ProjectionSource> sources;
  for (const auto& [owner, layers] : grouping) {
    // The product reads are not cut off one by one; a deadline passed
    // between them drops the projection all the same.
    if (Clock::now() >= deadline) co_return Projection::incomplete();
    auto message = co_await source_of_graph_node(service.store(), owner);
    // A failed read, an unknown or hidden message and one out of scope are treated alike: this
    // source is left out and the others are still tried.
    if (!message || !*message || !in_scope(projected, **message)) {
      complete = false;
      continue;
    }
    ProjectionSource source{.interaction_id = (*message)->id.value,
                            .thread_id = (*message)->thread_id,
                            .graph_node_id = owner,
                            .text = (*message)->text,
                            .completion_status = std::string(run_status_text((*message)->completion_status)),
                            .layers = {},
                            .invocation_action_id = std::nullopt};
    for (const auto& [layer, nodes] : layers) source.layers.push_back({.layer_id = layer, .node_ids = nodes});
    if (invocation && invocation->source_interaction_node_id == owner) {
      source.invocation_action_id = invocation->source_action_id;
    }
    sources.push_back(std::move(source));
  }
  // The last database read may have outlasted the deadline, so even a fully gathered list is
  // dropped here.
  if (Clock::now() >= deadline) co_return Projection::incomplete();
  co_return Projection{.enabled = true, .complete = complete, .sources = std::move(sources)};
}

}  // namespace vostrek::app_server::product
