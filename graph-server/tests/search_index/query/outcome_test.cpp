// The answer of a graph query: its JSON with members in byte order, and the
// cut of the ordered rows to the row limit and the encoded-size cap, with
// `truncated` telling when rows were left out.
#include "graph_server/search_index/query/outcome.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_outcome_test {

using nlohmann::json;
using Rows = std::vector<std::vector<json>>;

json text(std::string value) { return json{{"type", "string"}, {"value", std::move(value)}}; }

// Each string becomes a row of one column, so a case controls the size of a row by the length of
// its text.
Rows titles(const std::vector<std::string>& values) {
  Rows rows;
  for (const auto& value : values) rows.push_back({text(value)});
  return rows;
}

// The compact envelope as the cap measures it.
std::uint64_t envelope_bytes(const std::vector<std::string>& columns, const Rows& rows, bool truncated) {
  // Uses the same to_json and compact dump as the answer itself, so the caps built from it follow
  // the encoding exactly and a change of the envelope moves both together.
  return QueryOutcome{.query_contract_version = 1, .columns = columns, .rows = rows, .truncated = truncated}
      .to_json()
      .dump()
      .size();
}

// Folds both results into one string: the JSON on success, or code, phase, path and message on
// failure. A table can then hold either kind of answer in one member.
std::string answer(const std::expected<QueryOutcome, graph::QueryError>& outcome) {
  if (!outcome) {
    return std::string(graph::to_string(outcome.error().code)) + " " +
           std::string(graph::to_string(outcome.error().phase)) + " " + outcome.error().path + ": " +
           outcome.error().message;
  }
  return outcome->to_json().dump();
}

// The text is compared, not the parsed JSON, because parsing would lose the member order that is
// being checked.
TEST(QueryOutcome, WritesItsFourMembersInByteOrder) {
  const QueryOutcome outcome{
      .query_contract_version = 1, .columns = {"title"}, .rows = titles({"Plan"}), .truncated = false};
  EXPECT_EQ(
      outcome.to_json().dump(),
      R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"Plan"}]],"truncated":false})");
}

TEST(BoundedOutcome, CutsTheOrderedRowsToTheLimitAndTheCap) {
  const std::vector<std::string> one{"title"};
  const Rows three = titles({"a", "b", "c"});
  // Measured with truncated true, as the third row is left out. The envelope without rows is 73
  // bytes and each row 31, so two rows and their comma make 136, and a cap of 135 keeps only one.
  const auto two_fit = envelope_bytes(one, titles({"a", "b"}), true);
  const std::string refused_envelope =
      "result_row_too_large encode result: the result envelope exceeds the encoded result cap";
  const std::string refused_row = "result_row_too_large encode result: a single row exceeds the encoded result cap";
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    Rows rows;
    std::uint64_t limit;
    std::uint64_t cap;
    std::string answer;
  };
  // Two kinds of "too large" are kept apart. A row that merely no longer fits behind the accepted
  // ones ends the answer with truncated true. A row too large even alone fails the whole query:
  // with a cap of 150 the rows a and b would fit in 136 bytes, but the third, with 200 characters,
  // still turns the answer into an error. The limit comes first, so such a row behind it does no
  // harm.
  const std::vector<Case> cases = {
      {"the empty envelope is 67 bytes and fits a cap of 67",
       {},
       {},
       8,
       67,
       R"({"columns":[],"queryContractVersion":1,"rows":[],"truncated":false})"},
      {"a cap below the empty envelope refuses even a query without rows", {}, {}, 8, 66, refused_envelope},
      // "true" is one byte shorter than "false".
      {"the empty envelope is measured with truncated true when rows exist",
       {"n"},
       titles({"a"}),
       0,
       envelope_bytes({"n"}, {}, true),
       R"({"columns":["n"],"queryContractVersion":1,"rows":[],"truncated":true})"},
      {"all rows within the limit and the cap", one, three, 8, 16384,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"a"}],)"
       R"([{"type":"string","value":"b"}],[{"type":"string","value":"c"}]],"truncated":false})"},
      {"the limit cuts rows off", one, three, 2, 16384,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"a"}],)"
       R"([{"type":"string","value":"b"}]],"truncated":true})"},
      {"LIMIT 0 over rows returns none and is truncated", one, three, 0, 16384,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[],"truncated":true})"},
      {"LIMIT 0 over no rows is not truncated",
       one,
       {},
       0,
       16384,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[],"truncated":false})"},
      {"a cap that fits exactly two of three rows keeps the first two", one, three, 8, two_fit,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"a"}],)"
       R"([{"type":"string","value":"b"}]],"truncated":true})"},
      {"one byte less keeps one", one, three, 8, two_fit - 1,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"a"}]],"truncated":true})"},
      {"a first row alone over the cap fails the query", one, titles({std::string(200, 'x'), "b"}), 8, 150,
       refused_row},
      {"so does such a row after smaller accepted rows", one, titles({"a", "b", std::string(200, 'x')}), 8, 150,
       refused_row},
      {"a large row past the limit is never looked at", one, titles({"a", std::string(200, 'x')}), 1, 150,
       R"({"columns":["title"],"queryContractVersion":1,"rows":[[{"type":"string","value":"a"}]],"truncated":true})"},
      {"a text that is not UTF-8 cannot be encoded", one, titles({"\xff"}), 8, 16384,
       "invalid_engine_value normalize result: the result envelope could not be encoded"},
  };
  // Every case runs through both forms of bounded_outcome, the one given finished rows and the one
  // that asks a maker for them, and both must give the same answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(bounded_outcome(c.columns, c.rows, c.limit, c.cap)), c.answer);
    // Holds a reference to the current case, so it is good only within this round of the loop. The
    // index is used unchecked and has to stay below the row count passed beside it.
    const RowMaker made = [&c](std::size_t i) -> std::expected<std::vector<json>, graph::QueryError> {
      return c.rows[i];
    };
    EXPECT_EQ(answer(bounded_outcome(c.columns, c.rows.size(), made, c.limit, c.cap)), c.answer);
  }
}

