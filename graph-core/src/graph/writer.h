#pragma once
// The handle through which the graph server works for one interaction: its
// scope bound to a copy of the graph database. Obtained per request from
// GraphDatabase::writer_for_subgraph (trusted control, no epoch) or
// writer_for_completion_authority (an agent's graph token, with its epoch).
#include <utility>

#include "graph/database.h"
#include "graph/scope.h"

namespace vostrek::graph {

class GraphWriter {
 public:
  GraphWriter(InteractionScope scope, GraphDatabase database) noexcept
      : scope_(std::move(scope)), database_(std::move(database)) {}

  const InteractionScope& scope() const noexcept { return scope_; }
  const GraphDatabase& database() const noexcept { return database_; }

 private:
  InteractionScope scope_;
  GraphDatabase database_;
};

}  // namespace vostrek::graph
