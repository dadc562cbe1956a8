/*
 * Builds the graph of a conversation from its root interactions within one store read, so all
 * parts agree with each other. It reads the accepted closure of each root, then the invocations
 * reached from the roots, each with its source action, parent node, inputs and current graph. From
 * those closures and currents it collects the bound input actions, and from the roots' closures
 * alone the exhausted actions. The order matters, because the later steps read what the earlier
 * ones put in the snapshot. The first error abandons the whole snapshot.
 */
#include "graph/completion/snapshot.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "graph/completion/output.h"
#include "graph/completion/publication.h"
#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/invocation_tree.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::completion {

namespace {

constexpr std::string_view vanished_text = "Invocation vanished from read snapshot";

// Writes the ids as a JSON array, the form in which the invocation tree queries take them: 7 and 9
// give [7,9], no ids give []. A length above 1 means something already follows the bracket, so a
// comma is due.
template <class Ids>
std::string id_array(const Ids& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id.value());
  }
  out += ']';
  return out;
}

// What a succeeded child returned must be exactly what its current shows.
bool returned_matches(const CompletionState& state, const CompletionOutput& output, NodeId child) {
  // The output has to agree on the layer, on the child and on the source of its root action. The
  // root layer's id is always present, so a state without a current layer cannot match.
  return state.final_layer_id == state.current_layer_id && output.node_id == child &&
         state.current_layer_id == output.root_layer.layer.id && output.root_action.source_node_id == output.node_id &&
         output.root_action.state == RecordState::accepted;
}

// Empty when the child shows no layer yet. Otherwise it is the publication walked from the current
// layer, and the scope passed in must be the child's own.
GraphResult<std::optional<AcceptedGraphPublication>> child_current(sqlite::Session& session,
                                                                   const InteractionScope& child_scope,
                                                                   const CompletionState& state, NodeId child) {
  if (!state.current_layer_id) return std::optional<AcceptedGraphPublication>{};
  const LayerId current_layer = *state.current_layer_id;
  std::optional<GraphAction> root_action;
  // Only a succeeded child has a returned output to compare with. In other lifecycles the
  // publication is still built, but without a root action.
  if (state.lifecycle == CompletionLifecycle::succeeded) {
    auto output = read_output_on(session, child_scope);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!*output) return std::unexpected(GraphError::internal("Succeeded Invocation has no accepted Returned output"));
    if (!returned_matches(state, **output, child)) {
      return std::unexpected(GraphError::internal("Invocation Current and Returned publication disagree"));
    }
    root_action = std::move((*output)->root_action);
  }
  auto publication = read_accepted_publication_on(std::move(root_action), session, child_scope, current_layer);
  if (!publication) return std::unexpected(std::move(publication.error()));
  return std::optional<AcceptedGraphPublication>(std::move(*publication));
}

// The id comes from a tree query in the same session, so a row that cannot be found here is an
// Internal error and not an ordinary absence.
GraphResult<InvocationGraphSnapshot> read_invocation(sqlite::Session& session, std::int64_t id) {
  auto stored_child = storage::invocation_tree::child(session, id);
  if (!stored_child) return std::unexpected(std::move(stored_child.error()));
  if (!*stored_child) return std::unexpected(GraphError::internal(vanished_text));
  auto child = storage::invocations::node(**stored_child);
  if (!child) return std::unexpected(std::move(child.error()));
  auto invocation = storage::invocations::for_child(session, *child);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  if (!*invocation) return std::unexpected(GraphError::internal(vanished_text));

  // The action and the parent node are read in the scope of the completion that made the call, not
  // in that of the child.
  auto source_scope = storage::nodes::interaction_scope(session, (*invocation)->source_completion_id);
  if (!source_scope) return std::unexpected(std::move(source_scope.error()));
  auto source_action = storage::actions::record(session, *source_scope, (*invocation)->source_action_id);
  if (!source_action) return std::unexpected(std::move(source_action.error()));
  if (!*source_action) return std::unexpected(GraphError::internal("Invocation source action is missing"));
  auto parent = storage::nodes::visible(session, *source_scope, (*invocation)->parent_node_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto inputs = storage::input_children::children(session, *child);
  if (!inputs) return std::unexpected(std::move(inputs.error()));

  auto child_scope = InteractionScope::read(session, *child);
  if (!child_scope) return std::unexpected(std::move(child_scope.error()));
  auto current = child_current(session, *child_scope, (*invocation)->state, *child);
  if (!current) return std::unexpected(std::move(current.error()));

  // The nodes whose asset revisions the snapshot carries: the parent, the nodes on the current
  // layers and, when there is a root action, the child itself.
  std::vector<NodeId> listed{parent->id};
  if (*current) {
    // The root action is set only for a succeeded child, so an unfinished child's own node is not
    // listed here.
    if ((*current)->root_action) listed.push_back((*current)->node_id);
    for (const auto& layer : (*current)->layers) {
      for (const auto& node : layer.nodes) listed.push_back(node.id);
    }
  }
  DetailAssetRevisions revisions;
  for (const NodeId node : listed) {
    // A node can stand on several layers. For a list of 7, 9, 7 the revision is queried for 7 and
    // 9 only.
    if (revisions.contains(node)) continue;
    auto revision = storage::attached_navigation::revision(session, node);
    if (!revision) return std::unexpected(std::move(revision.error()));
    revisions.emplace(node, *revision);
  }

  return InvocationGraphSnapshot{.invocation = std::move(**invocation),
                                 .source_action = std::move((*source_action)->action),
                                 .parent_node = std::move(*parent),
                                 .submitted_inputs = std::move(*inputs),
                                 .current = std::move(*current),
                                 .detail_asset_revisions = std::move(revisions)};
}

// The owner is kept beside the action because the action's definition is later read in the owner's
// scope.
struct BoundInput {
  NodeId owner;
  ActionId action;
};

// Inputs bound by the actions of the layers, paired with the completion
// that published them; an action already taken is skipped.
void gather_bound(std::vector<BoundInput>& out, std::set<ActionId>& taken, NodeId owner,
                  const std::vector<ResolvedLayer>& layers) {
  for (const auto& layer : layers) {
    for (const auto& action : layer.actions) {
      for (const ActionId input : action.input_action_ids) {
        // The set is shared by all calls, so the first publisher met becomes the owner. If
        // completions 3 and 5 both bind input 12 and 3 comes first, only the pair 3, 12 is kept.
        if (taken.insert(input).second) out.push_back({owner, input});
      }
    }
  }
}

// Collects the pairs first and reads the definitions afterwards, in the order they were met. It
// needs the closures and invocations of the snapshot to be filled already.
GraphResult<std::vector<GraphAction>> read_bound_inputs(sqlite::Session& session,
                                                        const ConversationGraphSnapshot& snapshot) {
  std::vector<BoundInput> pairs;
  std::set<ActionId> taken;
  // Root closures go before invocations, so an input bound in both is read in the root's scope. An
  // empty closure adds nothing.
  for (const auto& closure : snapshot.closures) {
    if (closure) gather_bound(pairs, taken, closure->node_id, closure->layers);
  }
  for (const auto& invocation : snapshot.invocations) {
    if (invocation.current) gather_bound(pairs, taken, invocation.current->node_id, invocation.current->layers);
  }
  std::vector<GraphAction> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    auto scope = storage::nodes::interaction_scope(session, pair.owner);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto record = storage::actions::record(session, *scope, pair.action);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::internal("Bound input definition is missing"));
    GraphAction& action = (*record)->action;
    // An accepted layer may bind only accepted input actions, so another kind or state is a broken
    // invariant and fails the snapshot.
    if (action.kind != ActionKind::input || action.state != RecordState::accepted) {
      return std::unexpected(GraphError::internal("Published Invoke has an unavailable bound input definition"));
    }
    out.push_back(std::move(action));
  }
  return out;
}

