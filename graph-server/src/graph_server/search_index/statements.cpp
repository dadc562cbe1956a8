/*
 * Runs statement text on an engine connection and hands back either rows or the engine's message
 * as a `ChainedError`. Statements without a wanted result also keep the worker's account of its
 * connection up to date, which `store.cpp` consults between jobs before it replaces the connection
 * or runs upkeep. Queries come in two forms that differ only in where the prepared statement comes
 * from; both end in the same execute-and-copy step. Exceptions thrown by the engine are not turned
 * into errors here but pass on to the caller.
 */
#include "graph_server/search_index/statements.h"

#include <algorithm>
#include <cctype>

#include <lbug.hpp>

#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/store.h"

namespace vostrek::graph_server::search_index {

namespace {

// Skips leading blanks and ignores the statement's case, but `keyword` must be upper case, as only
// the statement's letters are raised. It compares a prefix: "  begin transaction" matches "BEGIN".
bool starts_with_keyword(std::string_view statement, std::string_view keyword) {
  const auto start = statement.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  statement.remove_prefix(start);
  return statement.size() >= keyword.size() &&
         std::equal(keyword.begin(), keyword.end(), statement.begin(),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(b)) == a; });
}

// Runs a prepared statement and reads every row.
std::expected<std::vector<EngineRow>, ChainedError> all_rows(lbug::main::Connection& connection,
                                                             lbug::main::PreparedStatement& prepared,
                                                             EngineParameters parameters) {
  std::unique_ptr<lbug::main::QueryResult> result;
  try {
    result = connection.executeWithParams(&prepared, std::move(parameters));
  } catch (...) {
    // A throw is reported as not committed, just like a failed result below, before it travels on.
    transaction_settled(connection, false);
    throw;
  }
  if (!result->isSuccess()) {
    transaction_settled(connection, false);
    return std::unexpected(ChainedError(result->getErrorMessage()));
  }

  std::vector<EngineRow> rows;
  const auto columns = result->getNumColumns();
  while (result->hasNext()) {
    auto tuple = result->getNext();
    EngineRow row;
    row.reserve(columns);
    // Copies each value, so the rows stay valid once the tuple and the result are gone.
    for (std::size_t column = 0; column < columns; ++column) row.push_back(*tuple->getValue(column));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::expected<void, ChainedError> exec(lbug::main::Connection& connection, std::string_view statement) {
  auto result = connection.query(statement);
  const bool ok = result->isSuccess();
  // The worker keeps its connection while a transaction is open; the engine
  // rolls one back itself when any statement fails, a second BEGIN too.
  if (!ok || starts_with_keyword(statement, "COMMIT") || starts_with_keyword(statement, "ROLLBACK")) {
    connection_use::transaction_ended();
    // A COMMIT that fails ends the transaction in the account but adds nothing to the commits that
    // lead to a reopening of the store.
    const bool committed = ok && starts_with_keyword(statement, "COMMIT");
    if (committed) connection_use::committed();
    transaction_settled(connection, committed);
  } else if (starts_with_keyword(statement, "BEGIN")) {
    connection_use::transaction_begun();
    transaction_settled(connection, false);
  }
  if (!ok) {
    return std::unexpected(
        ChainedError(result->getErrorMessage()).context("Dodovad statement failed: " + std::string(statement)));
  }
  return {};
}

std::expected<std::vector<EngineRow>, ChainedError> rows_with(lbug::main::Connection& connection,
                                                              const std::string& statement,
                                                              EngineParameters parameters) {
  auto prepared = connection.prepare(statement);
  // Counted before the outcome is checked, so a failed preparation also brings the connection
  // nearer its renewal.
  connection_use::prepared();
  if (!prepared->isSuccess()) {
    return std::unexpected(ChainedError(prepared->getErrorMessage()).context("prepare " + statement));
  }
  // Refused before execution, so a writing statement changes nothing.
  if (!prepared->isReadOnly()) return std::unexpected(ChainedError("query was not parsed read-only: " + statement));
  return all_rows(connection, *prepared, std::move(parameters));
}

std::expected<std::vector<EngineRow>, ChainedError> worker_rows_with(lbug::main::Connection& connection,
                                                                     const std::string& statement,
                                                                     EngineParameters parameters) {
  // The lookup needs the parameters' types, so it must come before they are moved into the run.
  auto prepared = prepared_statements(connection).read_query(statement, parameters);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return all_rows(connection, **prepared, std::move(parameters));
}

}  // namespace vostrek::graph_server::search_index
