/*
 * Builds the variable part of the reader's error texts. describe() turns the offending token into
 * a short noun phrase, and invalid_type() and invalid_value() place it before an expectation. That
 * expectation is either a fixed phrase or the result of one of the expected_* helpers, which
 * return fragments, not whole messages. The two ReadError methods work last: they wrap a finished
 * message with its position and then its path.
 */
#include "support/json/messages.h"

#include <fmt/format.h>

#include "support/json/number.h"
#include "support/json/read_error.h"
#include "support/json/tape.h"
#include "support/text/debug_quote.h"
#include "support/text/utf8.h"

namespace vostrek::json {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
void append_choices(std::string& out, std::span<const std::string_view> names) {
  // Two names read as "`a` or `b`" without the "one of" prefix; from three names on, the prefix
  // appears and commas alone separate them. An empty list appends nothing, so callers handle it
  // before they write "expected ".
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

}  // namespace

std::string describe(const Token& found) {
  switch (found.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return found.as.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", found.as.u);
    case Kind::signed_integer:
      return fmt::format("integer `{}`", found.as.i);
    case Kind::floating: {
      std::string out = "floating point `";
      // Goes through the JSON number formatter, so a found 1.0 is shown as `1.0` and stays
      // distinct from the integer `1`.
      append_f64(out, found.as.f);
      out += '`';
      return out;
    }
    case Kind::string: {
      std::string out = "string ";
      // Quotes and escapes the contents, so the end of the string stays visible inside the
      // message.
      text::append_debug_quote(out, found.string());
      return out;
    }
    // Containers are named by kind alone; their contents, however large, never enter the message.
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    // An error token has no value to name and falls through to the neutral word.
    // Reader::fail_invalid_type reports the syntax error before it would get here.
    case Kind::error:
      break;
  }
  return "value";
}

// `expected` completes the sentence, so it carries no leading "expected" of its own: a map token
// with expected_struct("Layout") gives "invalid type: map, expected struct Layout".
std::string invalid_type(const Token& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Token& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// Unlike the two messages above, this one has no colon after its opening words: length 3 with
// phrase::fewer_elements gives "invalid length 3, expected fewer elements in array".
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// A name read from a parsed value may hold bytes that are not UTF-8; the
// message shows them as U+FFFD so that it stays text.
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown field `{}`, ", text::to_utf8_lossy(name));
  // Without this branch an empty list would leave the message ending in a bare "expected ".
  if (expected.empty()) {
    out += "there are no fields";
  } else {
    out += "expected ";
    append_choices(out, expected);
  }
  return out;
}

// `name` comes from the input and gets the same U+FFFD treatment as in unknown_field; the expected
// names are copied unchanged, in the order given.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", text::to_utf8_lossy(name));
  if (expected.empty()) {
    out += "there are no variants";
  } else {
    out += "expected ";
    append_choices(out, expected);
  }
  return out;
}

std::string untagged_mismatch(std::string_view type_name) {
  return fmt::format("data did not match any variant of untagged enum {}", type_name);
}

std::string expected_struct(std::string_view type_name) { return fmt::format("struct {}", type_name); }

std::string expected_struct_elements(std::string_view type_name, std::size_t members) {
  // The plural ending is dropped for exactly one member, so zero gives "0 elements".
  return fmt::format("struct {} with {} element{}", type_name, members, members == 1 ? "" : "s");
}

std::string expected_struct_variant_elements(std::string_view enum_name, std::string_view variant_name,
                                             std::size_t members) {
  return fmt::format("struct variant {}::{} with {} element{}", enum_name, variant_name, members,
                     members == 1 ? "" : "s");
}

std::string expected_elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

std::string expected_array_of_length(std::size_t length) { return fmt::format("an array of length {}", length); }

std::string expected_tuple_of_size(std::size_t size) { return fmt::format("a tuple of size {}", size); }

std::string expected_tagged_enum(std::string_view type_name) {
  return fmt::format("internally tagged enum {}", type_name);
}

std::string ReadError::message_with_position() const {
  // A read from a generic value has no text and so no position; the message then stands alone.
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string ReadError::with_path() const {
  // An empty path means the fault is at the top level, where a prefix would leave a stray ": ".
  if (path.empty()) return message_with_position();
  return fmt::format("{}: {}", path, message_with_position());
}

}  // namespace vostrek::json
