/*
 * Reads and writes the revision recorded for each search target and the version text recorded for
 * each component. Revisions are written as given and checked on the way out, where valid_revision
 * and convert_revisions turn raw rows into typed values or an error. Writes are upserts, so
 * callers need not know whether a row exists.
 */
#include "graph/storage/sqlite/search_index.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

GraphResult<std::uint64_t> search_index::valid_revision(std::int64_t value) {
  // The test must precede the cast, which would turn -1 into 18446744073709551615, a seemingly
  // huge revision.
  if (value <= 0) return std::unexpected(GraphError::internal("database returned an invalid search revision"));
  return static_cast<std::uint64_t>(value);
}

// Takes the kind text as it is; convert_revisions decides whether it is known.
std::expected<SearchRevisionRow, sqlite::SqliteError> SearchRevisionRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(SearchRevisionRow{.target_kind = in.get<std::string>("target_kind"),
                                     .target_id = in.get<std::int64_t>("target_id"),
                                     .revision = in.get<std::int64_t>("revision")});
}

GraphResult<std::vector<std::pair<StoredSearchTarget, std::uint64_t>>> convert_revisions(
    std::vector<SearchRevisionRow> rows) {
  return convert_all(
      std::move(rows), [](SearchRevisionRow row) -> GraphResult<std::pair<StoredSearchTarget, std::uint64_t>> {
        StoredSearchTarget target;
        // Matches the same constants that kind_text writes, so a recorded target reads back equal.
        // A row of "project", 5, 3 becomes project 5 at revision 3; with id 0 it fails.
        if (row.target_kind == search_index::thread_kind) {
          if (row.target_id <= 0)
            return std::unexpected(GraphError::internal("database returned an invalid search thread"));
          target = {StoredSearchTarget::Kind::thread, row.target_id};
        } else if (row.target_kind == search_index::project_kind) {
          if (row.target_id <= 0)
            return std::unexpected(GraphError::internal("database returned an invalid search project"));
          target = {StoredSearchTarget::Kind::project, row.target_id};
        } else {
          // An unknown kind is an error rather than a skipped row, so a new kind needs a branch
          // here as well as in kind_text.
          return std::unexpected(GraphError::internal("database returned an invalid search target kind"));
        }
        auto revision = search_index::valid_revision(row.revision);
        if (!revision) return std::unexpected(std::move(revision.error()));
        return std::pair(target, *revision);
      });
}

GraphResult<void> search_index::record_revision(sqlite::Session& session, const StoredSearchTarget& target,
                                                std::uint64_t revision) {
  // SQLite accepts this conflict clause only with a unique index or primary key on the kind and id
  // pair. The new revision is not compared with the old one, so a lower number overwrites a higher
  // one. Callers should pass at least 1, since reading back rejects 0.
  auto written = execute(session,
                         "INSERT INTO search_index_targets(target_kind,target_id,revision,updated_at) VALUES "
                         "(?1,?2,?3,datetime('now')) ON CONFLICT(target_kind,target_id) DO UPDATE SET "
                         "revision=excluded.revision,updated_at=excluded.updated_at",
                         target.kind_text(), target.id, revision);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

GraphResult<std::optional<std::uint64_t>> search_index::revision(sqlite::Session& session,
                                                                 const StoredSearchTarget& target) {
  auto stored = fetch_scalar<std::int64_t>(
      session, "SELECT revision FROM search_index_targets WHERE target_kind=?1 AND target_id=?2", target.kind_text(),
      target.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A target that was never recorded gives an empty optional; a stored revision of 0 or less is an
  // error instead.
  if (!*stored) return std::optional<std::uint64_t>{};
  auto revision = search_index::valid_revision(**stored);
  if (!revision) return std::unexpected(std::move(revision.error()));
  return std::optional<std::uint64_t>(*revision);
}

GraphResult<std::vector<std::pair<StoredSearchTarget, std::uint64_t>>> search_index::revisions(
    sqlite::Session& session) {
  // Text order puts every project row before the thread rows.
  auto rows = fetch_rows<SearchRevisionRow>(
      session, "SELECT target_kind,target_id,revision FROM search_index_targets ORDER BY target_kind,target_id");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_revisions(std::move(*rows));
}

GraphResult<std::optional<std::string>> search_index::version(sqlite::Session& session, std::string_view component) {
  // An unrecorded component gives an empty optional, and the text is returned without any check of
  // its form.
  return fetch_scalar<std::string>(session, "SELECT version FROM search_index_versions WHERE component=?1", component);
}

GraphResult<void> search_index::record_version(sqlite::Session& session, std::string_view component,
                                               std::string_view version) {
  // Relies on component being unique in the table, which the conflict clause requires.
  auto written = execute(session,
                         "INSERT INTO search_index_versions(component,version) VALUES (?1,?2) ON CONFLICT(component) "
                         "DO UPDATE SET version=excluded.version",
                         component, version);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace vostrek::graph::storage
