/*
 * Declares the functions that build the migrations, so that the list of them can be put together
 * without seeing their SQL. Those defined beside this header take no input, touch no database and
 * return a version number, a title and a block of SQL text. The number in the function's name
 * matches the version it returns, and later texts build on tables and views left by earlier ones,
 * so the order of versions is part of their meaning.
 */
#pragma once
// One function per released migration of the product database, each in a
// file of its own named for it; migrations.cpp lists them in version order.
#include "support/sqlite/migration.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v01_product_schema();
vostrek::sqlite::Migration v02_pellinorvaste_runtime();
vostrek::sqlite::Migration v03_action_invocations();
vostrek::sqlite::Migration v04_permission_profiles();
vostrek::sqlite::Migration v05_product_model_catalog();
vostrek::sqlite::Migration v06_approval_lifecycle();
vostrek::sqlite::Migration v07_conversation_imports();
vostrek::sqlite::Migration v08_action_invocation_leases();
vostrek::sqlite::Migration v09_canonicalize_legacy_action_invocations();
vostrek::sqlite::Migration v10_eval_annotations();
vostrek::sqlite::Migration v11_interaction_context_intents();
vostrek::sqlite::Migration v12_provider_definitions();
vostrek::sqlite::Migration v13_family_policy_and_attempt_receipts();
vostrek::sqlite::Migration v14_editable_harness_model_rules();
vostrek::sqlite::Migration v15_pre_execution_attempt_receipts();
vostrek::sqlite::Migration v16_harness_overlay_base();
vostrek::sqlite::Migration v17_active_family_name_uniqueness();
vostrek::sqlite::Migration v18_execution_model_plans();
vostrek::sqlite::Migration v19_execution_lease_reconciliation();
vostrek::sqlite::Migration v20_node_context_drafts();
vostrek::sqlite::Migration v21_reset_legacy_harness_rule_overrides();
vostrek::sqlite::Migration v22_confirmed_composer_contexts();
vostrek::sqlite::Migration v23_personal_presentation_profiles();
vostrek::sqlite::Migration v24_completion_executions();
vostrek::sqlite::Migration v25_personal_presentation_v2();
vostrek::sqlite::Migration v26_action_input_drafts();
vostrek::sqlite::Migration v27_submitted_input_attempts();
vostrek::sqlite::Migration v28_action_input_detach_receipts();
vostrek::sqlite::Migration v29_interaction_input_draft_revision();
vostrek::sqlite::Migration v30_personal_presentation_v3();
vostrek::sqlite::Migration v31_staged_visual_asset_contents();
vostrek::sqlite::Migration v32_interaction_stop_requests();
vostrek::sqlite::Migration v33_personal_presentation_v4();
vostrek::sqlite::Migration v34_reverify_harness_readiness();
vostrek::sqlite::Migration v35_attempt_native_wait_ended();
vostrek::sqlite::Migration v36_provider_connection_generation();
vostrek::sqlite::Migration v37_family_tombstone_cause();
vostrek::sqlite::Migration v38_agent_invoked_children();
vostrek::sqlite::Migration v39_harness_readiness_update_due();
vostrek::sqlite::Migration v40_thread_working_directory();
vostrek::sqlite::Migration v41_thread_icons();
vostrek::sqlite::Migration v42_thread_archive();
vostrek::sqlite::Migration v43_durable_invocation_calls();
vostrek::sqlite::Migration v44_invocation_input_submission_receipts();
vostrek::sqlite::Migration v45_invocation_preparation_reservations();
vostrek::sqlite::Migration v46_invocation_preparation_refusals();
vostrek::sqlite::Migration v47_personal_presentation_v6();
vostrek::sqlite::Migration v48_attempt_live_answer_authority();
vostrek::sqlite::Migration v49_node_run_queue();
vostrek::sqlite::Migration v50_run_capacity();
vostrek::sqlite::Migration v51_model_family_roles();
// Replaces the thread_archive_activity view and thus needs an earlier version of it in place.
vostrek::sqlite::Migration v52_paused_runs_archive();
// Both tables refer to interactions with ON DELETE CASCADE, so their rows go when the interaction
// does, provided foreign keys are enforced on the connection.
vostrek::sqlite::Migration v53_run_resumptions();
// The index pairs id with state, so a lookup by id that needs just the state can be answered from
// the index alone.
vostrek::sqlite::Migration v54_conversation_import_states();
// Drops and recreates the view that version 52 defines, so it has to run after it; run the other
// way round, version 52 would put the slower view back.
vostrek::sqlite::Migration v55_thread_activity_indexes();
// Adds a column with ALTER TABLE, which fails if the column is already there, so this text can be
// applied once per database.
vostrek::sqlite::Migration v56_interaction_route_keys();

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
