#pragma once
// Stored values are never trusted: every id read back is tested positive and
// every row is read by column name, so a damaged row fails with a fixed
// Internal text (or Storage for a column that does not decode) instead of
// producing a wrong answer. Shared by the table modules of this folder.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/storage/sqlite/errors.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

// What the store needs of an interaction's scope: the reader (or author)
// node, and the project or standalone thread whose rows it addresses.
// `imported` is filled by `nodes::interaction_scope` and ignored by reads.
struct ReaderScope {
  std::optional<ProjectId> project;
  ThreadId thread;
  NodeId interaction;
  bool imported = false;

  friend bool operator==(const ReaderScope&, const ReaderScope&) = default;
};

// Rows of `table_alias` in the reader's scope, with the project bound at
// ?`project_param` and the thread at ?`project_param + 1`. Columns are
// prefixed with "<alias>." when an alias is given.
std::string scope_condition(int project_param, std::string_view alias = {});

inline std::optional<std::int64_t> bind_value(const std::optional<ProjectId>& project) {
  if (!project) return std::nullopt;
  return project->value();
}
template <class Tag>
std::optional<std::int64_t> bind_value(const std::optional<RowId<Tag>>& id) {
  if (!id) return std::nullopt;
  return id->value();
}

// A stored id: positive, else Internal `text` (by default the id's own
// "database returned an invalid <kind> ID").
template <class Id>
[[nodiscard]] GraphResult<Id> stored_id(std::int64_t value, std::string_view text) {
  if (value <= 0) return std::unexpected(GraphError::internal(text));
  return Id::unchecked(value);
}
template <class Id>
[[nodiscard]] GraphResult<Id> stored_id(std::int64_t value) {
  if (value <= 0) return std::unexpected(GraphError::internal(Id::invalid_row_message()));
  return Id::unchecked(value);
}
template <class Id>
[[nodiscard]] GraphResult<std::optional<Id>> stored_optional_id(const std::optional<std::int64_t>& value) {
  if (!value) return std::optional<Id>{};
  auto id = stored_id<Id>(*value);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<Id>(*id);
}

// Converts rows in order; the first failure ends the read with no partial list.
template <class Row, class Convert>
auto convert_all(std::vector<Row> rows, Convert&& convert)
    -> GraphResult<std::vector<typename std::invoke_result_t<Convert&, Row&&>::value_type>> {
  std::vector<typename std::invoke_result_t<Convert&, Row&&>::value_type> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto converted = convert(std::move(row));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Reads columns by name and keeps the first failure, so a row type can be
// filled in one expression and checked once.
class ColumnReader {
 public:
  explicit ColumnReader(const sqlite::Row& row) : row_(row) {}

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
  [[nodiscard]] std::expected<T, sqlite::SqliteError> finish(T&& value) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  const sqlite::Row& row_;
  std::optional<sqlite::SqliteError> error_;
};

// Runs a statement and reads at most its first row with `Row::read`.
template <class Row, class... Params>
[[nodiscard]] GraphResult<std::optional<Row>> fetch_optional_row(sqlite::Session& session, std::string_view sql,
                                                                 const Params&... params) {
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) return std::optional<Row>{};
  auto read = Row::read(**row);
  if (!read) return std::unexpected(storage_error(read.error()));
  return std::optional<Row>(std::move(*read));
}

// Runs a statement and reads every row with `Row::read`.
template <class Row, class... Params>
[[nodiscard]] GraphResult<std::vector<Row>> fetch_rows(sqlite::Session& session, std::string_view sql,
                                                       const Params&... params) {
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  return storage_result(statement->collect([](const sqlite::Row& row) { return Row::read(row); }));
}

// One column of the first row, or none without a row.
template <class T, class... Params>
[[nodiscard]] GraphResult<std::optional<T>> fetch_scalar(sqlite::Session& session, std::string_view sql,
                                                         const Params&... params) {
  auto statement = session.query(sql, params...);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) return std::optional<T>{};
  auto value = (*row)->template get<T>(0);
  if (!value) return std::unexpected(storage_error(value.error()));
  return std::optional<T>(std::move(*value));
}

// The answer of a "SELECT EXISTS(...)"; a statement that yields no row is
// Storage.
template <class... Params>
[[nodiscard]] GraphResult<bool> fetch_exists(sqlite::Session& session, std::string_view sql, const Params&... params) {
  auto found = fetch_scalar<bool>(session, sql, params...);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(storage_error(sqlite::SqliteError::column("EXISTS returned no row")));
  return **found;
}

template <class... Params>
[[nodiscard]] GraphResult<std::int64_t> execute(sqlite::Session& session, std::string_view sql,
                                                const Params&... params) {
  return storage_result(session.execute(sql, params...));
}

}  // namespace vostrek::graph::storage
