#pragma once
// What one interaction may search: its own thread, the other threads of its
// project that it may read, or the whole project. Built per request.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "graph/model/ids.h"
#include "graph/query/error.h"
#include "graph/query/request.h"
#include "graph/search_index.h"

namespace vostrek::graph {

struct QueryReadPermit {
  std::optional<ProjectId> project;
  // Ascending, no duplicates, always holds current_thread.
  std::vector<ThreadId> threads;
  ThreadId current_thread;
  // A foreign draft's permit searches nothing; no operation here sets it.
  bool foreign_draft = false;

  // Adds the current thread, sorts and removes repeats.
  static QueryReadPermit canonical_scope(ThreadId current_thread, std::optional<ProjectId> project,
                                         std::vector<ThreadId> threads);

  // A missing target and one outside the permit get the same answer.
  [[nodiscard]] std::expected<SearchTarget, QueryError> authorize(std::int64_t target_id, TargetScope scope) const;

  // The request's target (or the current thread) authorized and written
  // back into the request; the prepared query is released on failure.
  [[nodiscard]] std::expected<PreparedQuery, QueryError> bind_prepared_public_query(PreparedQuery prepared) const;
};

}  // namespace vostrek::graph
