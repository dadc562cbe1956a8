#pragma once
// A context the user attached to a message: the node it points at (with the
// interaction and layer it was seen in) and the user's annotations. Its JSON
// form, {"target": {"nodeId", "sourceInteractionNodeId", "sourceLayerId"},
// "annotations"}, is the graph's context draft, so the record is that one.
#include "graph/model/context.h"

namespace vostrek::app_server::product {

using InteractionContextIntent = graph::InteractionContextDraft;

}  // namespace vostrek::app_server::product
