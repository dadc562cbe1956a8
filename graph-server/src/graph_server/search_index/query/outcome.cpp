/*
 * Cuts ordered rows to an answer by growing a JSON envelope one row at a time and measuring its
 * encoded length after each step. The overload that takes ready rows wraps them in a row maker and
 * hands over to the other, which applies the limits. The outcome is built from the typed rows,
 * while the envelope serves for measuring.
 */
#include "graph_server/search_index/query/outcome.h"

#include <optional>
#include <utility>

namespace vostrek::graph_server::search_index::query {

namespace {

using graph::QueryCode;
using graph::QueryError;
using nlohmann::json;

QueryError unencodable() {
  return QueryError::make(QueryCode::invalid_engine_value, "result", "the result envelope could not be encoded");
}

// The byte length of the compact envelope; none when a value cannot be
// written (a text that is not UTF-8).
std::optional<std::uint64_t> encoded_size(const json& envelope) {
  try {
    return envelope.dump().size();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

json QueryOutcome::to_json() const {
  json out = json::object();
  out["columns"] = columns;
  out["queryContractVersion"] = query_contract_version;
  json listed = json::array();
  for (const auto& row : rows) listed.push_back(json(row));
  out["rows"] = std::move(listed);
  out["truncated"] = truncated;
  return out;
}

std::expected<QueryOutcome, QueryError> bounded_outcome(std::vector<std::string> columns,
                                                        std::vector<std::vector<json>> rows, std::uint64_t row_limit,
                                                        std::uint64_t encoded_result_bytes) {
  // Each call moves a row out of `rows`, so an index can be asked for once; the loop that calls it
  // goes upward and never returns to one.
  const auto taken = [&rows](std::size_t i) -> std::expected<std::vector<json>, QueryError> {
    return std::move(rows[i]);
  };
  return bounded_outcome(std::move(columns), rows.size(), taken, row_limit, encoded_result_bytes);
}

std::expected<QueryOutcome, QueryError> bounded_outcome(std::vector<std::string> columns, std::size_t count,
                                                        const RowMaker& make, std::uint64_t row_limit,
                                                        std::uint64_t encoded_result_bytes) {
  const std::uint64_t total = count;
  // With a row limit of 0 the loop makes no row, and three waiting rows still answer as truncated.
  QueryOutcome shape{.query_contract_version = 1, .columns = std::move(columns), .rows = {}, .truncated = total > 0};
  json accepted = shape.to_json();
  const auto empty = encoded_size(accepted);
  if (!empty) return std::unexpected(unencodable());
  if (*empty > encoded_result_bytes) {
    return std::unexpected(QueryError::make(QueryCode::result_row_too_large, "result",
                                            "the result envelope exceeds the encoded result cap"));
  }

  json alone = accepted;
  // `false` encodes one byte longer than `true`, so a lone row is measured in the larger form.
  alone["truncated"] = false;
  std::vector<std::vector<json>> rows;
  for (std::size_t i = 0; i < count && rows.size() < row_limit; ++i) {
    auto row = make(i);
    if (!row) return std::unexpected(std::move(row.error()));
    json value(*row);
    alone["rows"] = json::array({value});
    const auto single = encoded_size(alone);
    if (!single) return std::unexpected(unencodable());
    if (*single > encoded_result_bytes) {
      return std::unexpected(
          QueryError::make(QueryCode::result_row_too_large, "result", "a single row exceeds the encoded result cap"));
    }
    accepted["rows"].push_back(std::move(value));
    // `rows` does not hold this row yet, hence the 1: with 3 rows in total and 2 kept, 2 + 1 < 3
    // is false and the flag is encoded as false.
    accepted["truncated"] = rows.size() + 1 < total;
    const auto grown = encoded_size(accepted);
    if (!grown) return std::unexpected(unencodable());
    if (*grown > encoded_result_bytes) {
      accepted["rows"].erase(accepted["rows"].size() - 1);
      // Reaching the cap with several rows is no error: the rows kept before this one are the
      // answer.
      break;
    }
    rows.push_back(std::move(*row));
  }

  shape.truncated = rows.size() < total;
  shape.rows = std::move(rows);
  return shape;
}

}  // namespace vostrek::graph_server::search_index::query
