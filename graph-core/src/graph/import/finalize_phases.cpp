/*
 * Answers every function defined here with the same Internal error, "not built", made by one
 * helper. The session and state arguments stay untouched, so no row is read or written. A caller
 * that passes errors on therefore stops at load_finalize_state, with no FinalizeState to continue
 * from.
 */
#include "graph/import/finalize_state.h"

namespace vostrek::graph::import {

namespace {
GraphError not_built() { return GraphError::internal("not built"); }
}  // namespace

GraphResult<FinalizeState> load_finalize_state(sqlite::Session&, std::string_view) {
  return std::unexpected(not_built());
}
GraphResult<void> finalize_interaction_nodes(sqlite::Session&, FinalizeState&) { return std::unexpected(not_built()); }
GraphResult<void> finalize_content_nodes(sqlite::Session&, FinalizeState&) { return std::unexpected(not_built()); }
GraphResult<void> finalize_layers(sqlite::Session&, FinalizeState&) { return std::unexpected(not_built()); }
GraphResult<void> finalize_provenance_layers(sqlite::Session&, FinalizeState&) { return std::unexpected(not_built()); }
GraphResult<void> finalize_layer_members(sqlite::Session&, FinalizeState&) { return std::unexpected(not_built()); }
GraphResult<void> finalize_context_occurrence_layers(sqlite::Session&, FinalizeState&) {
  return std::unexpected(not_built());
}

}  // namespace vostrek::graph::import
