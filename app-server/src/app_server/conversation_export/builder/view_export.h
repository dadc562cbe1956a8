#pragma once
// An accepted graph view as an export writes it: every local id a portable
// id of the attempt, every free text redacted, a node's authored detail
// package whole or left out with its reason, accepted records only. The
// order in which ids are asked for decides their numbers: within a layer
// its nodes, edges and actions first, then its default node, members,
// placements and routes, so a layer's own id comes after the layers its
// actions point to.
//
//   auto layer = export_layer(resolved, ids, redactor);
#include "app_server/conversation_export/accepted_view.h"
#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/graph_records.h"
#include "app_server/conversation_export/input_records.h"
#include "graph/model/action.h"
#include "graph/model/edge.h"
#include "graph/model/input_action.h"
#include "graph/model/layer.h"
#include "graph/model/node.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

// "{kind} {id} is not accepted" for the layer, a node or an edge; an
// action's own refusals pass up.
ExportStateResult<conversation_export::ExportResolvedLayer> export_layer(const graph::ResolvedLayer& layer,
                                                                         PortableIds& ids,
                                                                         const ProjectPathRedactor& redactor);
ExportStateResult<conversation_export::ExportNode> export_node(const graph::GraphNode& node, PortableIds& ids,
                                                               const ProjectPathRedactor& redactor);
ExportStateResult<conversation_export::ExportEdge> export_edge(const graph::GraphEdge& edge, PortableIds& ids);

// Refuses an action that is not accepted, an interaction context action and
// a variant outside chip, pill, wide and card.
ExportStateResult<conversation_export::ExportAction> export_action(const graph::GraphAction& action, PortableIds& ids,
                                                                   const ProjectPathRedactor& redactor);
// The question with portable option keys; refuses the control
// "unsupported" and a minimum beyond 32 bits.
ExportStateResult<conversation_export::ExportInputActionSnapshot> export_input_action(
    const graph::InputAction& question, const ProjectPathRedactor& redactor);

// The four variants an export knows; none for any other text.
std::optional<conversation_export::ExportActionVariant> export_variant(const graph::ActionVariant& variant);
conversation_export::ExportInputControl export_control(graph::InputControl control);

}  // namespace vostrek::app_server::conversation_export_service