GraphResult<ConversationGraphSnapshot> read_snapshot(sqlite::Session& session, const std::vector<NodeId>& roots) {
  ConversationGraphSnapshot snapshot;
  snapshot.closures.reserve(roots.size());
  // One entry is pushed per root, even when its closure is empty, so closures[i] belongs to
  // roots[i]. A root given twice is read twice.
  for (const NodeId root : roots) {
    auto scope = InteractionScope::read(session, root);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto closure = read_accepted_closure_on(session, *scope, root);
    if (!closure) return std::unexpected(std::move(closure.error()));
    snapshot.closures.push_back(std::move(*closure));
  }

  // The tree query gives only invocation ids; each is then read in full, in the order returned.
  auto ids = storage::invocation_tree::reached_from(session, id_array(roots));
  if (!ids) return std::unexpected(std::move(ids.error()));
  snapshot.invocations.reserve(ids->size());
  for (const std::int64_t id : *ids) {
    auto invocation = read_invocation(session, id);
    if (!invocation) return std::unexpected(std::move(invocation.error()));
    snapshot.invocations.push_back(std::move(*invocation));
  }

  auto bound = read_bound_inputs(session, snapshot);
  if (!bound) return std::unexpected(std::move(bound.error()));
  snapshot.bound_inputs = std::move(*bound);

  // The roots' own closures only: what a user may still call from them.
  std::set<NodeId> nodes;
  // The set removes nodes shown on several layers or by several roots before they go into the
  // query.
  for (const auto& closure : snapshot.closures) {
    if (!closure) continue;
    for (const auto& layer : closure->layers) {
      for (const auto& node : layer.nodes) nodes.insert(node.id);
    }
  }
  auto exhausted = storage::invocation_tree::exhausted(session, id_array(nodes));
  if (!exhausted) return std::unexpected(std::move(exhausted.error()));
  std::vector<ActionId> exhausted_ids;
  exhausted_ids.reserve(exhausted->size());
  // The ids are copied out before the full records are moved into the snapshot, so both lists have
  // the same order and length.
  for (const auto& action : *exhausted) exhausted_ids.push_back(action.action_id);
  snapshot.exhausted_action_ids = std::move(exhausted_ids);
  snapshot.exhausted_action_sources = std::move(*exhausted);
  return snapshot;
}

}  // namespace

boost::asio::awaitable<GraphResult<ConversationGraphSnapshot>> read_conversation_snapshot(const GraphDatabase& database,
                                                                                          std::vector<NodeId> roots) {
  // Checked before the store is used, so an oversized request costs no read. Exactly the maximum
  // is still accepted.
  if (roots.size() > max_conversation_roots) {
    co_return std::unexpected(
        GraphError::validation(too_many_roots_code, "interactionNodeIds", too_many_roots_message));
  }
  // The lambda owns the roots, so it stays valid when it is moved into the store's read.
  auto work = [roots = std::move(roots)](sqlite::Session& session) { return read_snapshot(session, roots); };
  co_return co_await database.store().read<ConversationGraphSnapshot>(std::move(work));
}

}  // namespace vostrek::graph::completion
