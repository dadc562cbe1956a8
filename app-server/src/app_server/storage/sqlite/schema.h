#pragma once
// The product database's shape as this program relies on it. `validate`
// runs once at every start, after the migrations and before anything else
// reads the file, and refuses a file that an older build, a hand edit or a
// damaged upgrade left in another shape, or whose rows break the invariants
// the store's guarded updates assume. It writes nothing and repairs nothing;
// every finding is `StorageError::IncompatibleSchema` with a fixed text, and
// a failing query of its own is `StorageError::Database`.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Pool;
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::schema {

using Checked = std::expected<void, StorageError>;

// One column as `PRAGMA table_info` reports it.
struct Column {
  std::string name;
  std::string type;  // the declared type in ASCII upper case
  bool not_null = false;
  std::int64_t key_position = 0;  // 1-based place in the primary key, 0 outside it

  friend bool operator==(const Column&, const Column&) = default;
};

// `IncompatibleSchema` holding a copy of the text.
StorageError incompatible(std::string_view text);

// Reads "name", "type", "notnull" and "pk" of a table_info row, in that
// order; the first that cannot be read is `Database`.
[[nodiscard]] std::expected<Column, StorageError> column_from_row(const vostrek::sqlite::Row& row);

// Before the migrations: a file that holds product tables but no migration
// history was not made by this program and is refused.
[[nodiscard]] Checked validate_existing_or_empty(vostrek::sqlite::Session& session);

// Every check, in order, on one pooled connection; the first failure ends it.
[[nodiscard]] Checked validate(const vostrek::sqlite::Pool& pool);
[[nodiscard]] Checked validate(vostrek::sqlite::Session& session);

// The structural checks `validate` is made of.
[[nodiscard]] Checked validate_columns(vostrek::sqlite::Session& session, std::string_view table,
                                       std::span<const Column> expected);
[[nodiscard]] Checked validate_foreign_key(vostrek::sqlite::Session& session, std::string_view table,
                                           std::string_view column, std::string_view parent_table,
                                           std::string_view parent_column, std::string_view on_delete);
// Passes at the first non-partial index of that uniqueness whose columns are
// exactly `columns`; automatic indexes of keys and UNIQUE count.
[[nodiscard]] Checked validate_index(vostrek::sqlite::Session& session, std::string_view table,
                                     std::span<const std::string_view> columns, bool unique);
// The archive view and its eight triggers must read as versions 54, 52, 49
// or 42 define them, white space aside; the indexes and triggers the thread
// reads find their work by, as version 54 does.
[[nodiscard]] Checked validate_archive_authority(vostrek::sqlite::Session& session);
[[nodiscard]] Checked validate_thread_activity_objects(vostrek::sqlite::Session& session);
[[nodiscard]] Checked validate_active_family_name_index(vostrek::sqlite::Session& session);

// The expected columns of a validated table, in order; empty for a table
// outside validation.
std::span<const Column> expected_columns(std::string_view table);

}  // namespace vostrek::app_server::storage::sqlite::schema
