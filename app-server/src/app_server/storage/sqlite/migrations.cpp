/*
 * Builds the ordered list of product migrations from one function per version and looks up a
 * single entry by its version number. The list is made once, on first use, and both functions hand
 * out references into that one copy. The lookup goes by position, not by searching the entries, so
 * it relies on the list starting at version 1 and having no gaps, repeats or swaps.
 */
#include "app_server/storage/sqlite/migrations.h"

#include <stdexcept>
#include <string>

#include "app_server/storage/sqlite/migrations/versions.h"

// Each text (in migrations/, a file per version) is fixed once released:
// databases record its SHA-384, and a single changed byte makes them refuse
// to open. Schema validation also reads the archive view and triggers out of
// versions 42, 49, 52 and 55, the thread activity objects out of 55, and
// the route key view and triggers out of 56.
// Add new versions; never edit an old one, not even its white space.

namespace vostrek::app_server::storage::sqlite {

const std::vector<vostrek::sqlite::Migration>& product_migrations() {
  // A function-local static is initialised on the first call, and C++ makes concurrent first
  // callers wait until it is complete. The vector is const and lives until the program ends, so
  // references to it or its entries stay valid after return. A new version goes at the end: an
  // entry put in the middle would shift every later one away from the index its number stands for.
  static const std::vector<vostrek::sqlite::Migration> migrations = {
      migration_texts::v01_product_schema(),
      migration_texts::v02_pellinorvaste_runtime(),
      migration_texts::v03_action_invocations(),
      migration_texts::v04_permission_profiles(),
      migration_texts::v05_product_model_catalog(),
      migration_texts::v06_approval_lifecycle(),
      migration_texts::v07_conversation_imports(),
      migration_texts::v08_action_invocation_leases(),
      migration_texts::v09_canonicalize_legacy_action_invocations(),
      migration_texts::v10_eval_annotations(),
      migration_texts::v11_interaction_context_intents(),
      migration_texts::v12_provider_definitions(),
      migration_texts::v13_family_policy_and_attempt_receipts(),
      migration_texts::v14_editable_harness_model_rules(),
      migration_texts::v15_pre_execution_attempt_receipts(),
      migration_texts::v16_harness_overlay_base(),
      migration_texts::v17_active_family_name_uniqueness(),
      migration_texts::v18_execution_model_plans(),
      migration_texts::v19_execution_lease_reconciliation(),
      migration_texts::v20_node_context_drafts(),
      migration_texts::v21_reset_legacy_harness_rule_overrides(),
      migration_texts::v22_confirmed_composer_contexts(),
      migration_texts::v23_personal_presentation_profiles(),
      migration_texts::v24_completion_executions(),
      migration_texts::v25_personal_presentation_v2(),
      migration_texts::v26_action_input_drafts(),
      migration_texts::v27_submitted_input_attempts(),
      migration_texts::v28_action_input_detach_receipts(),
      migration_texts::v29_interaction_input_draft_revision(),
      migration_texts::v30_personal_presentation_v3(),
      migration_texts::v31_staged_visual_asset_contents(),
      migration_texts::v32_interaction_stop_requests(),
      migration_texts::v33_personal_presentation_v4(),
      migration_texts::v34_reverify_harness_readiness(),
      migration_texts::v35_attempt_native_wait_ended(),
      migration_texts::v36_provider_connection_generation(),
      migration_texts::v37_family_tombstone_cause(),
      migration_texts::v38_agent_invoked_children(),
      migration_texts::v39_harness_readiness_update_due(),
      migration_texts::v40_thread_working_directory(),
      migration_texts::v41_thread_icons(),
      migration_texts::v42_thread_archive(),
      migration_texts::v43_durable_invocation_calls(),
      migration_texts::v44_invocation_input_submission_receipts(),
      migration_texts::v45_invocation_preparation_reservations(),
      migration_texts::v46_invocation_preparation_refusals(),
      migration_texts::v47_personal_presentation_v6(),
      migration_texts::v48_attempt_live_answer_authority(),
      migration_texts::v49_node_run_queue(),
      migration_texts::v50_run_capacity(),
      migration_texts::v51_model_family_roles(),
      migration_texts::v52_paused_runs_archive(),
      migration_texts::v53_run_resumptions(),
      migration_texts::v54_conversation_import_states(),
      migration_texts::v55_thread_activity_indexes(),
      migration_texts::v56_interaction_route_keys(),
  };
  return migrations;
}

const vostrek::sqlite::Migration& product_migration(std::int64_t version) {
  const auto& migrations = product_migrations();
  // The range is checked before the subtraction and the cast, because 0 or a negative version
  // would otherwise become a huge unsigned index. The upper bound follows the size of the list, so
  // it moves when a version is appended: with 56 entries, 1 and 56 pass while 0 and 57 throw.
  if (version < 1 || version > static_cast<std::int64_t>(migrations.size())) {
    throw std::out_of_range("no product migration " + std::to_string(version));
  }
  // Versions count from 1 and the vector from 0, so version 42 is read from index 41.
  return migrations[static_cast<std::size_t>(version - 1)];
}

}  // namespace vostrek::app_server::storage::sqlite
