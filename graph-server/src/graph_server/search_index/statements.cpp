#include "graph_server/search_index/statements.h"

namespace vostrek::graph_server::search_index {

std::expected<void, ChainedError> exec(lbug::main::Connection& connection, std::string_view statement) {
  auto result = connection.query(statement);
  if (!result->isSuccess()) {
    return std::unexpected(
        ChainedError(result->getErrorMessage()).context("Dodovad statement failed: " + std::string(statement)));
  }
  return {};
}

std::expected<std::vector<EngineRow>, ChainedError> rows_with(lbug::main::Connection& connection,
                                                              const std::string& statement,
                                                              EngineParameters parameters) {
  auto prepared = connection.prepare(statement);
  if (!prepared->isSuccess()) {
    return std::unexpected(ChainedError(prepared->getErrorMessage()).context("prepare " + statement));
  }
  if (!prepared->isReadOnly()) return std::unexpected(ChainedError("query was not parsed read-only: " + statement));

  auto result = connection.executeWithParams(prepared.get(), std::move(parameters));
  if (!result->isSuccess()) return std::unexpected(ChainedError(result->getErrorMessage()));

  std::vector<EngineRow> rows;
  const auto columns = result->getNumColumns();
  while (result->hasNext()) {
    auto tuple = result->getNext();
    EngineRow row;
    row.reserve(columns);
    for (std::size_t column = 0; column < columns; ++column) row.push_back(*tuple->getValue(column));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vostrek::graph_server::search_index
