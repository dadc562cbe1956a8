#pragma once
// GraphWriter: the handle through which the graph server works for one
// interaction, its scope bound to a copy of the graph database, plus the
// gate every authoring write passes. Obtained per request from
// writer_for_subgraph (trusted control, no epoch) or
// writer_for_completion_authority (an agent's graph token, with its epoch).
// Copies are as cheap as the scope and the database handle.
//
// The handle holds no operations of its own, so that each lives in its
// family's folder as a free function over it: authoring writes in
// graph/writer/ (writer::create_edge(writer, draft)), reads in graph/reads/
// (reads::get_node(writer, id)), moves of the current in graph/completion/
// (completion::transition_current). It sits here, outside those folders,
// because all of them need it.
//
// Every operation re-reads the interaction's state in its own transaction:
// a read runs its authority check and its data in one snapshot, a write runs
// ensure_writable first inside its one write transaction, so nothing can
// change the completion between the check and the rows.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "graph/completion/authority.h"
#include "graph/database.h"
#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/scope.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphWriter {
 public:
  GraphWriter(InteractionScope scope, GraphDatabase database) noexcept
      : scope_(std::move(scope)), database_(std::move(database)) {}

  const InteractionScope& scope() const noexcept { return scope_; }
  const GraphDatabase& database() const noexcept { return database_; }

  // The gate of every authoring write, on the caller's write transaction:
  // not imported, authority current and active, completion still active.
  [[nodiscard]] GraphResult<void> ensure_writable(sqlite::Session& transaction) const;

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
[[nodiscard]] boost::asio::awaitable<GraphResult<GraphWriter>> writer_for_completion_authority(
    const GraphDatabase& database, CompletionAuthority authority);

}  // namespace vostrek::graph
