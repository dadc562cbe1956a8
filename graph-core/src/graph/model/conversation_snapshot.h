#pragma once
// What the graph server holds for a whole conversation at one moment: the
// accepted graph of each requested interaction, every durable invocation
// reached from them with what the child currently publishes, the input
// definitions that published invoke actions bind, and the single-call
// invoke actions that can no longer be called.
//
// The answer is written as a generic value, so every object in it (nested
// records included) has its members in ascending byte order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/accepted_graph.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/invocation.h"
#include "graph/model/node.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// An accepted single-call invoke action that already has an invocation.
struct ExhaustedInvocationAction {
  ActionId action_id;
  NodeId source_node_id;

  friend bool operator==(const ExhaustedInvocationAction&, const ExhaustedInvocationAction&) = default;
};

struct InvocationGraphSnapshot {
  GraphInvocation invocation;
  // Both read in the scope of the invocation's source completion.
  GraphAction source_action;
  GraphNode parent_node;
  // The child interaction's, in position order.
  std::vector<InteractionInputChild> submitted_inputs;
  // Absent while the child completion has no current layer.
  std::optional<AcceptedGraphPublication> current;
  // The parent node, the child interaction node when `current` has a root
  // action, and every node of `current`'s layers.
  DetailAssetRevisions detail_asset_revisions;
};

struct ConversationGraphSnapshot {
  // One entry per requested root, in request order; none without output.
  std::vector<std::optional<AcceptedGraphClosure>> closures;
  // Ascending invocation id.
  std::vector<InvocationGraphSnapshot> invocations;
  // Each once, in the order first met.
  std::vector<GraphAction> bound_inputs;
  // Readers accept null for both; the snapshot read always fills them.
  std::optional<std::vector<ActionId>> exhausted_action_ids;
  std::optional<std::vector<ExhaustedInvocationAction>> exhausted_action_sources;
};

namespace conversation_snapshot {
// The answer's text: compact, object members sorted at every depth.
std::string write_sorted(const ConversationGraphSnapshot& snapshot);

// A snapshot that the app server passes on (an action invocation's
// `nativeInvocation`) goes out as the graph server wrote it in that answer:
// compact, members sorted at every depth, its durable invocation too. The
// record's own writer (table order) stays for everything else.
std::string write_passed_on(const InvocationGraphSnapshot& snapshot);
// The same inside a record of one's own, as a member's writer:
//   json::optional("nativeInvocation", &T::native_invocation, json::omit,
//                  json::with(&conversation_snapshot::read_passed_on, &conversation_snapshot::write_passed_on))
bool read_passed_on(json::Reader& in, InvocationGraphSnapshot& out);
void write_passed_on(json::Writer& out, const InvocationGraphSnapshot& snapshot);
}  // namespace conversation_snapshot

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::ExhaustedInvocationAction> {
  using T = graph::ExhaustedInvocationAction;
  static constexpr std::string_view name = "ExhaustedInvocationAction";
  static constexpr auto members =
      json::members(json::required("actionId", &T::action_id), json::required("sourceNodeId", &T::source_node_id));
};

template <>
struct Shape<graph::InvocationGraphSnapshot> {
  using T = graph::InvocationGraphSnapshot;
  static constexpr std::string_view name = "InvocationGraphSnapshot";
  static constexpr auto members = json::members(
      json::required("invocation", &T::invocation), json::required("sourceAction", &T::source_action),
      json::required("parentNode", &T::parent_node), json::required("submittedInputs", &T::submitted_inputs),
      json::optional("current", &T::current),
      json::required("detailAssetRevisions", &T::detail_asset_revisions,
                     json::with(&graph::accepted_graph::read_revisions, &graph::accepted_graph::write_revisions)));
};

template <>
struct Shape<graph::ConversationGraphSnapshot> {
  using T = graph::ConversationGraphSnapshot;
  static constexpr std::string_view name = "ConversationGraphSnapshot";
  static constexpr auto members = json::members(
      json::required("closures", &T::closures), json::required("invocations", &T::invocations),
      json::required("boundInputs", &T::bound_inputs), json::optional("exhaustedActionIds", &T::exhausted_action_ids),
      json::optional("exhaustedActionSources", &T::exhausted_action_sources));
};

}  // namespace vostrek::json
