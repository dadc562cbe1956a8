#pragma once
// Conformance tables of the graph records the app server reads and writes.
// A case is an input JSON text, the reader it goes through and what must
// come out: the exact compact text the record is written back as, or the
// exact error text that reader shows.
//
//   constexpr conformance::Case edge_cases[] = {
//       {.name = "positional edge",
//        .input = R"([3,[1,2],"accepted"])",
//        .writes = R"({"id":3,"endpoints":[1,2],"state":"accepted"})"},
//       {.name = "id zero", .input = R"({"id":0,"endpoints":[1,2],"state":"draft"})",
//        .fails = "EdgeId must be a positive integer"},
//       {.name = "twice in stored text", .via = conformance::Via::text,
//        .input = R"({"id":1,"id":2,"endpoints":[1,2],"state":"draft"})",
//        .fails = "duplicate field `id` at line 1 column 12"},
//   };
//   TEST(GraphEdgeRecords, Conform) { conformance::expect_table<graph::GraphEdge>(edge_cases); }
//
// Every case reads under the app server's profile unless it names
// `.profile = json::Profile::graph` (to show where the graph side differs).
// A record that reads is also checked to write back stably: reading its
// written text again and writing it gives the same text.
//
// The test sources are compiled in batches of eight, so the names in one
// file's anonymous namespace meet those of the others: name tables after
// the record family (`edge_forms`, not `cases`).
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::app_server::conformance {

enum class Via {
  value,       // parsed into a JSON value first (graph-server answers): the message alone
  value_path,  // parsed into a JSON value first: the member path, then the message
  text,        // JSON text (stored records): the message, " at line L column C"
  path,        // JSON text with path reporting (route bodies): "a.b[0].c: " before the text form
};

struct Case {
  std::string_view name;
  Via via = Via::value;
  std::string_view input;
  std::string_view writes;  // the written record, when the read succeeds
  std::string_view fails;   // the error text, when it fails
  json::Profile profile = json::Profile::app;
};

// What a reader gives for one case: the written text, or the error text as
// the case's reader shows it.
using Outcome = std::expected<std::string, std::string>;

inline std::string shown(Via via, const json::ReadError& error) {
  switch (via) {
    case Via::value:
      return error.message;
    case Via::value_path:
      return error.with_path();
    case Via::text:
      return error.message_with_position();
    case Via::path:
      return error.with_path();
  }
  return error.message;
}

// Reads `input` as a T through the case's reader. A text that is not JSON
// cannot be a value case; it is reported as such.
template <class T>
std::expected<T, std::string> read_as(Via via, std::string_view input, json::Profile profile) {
  std::expected<T, json::ReadError> read = std::unexpected(json::ReadError{});
  if (via == Via::value || via == Via::value_path) {
    const nlohmann::json value = nlohmann::json::parse(input, nullptr, false);
    if (value.is_discarded()) return std::unexpected("(the input of a value case is not JSON)");
    read = json::read_value<T>(value, profile);
  } else {
    read = json::read_text<T>(input, profile);
  }
  if (!read) return std::unexpected(shown(via, read.error()));
  return std::move(*read);
}

template <class T>
Outcome read_and_write(Via via, std::string_view input, json::Profile profile) {
  auto read = read_as<T>(via, input, profile);
  if (!read) return std::unexpected(std::move(read.error()));
  return json::write_text(*read);
}

inline void expect_case(const Case& c, const Outcome& outcome) {
  SCOPED_TRACE(::testing::Message() << "case \"" << c.name << "\": " << c.input);
  ASSERT_NE(c.writes.empty(), c.fails.empty()) << "a case names either the written text or the error text";
  if (!c.writes.empty()) {
    ASSERT_TRUE(outcome.has_value()) << "failed: " << outcome.error();
    EXPECT_EQ(*outcome, c.writes);
  } else {
    ASSERT_FALSE(outcome.has_value()) << "read and wrote: " << *outcome;
    EXPECT_EQ(outcome.error(), c.fails);
  }
}

// Each case through a reader of one's own: `read(via, input, profile)`
// gives an `Outcome`.
template <class F>
void expect_cases(std::span<const Case> cases, F&& read) {
  for (const Case& c : cases) expect_case(c, read(c.via, c.input, c.profile));
}

// Each case read as a T and written back with T's writer.
template <class T>
void expect_table(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const Outcome outcome = read_and_write<T>(c.via, c.input, c.profile);
    expect_case(c, outcome);
    if (outcome) {
      SCOPED_TRACE(::testing::Message() << "written again, case \"" << c.name << "\"");
      const Outcome again = read_and_write<T>(Via::value, *outcome, c.profile);
      ASSERT_TRUE(again.has_value()) << "the written text does not read: " << again.error();
      EXPECT_EQ(*again, *outcome);
    }
  }
}

// A case whose expected text is either the written record (a JSON object,
// array or string) or the error text, read through `via` (from a value
// unless named); a waiting case passes under either reading until the change
// it waits for lands.
struct ExpectedCase {
  const char* label;
  std::string input;
  std::string expected;  // the written record, or the error text
  // A case whose reading still differs on the app side: who makes the
  // change, and what graph-core's reading gives until it lands.
  std::string_view waiting = {};
  std::string today = {};
  json::Profile profile = json::Profile::app;
  Via via = Via::value;
};

// The same with its reader named second, for tables that mix readers.
struct ReaderCase {
  const char* label;
  Via via;
  std::string input;
  std::string expected;
  std::string_view waiting = {};
  std::string today = {};
  json::Profile profile = json::Profile::app;

  operator ExpectedCase() const { return {label, input, expected, waiting, today, profile, via}; }
};

// A record's written text begins with `{`, `[` or `"`; a reader's message
// never does.
inline bool is_written_record(std::string_view expected) {
  return !expected.empty() && (expected.front() == '{' || expected.front() == '[' || expected.front() == '"');
}

template <class T>
void expect_expected_table(const std::vector<ExpectedCase>& cases) {
  std::vector<Case> table;
  for (const auto& c : cases) {
    if (!c.waiting.empty()) continue;
    Case row{.name = c.label, .via = c.via, .input = c.input, .profile = c.profile};
    (is_written_record(c.expected) ? row.writes : row.fails) = c.expected;
    table.push_back(row);
  }
  expect_table<T>(table);
  for (const auto& c : cases) {
    if (c.waiting.empty()) continue;
    SCOPED_TRACE(c.label);
    const auto outcome = read_and_write<T>(c.via, c.input, c.profile);
    const std::string shown = outcome ? *outcome : outcome.error();
    // Either reading passes, so the change can land in any order.
    EXPECT_TRUE(shown == c.expected || shown == c.today)
        << c.input << "\ngives: " << shown << "\nwaiting on " << c.waiting << "; the app side expects: " << c.expected;
  }
}

template <class T>
void expect_expected_table(const std::vector<ReaderCase>& cases) {
  expect_expected_table<T>(std::vector<ExpectedCase>(cases.begin(), cases.end()));
}

}  // namespace vostrek::app_server::conformance
