#pragma once
// A share's authored detail packages name their mounted actions by the
// share's portable ids, so a hosted viewer can resolve them without the
// graph's client keys.
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "graph/model/accepted_graph.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;

namespace share_bindings {

// Rewrites every node's package in place.
ExportStateResult<void> project_share_bindings(std::vector<graph::AcceptedGraphClosure>& closures, PortableIds& ids);

}  // namespace share_bindings

}  // namespace vostrek::app_server::conversation_export_service
