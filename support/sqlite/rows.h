#pragma once
// Rows read by column name into a row type per statement, in the error type
// of the store that reads them:
//
//   struct IdRow {
//     std::int64_t id;
//     static std::expected<IdRow, SqliteError> read(const Row& row) {
//       ColumnReader columns(row);
//       return columns.finish(IdRow{columns.get<std::int64_t>("id")});
//     }
//   };
//   auto rows = fetch_rows<StoreError, IdRow>(session, ids_of_key_sql, key);
//
// A store names once, by specialising ErrorFrom, how a failure of this layer
// becomes its error. `Row::read` answers either that error or SqliteError,
// and its value is what the fetch answers: the row type itself, or the
// record the row type reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/sqlite/error.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::sqlite {

// Specialised beside each store's error: `static Error convert(const SqliteError&)`.
template <class Error>
struct ErrorFrom;

namespace detail {

// A reader's failure in the store's error, converted when it is SQLite's own.
template <class Error, class Failure>
Error as_store_error(Failure&& failure) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Failure>, SqliteError>) {
    return ErrorFrom<Error>::convert(failure);
  } else {
    return std::forward<Failure>(failure);
  }
}

}  // namespace detail

// What `Row::read` answers for one row.
template <class Row>
using ReadValue = typename std::invoke_result_t<decltype(&Row::read), const sqlite::Row&>::value_type;

// Reads columns by name and keeps the first failure, so a row type can be
// filled in one expression and checked once.
class ColumnReader {
 public:
  explicit ColumnReader(const Row& row) : row_(row) {}

  template <class T>
  T get(std::string_view column) {
    if (error_) return T{};
    auto value = row_.get<T>(column);
    if (!value) {
      error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }

  template <class T>
  [[nodiscard]] std::expected<T, SqliteError> finish(T&& value) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  const Row& row_;
  std::optional<SqliteError> error_;
};

// Runs a statement and reads at most its first row with `read(const Row&)`,
// a reader that may read the row in parts and run other statements while
// it is held.
template <class Error, class Read, class... Params>
[[nodiscard]] auto fetch_optional_row_with(Session& session, Read&& read, std::string_view sql, const Params&... params)
    -> std::expected<std::optional<typename std::invoke_result_t<Read&, const Row&>::value_type>, Error> {
  using Value = typename std::invoke_result_t<Read&, const Row&>::value_type;
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(ErrorFrom<Error>::convert(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(ErrorFrom<Error>::convert(row.error()));
  if (!*row) return std::optional<Value>{};
  auto value = read(**row);
  if (!value) return std::unexpected(detail::as_store_error<Error>(std::move(value.error())));
  return std::optional<Value>(std::move(*value));
}

// Runs a statement and reads at most its first row with `Row::read`.
template <class Error, class Row, class... Params>
[[nodiscard]] std::expected<std::optional<ReadValue<Row>>, Error> fetch_optional_row(Session& session,
                                                                                     std::string_view sql,
                                                                                     const Params&... params) {
  return fetch_optional_row_with<Error>(
      session, [](const sqlite::Row& row) { return Row::read(row); }, sql, params...);
}

// Runs a statement and reads every row with `read(const Row&)`, a reader
// that may keep state across the rows; the first failure ends the read with
// no partial list.
template <class Error, class Read, class... Params>
[[nodiscard]] auto fetch_rows_with(Session& session, Read&& read, std::string_view sql, const Params&... params)
    -> std::expected<std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type>, Error> {
  std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type> rows;
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(ErrorFrom<Error>::convert(statement.error()));
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(ErrorFrom<Error>::convert(row.error()));
    if (!*row) return rows;
    auto value = read(**row);
    if (!value) return std::unexpected(detail::as_store_error<Error>(std::move(value.error())));
    rows.push_back(std::move(*value));
  }
}

// Runs a statement and reads every row with `Row::read`.
template <class Error, class Row, class... Params>
[[nodiscard]] std::expected<std::vector<ReadValue<Row>>, Error> fetch_rows(Session& session, std::string_view sql,
                                                                           const Params&... params) {
  return fetch_rows_with<Error>(
      session, [](const sqlite::Row& row) { return Row::read(row); }, sql, params...);
}

// One column of the first row, or none without a row.
template <class Error, class T, class... Params>
[[nodiscard]] std::expected<std::optional<T>, Error> fetch_scalar(Session& session, std::string_view sql,
                                                                  const Params&... params) {
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(ErrorFrom<Error>::convert(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(ErrorFrom<Error>::convert(row.error()));
  if (!*row) return std::optional<T>{};
  auto value = (*row)->template get<T>(0);
  if (!value) return std::unexpected(ErrorFrom<Error>::convert(value.error()));
  return std::optional<T>(std::move(*value));
}

// The answer of an EXISTS query; a statement that yields no row is
// the layer's column failure.
template <class Error, class... Params>
[[nodiscard]] std::expected<bool, Error> fetch_exists(Session& session, std::string_view sql, const Params&... params) {
  auto found = fetch_scalar<Error, bool>(session, sql, params...);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(ErrorFrom<Error>::convert(SqliteError::column("EXISTS returned no row")));
  return **found;
}

// Runs a statement to its end; the number of rows it changed.
template <class Error, class... Params>
[[nodiscard]] std::expected<std::int64_t, Error> execute(Session& session, std::string_view sql,
                                                         const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(ErrorFrom<Error>::convert(changed.error()));
  return *changed;
}

// Converts rows in order; the first failure ends the read with no partial
// list. The error is the converter's own.
template <class Row, class Convert>
auto convert_all(std::vector<Row> rows, Convert&& convert)
    -> std::expected<std::vector<typename std::invoke_result_t<Convert&, Row&&>::value_type>,
                     typename std::invoke_result_t<Convert&, Row&&>::error_type> {
  std::vector<typename std::invoke_result_t<Convert&, Row&&>::value_type> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto converted = convert(std::move(row));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace vostrek::sqlite
