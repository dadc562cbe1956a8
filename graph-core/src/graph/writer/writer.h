#pragma once
// The handle through which the graph server works for one interaction: its
// scope bound to a copy of the graph database. Obtained per request from
// GraphDatabase::writer_for_subgraph (trusted control, no epoch) or
// writer_for_completion_authority (an agent's graph token, with its epoch).
//
// Every operation re-reads the interaction's state in its own transaction:
// a read runs its authority check and its data in one snapshot, a write runs
// ensure_writable first inside its one write transaction, so nothing can
// change the completion between the check and the rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "graph/completion/authority.h"
#include "graph/database.h"
#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/completion_history.h"
#include "graph/model/invocation.h"
#include "graph/model/current.h"
#include "graph/model/edge.h"
#include "graph/model/input.h"
#include "graph/model/interaction_input.h"
#include "graph/model/layer.h"
#include "graph/model/live_answer.h"
#include "graph/model/node.h"
#include "graph/model/node_presentation.h"
#include "graph/model/permission.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/authored_detail_assets.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

// Who calls an invoke action: the person using the application, through
// trusted control, or the agent of the completion that owns the action.
enum class InvocationActivator { human, agent };

// The child interaction of a durable invocation and the invocation itself.
struct PreparedInvocation {
  GraphNode node;
  GraphInvocation invocation;
};

class GraphWriter {
 public:
  GraphWriter(InteractionScope scope, GraphDatabase database) noexcept
      : scope_(std::move(scope)), database_(std::move(database)) {}

  const InteractionScope& scope() const noexcept { return scope_; }
  const GraphDatabase& database() const noexcept { return database_; }

  // The gate of every authoring write, on the caller's write transaction:
  // not imported, authority current and active, completion still active.
  [[nodiscard]] GraphResult<void> ensure_writable(sqlite::Session& transaction) const;

