#pragma once
// What one graph query answers: its columns and ordered rows of tagged
// values, cut to the row limit and to the encoded-size cap.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/query/error.h"

namespace vostrek::graph_server::search_index::query {

struct QueryOutcome {
  std::uint32_t query_contract_version = 1;
  // The plan's output column names, in column order.
  std::vector<std::string> columns;
  // One tagged value per column; rows in result order.
  std::vector<std::vector<nlohmann::json>> rows;
  // Fewer rows are returned than the query produced.
  bool truncated = false;

  // {"columns", "queryContractVersion", "rows", "truncated"}, members in
  // byte order as every object the server builds.
  nlohmann::json to_json() const;

  friend bool operator==(const QueryOutcome&, const QueryOutcome&) = default;
};

// Takes a prefix of `rows` (already ordered): at most `row_limit` rows whose
// compact envelope fits `encoded_result_bytes`. A lone row over the cap fails
// the query, whatever came before it.
[[nodiscard]] std::expected<QueryOutcome, graph::QueryError> bounded_outcome(
    std::vector<std::string> columns, std::vector<std::vector<nlohmann::json>> rows, std::uint64_t row_limit,
    std::uint64_t encoded_result_bytes);

// The same over `total` ordered rows that `row(i)` makes one at a time, in
// order: only the rows the limit and the cap reach are made. An error of
// `row` ends the query as the encoding of that row would have.
using RowMaker = std::function<std::expected<std::vector<nlohmann::json>, graph::QueryError>(std::size_t)>;
[[nodiscard]] std::expected<QueryOutcome, graph::QueryError> bounded_outcome(std::vector<std::string> columns,
                                                                             std::size_t total, const RowMaker& row,
                                                                             std::uint64_t row_limit,
                                                                             std::uint64_t encoded_result_bytes);

}  // namespace vostrek::graph_server::search_index::query
