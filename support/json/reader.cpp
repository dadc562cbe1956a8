/*
 * Implements the typed reads, the skipping and the failure records of the cursor. A read checks
 * the token's kind, copies the value out and consumes the token, which moves both the cursor and
 * consumed_, the offset that later failures use as their place. Failures end in fail_at, which
 * stores message, offset and kind and starts an empty path; enclosing containers then push
 * segments while `false` travels outwards. error() assembles these parts at the end, so line and
 * column are computed just for a failure that is reported.
 */
#include "support/json/reader.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json/messages.h"

namespace vostrek::json {

namespace {

Position position_of(std::string_view text, std::uint32_t offset) {
  const std::string_view before = text.substr(0, offset);
  Position position;
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (before[i] == '\n') ++position.line;
  }
  position.column = before.size() - line_start;
  return position;
}

// Compares in 64 bits before any narrowing; both limits of Int must themselves fit in
// std::int64_t.
template <class Int>
bool in_range(std::int64_t value) {
  return value >= std::numeric_limits<Int>::min() && value <= std::numeric_limits<Int>::max();
}

}  // namespace

bool Reader::read_null() {
  if (kind() != Kind::null) return fail_invalid_type(phrase::unit);
  consume();
  return true;
}

bool Reader::read_bool(bool& out) {
  if (kind() != Kind::boolean) return fail_invalid_type(phrase::a_boolean);
  out = peek().as.boolean;
  consume();
  return true;
}

bool Reader::read_i64(std::int64_t& out) {
  const Token& token = peek();
  if (token.kind == Kind::signed_integer) {
    out = token.as.i;
  } else if (token.kind == Kind::unsigned_integer) {
    // Consumed before the range check because fail_invalid_value places the fault at consumed_,
    // which must already be the end of this number. `token` refers into the tape, so it stays
    // usable after the cursor moves.
    consume();
    if (token.as.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail_invalid_value(token, "i64");
    }
    out = static_cast<std::int64_t>(token.as.u);
    return true;
  } else {
    return fail_invalid_type("i64");
  }
  consume();
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  const Token& token = peek();
  if (token.kind == Kind::unsigned_integer) {
    out = token.as.u;
    consume();
    return true;
  }
  // A signed token is refused whatever its value, as an invalid value and not an invalid type,
  // since it is still an integer.
  if (token.kind == Kind::signed_integer) {
    consume();
    return fail_invalid_value(token, "u64");
  }
  return fail_invalid_type("u64");
}

bool Reader::read_i32(std::int32_t& out) {
  const Token& token = peek();
  if (token.kind != Kind::signed_integer && token.kind != Kind::unsigned_integer) return fail_invalid_type("i32");
  consume();
  // The token's kind decides which member of `as` holds the number, so each form has its own
  // check; an unsigned one needs no lower bound.
  const bool fits = token.kind == Kind::signed_integer
                        ? in_range<std::int32_t>(token.as.i)
                        : token.as.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (!fits) return fail_invalid_value(token, "i32");
  out = token.kind == Kind::signed_integer ? static_cast<std::int32_t>(token.as.i)
                                           : static_cast<std::int32_t>(token.as.u);
  return true;
}

bool Reader::read_u32(std::uint32_t& out) {
  const Token& token = peek();
  if (token.kind != Kind::signed_integer && token.kind != Kind::unsigned_integer) return fail_invalid_type("u32");
  consume();
  // The kind is tested first so that `as.u` is read only from an unsigned token.
  if (token.kind == Kind::signed_integer || token.as.u > std::numeric_limits<std::uint32_t>::max()) {
    return fail_invalid_value(token, "u32");
  }
  out = static_cast<std::uint32_t>(token.as.u);
  return true;
}

bool Reader::read_f64(double& out) {
  const Token& token = peek();
  switch (token.kind) {
    case Kind::floating:
      out = token.as.f;
      break;
    case Kind::unsigned_integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(token.as.u);
      break;
    case Kind::signed_integer:
      out = static_cast<double>(token.as.i);
      break;
    default:
      return fail_invalid_type("f64");
  }
  consume();
  return true;
}

bool Reader::read_string(std::string& out) {
  if (kind() != Kind::string) return fail_invalid_type(phrase::a_string);
  out.assign(peek().as.str.data, peek().as.str.size);
  consume();
  return true;
}

bool Reader::read_string_view(std::string_view& out) {
  if (kind() != Kind::string) return fail_invalid_type(phrase::a_string);
  out = peek().string();
  consume();
  return true;
}

