#pragma once
// The limits one graph query runs under: one constant table of server
// defaults that a request's budget may only lower.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vostrek::graph {

// The request's "budget": every member optional (null is the same as
// absent), unsigned 64-bit.
struct QueryBudget {
  std::optional<std::uint64_t> query_bytes;
  std::optional<std::uint64_t> ast_depth;
  std::optional<std::uint64_t> variables;
  std::optional<std::uint64_t> pattern_parts;
  std::optional<std::uint64_t> traversal_hops;
  std::optional<std::uint64_t> examined_expansions;
  std::optional<std::uint64_t> intermediate_rows;
  std::optional<std::uint64_t> wall_time_ms;
  std::optional<std::uint64_t> result_rows;
  std::optional<std::uint64_t> encoded_result_bytes;

  friend bool operator==(const QueryBudget&, const QueryBudget&) = default;
};

struct QueryLimits {
  std::uint64_t query_bytes = 8192;
  std::uint64_t ast_depth = 32;
  std::uint64_t variables = 16;
  std::uint64_t pattern_parts = 4;
  std::uint64_t traversal_hops = 2;
  std::uint64_t examined_expansions = 4096;
  // Rows returned when the query has no LIMIT; never above max_result_rows.
  std::uint64_t default_result_rows = 5;
  std::uint64_t max_result_rows = 8;
  std::uint64_t intermediate_rows = 1024;
  std::uint64_t encoded_result_bytes = 16384;
  std::chrono::nanoseconds wall_time = std::chrono::milliseconds(250);

  // The server defaults: the start of every narrowing.
  static constexpr QueryLimits defaults() noexcept { return QueryLimits{}; }

  // Each given member lowers its limit (0 included), never raises it.
  [[nodiscard]] QueryLimits narrowed(const QueryBudget& budget) const noexcept;

  friend bool operator==(const QueryLimits&, const QueryLimits&) = default;
};

}  // namespace vostrek::graph
