// Query errors: the wire texts of codes and phases, and the phase each code
// carries.
#include "graph/query/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace vostrek::graph {
namespace query_error_test {

TEST(QueryErrorTest, EveryCodeHasItsPhaseAndADistinctWireText) {
  struct Case {
    QueryCode code;
    std::string_view text;
    QueryPhase phase;
  };
  // The first and last code of every phase's block.
  const Case cases[] = {
      {QueryCode::invalid_request, "invalid_request", QueryPhase::envelope},
      {QueryCode::query_bytes_exceeded, "query_bytes_exceeded", QueryPhase::envelope},
      {QueryCode::query_syntax_invalid, "query_syntax_invalid", QueryPhase::parse},
      {QueryCode::query_construct_unsupported, "query_construct_unsupported", QueryPhase::parse},
      {QueryCode::unknown_label, "unknown_label", QueryPhase::plan},
      {QueryCode::dynamic_schema_forbidden, "dynamic_schema_forbidden", QueryPhase::plan},
      {QueryCode::row_limit_exceeded, "row_limit_exceeded", QueryPhase::plan},
      {QueryCode::inaccessible_or_missing, "inaccessible_or_missing", QueryPhase::authorize},
      {QueryCode::foreign_draft, "foreign_draft", QueryPhase::authorize},
      {QueryCode::query_cancelled, "query_cancelled", QueryPhase::execute},
      {QueryCode::intermediate_rows_exceeded, "intermediate_rows_exceeded", QueryPhase::execute},
      {QueryCode::invalid_engine_value, "invalid_engine_value", QueryPhase::normalize},
      {QueryCode::duplicate_record_field, "duplicate_record_field", QueryPhase::normalize},
      {QueryCode::result_row_too_large, "result_row_too_large", QueryPhase::encode},
  };
  // Each code is checked twice for its phase: once through phase_of, and once through
  // QueryError::make, whose callers give only code, path and message and leave the phase to be
  // derived.
  for (const auto& each : cases) {
    EXPECT_EQ(to_string(each.code), each.text);
    EXPECT_EQ(phase_of(each.code), each.phase) << each.text;
    const auto error = QueryError::make(each.code, "result", "a sentence");
    EXPECT_EQ(error.phase, each.phase) << each.text;
    EXPECT_EQ(error.path, "result");
  }

  // Two codes with the same text would collapse into one entry and make the set smaller than the
  // number of codes.
  std::set<std::string_view> texts;
  // The loop relies on the codes running without gaps from 0 to result_row_too_large. A code added
  // before that one changes the expected 30; a code added after it is not visited until this bound
  // moves.
  for (int code = 0; code <= static_cast<int>(QueryCode::result_row_too_large); ++code) {
    texts.insert(to_string(static_cast<QueryCode>(code)));
  }
  EXPECT_EQ(texts.size(), 30u);
}

TEST(QueryErrorTest, PhasesWriteTheirLowerCaseNames) {
  // The position in this array is the numeric value of the phase, so the list has to follow the
  // order of the enum: 0 is envelope and 6 is encode.
  const std::string_view expected[] = {"envelope", "parse", "plan", "authorize", "execute", "normalize", "encode"};
  for (int phase = 0; phase < 7; ++phase) {
    EXPECT_EQ(to_string(static_cast<QueryPhase>(phase)), expected[phase]);
  }
}

}  // namespace query_error_test
}  // namespace vostrek::graph
