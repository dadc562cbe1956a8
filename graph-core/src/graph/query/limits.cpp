/*
 * Combines a request's budget with a set of limits by taking the smaller value member by member,
 * on a copy, so the original limits stay as they were.
 */
#include "graph/query/limits.h"

#include <algorithm>

namespace vostrek::graph {

namespace {

void lower(std::uint64_t& limit, const std::optional<std::uint64_t>& value) {
  if (value) limit = std::min(limit, *value);
}

}  // namespace

QueryLimits QueryLimits::narrowed(const QueryBudget& budget) const noexcept {
  QueryLimits out = *this;
  lower(out.query_bytes, budget.query_bytes);
  lower(out.ast_depth, budget.ast_depth);
  lower(out.variables, budget.variables);
  lower(out.pattern_parts, budget.pattern_parts);
  lower(out.traversal_hops, budget.traversal_hops);
  lower(out.examined_expansions, budget.examined_expansions);
  lower(out.intermediate_rows, budget.intermediate_rows);
  lower(out.encoded_result_bytes, budget.encoded_result_bytes);
  if (budget.result_rows) {
    out.max_result_rows = std::min(out.max_result_rows, *budget.result_rows);
    // Keeps the default within the new maximum. From 5 and 8, a budget of 3 gives 3 and 3, while a
    // budget of 6 gives 5 and 6.
    out.default_result_rows = std::min(out.default_result_rows, out.max_result_rows);
  }
  if (budget.wall_time_ms) {
    // Split into seconds and nanoseconds first: milliseconds near 2^64 do
    // not fit a nanosecond count.
    const std::uint64_t ms = *budget.wall_time_ms;
    const std::uint64_t seconds = ms / 1000;
    const std::uint64_t nanos = (ms % 1000) * 1'000'000;
    const auto current = out.wall_time.count();
    const auto current_seconds = static_cast<std::uint64_t>(current / 1'000'000'000);
    const auto current_nanos = static_cast<std::uint64_t>(current % 1'000'000'000);
    // Compares seconds first, then nanoseconds: 100 ms is 0 s and 100,000,000 ns, below the
    // 250,000,000 ns of the default, so it is taken.
    if (seconds < current_seconds || (seconds == current_seconds && nanos < current_nanos)) {
      // Cannot overflow, because the seconds are at most those of the current limit.
      out.wall_time = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1'000'000'000 +
                                               static_cast<std::int64_t>(nanos));
    }
  }
  return out;
}

}  // namespace vostrek::graph
