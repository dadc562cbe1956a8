#pragma once
// The completion authority a graph token is bound to: activating it for a
// new token and cutting it over to the broker. Both raise the authority
// epoch by one, so every capability issued before goes stale.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph {

class GraphDatabase;

// What a graph token is bound to: the completion's interaction node and the
// authority epoch that was current when the token was activated.
struct CompletionAuthority {
  NodeId interaction;
  std::uint64_t epoch = 0;
};

// Binding a new graph token: in one write transaction the contract and
// the scope must read, then the author-eligible authority of an active
// completion gets its epoch raised by one, which is answered. Otherwise
// Validation "terminal_completion" at "completion"; nothing is written.
[[nodiscard]] boost::asio::awaitable<GraphResult<std::uint64_t>> activate_completion_authority(
    const GraphDatabase& database, NodeId interaction);

// Raises the epoch of an author-eligible completion authority by one.
// Forbidden "completion authority is not eligible for broker cutover"
// otherwise.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> cutover_completion_authority(const GraphDatabase& database,
                                                                                     NodeId interaction);

}  // namespace vostrek::graph
