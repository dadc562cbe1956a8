/*
 * Applies user edits to model families as SQL on the caller's session, turning refused edits into
 * catalog errors. Conditions that decide an edit sit in a statement's WHERE clause or are read on
 * the same session just before the write, and the affected row count then tells whether a family
 * matched. Member rows and order numbers are left to the shared family functions, which run after
 * the family row is written. An error from those later steps leaves the earlier write pending, so
 * the caller has to roll back.
 */
#include "app_server/storage/sqlite/catalog/family_edits.h"

#include <set>
#include <utility>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Session;

template <class T>
using FamilyEditResult = std::expected<T, StorageError>;

// Tombstoned rows count too, and an empty table gives -1+1, so the first family gets 0.
constexpr std::string_view edits_next_position_sql = "SELECT COALESCE(MAX(position),-1)+1 FROM model_families";
constexpr std::string_view edits_insert_family_sql =
    "INSERT INTO model_families (name,kind,system_key,enabled,position,revision,lifecycle_state) "
    "VALUES (?1,'custom',NULL,?2,?3,1,'active')";
constexpr std::string_view default_family_is_sql =
    "SELECT EXISTS(SELECT 1 FROM product_model_preferences WHERE singleton=1 AND default_family_id=?1)";
// SQLite evaluates every right-hand side against the old row, so enabled<>?2 still compares the
// stored flag although the same statement assigns it. Flipping the flag and replacing members
// together takes revision 4 to 5, not 6; a rename alone leaves it at 4.
constexpr std::string_view update_family_sql =
    "UPDATE model_families SET revision=revision+CASE WHEN enabled<>?2 OR ?3 THEN 1 ELSE 0 END,enabled=?2,"
    "name=COALESCE(?4,name) WHERE id=?1 AND lifecycle_state='active'";
constexpr std::string_view delete_family_sql =
    "UPDATE model_families SET lifecycle_state='tombstoned',enabled=0,removed_at=CAST(strftime('%s','now') AS TEXT) "
    "WHERE id=?1 AND kind='custom' AND lifecycle_state='active' "
    "AND NOT EXISTS (SELECT 1 FROM product_model_preferences WHERE default_family_id=?1)";
constexpr std::string_view active_ids_sql = "SELECT id FROM model_families WHERE lifecycle_state='active'";

// SQLITE_CONSTRAINT_UNIQUE, without the library's header.
constexpr int edits_constraint_unique = 2067;

StorageError edits_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

}  // namespace

// The result code covers every unique index, so the message must also name the column; any other
// error passes through unchanged.
StorageError family_name_conflict_or(StorageError error) {
  const auto* database = error.get_if<StorageError::Database>();
  if (database && database->error.code == edits_constraint_unique &&
      database->error.message.find("model_families.name") != std::string::npos) {
    return edits_refusal("model_family_name_duplicate", "A model family with this name already exists.");
  }
  return error;
}

FamilyEditResult<product::ModelFamilyId> create_model_family_on(Session& session, std::string_view name,
                                                                std::span<const product::ModelFamilyMember> members,
                                                                bool enabled) {
  auto position = fetch_scalar<std::int64_t>(session, edits_next_position_sql);
  if (!position) return std::unexpected(std::move(position.error()));
  if (auto inserted = session.execute(edits_insert_family_sql, name, enabled, position->value_or(0)); !inserted) {
    return std::unexpected(family_name_conflict_or(StorageError::database(std::move(inserted.error()))));
  }
  // Read the id before writing members, because their inserts would replace the session's last
  // rowid.
  const auto id = product::ModelFamilyId::unchecked(session.last_insert_rowid());
  if (auto written = replace_family_members(session, id, members); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // With active families at 0 and 1 and a tombstoned one at 2, the new row starts at 3; compaction
  // moves it to 2 and the tombstoned one to 3.
  if (auto compacted = compact_family_positions(session); !compacted) {
    return std::unexpected(std::move(compacted.error()));
  }
  return id;
}

FamilyEditResult<bool> update_model_family_on(Session& session, const FamilyChange& change) {
  if (!change.enabled) {
    auto is_default = fetch_scalar<bool>(session, default_family_is_sql, change.id.value());
    if (!is_default) return std::unexpected(std::move(is_default.error()));
    if (is_default->value_or(false)) {
      return std::unexpected(
          edits_refusal("default_family_disable_blocked", "Change the default model family before disabling it."));
    }
  }
  auto updated =
      session.execute(update_family_sql, change.id.value(), change.enabled, change.members.has_value(), change.name);
  if (!updated) return std::unexpected(family_name_conflict_or(StorageError::database(std::move(updated.error()))));
  // SQLite counts matched rows even when no value changes, so zero means no active family has this
  // id. Returning here keeps a tombstoned family's members untouched.
  if (*updated == 0) return false;
  if (change.members) {
    if (auto written = replace_family_members(session, change.id, *change.members); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return true;
}

FamilyEditResult<bool> delete_model_family_on(Session& session, product::ModelFamilyId id) {
  auto removed = session.execute(delete_family_sql, id.value());
  if (!removed) return std::unexpected(StorageError::database(std::move(removed.error())));
  if (auto compacted = compact_family_positions(session); !compacted) {
    return std::unexpected(std::move(compacted.error()));
  }
  return *removed == 1;
}

FamilyEditResult<void> reorder_model_families_on(Session& session, std::span<const product::ModelFamilyId> ids) {
  auto active = fetch_rows_with(
      session, [](const vostrek::sqlite::Row& row) { return column<std::int64_t>(row, "id"); }, active_ids_sql);
  if (!active) return std::unexpected(std::move(active.error()));
  const std::set<std::int64_t> stored(active->begin(), active->end());
  std::set<std::int64_t> requested;
  for (const product::ModelFamilyId id : ids) requested.insert(id.value());
  // The size comparison catches duplicates that the set hides: 3, 3, 5 collapses to {3, 5} and
  // would otherwise match those stored ids. An empty list passes only when no family is active.
  if (requested.size() != ids.size() || requested != stored) {
    return std::unexpected(
        edits_refusal("model_family_order_invalid", "familyIds must contain every model family exactly once."));
  }
  return rewrite_family_positions(session, ids);
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
