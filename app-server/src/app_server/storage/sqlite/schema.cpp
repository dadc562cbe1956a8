#include "app_server/storage/sqlite/schema.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/catalog_rows.h"
#include "app_server/storage/sqlite/migrations.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::schema {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

// Wraps the raw SqliteError that single column reads and the pool hand back. The fetch helpers
// already answer with a StorageError, so their errors are passed on without it.
StorageError database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

// Changes the 26 ASCII letters and leaves other bytes, UTF-8 sequences included, as they are, so
// the result depends on no locale. column_from_row relies on it to make a type declared as integer
// compare equal to INTEGER.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// validate_released_objects uses this to turn a kind such as TRIGGER into the lower-case trigger
// that sqlite_schema stores, and the family name index check uses it to compare SQL text without
// regard to letter case.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Listed by hand so that no locale plays a part and a byte above 127, which is negative where char
// is signed, needs no cast as it would for std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops white space everywhere, even between words and inside quoted text, so CHECK (node_id > 0)
// and CHECK(node_id>0) both read as the latter. It suits a search for a short fragment; where word
// boundaries must count, use normalized.
std::string without_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_space(c)) out.push_back(c);
  }
  return out;
}

// Runs of white space become one space; none at either end.
std::string normalized(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (is_space(c)) {
      // The space is only noted here and written when a later character arrives, which is what
      // drops trailing white space. Leading white space is dropped because out is still empty. Two
      // spaces, a, a newline, b and a space thus give a, one space and b.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// A query of one row and one column that answers whether a violation exists.
std::expected<bool, StorageError> violation_exists(Session& session, std::string_view sql) {
  auto found = fetch_scalar<std::optional<bool>>(session, sql);
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer optional is empty when there is no row, the inner one when the value is NULL, and
  // both count as no violation. A query passed here must therefore come out true, not NULL, for
  // what it is meant to refuse.
  return found->value_or(std::nullopt).value_or(false);
}

// The `sql` of one schema object, none when it does not exist.
std::expected<std::optional<std::string>, StorageError> stored_sql(Session& session, std::string_view type,
                                                                   std::string_view name) {
  // An sql value of NULL also gives none: SQLite stores no text for the indexes it makes itself
  // for PRIMARY KEY and UNIQUE constraints. The type must be in lower case, as sqlite_schema holds
  // it, and the name is compared exactly.
  auto sql = fetch_scalar<std::optional<std::string>>(
      session, "SELECT sql FROM sqlite_schema WHERE type = ?1 AND name = ?2", type, name);
  if (!sql) return std::unexpected(std::move(sql.error()));
  return sql->value_or(std::nullopt);
}

struct IndexEntry {
  std::string name;
  bool unique = false;
  bool partial = false;
};

struct IndexEntryRow {
  static std::expected<IndexEntry, vostrek::sqlite::SqliteError> read(const Row& row) {
    vostrek::sqlite::ColumnReader columns(row);
    IndexEntry entry;
    entry.name = columns.get<std::string>("name");
    // SQLite has no boolean type and reports these flags as the integers 0 and 1, hence the
    // comparison.
    entry.unique = columns.get<std::int64_t>("unique") == 1;
    entry.partial = columns.get<std::int64_t>("partial") == 1;
    // get yields plain values and finish yields the expected, so the entry goes out through finish
    // and not directly.
    return columns.finish(std::move(entry));
  }
};

struct IndexColumnRow {
  static std::expected<std::optional<std::string>, vostrek::sqlite::SqliteError> read(const Row& row) {
    return row.get<std::optional<std::string>>("name");
  }
};

// A key column of an index and its collation; NULL reads as empty.
struct IndexKeyRow {
  static std::expected<std::pair<std::string, std::string>, vostrek::sqlite::SqliteError> read(const Row& row) {
    vostrek::sqlite::ColumnReader columns(row);
    auto name = columns.get<std::optional<std::string>>("name");
    auto collation = columns.get<std::optional<std::string>>("coll");
    // An expression has no column name, so it comes out as an empty string and fails the
    // comparison with name and NOCASE later on, without a special case for it.
    return columns.finish(std::pair{name.value_or(""), collation.value_or("")});
  }
};

std::expected<std::vector<IndexEntry>, StorageError> index_list(Session& session, std::string_view table) {
  return fetch_rows<IndexEntryRow>(session, "SELECT name, \"unique\", partial FROM pragma_index_list(?1)", table);
}

// Columns stand in declaration order, since validate_columns compares position by position; a
// column added by ALTER TABLE goes at the end. The fields are name, type in upper case, not-null
// flag and place in the primary key, which counts from 1 and is 0 outside it. In
// action_invocations the key is source_interaction_id, action_id, invocation_key, so
// invocation_key carries 3 although it is the ninth column. A migration that alters one of these
// tables must be matched here, or validate refuses the migrated database.
const std::map<std::string_view, std::vector<Column>>& expected_tables() {
  // What SQLite reports for the schema the 55 migrations build. A column
  // declared INTEGER PRIMARY KEY without NOT NULL reports not-null false.
  static const std::map<std::string_view, std::vector<Column>> tables = {
      {"action_input_attachments",
       {
           {"thread_id", "INTEGER", true, 1},
           {"presenting_interaction_node_id", "INTEGER", true, 2},
           {"presenting_layer_id", "INTEGER", true, 3},
           {"action_id", "INTEGER", true, 4},
           {"source_node_id", "INTEGER", true, 0},
           {"action_json", "TEXT", true, 0},
           {"value_json", "TEXT", true, 0},
           {"committed_at", "TEXT", true, 0},
       }},
      {"action_input_detach_receipts",
       {
           {"thread_id", "INTEGER", true, 1},
           {"presenting_interaction_node_id", "INTEGER", true, 2},
           {"presenting_layer_id", "INTEGER", true, 3},
           {"action_id", "INTEGER", true, 4},
           {"expected_revision", "INTEGER", true, 5},
           {"result_revision", "INTEGER", true, 0},
       }},
      {"action_input_drafts",
       {
           {"thread_id", "INTEGER", false, 1},
           {"revision", "INTEGER", true, 0},
           {"updated_at", "TEXT", true, 0},
       }},
      {"action_invocations",
       {
           {"source_interaction_id", "INTEGER", true, 1},
           {"action_id", "INTEGER", true, 2},
           {"result_interaction_id", "INTEGER", true, 0},
           {"created_at", "TEXT", true, 0},
           {"graph_lease_required", "INTEGER", true, 0},
           {"authoritative", "INTEGER", true, 0},
           {"agent_invoked", "INTEGER", true, 0},
           {"graph_failure_pending", "INTEGER", true, 0},
           {"invocation_key", "TEXT", true, 3},
           {"prepared_graph_node_id", "INTEGER", false, 0},
           {"presenting_layer_id", "INTEGER", false, 0},
       }},
      {"annotation_revisions",
       {
           {"annotation_id", "INTEGER", true, 1},
           {"revision", "INTEGER", true, 2},
           {"author_id", "TEXT", true, 0},
           {"author_display_name", "TEXT", true, 0},
           {"comment", "TEXT", true, 0},
           {"rating", "INTEGER", false, 0},
           {"state", "TEXT", true, 0},
           {"navigation_context_json", "TEXT", true, 0},
           {"evidence_refs_json", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
       }},
      {"annotations",
       {
           {"id", "INTEGER", false, 1},
           {"thread_id", "INTEGER", true, 0},
           {"anchor_json", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
       }},
      {"approval_requests",
       {
           {"request_id", "TEXT", true, 1},
           {"interaction_id", "INTEGER", true, 0},
           {"complete_call_id", "TEXT", true, 0},
           {"harness_session_id", "TEXT", true, 0},
           {"title", "TEXT", true, 0},
           {"reason", "TEXT", true, 0},
           {"action_json", "TEXT", true, 0},
           {"scope_keys_json", "TEXT", true, 0},
           {"scope_description", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
           {"expires_at", "TEXT", false, 0},
       }},
      {"approval_resolutions",
       {
           {"request_id", "TEXT", true, 1},
           {"outcome", "TEXT", true, 0},
           {"actor", "TEXT", true, 0},
           {"decision", "TEXT", false, 0},
           {"rationale", "TEXT", false, 0},
           {"source_request_id", "TEXT", false, 0},
           {"resolved_at", "TEXT", true, 0},
       }},
      {"completion_executions",
       {
           {"interaction_id", "INTEGER", true, 1},
           {"graph_completion_id", "INTEGER", true, 0},
           {"harness_configuration_name", "TEXT", true, 0},
           {"harness_configuration_digest", "TEXT", true, 0},
           {"model_execution_digest", "TEXT", true, 0},
           {"permission_origin_digest", "TEXT", true, 0},
           {"phase", "TEXT", true, 0},
           {"attachment_json", "TEXT", false, 0},
           {"settlement_json", "TEXT", false, 0},
           {"safe_reason", "TEXT", false, 0},
           {"created_at", "TEXT", true, 0},
           {"updated_at", "TEXT", true, 0},
       }},
      {"conversation_import_asset_contents",
       {
           {"conversation_import_id", "TEXT", true, 1},
           {"digest_sha256", "TEXT", true, 2},
           {"content_json", "TEXT", true, 0},
       }},
      {"conversation_imports",
       {
           {"id", "TEXT", true, 1},
           {"source_sha256", "TEXT", true, 0},
           {"export_version", "INTEGER", true, 0},
           {"producer_json", "TEXT", true, 0},
           {"header_json", "TEXT", true, 0},
           {"state", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
           {"published_at", "TEXT", false, 0},
       }},
      {"harness_model_compatibility",
       {
           {"harness_configuration_name", "TEXT", true, 1},
           {"provider_id", "TEXT", true, 2},
           {"model_id", "TEXT", true, 3},
       }},
      {"harness_model_rules",
       {
           {"harness_configuration_name", "TEXT", true, 1},
           {"effect", "TEXT", true, 2},
           {"position", "INTEGER", true, 3},
           {"adapter_id", "TEXT", true, 0},
           {"match_kind", "TEXT", true, 0},
           {"model_pattern", "TEXT", true, 0},
       }},
      {"harness_provider_compatibility",
       {
           {"harness_configuration_name", "TEXT", true, 1},
           {"provider_id", "TEXT", true, 2},
           {"all_models", "INTEGER", true, 0},
           {"preferred_model_id", "TEXT", false, 0},
       }},
      {"imported_turns",
       {
           {"conversation_import_id", "TEXT", true, 1},
           {"source_turn_id", "TEXT", true, 2},
           {"product_interaction_id", "INTEGER", true, 0},
           {"source_origin_json", "TEXT", true, 0},
           {"source_completion_json", "TEXT", true, 0},
       }},
      {"interaction_attempts",
       {
           {"id", "INTEGER", false, 1},
           {"interaction_id", "INTEGER", true, 0},
           {"attempt_number", "INTEGER", true, 0},
           {"started_at", "TEXT", true, 0},
           {"finished_at", "TEXT", false, 0},
           {"family_id", "INTEGER", true, 0},
           {"family_revision", "INTEGER", true, 0},
           {"harness_configuration_name", "TEXT", true, 0},
           {"harness_configuration_revision", "INTEGER", true, 0},
           {"harness_configuration_digest", "TEXT", true, 0},
           {"provider_id", "TEXT", true, 0},
           {"adapter_id", "TEXT", true, 0},
           {"adapter_implementation_version", "INTEGER", true, 0},
           {"model_id", "TEXT", true, 0},
           {"access_contract", "TEXT", true, 0},
           {"outcome", "TEXT", true, 0},
           {"failure_category", "TEXT", false, 0},
           {"effect_boundary", "TEXT", true, 0},
           {"attempt_admission_id", "TEXT", false, 0},
           {"admitted_plan_json", "TEXT", false, 0},
           {"admitted_plan_digest", "TEXT", false, 0},
           {"execution_lease_id", "TEXT", false, 0},
           {"execution_lease_reconciled_at", "TEXT", false, 0},
           {"native_wait_ended_at", "TEXT", false, 0},
           {"live_answer_authority_epoch", "INTEGER", false, 0},
       }},
      {"interaction_context_annotations",
       {
           {"interaction_id", "INTEGER", true, 1},
           {"context_position", "INTEGER", true, 2},
           {"position", "INTEGER", true, 3},
           {"text", "TEXT", true, 0},
       }},
      {"interaction_context_intents",
       {
           {"interaction_id", "INTEGER", true, 1},
           {"position", "INTEGER", true, 2},
           {"target_node_id", "INTEGER", true, 0},
           {"source_interaction_node_id", "INTEGER", true, 0},
           {"source_layer_id", "INTEGER", true, 0},
       }},
      {"interaction_personal_presentation_pins",
       {
           {"interaction_id", "INTEGER", false, 1},
           {"version_key", "TEXT", true, 0},
           {"version_interaction_node_id", "INTEGER", true, 0},
           {"root_layer_id", "INTEGER", true, 0},
           {"pinned_at", "TEXT", true, 0},
       }},
      {"interaction_stop_requests",
       {
           {"interaction_id", "INTEGER", true, 1},
           {"error", "TEXT", false, 0},
       }},
      {"interaction_submitted_input_attachments",
       {
           {"interaction_id", "INTEGER", true, 1},
           {"presenting_interaction_node_id", "INTEGER", true, 2},
           {"presenting_layer_id", "INTEGER", true, 3},
           {"action_id", "INTEGER", true, 4},
           {"source_node_id", "INTEGER", true, 0},
           {"action_json", "TEXT", true, 0},
           {"value_json", "TEXT", true, 0},
           {"committed_at", "TEXT", true, 0},
       }},
      {"interaction_submitted_input_attempts",
       {
           {"interaction_id", "INTEGER", false, 1},
           {"thread_id", "INTEGER", true, 0},
           {"draft_revision", "INTEGER", true, 0},
           {"authority_digest", "TEXT", true, 0},
           {"semantic_digest", "TEXT", true, 0},
           {"state", "TEXT", true, 0},
           {"graph_root_node_id", "INTEGER", false, 0},
           {"child_receipt_json", "TEXT", false, 0},
           {"created_at", "TEXT", true, 0},
           {"bound_at", "TEXT", false, 0},
           {"finished_at", "TEXT", false, 0},
       }},
      {"interactions",
       {
           {"id", "INTEGER", false, 1},
           {"thread_id", "INTEGER", true, 0},
           {"sequence", "INTEGER", true, 0},
           {"text", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
           {"graph_node_id", "INTEGER", false, 0},
           {"completion_status", "TEXT", true, 0},
           {"harness_configuration_name", "TEXT", false, 0},
           {"harness_configuration_digest", "TEXT", false, 0},
           {"completion_output_json", "TEXT", false, 0},
           {"completion_error", "TEXT", false, 0},
           {"permission_profile_id", "TEXT", true, 0},
           {"effective_execution_digest", "TEXT", false, 0},
           {"effective_permission_receipt_json", "TEXT", false, 0},
           {"model_provider_id", "TEXT", false, 0},
           {"provider_model_id", "TEXT", false, 0},
           {"model_family_id", "INTEGER", false, 0},
           {"input_identity", "TEXT", false, 0},
           {"input_digest", "TEXT", false, 0},
           {"input_draft_revision", "INTEGER", false, 0},
           {"route_key", "TEXT", false, 0},
       }},
      {"invocation_preparation_refusals",
       {
           {"result_interaction_id", "INTEGER", false, 1},
           {"native_status", "INTEGER", true, 0},
       }},
      {"legacy_unpinned_personal_presentation_interactions",
       {
           {"interaction_id", "INTEGER", false, 1},
       }},
      {"model_families",
       {
           {"id", "INTEGER", false, 1},
           {"name", "TEXT", true, 0},
           {"kind", "TEXT", true, 0},
           {"system_key", "TEXT", false, 0},
           {"enabled", "INTEGER", true, 0},
           {"position", "INTEGER", true, 0},
           {"revision", "INTEGER", true, 0},
           {"managed_provider_id", "TEXT", false, 0},
           {"policy_id", "TEXT", false, 0},
           {"policy_version", "INTEGER", false, 0},
           {"lifecycle_state", "TEXT", true, 0},
           {"removed_at", "TEXT", false, 0},
           {"tombstone_cause", "TEXT", false, 0},
       }},
      {"model_family_members",
       {
           {"family_id", "INTEGER", true, 1},
           {"position", "INTEGER", true, 2},
           {"provider_id", "TEXT", true, 0},
           {"model_id", "TEXT", true, 0},
           {"roles_json", "TEXT", true, 0},
       }},
      {"model_providers",
       {
           {"id", "TEXT", true, 1},
           {"label", "TEXT", true, 0},
           {"connected", "INTEGER", true, 0},
           {"unavailable_reason_code", "TEXT", false, 0},
           {"unavailable_reason_message", "TEXT", false, 0},
           {"refreshed_at", "TEXT", true, 0},
           {"adapter_id", "TEXT", true, 0},
           {"access_contract", "TEXT", true, 0},
           {"endpoint", "TEXT", false, 0},
           {"credential_reference", "TEXT", false, 0},
           {"lifecycle_state", "TEXT", true, 0},
           {"removed_at", "TEXT", false, 0},
           {"connection_generation", "INTEGER", true, 0},
       }},
      {"node_context_draft_resolutions",
       {
           {"draft_id", "TEXT", true, 1},
           {"thread_id", "INTEGER", true, 0},
           {"outcome", "TEXT", true, 0},
           {"draft_revision", "INTEGER", true, 0},
           {"target_node_id", "INTEGER", true, 0},
           {"source_interaction_node_id", "INTEGER", true, 0},
           {"source_layer_id", "INTEGER", true, 0},
           {"target_node_json", "TEXT", true, 0},
           {"text", "TEXT", true, 0},
           {"resolved_at", "TEXT", true, 0},
           {"composer_text", "TEXT", false, 0},
           {"composer_revision", "INTEGER", true, 0},
           {"dismissed_at", "TEXT", false, 0},
           {"consumed_interaction_id", "INTEGER", false, 0},
       }},
      {"node_context_drafts",
       {
           {"id", "TEXT", true, 1},
           {"thread_id", "INTEGER", true, 0},
           {"target_node_id", "INTEGER", true, 0},
           {"source_interaction_node_id", "INTEGER", true, 0},
           {"source_layer_id", "INTEGER", true, 0},
           {"target_node_json", "TEXT", true, 0},
           {"text", "TEXT", true, 0},
           {"revision", "INTEGER", true, 0},
           {"created_at", "TEXT", true, 0},
           {"updated_at", "TEXT", true, 0},
       }},
      {"node_runs",
       {
           {"result_interaction_id", "INTEGER", false, 1},
           {"thread_id", "INTEGER", true, 0},
           {"node_id", "INTEGER", true, 0},
       }},
      {"open_approval_requests",
       {
           {"request_id", "TEXT", true, 1},
       }},
      {"personal_presentation_policy",
       {
           {"singleton", "INTEGER", true, 1},
           {"profile_thread_id", "INTEGER", true, 0},
           {"active_version_key", "TEXT", true, 0},
       }},
      {"personal_presentation_versions",
       {
           {"version_key", "TEXT", true, 1},
           {"profile_interaction_id", "INTEGER", true, 0},
           {"graph_node_id", "INTEGER", false, 0},
           {"root_layer_id", "INTEGER", false, 0},
           {"published_at", "TEXT", false, 0},
           {"retired", "INTEGER", true, 0},
       }},
      {"product_harnesses",
       {
           {"configuration_name", "TEXT", true, 1},
           {"label", "TEXT", true, 0},
           {"product_visible", "INTEGER", true, 0},
           {"available", "INTEGER", true, 0},
           {"unavailable_reason_code", "TEXT", false, 0},
           {"unavailable_reason_message", "TEXT", false, 0},
           {"configuration_revision", "INTEGER", true, 0},
           {"configuration_digest", "TEXT", true, 0},
           {"model_rules_present", "INTEGER", true, 0},
           {"execution_access_contracts_json", "TEXT", true, 0},
           {"family_policy_id", "TEXT", false, 0},
           {"family_policy_version", "INTEGER", false, 0},
           {"model_rules_modified", "INTEGER", true, 0},
           {"runtime_configuration_revision", "INTEGER", true, 0},
           {"runtime_configuration_digest", "TEXT", true, 0},
           {"readiness_update_due", "INTEGER", true, 0},
           {"runtime_recipe", "TEXT", true, 0},
       }},
      {"product_model_preferences",
       {
           {"singleton", "INTEGER", true, 1},
           {"default_harness_configuration_name", "TEXT", true, 0},
           {"default_provider_id", "TEXT", true, 0},
           {"defaults_modified", "INTEGER", true, 0},
           {"default_family_id", "INTEGER", false, 0},
       }},
      {"projects",
       {
           {"id", "INTEGER", false, 1},
           {"name", "TEXT", true, 0},
           {"path", "TEXT", true, 0},
           {"created_at", "TEXT", true, 0},
           {"updated_at", "TEXT", true, 0},
           {"group_project_id", "INTEGER", false, 0},
       }},
      {"provider_models",
       {
           {"provider_id", "TEXT", true, 1},
           {"model_id", "TEXT", true, 2},
           {"label", "TEXT", true, 0},
           {"provider_order", "INTEGER", true, 0},
           {"visible", "INTEGER", true, 0},
           {"available", "INTEGER", true, 0},
           {"unavailable_reason_code", "TEXT", false, 0},
           {"unavailable_reason_message", "TEXT", false, 0},
           {"provider_default", "INTEGER", true, 0},
           {"replacement_model_id", "TEXT", false, 0},
           {"metadata_json", "TEXT", true, 0},
       }},
      {"run_capacity_waits",
       {
           {"interaction_id", "INTEGER", false, 1},
       }},
      {"run_discards",
       {
           {"interaction_id", "INTEGER", false, 1},
           {"discarded_at", "TEXT", true, 0},
       }},
      {"run_resumptions",
       {
           {"interaction_id", "INTEGER", false, 1},
           {"resumed_at", "TEXT", true, 0},
       }},
      {"thread_creation_requests",
       {
           {"request_id", "TEXT", true, 1},
           {"payload", "TEXT", true, 0},
           {"thread_id", "INTEGER", true, 0},
       }},
      {"thread_execution_constraints",
       {
           {"thread_id", "INTEGER", false, 1},
           {"required_provider_adapter_id", "TEXT", true, 0},
       }},
      {"threads",
       {
           {"id", "INTEGER", false, 1},
           {"title", "TEXT", true, 0},
           {"project_id", "INTEGER", false, 0},
           {"created_at", "TEXT", true, 0},
           {"updated_at", "TEXT", true, 0},
           {"harness_configuration_name", "TEXT", true, 0},
           {"permission_profile_id", "TEXT", true, 0},
           {"conversation_import_id", "TEXT", false, 0},
           {"surface", "TEXT", true, 0},
           {"personal_presentation_version_key", "TEXT", false, 0},
           {"working_directory", "TEXT", false, 0},
           {"checkout_context_json", "TEXT", false, 0},
           {"icon", "TEXT", false, 0},
           {"icon_selection_eligible", "INTEGER", true, 0},
           {"archived_at", "TEXT", false, 0},
       }},
  };
  return tables;
}

struct ForeignKey {
  std::string_view table;
  std::string_view column;
  std::string_view parent_table;
  std::string_view parent_column;
  // Spelled as SQLite reports it, in upper case with a single space, as in SET NULL. A key
  // declared without an ON DELETE clause is reported as NO ACTION.
  std::string_view on_delete;
};

// A required index described by what it covers. Its name is no part of the requirement, so a
// migration may rename it without a change here.
struct Index {
  std::string_view table;
  // Given in key order. An index on sequence, thread_id does not stand in for one on thread_id,
  // sequence, because it does not lead with thread_id for lookups by thread.
  std::vector<std::string_view> columns;
  // Compared for equality, so a unique index does not satisfy an entry that asks for a non-unique
  // one: it would reject rows that the entry leaves room for.
  bool unique = false;
};

struct Invariant {
  // Since a NULL answer counts as no violation, a query uses IS NOT where a NULL, such as the
  // missing side of a LEFT JOIN, has to count as a breach. IS NOT yields true or false even for
  // NULL, while <> yields NULL and would let the row pass.
  std::string_view violation;  // answers true when one exists
  std::string_view text;
};

// Shared by two entries whose order matters. The first demands one policy row and one profile
// thread. The second then reads profile_thread_id through a bare subquery, which stands for a
// definite thread because the policy is known to have a single row.
constexpr std::string_view personal_presentation_text =
    "stored personal presentation profile, versions, or pins are inconsistent";

// The stored rows' own invariants, checked in this order after their
// referential integrity.
const std::vector<Invariant>& stored_invariants() {
  // A thread without an import has a NULL conversation_import_id, which equals no import, so the
  // staging exemption does not reach it. The legacy invocation rule groups rows by scope and
  // action_id: threads 4 and 9 of project 7 both fall under project:7, so authoritative values 1
  // and 0 sum to 1 and pass, while 1 and 1 sum to 2 and are refused. The prefixes keep project 7
  // apart from thread 7. In the last rule, a key other than legacy without a prepared node must be
  // backed by a submission receipt.
  static const std::vector<Invariant> invariants = {
      // A staging import's thread gets its first interaction with its
      // first turn; one cut off before it is the start-up sweep's to remove.
      {"SELECT EXISTS (SELECT 1 FROM threads WHERE NOT EXISTS "
       "(SELECT 1 FROM interactions WHERE interactions.thread_id = threads.id) AND NOT EXISTS "
       "(SELECT 1 FROM conversation_imports ci WHERE ci.id = threads.conversation_import_id AND ci.state = "
       "'staging'))",
       "every stored thread must have a root interaction"},
      {"SELECT (SELECT COUNT(*) FROM personal_presentation_policy) <> 1 "
       "OR (SELECT COUNT(*) FROM threads WHERE surface = 'personal_presentation_profile') <> 1",
       personal_presentation_text},
      {"SELECT EXISTS (SELECT 1 FROM personal_presentation_policy AS policy "
       "LEFT JOIN threads ON threads.id = policy.profile_thread_id "
       "LEFT JOIN personal_presentation_versions AS active ON active.version_key = policy.active_version_key "
       "WHERE policy.singleton <> 1 OR threads.surface IS NOT 'personal_presentation_profile' "
       "OR active.retired IS NOT 0) "
       "OR EXISTS (SELECT 1 FROM personal_presentation_versions AS versions "
       "LEFT JOIN interactions ON interactions.id = versions.profile_interaction_id "
       "WHERE interactions.thread_id IS NOT (SELECT profile_thread_id FROM personal_presentation_policy) "
       "OR (versions.graph_node_id IS NULL) <> (versions.root_layer_id IS NULL)) "
       "OR EXISTS (SELECT 1 FROM interaction_personal_presentation_pins AS pins "
       "JOIN interactions ON interactions.id = pins.interaction_id "
       "JOIN threads ON threads.id = interactions.thread_id "
       "LEFT JOIN personal_presentation_versions AS versions ON versions.version_key = pins.version_key "
       "WHERE threads.surface <> 'conversation' OR threads.conversation_import_id IS NOT NULL "
       "OR pins.version_interaction_node_id IS NOT versions.graph_node_id "
       "OR pins.root_layer_id IS NOT versions.root_layer_id) "
       "OR EXISTS (SELECT 1 FROM threads WHERE personal_presentation_version_key IS NOT NULL "
       "AND surface <> 'conversation')",
       personal_presentation_text},
      {"SELECT EXISTS (SELECT 1 FROM action_invocations "
       "JOIN interactions AS sources ON sources.id = action_invocations.source_interaction_id "
       "JOIN interactions AS results ON results.id = action_invocations.result_interaction_id "
       "WHERE sources.thread_id <> results.thread_id)",
       "action invocation source and result must belong to the same thread"},
      {"SELECT EXISTS (SELECT 1 FROM action_invocations "
       "JOIN interactions AS sources ON sources.id = action_invocations.source_interaction_id "
       "JOIN threads ON threads.id = sources.thread_id "
       "WHERE action_invocations.prepared_graph_node_id IS NULL AND action_invocations.invocation_key = 'legacy' "
       "GROUP BY CASE WHEN threads.project_id IS NOT NULL THEN 'project:' || threads.project_id "
       "ELSE 'thread:' || threads.id END, action_invocations.action_id "
       "HAVING SUM(action_invocations.authoritative) <> 1)",
       "a node-owned action must have exactly one authoritative invocation result in its project scope"},
      {"SELECT EXISTS (SELECT 1 FROM action_invocations "
       "WHERE trim(invocation_key, ' ' || char(9, 10, 11, 12, 13)) = '' "
       "OR (prepared_graph_node_id IS NOT NULL AND (prepared_graph_node_id <= 0 OR authoritative <> 1)) "
       "OR (prepared_graph_node_id IS NULL AND invocation_key <> 'legacy' "
       "AND (authoritative <> 1 OR agent_invoked <> 0 OR NOT EXISTS (SELECT 1 FROM "
       "invocation_input_submission_receipts AS receipts "
       "WHERE receipts.result_interaction_id = action_invocations.result_interaction_id))))",
       "durable invocation identity is invalid"},
  };
  return invariants;
}

// The history invariants, checked after the catalog rows.
const std::vector<Invariant>& history_invariants() {
  // The approval query ties outcome, actor and decision together: a session_grant row must be
  // approved, approve_once and have a source_request_id, while a user row must have none.
  // Annotation revisions must run from 1 without a gap, so revision 1 exists, none is below it,
  // and the count equals the highest number. Revisions 1, 2, 3 give 3 and 3; revisions 1, 2, 4
  // give 3 and 4 and are refused. This rests on the primary key over annotation_id and revision,
  // confirmed earlier, which rules out duplicates.
  static const std::vector<Invariant> invariants = {
      {"SELECT EXISTS (SELECT 1 FROM approval_resolutions WHERE "
       "outcome NOT IN ('approved', 'denied', 'cancelled', 'expired', 'aborted') "
       "OR actor NOT IN ('user', 'session_grant', 'harness', 'host') "
       "OR (decision IS NOT NULL AND decision NOT IN ('approve_once', 'approve_always', 'deny')) "
       "OR (outcome = 'approved' AND decision IS NOT 'approve_once' AND decision IS NOT 'approve_always') "
       "OR (outcome = 'denied' AND decision IS NOT 'deny') "
       "OR (outcome IN ('cancelled', 'expired', 'aborted') AND decision IS NOT NULL) "
       "OR (actor = 'user' AND (outcome NOT IN ('approved', 'denied') OR source_request_id IS NOT NULL)) "
       "OR (actor = 'session_grant' AND (outcome <> 'approved' OR decision IS NOT 'approve_once' "
       "OR source_request_id IS NULL)) "
       "OR (actor IN ('harness', 'host') AND (outcome IN ('approved', 'denied') OR source_request_id IS NOT NULL)))",
       "stored approval resolution contains an unsupported product value"},
      {"SELECT EXISTS (SELECT 1 FROM approval_requests WHERE NOT EXISTS (SELECT 1 FROM approval_resolutions "
       "WHERE approval_resolutions.request_id = approval_requests.request_id) AND NOT EXISTS (SELECT 1 FROM "
       "open_approval_requests WHERE open_approval_requests.request_id = approval_requests.request_id))",
       "every unresolved approval request must be listed as open"},
      {"SELECT EXISTS (SELECT 1 FROM annotations WHERE "
       "NOT EXISTS (SELECT 1 FROM annotation_revisions AS revisions "
       "WHERE revisions.annotation_id = annotations.id AND revisions.revision = 1) "
       "OR (SELECT COUNT(*) FROM annotation_revisions AS revisions WHERE revisions.annotation_id = annotations.id) "
       "<> (SELECT MAX(revision) FROM annotation_revisions AS revisions "
       "WHERE revisions.annotation_id = annotations.id)) "
       "OR EXISTS (SELECT 1 FROM annotation_revisions WHERE revision <= 0 "
       "OR state NOT IN ('active', 'retracted') "
       "OR (rating IS NOT NULL AND (rating < 1 OR rating > 4)) "
       "OR trim(author_id, ' ' || char(9, 10, 11, 12, 13)) = '' "
       "OR trim(author_display_name, ' ' || char(9, 10, 11, 12, 13)) = '' "
       "OR (state = 'active' AND trim(comment, ' ' || char(9, 10, 11, 12, 13)) = '') "
       "OR (state = 'retracted' AND (comment <> '' OR rating IS NOT NULL)) "
       "OR NOT json_valid(navigation_context_json) OR NOT json_valid(evidence_refs_json))",
       "stored annotation history contains invalid rows"},
  };
  return invariants;
}

// Stops at the first breach, so the order of the vector decides which message is reported, and a
// later query may build on what an earlier one has established. An error from the query itself is
// returned as it is and not taken for a breach.
Checked check_invariants(Session& session, const std::vector<Invariant>& invariants) {
  for (const auto& invariant : invariants) {
    auto found = violation_exists(session, invariant.violation);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::unexpected(incompatible(invariant.text));
  }
  return {};
}

// Pairs the live table with its entry in expected_tables, so the list in validate needs to give
// names alone.
Checked validate_table(Session& session, std::string_view table) {
  return validate_columns(session, table, expected_columns(table));
}

Checked validate_node_run_check(Session& session) {
  auto sql = stored_sql(session, "table", "node_runs");
  if (!sql) return std::unexpected(std::move(sql.error()));
  // validate compares the columns of node_runs before it calls this, so a missing table is refused
  // there as a mismatch. Should the text be absent here all the same, that is reported as a
  // database error.
  if (!*sql) {
    return std::unexpected(
        database(vostrek::sqlite::SqliteError::column("the schema holds no statement of table node_runs")));
  }
  if (without_whitespace(**sql).find("CHECK(node_id>0)") == std::string::npos) {
    return std::unexpected(incompatible("table node_runs is missing its positive node id check"));
  }
  return {};
}

}  // namespace

// The verdict that the database itself is unsuitable, as opposed to database(), which reports that
// SQLite or the pool could not deliver an answer.
StorageError incompatible(std::string_view text) { return StorageError::incompatible_schema(text); }

// Turns one row of the query in validate_columns into a Column. Values are read by the column
// names of that query, so a change to its select list has to be made here as well. The first read
// that fails ends the conversion with a database error.
std::expected<Column, StorageError> column_from_row(const Row& row) {
  auto name = row.get<std::string>("name");
  if (!name) return std::unexpected(database(std::move(name.error())));
  auto type = row.get<std::string>("type");
  if (!type) return std::unexpected(database(std::move(type.error())));
  auto not_null = row.get<std::int64_t>("notnull");
  if (!not_null) return std::unexpected(database(std::move(not_null.error())));
  auto key = row.get<std::int64_t>("pk");
  if (!key) return std::unexpected(database(std::move(key.error())));
  // The type is raised to upper case so that the spelling used in a migration does not matter. The
  // key value stays a number because it gives the place in a composite key: in provider_models,
  // provider_id has 1 and model_id has 2.
  return Column{std::move(*name), ascii_upper(std::move(*type)), *not_null == 1, *key};
}

// The span points into the static map and owns nothing, so it stays valid after the call returns.
std::span<const Column> expected_columns(std::string_view table) {
  const auto& tables = expected_tables();
  auto found = tables.find(table);
  if (found == tables.end()) return {};
  return found->second;
}

// Tells a database without product tables from one whose product tables no migration history
// accounts for. If none of the three named tables exists it passes, whatever else it holds; a
// single one of them is enough to demand the migration table. Which migrations that table records
// is not looked at here.
Checked validate_existing_or_empty(Session& session) {
  auto count = fetch_scalar<std::int64_t>(
      session,
      "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('projects', 'threads', 'interactions')");
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->value_or(0) == 0) return {};
  auto history = stored_sql(session, "table", vostrek::sqlite::migration_table);
  if (!history) return std::unexpected(std::move(history.error()));
  if (!*history) return std::unexpected(incompatible("product tables exist without Vostrek migration history"));
  return {};
}

// Compares the rows position by position, so one extra, missing or moved column refuses the table,
// and the message names the table but not the column. Defaults, collations and CHECK constraints
// are not selected by the query and do not affect the result, which is why node_runs has a check
// of its own.
Checked validate_columns(Session& session, std::string_view table, std::span<const Column> expected) {
  auto columns =
      fetch_rows_with(session, column_from_row, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)", table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (!std::ranges::equal(*columns, expected)) {
    return std::unexpected(incompatible(fmt::format("table {} does not match the supported schema", table)));
  }
  return {};
}

// Looks for a key with these exact properties and ignores others, so an additional key on the
// table does not fail the check. SQLite lists a key over several columns as one row per column,
// and the query tests one such row, so a key of two columns takes two calls. The delete action is
// part of the match: a key changed from CASCADE to RESTRICT is refused with the same message as
// one that is missing.
Checked validate_foreign_key(Session& session, std::string_view table, std::string_view column,
                             std::string_view parent_table, std::string_view parent_column,
                             std::string_view on_delete) {
  // The words from, table and to are SQL keywords and need the double quotes. A key declared
  // without a parent column reports NULL for to, which equals nothing, so the migration has to
  // name the parent column for this to match.
  auto present = fetch_scalar<bool>(session,
                                    "SELECT EXISTS (SELECT 1 FROM pragma_foreign_key_list(?1) "
                                    "WHERE \"from\" = ?2 AND \"table\" = ?3 AND \"to\" = ?4 AND on_delete = ?5)",
                                    table, column, parent_table, parent_column, on_delete);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!present->value_or(false)) {
    return std::unexpected(incompatible(fmt::format("table {} is missing the required {} foreign key", table, column)));
  }
  return {};
}

// Succeeds on the first full index that has the wanted uniqueness and exactly the wanted columns
// in order. With thread_id, sequence wanted, an index on thread_id, sequence, id does not count.
// Because indexes are judged by content, the ones SQLite makes for PRIMARY KEY and UNIQUE
// constraints can satisfy it too. Collation and sort direction are not compared; the index whose
// collation matters has validate_active_family_name_index.
Checked validate_index(Session& session, std::string_view table, std::span<const std::string_view> columns,
                       bool unique) {
  auto indexes = index_list(session, table);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  for (const auto& index : *indexes) {
    // A partial index covers just the rows its WHERE clause admits, so a unique one would leave
    // duplicates possible among the others and cannot stand in for a full index.
    if (index.unique != unique || index.partial) continue;
    auto names = fetch_rows<IndexColumnRow>(session, "SELECT name FROM pragma_index_info(?1)", index.name);
    if (!names) return std::unexpected(std::move(names.error()));
    const bool same =
        std::ranges::equal(*names, columns, [](const std::optional<std::string>& name, std::string_view expected) {
          return name.has_value() && *name == expected;
        });
    if (same) return {};
  }
  // Reached when no index matched. The columns are joined for the message, which for interactions
  // may end in: unique index on thread_id, sequence.
  std::string joined;
  for (const auto& column : columns) {
    if (!joined.empty()) joined += ", ";
    joined += column;
  }
  return std::unexpected(incompatible(
      fmt::format("table {} is missing its required {} index on {}", table, unique ? "unique" : "non-unique", joined)));
}

namespace {

// A view, trigger or index whose stored text must read as the newest of the
// named migrations that creates it, white space aside.
struct ReleasedObject {
  // In upper case, because it becomes part of the text searched for in the migrations; it is
  // lowered again for the lookup in sqlite_schema.
  std::string_view kind;  // as written after CREATE
  std::string_view name;
};

// Compares text and not effect: the expected statement is cut out of the migration SQL and held
// against what sqlite_schema stores. The versions must run from newest to oldest, because the
// search stops at the first migration that has the statement. When a later migration recreates one
// of these objects, its number has to go to the front of the caller's list; otherwise the older
// text is expected and a fully migrated database is refused.
Checked validate_released_objects(Session& session, std::span<const ReleasedObject> objects,
                                  std::initializer_list<std::int64_t> versions, std::string_view what) {
  for (const auto& object : objects) {
    // Found by plain text search, so the migration must write CREATE, the kind and the name with
    // single spaces, without IF NOT EXISTS or quotes. An object of the same kind whose longer name
    // begins with this one must not come earlier in the same migration, since find would stop
    // there.
    const std::string opening = fmt::format("CREATE {} {}", object.kind, object.name);
    std::string_view expected;
    for (std::int64_t version : versions) {
      const std::string_view sql = product_migration(version).sql;
      const auto start = sql.find(opening);
      if (start == std::string_view::npos) continue;
      const bool trigger = object.kind == "TRIGGER";
      // A trigger body has semicolons of its own, so a trigger is cut at END; and other kinds at
      // the first semicolon. This asks two things of the migration text: no CASE in a trigger body
      // may be closed by END; ahead of the trigger's own end, and no view or index may contain a
      // semicolon within its statement.
      const auto end = trigger ? sql.find("END;", start) : sql.find(';', start);
      if (end == std::string_view::npos) continue;
      // SQLite stores a statement without its closing semicolon, so that is left out here while
      // the word END is kept. For a trigger that starts at 100 with END; at 400 the length is 403
      // - 100 = 303; for an index that starts at 100 with its semicolon at 180 it is 80.
      expected = sql.substr(start, (trigger ? end + 3 : end) - start);
      break;
    }
    if (expected.empty()) {
      // Whether a definition is found depends on the object list and the migrations built into the
      // program, not on the database. It is therefore thrown as a programming error and not
      // returned as a refusal.
      throw std::logic_error(fmt::format("no migration defines the {} {}", what, object.name));
    }
    auto stored = stored_sql(session, ascii_lower(std::string(object.kind)), object.name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The test for an empty result must come first, because reading **stored without a value is
    // undefined. White space may differ, but letter case and everything else may not. A missing
    // object and an altered one give the same message.
    if (!*stored || normalized(**stored) != normalized(expected)) {
      return std::unexpected(incompatible(fmt::format("{} {} does not match the supported schema", what, object.name)));
    }
  }
  return {};
}

}  // namespace

Checked validate_archive_authority(Session& session) {
  static constexpr ReleasedObject objects[] = {
      {"VIEW", "thread_archive_activity"},
      {"TRIGGER", "thread_archive_busy"},
      {"TRIGGER", "archived_thread_interaction_insert"},
      {"TRIGGER", "archived_thread_interaction_start"},
      {"TRIGGER", "archived_thread_attempt_insert"},
      {"TRIGGER", "archived_thread_execution_insert"},
      {"TRIGGER", "archived_thread_execution_start"},
      {"TRIGGER", "archived_thread_input_insert"},
      {"TRIGGER", "archived_thread_input_start"},
  };
  // Newest first: an object that 55 does not create is looked for in 52, then 49, then 42. A
  // version without the object is passed over, so one list can serve objects that were last
  // changed at different times.
  return validate_released_objects(session, objects, {55, 52, 49, 42}, "archive authority object");
}

// These are compared as text because validate_index could not do it: it skips partial indexes,
// would not notice a changed WHERE clause and knows nothing of triggers.
Checked validate_thread_activity_objects(Session& session) {
  static constexpr ReleasedObject objects[] = {
      {"INDEX", "interactions_thread_status"},
      {"INDEX", "interaction_attempts_unended"},
      {"INDEX", "interaction_submitted_input_attempts_open"},
      {"INDEX", "completion_executions_unsettled"},
      {"TRIGGER", "approval_request_opened"},
      {"TRIGGER", "approval_request_resolved"},
      {"TRIGGER", "approval_request_reopened"},
  };
  return validate_released_objects(session, objects, {55}, "thread activity object");
}

// A route key the writes stop keeping would let a conversation continue on
// a route it no longer may.
Checked validate_route_keys(Session& session) {
  static constexpr ReleasedObject objects[] = {
      {"VIEW", "interaction_route_keys"},
      {"TRIGGER", "interaction_route_key_insert"},
      {"TRIGGER", "interaction_route_key_update"},
      {"TRIGGER", "interaction_route_key_attempt_insert"},
      {"TRIGGER", "interaction_route_key_attempt_update"},
      {"TRIGGER", "interaction_route_key_attempt_delete"},
      {"TRIGGER", "interaction_route_key_invocation_insert"},
      {"TRIGGER", "interaction_route_key_invocation_update"},
      {"TRIGGER", "interaction_route_key_invocation_delete"},
  };
  // One version is enough as long as 56 holds the newest definition of each object. A later
  // migration that recreates some of them goes in front of 56, which has to stay for the rest.
  return validate_released_objects(session, objects, {56}, "route key object");
}

// Looks for the index that keeps family names unique among active families regardless of ASCII
// letter case, while a family in another lifecycle state may share a name. validate_index cannot
// express this, as it skips partial indexes and ignores collation. A candidate that fails a test
// is passed over, and the refusal comes once the list is exhausted.
Checked validate_active_family_name_index(Session& session) {
  auto indexes = index_list(session, "model_families");
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  for (const auto& index : *indexes) {
    // A full unique index would also block a name still held by a family that is no longer active,
    // so it is not accepted in place of the partial one.
    if (!index.unique || !index.partial) continue;
    auto keys =
        fetch_rows<IndexKeyRow>(session, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE \"key\" = 1", index.name);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (keys->size() != 1 || (*keys)[0] != std::pair<std::string, std::string>{"name", "NOCASE"}) continue;
    auto sql = stored_sql(session, "index", index.name);
    if (!sql) return std::unexpected(std::move(sql.error()));
    if (!*sql) continue;
    // This string must stay alive and unchanged while rest and pieces are in use, since both are
    // views into it.
    const std::string text = ascii_lower(without_whitespace(**sql));
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    // Splits the text at each where. CREATE UNIQUE INDEX i ON model_families(name COLLATE NOCASE)
    // WHERE lifecycle_state = 'active' gives createuniqueindexionmodel_families(namecollatenocase)
    // and lifecycle_state='active'. When no further where is found, at is npos, substr takes all
    // that is left and the loop ends.
    while (true) {
      const auto at = rest.find("where");
      pieces.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 5);
    }
    // Two pieces mean that where occurs once, as the start of the condition. An index whose own
    // name contained where would give three and not match. The condition is compared whole, so a
    // further AND term or parentheses around it fail as well.
    if (pieces.size() == 2 && pieces[1] == "lifecycle_state='active'") return {};
  }
  return std::unexpected(incompatible("table model_families is missing its active-only unique name index"));
}

// Runs the whole check on one connection, which the local variable holds until the inner validate
// returns, as the session reference passed on depends on it. A failure to get a connection is a
// database error and says nothing of the schema.
Checked validate(const vostrek::sqlite::Pool& pool) {
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(database(std::move(connection.error())));
  return validate(*connection);
}

// Expects a database whose migrations have been applied, up to the highest version consulted
// above. An empty database, which validate_existing_or_empty lets pass, is refused here at the
// first object looked for. Structure comes before rows, because the row queries name these tables
// and columns and would otherwise fail with an SQL error where a clear mismatch could be reported.
Checked validate(Session& session) {
  // The archive guard and what the thread reads find their work by,
  // exactly as released.
  if (auto checked = validate_archive_authority(session); !checked) return checked;
  if (auto checked = validate_thread_activity_objects(session); !checked) return checked;
  if (auto checked = validate_route_keys(session); !checked) return checked;

  // Tables, foreign keys and indexes.
  const auto table = [&](std::string_view name) { return validate_table(session, name); };
  const auto foreign_key = [&](const ForeignKey& key) {
    return validate_foreign_key(session, key.table, key.column, key.parent_table, key.parent_column, key.on_delete);
  };
  const auto index = [&](const Index& wanted) {
    return validate_index(session, wanted.table, wanted.columns, wanted.unique);
  };

  // Checks are collected first and run afterwards in the order in which they were added, so a
  // position in this list decides which of several mismatches is reported. The entries capture
  // locals by reference, so the vector must not outlive this function.
  std::vector<std::function<Checked()>> structure;
  for (auto check : std::initializer_list<std::function<Checked()>>{
           [&] { return table("projects"); },
           [&] { return table("thread_creation_requests"); },
           [&] {
             return foreign_key({"thread_creation_requests", "thread_id", "threads", "id", "CASCADE"});
           },
           [&] { return table("thread_execution_constraints"); },
           [&] {
             return foreign_key({"thread_execution_constraints", "thread_id", "threads", "id", "CASCADE"});
           },
           [&] { return table("threads"); },
           [&] { return table("node_runs"); },
           [&] {
             return foreign_key({"node_runs", "result_interaction_id", "interactions", "id", "CASCADE"});
           },
           [&] {
             return foreign_key({"node_runs", "thread_id", "threads", "id", "CASCADE"});
           },
           [&] {
             return index({"node_runs", {"thread_id", "node_id"}, false});
           },
           [&] { return validate_node_run_check(session); },
       }) {
    // The elements of an initializer_list are const, so check is already a copy; moving it saves
    // making a second one.
    structure.push_back(std::move(check));
  }
  for (std::string_view run_table : {"run_capacity_waits", "run_resumptions", "run_discards"}) {
    // run_table is captured by value because the check runs after the loop, when the loop variable
    // is gone and a reference to it would dangle.
    structure.push_back([&, run_table] { return table(run_table); });
    structure.push_back([&, run_table] {
      return foreign_key({run_table, "interaction_id", "interactions", "id", "CASCADE"});
    });
  }
  // A new table needs three things: its name here, its columns in expected_tables, and its foreign
  // keys and indexes in the lists below.
  for (std::string_view name : {
           "interactions",
           "personal_presentation_versions",
           "personal_presentation_policy",
           "interaction_personal_presentation_pins",
           "legacy_unpinned_personal_presentation_interactions",
           "interaction_stop_requests",
           "interaction_attempts",
           "invocation_preparation_refusals",
           "interaction_context_intents",
           "interaction_context_annotations",
           "node_context_drafts",
           "node_context_draft_resolutions",
           "action_input_drafts",
           "action_input_attachments",
           "action_input_detach_receipts",
           "interaction_submitted_input_attempts",
           "interaction_submitted_input_attachments",
           "conversation_imports",
           "conversation_import_asset_contents",
           "imported_turns",
           "action_invocations",
           "completion_executions",
           "model_providers",
           "provider_models",
           "product_harnesses",
           "harness_model_rules",
           "harness_provider_compatibility",
           "harness_model_compatibility",
           "model_families",
           "model_family_members",
           "product_model_preferences",
           "approval_requests",
           "approval_resolutions",
           "open_approval_requests",
           "annotations",
           "annotation_revisions",
       }) {
    // The view is copied into the check for the same reason as run_table above. Copying is cheap
    // and sound, as it points at a string literal.
    structure.push_back([&, name] { return table(name); });
  }
  // Some entries, such as the one on provider_models, repeat a primary key and can be met by the
  // index SQLite builds for it. SQLite treats NULLs as distinct in a unique index, so the entry on
  // prepared_graph_node_id leaves room for many invocations without a prepared node, and the one
  // on system_key for many families without a system key.
  static const std::vector<Index> indexes_before_names = {
      {"projects", {"path"}, true},
      {"interactions", {"thread_id", "sequence"}, true},
      {"node_context_drafts", {"thread_id", "target_node_id"}, true},
      {"action_input_attachments",
       {"thread_id", "presenting_interaction_node_id", "presenting_layer_id", "action_id"},
       false},
      {"interaction_submitted_input_attempts", {"thread_id", "interaction_id"}, true},
      {"interaction_submitted_input_attachments",
       {"presenting_interaction_node_id", "presenting_layer_id", "action_id"},
       false},
      {"node_context_drafts", {"thread_id", "created_at", "id"}, false},
      {"threads", {"conversation_import_id"}, false},
      {"conversation_imports", {"id", "state"}, true},
      {"imported_turns", {"conversation_import_id", "source_turn_id"}, true},
      {"imported_turns", {"product_interaction_id"}, true},
      {"interaction_attempts", {"interaction_id", "attempt_number"}, true},
      {"action_invocations", {"source_interaction_id", "action_id", "invocation_key"}, true},
      {"action_invocations", {"result_interaction_id"}, true},
      {"action_invocations", {"prepared_graph_node_id"}, true},
      {"completion_executions", {"graph_completion_id"}, true},
      {"provider_models", {"provider_id", "model_id"}, true},
      {"harness_provider_compatibility", {"harness_configuration_name", "provider_id"}, true},
      {"harness_model_compatibility", {"harness_configuration_name", "provider_id", "model_id"}, true},
      {"model_families", {"system_key"}, true},
      {"model_families", {"position"}, true},
  };
  // The unique entry over managed_provider_id, policy_id and policy_version binds families in
  // which all three are set, because a single NULL makes a row distinct from the others. The
  // non-unique entries lead with interaction_id or thread_id, so a lookup by that column can use
  // them.
  static const std::vector<Index> indexes_after_names = {
      {"model_families", {"managed_provider_id", "policy_id", "policy_version"}, true},
      {"model_family_members", {"family_id", "position"}, true},
      {"model_family_members", {"family_id", "provider_id", "model_id"}, true},
      {"approval_requests", {"interaction_id", "created_at"}, false},
      {"annotations", {"thread_id", "created_at", "id"}, false},
      {"interactions", {"thread_id", "route_key"}, false},
      {"interactions", {"thread_id", "completion_status"}, false},
  };
  // Capturing by reference is sound here, unlike in the loops over names: wanted refers to an
  // element of a static vector, which is still there when the check runs.
  for (const auto& wanted : indexes_before_names) structure.push_back([&] { return index(wanted); });
  // The index lists are separate so that this check has its place between them in the order of
  // reports; it cannot be an entry itself, since Index has no field for a condition or a
  // collation.
  structure.push_back([&] { return validate_active_family_name_index(session); });
  for (const auto& wanted : indexes_after_names) structure.push_back([&] { return index(wanted); });
  // The delete action is part of each requirement. With enforcement on, deleting a thread cascades
  // to its interactions and from there to their attempts, deleting a project leaves its threads
  // with a NULL project_id, and RESTRICT stops the deletion of a thread that the policy names as
  // its profile. An entry covers one column, so the link from harness_model_compatibility to the
  // two-column primary key of harness_provider_compatibility takes two entries.
  static const std::vector<ForeignKey> foreign_keys = {
      {"threads", "project_id", "projects", "id", "SET NULL"},
      {"interactions", "thread_id", "threads", "id", "CASCADE"},
      {"personal_presentation_versions", "profile_interaction_id", "interactions", "id", "RESTRICT"},
      {"personal_presentation_policy", "profile_thread_id", "threads", "id", "RESTRICT"},
      {"personal_presentation_policy", "active_version_key", "personal_presentation_versions", "version_key",
       "RESTRICT"},
      {"interaction_personal_presentation_pins", "interaction_id", "interactions", "id", "CASCADE"},
      {"legacy_unpinned_personal_presentation_interactions", "interaction_id", "interactions", "id", "CASCADE"},
      {"interaction_personal_presentation_pins", "version_key", "personal_presentation_versions", "version_key",
       "RESTRICT"},
      {"interaction_stop_requests", "interaction_id", "interactions", "id", "CASCADE"},
      {"interaction_attempts", "interaction_id", "interactions", "id", "CASCADE"},
      {"threads", "conversation_import_id", "conversation_imports", "id", "NO ACTION"},
      {"conversation_import_asset_contents", "conversation_import_id", "conversation_imports", "id", "CASCADE"},
      {"imported_turns", "conversation_import_id", "conversation_imports", "id", "CASCADE"},
      {"imported_turns", "product_interaction_id", "interactions", "id", "CASCADE"},
      {"harness_model_rules", "harness_configuration_name", "product_harnesses", "configuration_name", "CASCADE"},
      {"provider_models", "provider_id", "model_providers", "id", "CASCADE"},
      {"model_families", "managed_provider_id", "model_providers", "id", "RESTRICT"},
      {"product_model_preferences", "default_family_id", "model_families", "id", "RESTRICT"},
      {"approval_requests", "interaction_id", "interactions", "id", "CASCADE"},
      {"harness_provider_compatibility", "harness_configuration_name", "product_harnesses", "configuration_name",
       "CASCADE"},
      {"approval_resolutions", "request_id", "approval_requests", "request_id", "CASCADE"},
      {"open_approval_requests", "request_id", "approval_requests", "request_id", "CASCADE"},
      {"annotations", "thread_id", "threads", "id", "CASCADE"},
      {"node_context_drafts", "thread_id", "threads", "id", "CASCADE"},
      {"node_context_draft_resolutions", "thread_id", "threads", "id", "CASCADE"},
      {"node_context_draft_resolutions", "consumed_interaction_id", "interactions", "id", "SET NULL"},
      {"action_input_drafts", "thread_id", "threads", "id", "CASCADE"},
      {"action_input_attachments", "thread_id", "action_input_drafts", "thread_id", "CASCADE"},
      {"action_input_detach_receipts", "thread_id", "action_input_drafts", "thread_id", "CASCADE"},
      {"interaction_submitted_input_attempts", "interaction_id", "interactions", "id", "CASCADE"},
      {"interaction_submitted_input_attempts", "thread_id", "threads", "id", "CASCADE"},
      {"interaction_submitted_input_attachments", "interaction_id", "interaction_submitted_input_attempts",
       "interaction_id", "CASCADE"},
      {"annotation_revisions", "annotation_id", "annotations", "id", "CASCADE"},
      {"harness_model_compatibility", "harness_configuration_name", "harness_provider_compatibility",
       "harness_configuration_name", "CASCADE"},
      {"harness_model_compatibility", "provider_id", "harness_provider_compatibility", "provider_id", "CASCADE"},
      {"harness_provider_compatibility", "provider_id", "model_providers", "id", "CASCADE"},
      {"model_family_members", "family_id", "model_families", "id", "CASCADE"},
      {"model_family_members", "provider_id", "provider_models", "provider_id", "RESTRICT"},
      {"model_family_members", "model_id", "provider_models", "model_id", "RESTRICT"},
      {"product_model_preferences", "default_harness_configuration_name", "product_harnesses", "configuration_name",
       "RESTRICT"},
      {"product_model_preferences", "default_provider_id", "model_providers", "id", "RESTRICT"},
      {"threads", "personal_presentation_version_key", "personal_presentation_versions", "version_key", "RESTRICT"},
      {"action_invocations", "source_interaction_id", "interactions", "id", "CASCADE"},
      {"completion_executions", "interaction_id", "interactions", "id", "CASCADE"},
      {"action_invocations", "result_interaction_id", "interactions", "id", "CASCADE"},
  };
  for (const auto& key : foreign_keys) structure.push_back([&] { return foreign_key(key); });
  for (const auto& check : structure) {
    if (auto checked = check(); !checked) return checked;
  }

  // Referential integrity of the stored rows.
  {
    auto count = fetch_scalar<std::int64_t>(session, "SELECT COUNT(*) FROM pragma_foreign_key_check");
    if (!count) return std::unexpected(std::move(count.error()));
    if (count->value_or(0) > 0) return std::unexpected(incompatible("stored rows violate product foreign keys"));
  }

  // Steps 4 to 6: the invariants of stored rows, the catalog's among them.
  if (auto checked = check_invariants(session, stored_invariants()); !checked) return checked;
  if (auto checked = validate_catalog_rows(session); !checked) return checked;
  // As the last step, its result is that of the whole run: success here means that structure,
  // references, stored rows, catalog rows and history have passed in turn.
  return check_invariants(session, history_invariants());
}

}  // namespace vostrek::app_server::storage::sqlite::schema
