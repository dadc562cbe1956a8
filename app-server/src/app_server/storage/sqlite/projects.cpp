/*
 * Reads and writes the rows of `projects`, where a NULL `group_project_id` marks a top-level
 * project and any other value makes the row an alias of the project it names. Reads share one row
 * reader and two query helpers, so a bad column becomes the same kind of storage error in every
 * lookup. Only the listing of top-level projects fills in aliases, with a further query for each
 * project. Inserts let the unique path settle duplicates, and consolidation fills thread folders,
 * releases members that are no longer named and then applies the assignments.
 */
#include "app_server/storage/sqlite/projects.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::projects {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// One row of a project statement.
struct ProjectRow {
  static Result<product::Project> read(const Row& row) { return project_from_row(row); }
};

// Columns are looked up by name, so each statement passed here has to select id, name, path,
// created_at and updated_at, in whatever order.
template <class... Params>
Result<std::vector<product::Project>> query_projects(Session& session, std::string_view sql, const Params&... params) {
  return fetch_rows<ProjectRow>(session, sql, params...);
}

// Keeps the first row and drops the rest. Finding no row is a success holding nullopt, so callers
// must test both the result and the optional inside it.
template <class... Params>
Result<std::optional<product::Project>> query_project(Session& session, std::string_view sql, const Params&... params) {
  auto projects = query_projects(session, sql, params...);
  if (!projects) return std::unexpected(std::move(projects.error()));
  if (projects->empty()) return std::nullopt;
  return std::move(projects->front());
}

struct ProjectAliasRow {
  static std::expected<product::ProjectAlias, SqliteError> read(const Row& row) {
    // The columns are not tested one by one; `finish` hands back either the alias or the error, so
    // it has to come last.
    ColumnReader columns(row);
    product::ProjectAlias alias;
    alias.id = columns.get<std::int64_t>("id");
    alias.path = columns.get<std::string>("path");
    return columns.finish(std::move(alias));
  }
};

struct GroupedProjectRow {
  static std::expected<std::int64_t, SqliteError> read(const Row& row) { return row.get<std::int64_t>("id"); }
};

// Looks one level down only. If 7 is grouped under 3 and 9 under 7, project 3 lists 7 as an alias,
// while 9 shows up nowhere in `fetch_projects`.
Result<std::vector<product::ProjectAlias>> aliases_of(Session& session, product::ProjectId id) {
  return fetch_rows<ProjectAliasRow>(session, "SELECT id,path FROM projects WHERE group_project_id=?1 ORDER BY id", id);
}

}  // namespace

Result<product::Project> project_from_row(const Row& row) {
  auto id = row.get<std::int64_t>("id");
  if (!id) return std::unexpected(StorageError::database(std::move(id.error())));
  auto name = row.get<std::string>("name");
  if (!name) return std::unexpected(StorageError::database(std::move(name.error())));
  auto path = row.get<std::string>("path");
  if (!path) return std::unexpected(StorageError::database(std::move(path.error())));
  auto created_at = row.get<std::string>("created_at");
  if (!created_at) return std::unexpected(StorageError::database(std::move(created_at.error())));
  auto updated_at = row.get<std::string>("updated_at");
  if (!updated_at) return std::unexpected(StorageError::database(std::move(updated_at.error())));
  return product::Project{.id = *id,
                          .name = std::move(*name),
                          .path = std::move(*path),
                          .aliases = {},
                          .created_at = std::move(*created_at),
                          .updated_at = std::move(*updated_at)};
}

Result<std::vector<product::Project>> fetch_projects(Session& session) {
  auto projects = query_projects(session,
                                 "SELECT id,name,path,created_at,updated_at FROM projects "
                                 "WHERE group_project_id IS NULL ORDER BY created_at ASC");
  if (!projects) return projects;
  // The project rows are already in memory, so this runs one more statement for each of them: 20
  // projects take 21 statements.
  for (auto& project : *projects) {
    auto aliases = aliases_of(session, project.id);
    if (!aliases) return std::unexpected(std::move(aliases.error()));
    project.aliases = std::move(*aliases);
  }
  return projects;
}

Result<std::vector<product::Project>> all_projects(Session& session) {
  return query_projects(session, "SELECT id,name,path,created_at,updated_at FROM projects ORDER BY id");
}

Result<std::optional<product::Project>> project_by_path(Session& session, std::string_view path) {
  return query_project(session, "SELECT id,name,path,created_at,updated_at FROM projects WHERE path=?1", path);
}

Result<std::optional<product::Project>> project_by_id(Session& session, product::ProjectId id) {
  return query_project(session, "SELECT id,name,path,created_at,updated_at FROM projects WHERE id=?1", id);
}

Result<InsertedProject> insert_or_get_project(Session& session, std::string_view name, std::string_view path,
                                              std::string_view time) {
  // A taken path changes no row, so `changed` is 0 and the given name and time are dropped; a
  // fresh path gives 1. That count is the only thing that tells the two cases apart below.
  auto changed = session.execute(
      "INSERT INTO projects(name,path,created_at,updated_at) VALUES (?1,?2,?3,?3) ON CONFLICT(path) DO NOTHING", name,
      path, time);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  auto stored = project_by_path(session, path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(row_not_found());
  }
  return InsertedProject{std::move(**stored), *changed == 1};
}

std::expected<void, StorageError> consolidate_projects(Session& session,
                                                       const std::vector<product::ProjectAssignment>& assignments) {
  auto filled = session.execute(
      "UPDATE threads SET working_directory=(SELECT path FROM projects WHERE id=threads.project_id) "
      "WHERE working_directory IS NULL AND project_id IS NOT NULL");
  if (!filled) return std::unexpected(StorageError::database(std::move(filled.error())));

  // The ids are collected before the loop starts updating, so the updates cannot disturb the scan
  // that finds the grouped rows.
  auto grouped_ids =
      fetch_rows<GroupedProjectRow>(session, "SELECT id FROM projects WHERE group_project_id IS NOT NULL");
  if (!grouped_ids) return std::unexpected(std::move(grouped_ids.error()));
  for (const auto id : *grouped_ids) {
    // A member that some assignment names is skipped here because the loop below overwrites its
    // group anyway.
    const bool assigned = std::ranges::any_of(
        assignments, [id](const product::ProjectAssignment& assignment) { return assignment.project_id == id; });
    if (assigned) continue;
    auto cleared = session.execute("UPDATE projects SET group_project_id=NULL WHERE id=?1", id);
    if (!cleared) return std::unexpected(StorageError::database(std::move(cleared.error())));
  }

  for (const auto& assignment : assignments) {
    // A project that heads its own group is stored with NULL, since a row pointing at itself would
    // drop out of `fetch_projects`. For example, project 3 with group 3 stores NULL, and project 7
    // with group 3 stores 3.
    const std::optional<std::int64_t> group = assignment.group_project_id == assignment.project_id
                                                  ? std::nullopt
                                                  : std::optional<std::int64_t>(assignment.group_project_id);
    // An assignment for an id without a row changes nothing and is not an error. If a project is
    // named twice, the later assignment wins.
    auto updated = session.execute("UPDATE projects SET group_project_id=?1,name=?2 WHERE id=?3", group,
                                   assignment.name, assignment.project_id);
    if (!updated) return std::unexpected(StorageError::database(std::move(updated.error())));
  }
  return {};
}

}  // namespace vostrek::app_server::storage::sqlite::projects
