#pragma once
// Reads of a thread's earlier interactions as one of its interactions (the
// reader) may see them: accepted top-level user interactions of the
// reader's thread and project, without the private children of other
// completions' durable calls whose action no longer stands as called.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::history {

// Whether `interaction` is such an interaction for the reader; the reader
// itself is one.
[[nodiscard]] GraphResult<bool> thread_interaction_exists(sqlite::Session& session, const ReaderScope& reader,
                                                          NodeId interaction);

// One row of the history, as stored: every column but the id may be null.
struct HistoryRow {
  std::int64_t id = 0;
  std::optional<std::string> lifecycle;
  std::optional<std::int64_t> current_layer_id;
  std::optional<std::int64_t> returned_layer_id;
  std::optional<std::int64_t> parent_node_id;
  std::optional<std::int64_t> source_completion_id;

  [[nodiscard]] static std::expected<HistoryRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// Up to `limit` interactions older than `before` (all without it), newest
// first; never the reader itself.
[[nodiscard]] GraphResult<std::vector<HistoryRow>> entries(sqlite::Session& session, const ReaderScope& reader,
                                                           std::optional<NodeId> before, std::int64_t limit);

}  // namespace vostrek::graph::storage::history
