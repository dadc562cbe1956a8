#pragma once
// The handle through which the graph server works for one interaction: its
// scope bound to a copy of the graph database. Obtained per request from
// writer_for_subgraph (trusted control, no epoch) or
// writer_for_completion_authority (an agent's graph token, with its epoch).
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph/completion/authority.h"
#include "graph/database.h"
#include "graph/error.h"
#include "graph/model/ids.h"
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

// A writer for trusted control (no epoch). The node must be an accepted
// top-level user-interaction node, else Forbidden "graph writer requires
// an accepted user-interaction node"; its completion scope is initialised
// when missing (ensure_completion_scope).
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_subgraph(const GraphDatabase& database,
                                                                     NodeId interaction);

// A writer carrying a graph token's epoch. Writes nothing: whether the
// authority still holds is checked by each operation in its transaction.
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_completion_authority(const GraphDatabase& database,
                                                                                 CompletionAuthority authority);

}  // namespace vostrek::graph
