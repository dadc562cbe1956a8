#pragma once
// The cursor over a tape that every typed reader (every `Codec<T>::read`)
// works with. A read walks the tape once, front to back; the first fault
// ends it. A failing reader records the message through one of the `fail*`
// calls and returns false; the containers it sits in add their path
// segments as the failure travels outwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json/read_error.h"
#include "support/json/tape.h"

namespace vostrek::json {

// Whose reading contract a read follows; only the members whose rule
// differs between the two say so in their table (shape.h).
enum class Profile {
  graph,  // the graph server's own reads
  app,    // the app server's reads of graph records
};

class Reader {
 public:
  explicit Reader(const Tape& tape, Profile profile = Profile::graph) noexcept : tape_(&tape), profile_(profile) {}
  // On the value that starts at `token` (< the tape's token count), as if
  // nothing of it was consumed yet: a fault at its first byte is placed
  // right before it.
  Reader(const Tape& tape, std::uint32_t token, Profile profile) noexcept
      : tape_(&tape), profile_(profile), pos_(token), consumed_(tape.tokens[token].begin) {}

  Profile profile() const noexcept { return profile_; }

  // ---- The value at the cursor -------------------------------------------
  const Token& peek() const noexcept { return tape_->tokens[pos_]; }
  Kind kind() const noexcept { return peek().kind; }

  // ---- Leaf values: consume the value, or fail with the standard message
  // ("invalid type: map, expected i64", "invalid value: integer `-1`,
  // expected u32").
  bool read_null();  // expects "unit"
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_f64(double& out);  // integers too
  bool read_string(std::string& out);
  // The string's contents without a copy; valid while the source text or
  // value lives.
  bool read_string_view(std::string_view& out);
  // Any JSON value; a name repeated in text keeps its last value.
  bool read_any(nlohmann::json& out);
  // Steps over one value of any kind.
  bool skip();

  // ---- Containers ---------------------------------------------------------
  // For a reader that walks an array or object itself: check `kind()`,
  // `enter()`, read children while `more()`, then `leave()`. An object's
  // children are its member names (`take_key()`) each followed by a value.
  struct Scope {
    std::uint32_t next = 0;
    std::uint32_t end = 0;
    std::uint32_t count = 0;  // elements, or members of an object
    bool unclosed = false;
  };
  Scope enter() noexcept {
    const Token& open = peek();
    ++pos_;
    consumed_ = open.begin + 1;
    return {open.as.box.next, open.end, open.as.box.count, open.unclosed};
  }
  bool more(const Scope& scope) const noexcept { return pos_ < scope.next; }
  // Past the closing bracket; fails when the text broke off inside.
  bool leave(const Scope& scope) {
    if (scope.unclosed) return fail_syntax();
    consumed_ = scope.end;
    return true;
  }
  std::string_view take_key() noexcept {
    const Token& key = peek();
    ++pos_;
    consumed_ = key.end;
    return key.string();
  }
  // Back onto the member name just taken, for readers of typed map keys.
  void unread_key() noexcept { --pos_; }

  // Each element in turn through `element(index)`; the cursor must be on an
  // array.
  template <class F>
  bool elements(F&& element) {
    const Scope scope = enter();
    for (std::size_t index = 0; more(scope); ++index) {
      if (!element(index)) return fail_in_element(index);
    }
    return leave(scope);
  }

  // ---- Failures (all return false) ----------------------------------------
  // At the end of what has been consumed: right after the value just read,
  // for a rule that a reader checks after reading it.
  bool fail(std::string message);
  // "invalid type" for the value at the cursor: after it when it is a
  // scalar (which is consumed), before the bracket of an array or object.
  bool fail_invalid_type(std::string_view expected);
  // "invalid value" for a value the reader has just consumed.
  bool fail_invalid_value(const Token& found, std::string_view expected);
  // The syntax error that ended the text.
  bool fail_syntax();
  // An array holding values beyond what the reader takes: from text it is
  // malformed JSON ("trailing characters" at the first extra value), from a
  // generic value "invalid length N, expected fewer elements in array".
  bool fail_extra_elements(const Scope& scope);
  // Path segments, added by containers while a failure travels out of them.
  bool fail_in_member(std::string_view name);
  bool fail_in_element(std::size_t index);

  // ---- Reading in full ----------------------------------------------------
  // After the top value: refuses what followed it.
  bool finish();
  ReadError error() const;

  // ---- Trying alternatives ------------------------------------------------
  struct Mark {
    std::uint32_t pos = 0;
    std::uint32_t consumed = 0;
  };
  Mark mark() const noexcept { return {pos_, consumed_}; }
  void restore(Mark mark) noexcept {
    pos_ = mark.pos;
    consumed_ = mark.consumed;
    segments_.clear();
  }
  std::uint32_t consumed() const noexcept { return consumed_; }
  const Tape& tape() const noexcept { return *tape_; }

 private:
  void consume() noexcept {
    consumed_ = peek().end;
    ++pos_;
  }
  bool fail_at(std::string message, std::uint32_t offset, ReadError::Kind kind);

  struct Segment {
    std::string_view name;
    std::size_t index = 0;
    bool is_index = false;
  };

  const Tape* tape_;
  Profile profile_ = Profile::graph;
  std::uint32_t pos_ = 0;
  std::uint32_t consumed_ = 0;
  ReadError::Kind failure_kind_ = ReadError::Kind::data;
  std::string message_;
  std::uint32_t failure_offset_ = 0;
  std::vector<Segment> segments_;  // innermost first
};

}  // namespace vostrek::json
