#pragma once
// One table of reading cases run through every reader of an approval
// record: from the parsed value, from buffered content (the value read where
// it stands inside an enclosing record's tape), and from stored text where
// the record has a text reader. A case's outcome is the record written back
// or the error as "path: message".
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/records/approval/approval_json.h"
#include "support/json/tape.h"

namespace vostrek::app_server::approval::read_cases {

struct ReadCase {
  const char* name;
  std::string input;     // JSON text
  std::string expected;  // the record written back, or "path: message"
  // When a parsed value reads otherwise (its members come in byte order of
  // their names; an array too long is not a syntax error there).
  std::optional<std::string> from_value = std::nullopt;
  // Only text can hold a member twice.
  bool text_only = false;
};

inline std::string shown(const json::ReadError& error) {
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

template <class T>
std::string outcome(const std::expected<T, json::ReadError>& read) {
  if (!read) return shown(read.error());
  std::string out;
  append_json(out, *read);
  return out;
}

// The case's value as the member "item" of an enclosing record, whose tape
// holds it at token 4 ({, "seq", 1, "item", the value).
inline std::string enclosed(const std::string& input) { return R"({"seq":1,"item":)" + input + "}"; }
inline constexpr std::size_t enclosed_token = 4;

template <class T>
struct Readers {
  std::function<std::expected<T, json::ReadError>(const nlohmann::json&)> value;
  std::function<std::expected<T, json::ReadError>(const json::Tape&, std::size_t)> at;
  std::function<std::expected<T, json::ReadError>(std::string_view)> text;  // empty when the record has none
};

template <class T>
void run_cases(const std::vector<ReadCase>& cases, const Readers<T>& readers) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("buffered content");
      const std::string text = enclosed(c.input);  // the tape points into it
      const json::Tape tape = json::tokenize(text);
      EXPECT_EQ(outcome(readers.at(tape, enclosed_token)), c.expected);
    }
    if (readers.text) {
      SCOPED_TRACE("stored text");
      EXPECT_EQ(outcome(readers.text(c.input)), c.expected);
    }
    if (!c.text_only) {
      SCOPED_TRACE("parsed value");
      EXPECT_EQ(outcome(readers.value(nlohmann::json::parse(c.input))), c.from_value.value_or(c.expected));
    }
  }
}

}  // namespace vostrek::app_server::approval::read_cases
