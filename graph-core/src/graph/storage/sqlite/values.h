#pragma once
// Stored values are never trusted: every id read back is tested positive and
// every row is read by column name (support/sqlite/rows.h), so a damaged row
// fails with a fixed Internal text (or Storage for a column that does not
// decode) instead of producing a wrong answer. Shared by the table modules
// of this folder.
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
#include "support/sqlite/rows.h"
#include "support/sqlite/session.h"

namespace vostrek::sqlite {
template <>
struct ErrorFrom<graph::GraphError> {
  static graph::GraphError convert(const SqliteError& error) { return graph::storage::storage_error(error); }
};
}  // namespace vostrek::sqlite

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

// The shared row readers of support/sqlite, answering graph errors.
using sqlite::ColumnReader;
using sqlite::convert_all;

template <class Row, class... Params>
[[nodiscard]] GraphResult<std::optional<sqlite::ReadValue<Row>>> fetch_optional_row(sqlite::Session& session,
                                                                                    std::string_view sql,
                                                                                    const Params&... params) {
  return sqlite::fetch_optional_row<GraphError, Row>(session, sql, params...);
}
template <class Row, class... Params>
[[nodiscard]] GraphResult<std::vector<sqlite::ReadValue<Row>>> fetch_rows(sqlite::Session& session,
                                                                          std::string_view sql,
                                                                          const Params&... params) {
  return sqlite::fetch_rows<GraphError, Row>(session, sql, params...);
}
template <class T, class... Params>
[[nodiscard]] GraphResult<std::optional<T>> fetch_scalar(sqlite::Session& session, std::string_view sql,
                                                         const Params&... params) {
  return sqlite::fetch_scalar<GraphError, T>(session, sql, params...);
}
template <class... Params>
[[nodiscard]] GraphResult<bool> fetch_exists(sqlite::Session& session, std::string_view sql, const Params&... params) {
  return sqlite::fetch_exists<GraphError>(session, sql, params...);
}
template <class... Params>
[[nodiscard]] GraphResult<std::int64_t> execute(sqlite::Session& session, std::string_view sql,
                                                const Params&... params) {
  return sqlite::execute<GraphError>(session, sql, params...);
}

}  // namespace vostrek::graph::storage
