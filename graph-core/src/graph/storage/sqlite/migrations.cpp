/*
 * Assembles the graph store's schema history into one list, each element coming from a function
 * that returns a version number, a name and its SQL. The order is a dependency and not just
 * numbering: later texts alter, fill or reference tables that earlier ones create, as version 2
 * does with the actions table of version 1.
 */
#include "graph/storage/sqlite/migrations.h"

#include "graph/storage/sqlite/migrations/versions.h"

// Each text (in migrations/, a file per version) is fixed once released:
// stores record its SHA-384, and a single changed byte makes them refuse to
// open. Add new versions; never edit an old one, not even its white space.

namespace vostrek::graph::storage {

// The list is a function-local static: it is built once on the first call, even when threads race
// for it, and the returned reference stays valid until the program's statics are destroyed. Being
// const, it cannot be extended by callers.
const std::vector<sqlite::Migration>& graph_store_migrations() {
  // Position does not give the version, because the numbering has a gap: v24 stands at index 21,
  // right after v21 at index 20. Look a migration up by its own number. A new version goes at the
  // end, after everything its SQL relies on.
  static const std::vector<sqlite::Migration> migrations = {
      migration_texts::v01_graph_schema(),
      migration_texts::v02_action_presentation(),
      migration_texts::v03_navigation_relations(),
      migration_texts::v04_imported_conversations(),
      migration_texts::v05_interaction_action_leases(),
      migration_texts::v06_layer_layout(),
      migration_texts::v07_active_root_action_guard(),
      migration_texts::v08_interaction_context_actions(),
      migration_texts::v09_interaction_input_identity(),
      migration_texts::v10_personal_presentation_attachments(),
      migration_texts::v11_temporal_completions(),
      migration_texts::v12_input_actions(),
      migration_texts::v13_interaction_input_children(),
      migration_texts::v14_imported_input_children(),
      migration_texts::v15_repair_input_action_foreign_keys(),
      migration_texts::v16_search_index(),
      migration_texts::v17_authored_node_details(),
      migration_texts::v18_authored_detail_assets(),
      migration_texts::v19_imported_visual_asset_content(),
      migration_texts::v20_reclaim_detail_asset_content(),
      migration_texts::v21_layer_default_node(),
      migration_texts::v24_interaction_permissions(),
      migration_texts::v25_permission_delete_guard(),
      migration_texts::v26_invoke_resolution_immutability(),
      migration_texts::v27_attached_navigation(),
      migration_texts::v28_imported_action_conversions(),
      migration_texts::v29_imported_provenance_layers(),
      migration_texts::v30_layer_edge_shape(),
      migration_texts::v31_layer_edge_routes(),
      migration_texts::v32_thread_icon_proposals(),
      migration_texts::v33_graph_image_icons(),
      migration_texts::v34_artifact_layers(),
      migration_texts::v35_completion_contracts(),
      migration_texts::v36_durable_invocations(),
      migration_texts::v37_invoke_input_bindings(),
      migration_texts::v38_inert_imported_invocations(),
      migration_texts::v39_invoke_reuse_policy(),
      migration_texts::v40_live_answers(),
      migration_texts::v41_completion_scoped_live_answers(),
      migration_texts::v42_import_receipts(),
      migration_texts::v43_closure_member_indexes(),
  };
  return migrations;
}

}  // namespace vostrek::graph::storage
