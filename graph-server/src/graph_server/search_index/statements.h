#pragma once
// The two ways a job runs a statement on the worker's connection. The
// engine's classes are only named here: their header is costly, and only the
// sources that read or build engine values include it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph_server/search_index/chained_error.h"

namespace lbug::common {
class Value;
}  // namespace lbug::common
namespace lbug::main {
class Connection;
}  // namespace lbug::main

namespace vostrek::graph_server::search_index {

// Named parameters, each name without its leading "$".
using EngineParameters = std::unordered_map<std::string, std::unique_ptr<lbug::common::Value>>;
using EngineRow = std::vector<lbug::common::Value>;

// Runs the statement and discards its result. Transactions are begun and
// ended through here ("BEGIN TRANSACTION", "COMMIT", "ROLLBACK"), so that the
// worker never replaces a connection that holds one open.
[[nodiscard]] std::expected<void, ChainedError> exec(lbug::main::Connection& connection, std::string_view statement);

// Prepares the statement (counted: the connection keeps it cached), refuses
// it unless the engine parsed it read-only, runs it with the parameters
// (handed over whole: a list of candidates is large) and reads every row.
[[nodiscard]] std::expected<std::vector<EngineRow>, ChainedError> rows_with(lbug::main::Connection& connection,
                                                                            const std::string& statement,
                                                                            EngineParameters parameters);

// The same on the worker's connection, reusing the connection's preparation
// of the same text and parameter types (see `PreparedStatements::read_query`).
// Only for the worker: the holder it keeps is let go when the worker
// replaces or closes its connection, which another connection's owner
// would not do.
[[nodiscard]] std::expected<std::vector<EngineRow>, ChainedError> worker_rows_with(lbug::main::Connection& connection,
                                                                                   const std::string& statement,
                                                                                   EngineParameters parameters);

}  // namespace vostrek::graph_server::search_index