bool Reader::read_any(nlohmann::json& out) {
  const Token& token = peek();
  switch (token.kind) {
    case Kind::null:
      out = nullptr;
      break;
    case Kind::boolean:
      out = token.as.boolean;
      break;
    case Kind::unsigned_integer:
      out = token.as.u;
      break;
    case Kind::signed_integer:
      out = token.as.i;
      break;
    case Kind::floating:
      out = token.as.f;
      break;
    case Kind::string:
      out = std::string(token.string());
      break;
    case Kind::array: {
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      items.reserve(token.as.box.count);
      // Each element is appended as null and then filled in place by the recursive call.
      // elements() moves past the closing bracket itself, so this case returns without the
      // consume() below.
      return elements([&](std::size_t) { return read_any(items.emplace_back()); });
    }
    case Kind::object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      const Scope scope = enter();
      while (more(scope)) {
        const std::string_view key = take_key();
        nlohmann::json value;
        // Reading into a local first means a member whose value fails is not added; the name joins
        // the path on the way out.
        if (!read_any(value)) return fail_in_member(key);
        // Assignment over an existing entry is what makes the last of several equal names win.
        members.insert_or_assign(std::string(key), std::move(value));
      }
      return leave(scope);
    }
    case Kind::error:
      return fail_syntax();
  }
  consume();
  return true;
}

bool Reader::skip() {
  const Token& token = peek();
  if (token.kind == Kind::error) return fail_syntax();
  if (token.is_container()) {
    // Jumps to the token after the whole container without visiting its children. consumed_ moves
    // to the closing bracket's end, so a failure raised after the skip is placed behind the
    // container.
    pos_ = token.as.box.next;
    if (token.unclosed) return fail_syntax();
    consumed_ = token.end;
    return true;
  }
  consume();
  return true;
}

bool Reader::fail(std::string message) { return fail_at(std::move(message), consumed_, ReadError::Kind::data); }

bool Reader::fail_invalid_type(std::string_view expected) {
  const Token& found = peek();
  // A syntax error takes precedence over a type mismatch: there is no valid value here to complain
  // about.
  if (found.kind == Kind::error) return fail_syntax();
  if (found.is_container()) return fail_at(invalid_type(found, expected), found.begin, ReadError::Kind::data);
  // Reading a string from {"a":5} consumes the 5 and reports offset 6, just after it; a container
  // stays unconsumed and is reported at the offset of its bracket.
  consume();
  return fail_at(invalid_type(found, expected), consumed_, ReadError::Kind::data);
}

// Call this after consuming `found`; otherwise the reported place is the end of whatever was read
// before it.
bool Reader::fail_invalid_value(const Token& found, std::string_view expected) {
  return fail_at(invalid_value(found, expected), consumed_, ReadError::Kind::data);
}

bool Reader::fail_syntax() {
  // Requires that the tape holds an error. Callers get here from an error token, an unclosed
  // container or the check in finish().
  const SyntaxError& error = *tape_->error;
  return fail_at(std::string(error.message), error.offset, ReadError::Kind::syntax);
}

bool Reader::fail_extra_elements(const Scope& scope) {
  const Token& extra = peek();
  if (extra.kind == Kind::error) return fail_syntax();
  if (tape_->from_text) {
    // One past the start, so the column includes the first byte of the extra value: reading a pair
    // from [1,2,3] reports column 6, where the 3 stands.
    return fail_at(std::string(phrase::trailing_characters), extra.begin + 1, ReadError::Kind::syntax);
  }
  // Moves consumed_ to the array's end, so the length failure is recorded for the array as a
  // whole.
  if (!leave(scope)) return false;
  return fail(invalid_length(scope.count, phrase::fewer_elements));
}

bool Reader::fail_in_member(std::string_view name) {
  // Keeps a view of the name, not a copy, so the tape's strings must live until error() has built
  // the path.
  segments_.push_back({name, 0, false});
  return false;
}

bool Reader::fail_in_element(std::size_t index) {
  segments_.push_back({{}, index, true});
  return false;
}

// Must run before any fail_in_member or fail_in_element of the same failure, because it clears the
// path. That also drops segments left by an earlier attempt that was abandoned.
bool Reader::fail_at(std::string message, std::uint32_t offset, ReadError::Kind kind) {
  message_ = std::move(message);
  failure_offset_ = offset;
  failure_kind_ = kind;
  segments_.clear();
  return false;
}

// Consults the error recorded on the tape and not the cursor, so it also reports a fault that no
// read ran into.
bool Reader::finish() {
  if (tape_->error) return fail_syntax();
  return true;
}

ReadError Reader::error() const {
  ReadError error;
  error.kind = failure_kind_;
  error.message = message_;
  // Segments were pushed innermost first, so walking backwards gives the outer names first: ends,
  // 0, edgeRoutes, layout becomes "layout.edgeRoutes[0].ends". An index attaches directly, and a
  // name gets a dot unless it opens the path.
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (it->is_index) {
      fmt::format_to(std::back_inserter(error.path), "[{}]", it->index);
    } else {
      if (!error.path.empty()) error.path += '.';
      error.path += it->name;
    }
  }
  // Offsets mean nothing to a caller who passed a generic value, so the position stays empty
  // there.
  if (tape_->from_text) error.position = position_of(tape_->text, failure_offset_);
  return error;
}

}  // namespace vostrek::json
