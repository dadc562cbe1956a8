#pragma once
// Small pieces shared by the finalisation phases.
#include "graph/import/finalize_state.h"
#include "graph/storage/sqlite/import_nodes.h"

namespace vostrek::graph::import {

inline storage::import_nodes::ImportScope import_scope(const FinalizeState& state) {
  storage::import_nodes::ImportScope scope;
  if (state.stage.project_id) scope.project_id = state.stage.project_id->value();
  scope.thread_id = state.stage.thread_id.value();
  return scope;
}

}  // namespace vostrek::graph::import
