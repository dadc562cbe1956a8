/*
 * Reads back what a completion has published. read_output_on finds the root action and resolves
 * the layer it opens; read_accepted_closure_on starts from that output, has the publication reader
 * gather the layers, and adds node revisions and two flags about mutations and invocations.
 * accepted_graph_closure runs the whole chain inside one store read, so its parts agree. A
 * completion without a root action gives an empty optional, while stored data that contradicts
 * itself is an Internal error.
 */
#include "graph/completion/output.h"

#include <string>
#include <utility>
#include <vector>

#include "graph/completion/publication.h"
#include "graph/database.h"
#include "graph/storage/sqlite/accepted_layers.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/completion_outputs.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/layers.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

namespace {

// A root action opens its layer from no other layer, which is why a source layer rules it out.
bool is_root_expand(const GraphAction& action) {
  return action.state == RecordState::accepted && action.kind == ActionKind::navigate &&
         action.relation == NavigateRelation::expand && !action.source_layer_id;
}

// Node ids of every layer, in layer and member order, repeats kept: the
// membership queries take them as one JSON array.
std::string closure_node_array(const std::vector<ResolvedLayer>& layers) {
  // Layers holding nodes 3, 5 and 5, 8 give [3,5,5,8]. A length above 1 means something follows
  // the opening bracket, so the first id gets no comma and no layers at all give [].
  std::string out = "[";
  for (const auto& layer : layers) {
    for (const auto& node : layer.nodes) {
      if (out.size() > 1) out += ',';
      out += std::to_string(node.id.value());
    }
  }
  out += ']';
  return out;
}

// With `ahead` given, the action comes from it and storage is not asked here. Either way an absent
// action is an empty optional, which read_output_on turns into an error.
GraphResult<std::optional<GraphAction>> root_action(sqlite::Session& connection, const storage::ReaderScope& reader,
                                                    ActionId id, storage::AcceptedLayers* ahead) {
  if (ahead) return ahead->action(connection, reader, id);
  auto record = storage::actions::record(connection, reader, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<GraphAction>{};
  return std::optional<GraphAction>(std::move((*record)->action));
}

}  // namespace

GraphResult<std::optional<CompletionOutput>> read_output_on(sqlite::Session& connection, const InteractionScope& scope,
                                                            storage::AcceptedLayers* ahead) {
  auto root_id = storage::completion_outputs::root_action(connection, scope.root);
  if (!root_id) return std::unexpected(std::move(root_id.error()));
  // No recorded root action is an ordinary result, not a failure. Once an id is recorded, though,
  // a missing action, a wrong kind of action or a missing target is reported as Internal.
  if (!*root_id) return std::optional<CompletionOutput>{};
  const auto reader = scope.reader_scope();
  auto record = root_action(connection, reader, **root_id, ahead);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::internal("completion root action is missing"));
  GraphAction root = std::move(**record);
  if (!is_root_expand(root)) {
    return std::unexpected(GraphError::internal("completion root action is not an accepted root expand action"));
  }
  if (!root.target_layer_id) return std::unexpected(GraphError::internal("completion root action target is missing"));
  // The layer comes from the same source as the action, so a caller that passes `ahead` has both
  // served by it.
  auto layer = ahead ? ahead->resolve(connection, reader, *root.target_layer_id)
                     : storage::layers::resolve(connection, reader, *root.target_layer_id, true);
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto icon = storage::completion_outputs::thread_icon_proposal(connection, scope.root);
  if (!icon) return std::unexpected(std::move(icon.error()));
  return CompletionOutput{.node_id = scope.root,
                          .root_action = std::move(root),
                          .root_layer = std::move(*layer),
                          .thread_icon_proposal = std::move(*icon)};
}

GraphResult<std::optional<AcceptedGraphClosure>> read_accepted_closure_on(sqlite::Session& connection,
                                                                          const InteractionScope& scope, NodeId node) {
  // The output is read for the scope's root while the later queries use `node`; if the two
  // differed, the result would mix two interactions.
  if (node != scope.root) {
    return std::unexpected(GraphError::internal("accepted closure node does not match its interaction scope"));
  }
  auto output = read_output_on(connection, scope);
  if (!output) return std::unexpected(std::move(output.error()));
  if (!*output) return std::optional<AcceptedGraphClosure>{};
  // The walk starts from the layer the output already resolved.
  auto publication = read_accepted_publication_on(std::move((*output)->root_action), connection, scope,
                                                  std::move((*output)->root_layer));
  if (!publication) return std::unexpected(std::move(publication.error()));
  // Built once and given to both queries below, so the two flags are judged over the same set of
  // nodes.
  const std::string nodes = closure_node_array(publication->layers);
  auto mutations = storage::attached_navigation::closure_has_mutations(connection, node, nodes);
  if (!mutations) return std::unexpected(std::move(mutations.error()));
  auto invocations = storage::invocations::touch_closure(connection, node, nodes);
  if (!invocations) return std::unexpected(std::move(invocations.error()));
  // The interaction node is pinned beside its layers' nodes: its root
  // action's picture is read at that node, and a read that must hold the
  // snapshot needs a revision to name (an invocation's snapshot pins its
  // child interaction node the same way).
  std::vector<NodeId> pinned{node};
  for (const auto& layer : publication->layers) {
    for (const auto& member : layer.nodes) pinned.push_back(member.id);
  }
  DetailAssetRevisions revisions;
  for (const NodeId id : pinned) {
    // A node may sit in several layers and so be listed more than once; its revision is read only
    // the first time. For 3, 5, 5, 8 that means one read for each of 3, 5 and 8, besides the
    // interaction node.
    if (revisions.contains(id)) continue;
    auto revision = storage::attached_navigation::revision(connection, id);
    if (!revision) return std::unexpected(std::move(revision.error()));
    revisions.emplace(id, *revision);
  }
  // The publication's root action is optional, so it is tested before it is dereferenced and moved
  // into the result.
  if (!publication->root_action) {
    return std::unexpected(GraphError::internal("terminal publication has no root action"));
  }
  return AcceptedGraphClosure{.detail_asset_revisions = std::move(revisions),
                              .has_persistent_mutations = *mutations,
                              .has_reusable_invocations = *invocations,
                              .node_id = publication->node_id,
                              .interaction = std::move(publication->interaction),
                              .root_action = std::move(*publication->root_action),
                              .root_layer_id = publication->root_layer_id,
                              .layers = std::move(publication->layers)};
}

}  // namespace vostrek::graph::completion

namespace vostrek::graph {

namespace {

// Takes the store by value, so the coroutine's frame holds it for as long as the read is pending.
boost::asio::awaitable<GraphResult<std::optional<AcceptedGraphClosure>>> closure_on(storage::SqliteGraphStore store,
                                                                                    NodeId interaction) {
  // The scope is read in the same session as the closure, so both see the same state of the store;
  // an error in reading the scope ends the work there.
  auto work = [interaction](sqlite::Session& session) -> GraphResult<std::optional<AcceptedGraphClosure>> {
    auto scope = InteractionScope::read(session, interaction);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return completion::read_accepted_closure_on(session, *scope, interaction);
  };
  co_return co_await store.read<std::optional<AcceptedGraphClosure>>(std::move(work));
}

}  // namespace

// Not a coroutine itself: it fetches the store at once and passes it on, so the returned awaitable
// keeps no reference to `database`.
boost::asio::awaitable<GraphResult<std::optional<AcceptedGraphClosure>>> accepted_graph_closure(
    const GraphDatabase& database, NodeId interaction) {
  return closure_on(database.store(), interaction);
}

}  // namespace vostrek::graph
