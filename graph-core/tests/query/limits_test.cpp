// Query limits: a budget lowers the server defaults member by member and
// never raises them.
#include "graph/query/limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace vostrek::graph {
namespace query_limits_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(QueryLimitsTest, DefaultsAreTheServerTable) {
  const QueryLimits d = QueryLimits::defaults();
  EXPECT_EQ(d.query_bytes, 8192u);
  EXPECT_EQ(d.ast_depth, 32u);
  EXPECT_EQ(d.variables, 16u);
  EXPECT_EQ(d.pattern_parts, 4u);
  EXPECT_EQ(d.traversal_hops, 2u);
  EXPECT_EQ(d.examined_expansions, 4096u);
  EXPECT_EQ(d.default_result_rows, 5u);
  EXPECT_EQ(d.max_result_rows, 8u);
  EXPECT_EQ(d.intermediate_rows, 1024u);
  EXPECT_EQ(d.encoded_result_bytes, 16384u);
  EXPECT_EQ(d.wall_time, milliseconds(250));
}

// Each row pairs a budget member with the limit it lowers. Comparing the whole QueryLimits, not
// just the one field, also catches a budget member that moves a neighbouring limit.
TEST(QueryLimitsTest, EachCountMemberLowersOnlyItsOwnLimit) {
  using Member = std::optional<std::uint64_t> QueryBudget::*;
  using Field = std::uint64_t QueryLimits::*;
  const struct {
    const char* name;
    Member member;
    Field field;
  } cases[] = {
      {"queryBytes", &QueryBudget::query_bytes, &QueryLimits::query_bytes},
      {"astDepth", &QueryBudget::ast_depth, &QueryLimits::ast_depth},
      {"variables", &QueryBudget::variables, &QueryLimits::variables},
      {"patternParts", &QueryBudget::pattern_parts, &QueryLimits::pattern_parts},
      {"traversalHops", &QueryBudget::traversal_hops, &QueryLimits::traversal_hops},
      {"examinedExpansions", &QueryBudget::examined_expansions, &QueryLimits::examined_expansions},
      {"intermediateRows", &QueryBudget::intermediate_rows, &QueryLimits::intermediate_rows},
      {"encodedResultBytes", &QueryBudget::encoded_result_bytes, &QueryLimits::encoded_result_bytes},
  };
  const QueryLimits d = QueryLimits::defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t limit = d.*c.field;
    // The values sit at zero, around the limit and at the largest integer. For traversalHops,
    // whose limit is 2, they are 0, 1, 1, 2, 3 and the maximum, and the narrowed limits are 0, 1,
    // 1, 2, 2 and 2. Zero is a real limit here, not a sign for unset, because the budget member is
    // an optional.
    for (const std::uint64_t given :
         {std::uint64_t{0}, std::uint64_t{1}, limit - 1, limit, limit + 1, std::numeric_limits<std::uint64_t>::max()}) {
      QueryBudget budget;
      budget.*c.member = given;
      QueryLimits expected = d;
      expected.*c.field = std::min(limit, given);
      EXPECT_EQ(d.narrowed(budget), expected) << given;
    }
  }
}

TEST(QueryLimitsTest, ResultRowsLowerTheLargestLimitAndThroughItTheDefaultRows) {
  const struct {
    std::uint64_t rows;
    std::uint64_t max;
    std::uint64_t fallback;
  } cases[] = {{0, 0, 0}, {3, 3, 3}, {5, 5, 5}, {6, 6, 5}, {8, 8, 5}, {20, 8, 5}};
  for (const auto& c : cases) {
    QueryBudget budget;
    budget.result_rows = c.rows;
    const QueryLimits limits = QueryLimits::defaults().narrowed(budget);
    EXPECT_EQ(limits.max_result_rows, c.max) << c.rows;
    EXPECT_EQ(limits.default_result_rows, c.fallback) << c.rows;
  }
}

TEST(QueryLimitsTest, WallTimeTakesTheShorterDuration) {
  const struct {
    std::uint64_t ms;
    nanoseconds expected;
  } cases[] = {
      {0, nanoseconds(0)},
      {1, milliseconds(1)},
      {249, milliseconds(249)},
      {250, milliseconds(250)},
      {251, milliseconds(250)},
      {1500, milliseconds(250)},
      // Far beyond what nanoseconds can count: still no raise, no overflow.
      {std::numeric_limits<std::uint64_t>::max(), milliseconds(250)},
  };
  for (const auto& c : cases) {
    QueryBudget budget;
    budget.wall_time_ms = c.ms;
    EXPECT_EQ(QueryLimits::defaults().narrowed(budget).wall_time, c.expected) << c.ms;
  }
  // Seconds are compared before the sub-second part.
  QueryLimits long_limits;
  // The limit is 2.1 seconds. 1900 ms is shorter although its 900 ms remainder is larger than 100
  // ms, so comparing remainders first would go wrong. 2200 ms has the same two whole seconds, so
  // the remainders 200 and 100 decide and the limit stays.
  long_limits.wall_time = std::chrono::seconds(2) + milliseconds(100);
  QueryBudget budget;
  budget.wall_time_ms = 1900;
  EXPECT_EQ(long_limits.narrowed(budget).wall_time, milliseconds(1900));
  budget.wall_time_ms = 2200;
  EXPECT_EQ(long_limits.narrowed(budget).wall_time, milliseconds(2100));
}

TEST(QueryLimitsTest, AnEmptyBudgetChangesNothing) {
  // Unset members leave their limits alone, unlike members set to 0, which lower them to 0.
  EXPECT_EQ(QueryLimits::defaults().narrowed(QueryBudget{}), QueryLimits::defaults());
}

}  // namespace query_limits_test
}  // namespace vostrek::graph
