#pragma once
// The search-index revision recorded for each search target
// (`search_index_targets`): SQLite is canonical, the index follows it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace search_index {
// `search_index_targets.target_kind`; the graph layer's target names reuse these.
inline constexpr std::string_view project_kind = "project";
inline constexpr std::string_view thread_kind = "thread";
}  // namespace search_index

// A project or a thread whose search index is kept; stored as the kind text
// and the id.
struct StoredSearchTarget {
  enum class Kind { project, thread };
  Kind kind = Kind::thread;
  std::int64_t id = 0;  // a ProjectId or ThreadId value

  static StoredSearchTarget project(ProjectId id) { return {Kind::project, id.value()}; }
  static StoredSearchTarget thread(ThreadId id) { return {Kind::thread, id.value()}; }
  std::string_view kind_text() const noexcept {
    return kind == Kind::project ? search_index::project_kind : search_index::thread_kind;
  }

  friend bool operator==(const StoredSearchTarget&, const StoredSearchTarget&) = default;
};

namespace search_index {
// "database returned an invalid search revision" for 0 or less.
[[nodiscard]] GraphResult<std::uint64_t> valid_revision(std::int64_t value);
}  // namespace search_index

// One recorded revision as stored: kind text, id, revision.
struct SearchRevisionRow {
  std::string target_kind;
  std::int64_t target_id = 0;
  std::int64_t revision = 0;

  [[nodiscard]] static std::expected<SearchRevisionRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// Kind, then id, then revision checked per row; the first bad row fails all.
[[nodiscard]] GraphResult<std::vector<std::pair<StoredSearchTarget, std::uint64_t>>> convert_revisions(
    std::vector<SearchRevisionRow> rows);

namespace search_index {
// Insert or overwrite, with updated_at the database's time now.
[[nodiscard]] GraphResult<void> record_revision(sqlite::Session& session, const StoredSearchTarget& target,
                                                std::uint64_t revision);
[[nodiscard]] GraphResult<std::optional<std::uint64_t>> revision(sqlite::Session& session,
                                                                 const StoredSearchTarget& target);
// Every recorded revision, ordered by kind text and then id.
[[nodiscard]] GraphResult<std::vector<std::pair<StoredSearchTarget, std::uint64_t>>> revisions(
    sqlite::Session& session);

// `search_index_versions`, keyed by the component's text.
[[nodiscard]] GraphResult<std::optional<std::string>> version(sqlite::Session& session, std::string_view component);
// Insert or overwrite.
[[nodiscard]] GraphResult<void> record_version(sqlite::Session& session, std::string_view component,
                                               std::string_view version);
}  // namespace search_index

}  // namespace vostrek::graph::storage