// Checks which rows are asked for, not only the answer, since making a row too many would not show
// in the result.
TEST(BoundedOutcome, MakesOnlyTheRowsItReaches) {
  const std::vector<std::string> one{"title"};
  const Rows four = titles({"a", "b", "c", "d"});
  // A row alone says "false" where a cut envelope says "true".
  const auto one_fits = envelope_bytes(one, titles({"a"}), true) + 1;
  const std::string refused = "result_row_too_large encode result: a single row exceeds the encoded result cap";
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::uint64_t cap;
    // A row the maker refuses, as one over the cap.
    std::optional<std::size_t> refused_row;
    // The expected calls in order; a row made twice or out of turn fails as well.
    std::vector<std::size_t> made;
    std::string answer;
  };
  // The cap one_fits is 105 bytes: 104 for the cut envelope with one row, plus one because the row
  // alone is measured with "false". With 104 the first row would already be refused. Row 1 has to
  // be made before it can be found not to fit, so the calls are 0 and 1, and rows 2 and 3 are
  // never made. The expected answers come from the form with finished rows, which the test before
  // this one pins to literal texts.
  const std::vector<Case> cases = {
      {"up to the limit", 2, 16384, std::nullopt, {0, 1}, answer(bounded_outcome(one, four, 2, 16384))},
      {"up to the first row the cap leaves out",
       8,
       one_fits,
       std::nullopt,
       {0, 1},
       answer(bounded_outcome(one, four, 8, one_fits))},
      {"a refused row ends the query", 8, 16384, 1, {0, 1}, refused},
      {"a refused row past the limit is never made", 1, 16384, 1, {0}, answer(bounded_outcome(one, four, 1, 16384))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> made;
    const RowMaker maker = [&](std::size_t i) -> std::expected<std::vector<json>, graph::QueryError> {
      // Noted before the refusal below, so the index of a refused row is in the list too.
      made.push_back(i);
      // An empty optional equals no index, so cases without a refused row pass through here.
      if (c.refused_row == i) {
        return std::unexpected(graph::QueryError::make(graph::QueryCode::result_row_too_large, "result",
                                                       "a single row exceeds the encoded result cap"));
      }
      return four[i];
    };
    EXPECT_EQ(answer(bounded_outcome(one, four.size(), maker, c.limit, c.cap)), c.answer);
    EXPECT_EQ(made, c.made);
  }
}

}  // namespace search_index_query_outcome_test
}  // namespace vostrek::graph_server::search_index::query
