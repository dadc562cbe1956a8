#pragma once
// A share replaces client keys with portable ids, so the actions that an
// authored detail package mounts are pointed at portable ids too. The same
// walk fixes the order in which the share numbers its nodes, layers and
// actions.
//
//   PortableIds ids;
//   if (auto bound = share_bindings::project_share_bindings(closures, ids); !bound) ...
#include <span>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/builder/portable_ids.h"
#include "graph/error.h"
#include "graph/model/accepted_graph.h"

namespace vostrek::app_server::conversation_export_service::share_bindings {

// Binds the share's portable ids in closure order, then rewrites the
// package of every layer node in place. "conflicting accepted action in
// shared snapshot" for two layer actions with one id and other content;
// a mount that does not resolve carries the binding error's message.
ExportStateResult<void> project_share_bindings(std::span<graph::AcceptedGraphClosure> closures, PortableIds& ids);

// "share_detail_binding_invalid" at "authoredDetail.mounts".
inline graph::ValidationIssue invalid_binding() { return graph::invalid_share_binding(); }

}  // namespace vostrek::app_server::conversation_export_service::share_bindings
