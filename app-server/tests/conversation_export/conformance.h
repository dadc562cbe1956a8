#pragma once
// One table of cases per record family, each case run through both readers
// of the record: straight from its JSON text, and from the buffered line of
// a tagged record (a read at the record's token of the line's tape). Both
// must give the same outcome: the written bytes, or the same error at the
// same place.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.h"

namespace conformance {

namespace json = vostrek::json;

struct Case {
  std::string input;
  // "ok: " + the written bytes ("ok" alone: written back as read), or
  // "error: " + the error's path and message.
  std::string outcome;
};

template <class T>
std::string outcome_of(const std::expected<T, json::ReadError>& read) {
  if (!read) {
    const json::ReadError& error = read.error();
    return "error: " + (error.path.empty() ? "" : error.path + ": ") + error.message;
  }
  return "ok: " + json::write_text(*read);
}

// The record under a member of a tagged line, on the line's second line so
// that its columns are the columns of the record's own text.
inline constexpr std::string_view line_prefix = "{\"recordType\":\"turn\",\"record\":\n";
inline constexpr std::size_t record_token = 4;

template <class T>
void expect_case(const Case& c) {
  SCOPED_TRACE(c.input);
  const std::string expected = c.outcome == "ok" ? "ok: " + c.input : c.outcome;
  const auto direct = json::read_text<T>(c.input, json::Profile::app);
  EXPECT_EQ(outcome_of(direct), expected);

  const std::string line = std::string(line_prefix) + c.input + "}";
  const json::ScratchTape tape(line);
  ASSERT_FALSE(tape.tape().error) << "the cases are well-formed JSON";
  const auto buffered = json::read_tape_at<T>(tape.tape(), record_token, json::Profile::app);
  EXPECT_EQ(outcome_of(buffered), expected) << "buffered";
  if (!direct && !buffered) {
    ASSERT_TRUE(direct.error().position && buffered.error().position);
    EXPECT_EQ(direct.error().position->column, buffered.error().position->column) << "buffered";
  }
}

template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) expect_case<T>(c);
}

}  // namespace conformance
