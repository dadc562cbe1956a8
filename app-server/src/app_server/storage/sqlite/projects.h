#pragma once
// Rows of `projects`. Every function runs on the session its caller passes,
// so a caller holding a transaction reads inside it; none begins, commits or
// rolls back. A NULL or a value of the wrong type is Database.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::projects {

// Columns by position: id, name, path, created_at, updated_at. The alias
// list is empty.
[[nodiscard]] std::expected<product::Project, StorageError> project_from_row(const vostrek::sqlite::Row& row);

// Every top-level project (no group) in ascending `created_at`, each with
// the projects grouped directly under it as aliases, in ascending id.
[[nodiscard]] std::expected<std::vector<product::Project>, StorageError> fetch_projects(
    vostrek::sqlite::Session& session);

// Every project in ascending id, without aliases.
[[nodiscard]] std::expected<std::vector<product::Project>, StorageError> all_projects(
    vostrek::sqlite::Session& session);

// The project stored at exactly this path text (no normalisation).
[[nodiscard]] std::expected<std::optional<product::Project>, StorageError> project_by_path(
    vostrek::sqlite::Session& session, std::string_view path);

[[nodiscard]] std::expected<std::optional<product::Project>, StorageError> project_by_id(
    vostrek::sqlite::Session& session, product::ProjectId id);

struct InsertedProject {
  product::Project project;
  bool inserted = false;  // false: a row at that path existed and is returned unchanged
};

// Inserts a project at `path` unless one is stored there, both times set to
// `time`, then reads the row at the path back. Run outside a transaction,
// two callers for one path cannot both insert: the second reads the first's
// row. A row that cannot be read back is Database.
[[nodiscard]] std::expected<InsertedProject, StorageError> insert_or_get_project(vostrek::sqlite::Session& session,
                                                                                 std::string_view name,
                                                                                 std::string_view path,
                                                                                 std::string_view time);

// Stores the groups of a consolidation, inside the caller's write
// transaction (begun with "BEGIN IMMEDIATE"): every project thread without a
// saved working directory gets its project's folder, a grouped project that
// no assignment names becomes top-level again (keeping its name), and each
// assignment sets the member's group (NULL for the group's own project) and
// name. Nothing here commits; the first failure stops.
[[nodiscard]] std::expected<void, StorageError> consolidate_projects(
    vostrek::sqlite::Session& session, const std::vector<product::ProjectAssignment>& assignments);

}  // namespace vostrek::app_server::storage::sqlite::projects
