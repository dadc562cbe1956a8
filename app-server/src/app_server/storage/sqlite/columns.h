#pragma once
// Rows read by column name (support/sqlite/rows.h) in the product store's
// error: a statement that fails, or a column that is missing or does not
// read as its type, is Database with the SQL layer's error. A row type per
// statement reads its columns by name, so a column added to a statement
// never shifts the others.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/run_status.h"
#include "app_server/storage/storage_error.h"
#include "support/sqlite/rows.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::sqlite {
template <>
struct ErrorFrom<app_server::storage::StorageError> {
  static app_server::storage::StorageError convert(const SqliteError& error) {
    return app_server::storage::StorageError::database(error);
  }
};
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {

using vostrek::sqlite::ColumnReader;
using vostrek::sqlite::convert_all;

template <class Row, class... Params>
[[nodiscard]] std::expected<std::optional<vostrek::sqlite::ReadValue<Row>>, StorageError> fetch_optional_row(
    vostrek::sqlite::Session& session, std::string_view sql, const Params&... params) {
  return vostrek::sqlite::fetch_optional_row<StorageError, Row>(session, sql, params...);
}
template <class Row, class... Params>
[[nodiscard]] std::expected<std::vector<vostrek::sqlite::ReadValue<Row>>, StorageError> fetch_rows(
    vostrek::sqlite::Session& session, std::string_view sql, const Params&... params) {
  return vostrek::sqlite::fetch_rows<StorageError, Row>(session, sql, params...);
}
template <class Read, class... Params>
[[nodiscard]] auto fetch_rows_with(vostrek::sqlite::Session& session, Read&& read, std::string_view sql,
                                   const Params&... params) {
  return vostrek::sqlite::fetch_rows_with<StorageError>(session, std::forward<Read>(read), sql, params...);
}
template <class Read, class... Params>
[[nodiscard]] auto fetch_optional_row_with(vostrek::sqlite::Session& session, Read&& read, std::string_view sql,
                                           const Params&... params) {
  return vostrek::sqlite::fetch_optional_row_with<StorageError>(session, std::forward<Read>(read), sql, params...);
}
template <class T, class... Params>
[[nodiscard]] std::expected<std::optional<T>, StorageError> fetch_scalar(vostrek::sqlite::Session& session,
                                                                         std::string_view sql,
                                                                         const Params&... params) {
  return vostrek::sqlite::fetch_scalar<StorageError, T>(session, sql, params...);
}

// Column `name` as T, or Database.
template <class T>
std::expected<T, StorageError> column(const vostrek::sqlite::Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

// Column `name` as T into `out`; false, with `error` set, on failure.
template <class T>
bool read_column(const vostrek::sqlite::Row& row, std::string_view name, T& out, std::optional<StorageError>& error) {
  auto value = row.get<T>(name);
  if (!value) {
    error = StorageError::database(std::move(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

// A run status column: a text that names no status is Serialization
// (stored_run_status).
std::expected<product::RunStatus, StorageError> run_status_column(const vostrek::sqlite::Row& row,
                                                                  std::string_view name);
bool read_column(const vostrek::sqlite::Row& row, std::string_view name, product::RunStatus& out,
                 std::optional<StorageError>& error);

// A SQLite failure of a reader as the store's error.
template <class T>
std::expected<T, StorageError> database_result(std::expected<T, vostrek::sqlite::SqliteError>&& result) {
  if (!result) return std::unexpected(StorageError::database(std::move(result.error())));
  return std::move(*result);
}

// The access layer's error for a row that a statement had to return.
inline StorageError row_not_found() {
  return StorageError::database(
      vostrek::sqlite::SqliteError::column("no rows returned by a query that expected to return at least one row"));
}

// The ids as one JSON array text, the parameter of a list statement that
// reads `IN (SELECT value FROM json_each(?1))`: one statement per list.
inline std::string id_list(std::span<const product::InteractionId> ids) {
  std::string text = "[";
  for (const product::InteractionId id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id.value);
  }
  text += ']';
  return text;
}

// Columns read by name into fields, keeping the first failure: every read
// after a failure is false.
class Columns {
 public:
  explicit Columns(const vostrek::sqlite::Row& row) noexcept : row_(row) {}

  template <class T>
  bool read(std::string_view name, T& out) {
    return !error_ && read_column(row_, name, out, error_);
  }
  bool read(std::string_view name, product::RunStatus& out) { return !error_ && read_column(row_, name, out, error_); }
  // Only after a read was false.
  StorageError error() && { return std::move(*error_); }

 private:
  const vostrek::sqlite::Row& row_;
  std::optional<StorageError> error_;
};

}  // namespace vostrek::app_server::storage::sqlite
