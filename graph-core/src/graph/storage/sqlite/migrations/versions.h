#pragma once
// One function per released migration, each in a file of its own named for
// it; migrations.cpp lists them in version order.
#include "support/sqlite/migration.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v01_graph_schema();
sqlite::Migration v02_action_presentation();
sqlite::Migration v03_navigation_relations();
sqlite::Migration v04_imported_conversations();
sqlite::Migration v05_interaction_action_leases();
sqlite::Migration v06_layer_layout();
sqlite::Migration v07_active_root_action_guard();
sqlite::Migration v08_interaction_context_actions();
sqlite::Migration v09_interaction_input_identity();
sqlite::Migration v10_personal_presentation_attachments();
sqlite::Migration v11_temporal_completions();
sqlite::Migration v12_input_actions();
sqlite::Migration v13_interaction_input_children();
sqlite::Migration v14_imported_input_children();
sqlite::Migration v15_repair_input_action_foreign_keys();
sqlite::Migration v16_search_index();
sqlite::Migration v17_authored_node_details();
sqlite::Migration v18_authored_detail_assets();
sqlite::Migration v19_imported_visual_asset_content();
sqlite::Migration v20_reclaim_detail_asset_content();
sqlite::Migration v21_layer_default_node();
sqlite::Migration v24_interaction_permissions();
sqlite::Migration v25_permission_delete_guard();
sqlite::Migration v26_invoke_resolution_immutability();
sqlite::Migration v27_attached_navigation();
sqlite::Migration v28_imported_action_conversions();
sqlite::Migration v29_imported_provenance_layers();
sqlite::Migration v30_layer_edge_shape();
sqlite::Migration v31_layer_edge_routes();
sqlite::Migration v32_thread_icon_proposals();
sqlite::Migration v33_graph_image_icons();
sqlite::Migration v34_artifact_layers();
sqlite::Migration v35_completion_contracts();
sqlite::Migration v36_durable_invocations();
sqlite::Migration v37_invoke_input_bindings();
sqlite::Migration v38_inert_imported_invocations();
sqlite::Migration v39_invoke_reuse_policy();
sqlite::Migration v40_live_answers();
sqlite::Migration v41_completion_scoped_live_answers();
sqlite::Migration v42_import_receipts();
sqlite::Migration v43_closure_member_indexes();

}  // namespace vostrek::graph::storage::migration_texts
