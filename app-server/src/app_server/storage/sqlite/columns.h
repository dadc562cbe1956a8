#pragma once
// Reading a result row's columns one by one, in the order a reader names
// them: the first column that cannot be read as its type ends the reading
// with Database, and nothing after it is read.
#include <expected>
#include <optional>
#include <utility>

#include "app_server/records/run_status.h"
#include "app_server/storage/storage_error.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite {

// Column `index` as T into `out`; false, with `error` set, on failure.
template <class T>
bool read_column(const vostrek::sqlite::Row& row, int index, T& out, std::optional<StorageError>& error) {
  auto value = row.get<T>(index);
  if (!value) {
    error = StorageError::database(std::move(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

// A run status column: a text that names no status is Serialization
// (stored_run_status).
bool read_column(const vostrek::sqlite::Row& row, int index, product::RunStatus& out,
                 std::optional<StorageError>& error);

// Column `key` (an index or a name) as T, or Database.
template <class T, class Key>
std::expected<T, StorageError> column(const vostrek::sqlite::Row& row, Key key) {
  auto value = row.get<T>(key);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

// The access layer's error for a row that a statement had to return.
inline StorageError row_not_found() {
  return StorageError::database(
      vostrek::sqlite::SqliteError::column("no rows returned by a query that expected to return at least one row"));
}

// The same, keeping the error: every read after a failure is false.
class Columns {
 public:
  explicit Columns(const vostrek::sqlite::Row& row) noexcept : row_(row) {}

  template <class T>
  bool read(int index, T& out) {
    return !error_ && read_column(row_, index, out, error_);
  }
  // Only after a read was false.
  StorageError error() && { return std::move(*error_); }

 private:
  const vostrek::sqlite::Row& row_;
  std::optional<StorageError> error_;
};

}  // namespace vostrek::app_server::storage::sqlite