  // Reads: the authority check and the data in one read transaction.
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> require_active_authority() const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<InteractionInput>> interaction_input() const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<CompletionState>> current_completion() const;
  // The accepted output of the root interaction; none while it has none.
  // An ended completion is still readable with a current generation.
  [[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<CompletionOutput>>> completion_output() const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> get_node(NodeId id) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<ResolvedLayer>> get_layer(LayerId id) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<GraphInvocation>>> action_invocations(ActionId id) const;
  // The accepted nodes joined to a node this interaction can read, with the
  // node carrying the action whose lease produced it; ascending by id.
  [[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<GraphNode>>> neighbors(NodeId id) const;
  // A detail asset or image icon of a node this interaction can see,
  // whatever the node's state, with bytes that match their stored digest.
  [[nodiscard]] boost::asio::awaitable<GraphResult<storage::AssetRow>> visible_detail_asset(NodeId node,
                                                                                            std::string asset_id) const;

  // The page of live answers after `cursor` (live_answers::presentation
  // without a layer).
  [[nodiscard]] boost::asio::awaitable<GraphResult<LiveAnswerPage>> live_answers(std::int64_t cursor) const;
  // The thread's earlier interactions this one may see, newest first:
  // `limit` from 1 through 50, older than `before_node_id` when given.
  [[nodiscard]] boost::asio::awaitable<GraphResult<CompletionHistoryPage>> completion_history(
      std::optional<NodeId> before_node_id, std::int64_t limit) const;
  // One of those interactions' input with up to 50 of its live answers
  // after `after_answer_sequence`; the reader's own interaction included.
  [[nodiscard]] boost::asio::awaitable<GraphResult<HistoricalInteractionInput>> historical_interaction_input(
      NodeId interaction, std::int64_t after_answer_sequence) const;

  // Authoring: each one write transaction, rolled back on any refusal.
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphLayer>> submit_layer_with_renderer(
      std::optional<std::string> renderer, LayerDraft draft) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphLayer>> discard_layer(LayerId id) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphEdge>> create_edge(EdgeDraft draft) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphAction>> add_action_with_prepared_icon(
      ActionDraft draft, std::optional<PreparedDetailAsset> prepared_icon) const;
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> submit_node_with_artifact(
      NodeDraft draft, AuthoredDetailChange authored_detail,
      std::optional<std::vector<PreparedDetailAsset>> prepared_assets, std::optional<PreparedDetailAsset> prepared_icon,
      std::optional<nlohmann::json> artifact) const;

  // A symbol proposed for the interaction's thread; whether `name` resolved
  // to one. Only the first resolvable proposal is kept.
  [[nodiscard]] boost::asio::awaitable<GraphResult<bool>> propose_thread_icon(std::string name) const;
  // A durable invocation of an invoke action under the caller's key: the
  // first call creates the child interaction and its completion, a later
  // one with the same call answers them again and writes nothing.
  [[nodiscard]] boost::asio::awaitable<GraphResult<PreparedInvocation>> prepare_invocation(
      std::optional<LayerId> presenting_layer, std::string invocation_key,
      std::vector<SubmittedInputDraft> submitted_inputs, ActionId action, InvocationActivator activator) const;
  // The child interaction leased to one of this completion's invoke actions,
  // without a durable record (the same action answers the same child).
  [[nodiscard]] boost::asio::awaitable<GraphResult<GraphNode>> prepare_recursive_completion(ActionId action) const;

  // Moves the completion's current (advance, return, stop, fail); a stop or
  // fail through trusted control, every kind but fail for an authority.
  [[nodiscard]] boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> transition_current(
      std::string operation_key, std::uint64_t expected_revision, CurrentTransition transition) const;

  // Node presentation. The node's presentation for an interaction allowed
  // to add navigation to it, read in one transaction after the authority
  // and the "navigate.add" grant.
  [[nodiscard]] boost::asio::awaitable<GraphResult<NodePresentation>> get_node_presentation(NodeId node) const;
  // The grant alone, in a read transaction of its own: checked before an
  // outside service is asked to prepare anything for it.
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> authorize_interaction_permission(
      InteractionPermission permission) const;
  // Stages a full replacement of the node's authored detail with its
  // prepared assets (attached_navigation::stage) in one write transaction.
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> stage_node_presentation(
      NodeId node, std::uint64_t expected_revision, nlohmann::json authored_detail,
      std::vector<PreparedDetailAsset> prepared_assets) const;

  // Artifact fingerprints. The draft nodes with an artifact that a layer
  // not stopped holds and the coming acceptance's plan covers (the terminal
  // plan without a transition, the current plan of the layer of an advance
  // or return), in id order; none for a stop or fail, or while no plan can
  // be built. Checks the active authority in the same read transaction.
  [[nodiscard]] boost::asio::awaitable<GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>>> draft_artifacts_for(
      std::optional<CurrentTransition> transition) const;
  // Stores `fingerprint` in the artifact of this interaction's draft node,
  // which must then pass the fingerprinted artifact check. NotFound "draft
  // artifact node <id>"; "immutable_node" when the row no longer updates.
  [[nodiscard]] boost::asio::awaitable<GraphResult<void>> pin_artifact_fingerprint(NodeId node, nlohmann::json artifact,
                                                                                   std::string fingerprint) const;

 private:
  InteractionScope scope_;
  GraphDatabase database_;
};

namespace completion {

// The agent's declaration that its work is done: returns the completion's
// current to the root action's target (accepting the draft graph) and
// answers the accepted output; an already accepted output is answered again.
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionOutput>> complete(const GraphWriter& writer, NodeId node);

}  // namespace completion

namespace writer {

// An image icon needs the prepared asset with its id, digest and media
// type ("image_icon_unpinned"); a prepared asset needs an image icon
// ("image_icon_unexpected").
[[nodiscard]] GraphResult<void> validate_prepared_icon(const std::optional<std::string>& icon,
                                                       const std::optional<PreparedDetailAsset>& prepared);

}  // namespace writer

// Validation "invocation_key_invalid" unless the key has 1 to 256 bytes
// and is not only Unicode white space.
[[nodiscard]] GraphResult<void> check_invocation_key(std::string_view key);

// The durable invocation whose child is `child`, if any.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::optional<GraphInvocation>>> durable_invocation(
    const GraphDatabase& database, NodeId child);

// A writer for trusted control (no epoch). The node must be an accepted
// top-level user-interaction node, else Forbidden "graph writer requires
// an accepted user-interaction node"; its completion scope is initialised
// when missing (ensure_completion_scope).
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_subgraph(const GraphDatabase& database,
                                                                                   NodeId interaction);

// The interaction's completion state, read through a trusted control
// writer (which may initialise the completion scope first).
[[nodiscard]] boost::asio::awaitable<GraphResult<CompletionState>> current_completion(const GraphDatabase& database,
                                                                                      NodeId interaction);

// A writer carrying a graph token's epoch. Writes nothing: whether the
// authority still holds is checked by each operation in its transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_completion_authority(
    const GraphDatabase& database, CompletionAuthority authority);

}  // namespace vostrek::graph
