#pragma once
// The validated picture of the draft graph one interaction authored for its
// response: the layers its navigation reaches from the root action (or from
// the layer being advanced to), with their nodes, edges and actions. Every
// structural rule of a response is checked while it is built, so the agent
// gets one precise error to repair. Nothing here writes; everything runs on
// the caller's transaction, so the plan and the acceptance that follows see
// one state.
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/error.h"
#include "graph/model/action.h"
#include "graph/model/ids.h"
#include "graph/storage/sqlite/nodes.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

struct InteractionScope;
struct CompletionState;

namespace completion {

class CompletionPlan {
 public:
  // The root target of a terminal plan, or the layer being advanced to.
  LayerId current_layer;
  // Only plans made by build (and the return to the persisted current).
  std::optional<GraphAction> root_action_record;
  std::optional<storage::InteractionLease> lease;
  std::unordered_set<NodeId> nodes;
  std::unordered_set<EdgeId> edges;
  std::unordered_set<LayerId> layers;
  std::unordered_set<ActionId> actions;
  // Per walked layer, the actions its resolved form presents, in order.
  std::unordered_map<LayerId, std::vector<ActionId>> layer_actions;
  std::unordered_map<LayerId, NavigateRelation> arrivals;

  // The terminal plan of the scope's interaction.
  [[nodiscard]] static GraphResult<CompletionPlan> build(sqlite::Session& connection, const InteractionScope& scope);
  // The plan of an advance to `layer`: no root action, no lease.
  [[nodiscard]] static GraphResult<CompletionPlan> build_current(sqlite::Session& connection,
                                                                 const InteractionScope& scope, LayerId layer);
  // The plan a return to `layer` accepts: the draft graph when the layer is
  // a draft, else the minimal plan of the persisted current layer.
  [[nodiscard]] static GraphResult<CompletionPlan> build_return(const CompletionState& state,
                                                                sqlite::Session& connection,
                                                                const InteractionScope& scope, LayerId layer);

  // Internal "terminal completion plan has no root action" without one.
  [[nodiscard]] GraphResult<GraphAction> root_action() const;

  // The build steps, also run by the return to the persisted current.
  [[nodiscard]] GraphResult<void> walk_layers(sqlite::Session& connection, const InteractionScope& scope, LayerId layer,
                                              NavigateRelation relation);
  [[nodiscard]] GraphResult<void> collect_attached(sqlite::Session& connection, const InteractionScope& scope);
  [[nodiscard]] GraphResult<void> validate_expand_acyclic(sqlite::Session& connection,
                                                          const InteractionScope& scope) const;
  [[nodiscard]] GraphResult<void> validate_no_orphan_layers(sqlite::Session& connection,
                                                            const InteractionScope& scope) const;
  [[nodiscard]] GraphResult<void> validate_edge_uniqueness(sqlite::Session& connection,
                                                           const InteractionScope& scope) const;
};

// A layer is reached only by expand or only by reference across the plan.
[[nodiscard]] GraphResult<void> register_arrival(std::unordered_map<LayerId, NavigateRelation>& arrivals, LayerId layer,
                                                 NavigateRelation relation);

// Arcs per layer, in action order. The first cycle met, as the repeating
// path closed by its first layer again (7, 9, 7); empty without one.
using LayerGraph = std::unordered_map<LayerId, std::vector<LayerId>>;
[[nodiscard]] std::vector<LayerId> find_cycle(const LayerGraph& graph);

}  // namespace completion
}  // namespace vostrek::graph
