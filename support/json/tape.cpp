#include "support/json/tape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json/messages.h"

namespace vostrek::json {

namespace {

// Bytes a string may hold as they are: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `p` whose first byte is not
// ASCII, or 0 (no overlongs, surrogates or values above U+10FFFF).
std::size_t utf8_sequence(const unsigned char* p, std::size_t available) noexcept {
  const unsigned char c = p[0];
  auto continuation = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < available && p[k] >= low && p[k] <= high;
  };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (c < 0xF0) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c < 0xF5) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

char* put_utf8(char* out, std::uint32_t scalar) noexcept {
  if (scalar < 0x80) {
    *out++ = static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    *out++ = static_cast<char>(0xC0 | (scalar >> 6));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (scalar >> 12));
    *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (scalar >> 18));
    *out++ = static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return out;
}

// At least the number of tokens the text makes: one for the top value, one
// for the error token that may end it, and one per comma, colon, '[' and
// '{' (each element but the first follows a comma, the first one the
// bracket; each member name follows a comma or the brace, each member value
// a colon).
std::size_t token_bound(std::string_view text) noexcept {
  std::size_t count = 2;
  for (const char c : text) count += static_cast<std::size_t>(c == ',' || c == ':' || c == '[' || c == '{');
  return count;
}

// The positions of syntax errors follow the other program's parser: the
// offset counts the bytes consumed when the fault was found, including the
// offending byte when it was only looked at.
class Tokenizer {
 public:
  // Starts the tape afresh; the memory it holds is kept for the new tokens.
  Tokenizer(std::string_view text, Tape& tape) : text_(text), n_(text.size()), tape_(tape) {
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("JSON text over 4 GiB");
    tape_.tokens.clear();
    tape_.arena.clear();
    tape_.error.reset();
    tape_.text = text;
    tape_.from_text = true;
    // A new tape gets one allocation of the right size: bytes per token
    // range from two in arrays of digits to thousands in long strings, so a
    // guess from the length alone either regrows the vector (copying it) or
    // holds far more memory than the tokens need. A reused tape skips the
    // count (a pass over the text) and keeps what it grows to.
    if (tape_.tokens.capacity() == 0) tape_.tokens.reserve(token_bound(text));
  }

  bool run() {
    bool need_value = true;
    skip_space();
    for (;;) {
      if (need_value) {
        if (!value()) return false;
        need_value = false;
        continue;
      }
      if (stack_.empty()) {
        skip_space();
        if (i_ < n_) return fail(phrase::trailing_characters, i_ + 1, false);
        return true;
      }
      Token& top = tape_.tokens[stack_.back()];
      skip_space();
      if (top.kind == Kind::array) {
        if (i_ == n_) return fail(phrase::eof_list, n_, false);
        const char c = text_[i_];
        if (c == ']') {
          close();
        } else if (c == ',') {
          ++i_;
          skip_space();
          if (i_ == n_) return fail(phrase::eof_value, n_, false);
          if (text_[i_] == ']') return fail(phrase::trailing_comma, i_ + 1, false);
          ++top.as.box.count;
          need_value = true;
        } else {
          return fail(phrase::expected_list_comma_or_end, i_ + 1, false);
        }
      } else {
        if (i_ == n_) return fail(phrase::eof_object, n_, false);
        const char c = text_[i_];
        if (c == '}') {
          close();
        } else if (c == ',') {
          ++i_;
          skip_space();
          if (i_ == n_) return fail(phrase::eof_value, n_, false);
          if (text_[i_] == '}') return fail(phrase::trailing_comma, i_ + 1, false);
          if (text_[i_] != '"') return fail(phrase::key_must_be_a_string, i_ + 1, false);
          if (!key()) return false;
          need_value = true;
        } else {
          return fail(phrase::expected_object_comma_or_end, i_ + 1, false);
        }
      }
    }
  }

  void finish() { tape_.arena.resize(arena_used_); }

 private:
  void skip_space() noexcept {
    while (i_ < n_ && is_space(text_[i_])) ++i_;
  }

  // A value starts at i_ (white space skipped). Opening a container also
  // takes its first element or key, or its closing bracket.
  bool value() {
    if (i_ == n_) return fail(phrase::eof_value, n_, true);
    switch (text_[i_]) {
      case '[':
      case '{':
        return open();
      case '"':
        return string(true);
      case 't':
        return literal("true", Kind::boolean, true);
      case 'f':
        return literal("false", Kind::boolean, false);
      case 'n':
        return literal("null", Kind::null, false);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        return fail(phrase::expected_value, i_ + 1, true);
    }
  }

  bool open() {
    if (stack_.size() >= max_depth) return fail(phrase::recursion_limit, i_ + 1, true);
    const bool is_array = text_[i_] == '[';
    Token token;
    token.kind = is_array ? Kind::array : Kind::object;
    token.begin = static_cast<std::uint32_t>(i_);
    token.as.box = {0, 0};
    stack_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
    tape_.tokens.push_back(token);
    ++i_;
    skip_space();
    if (is_array) {
      if (i_ == n_) return fail(phrase::eof_list, n_, false);
      if (text_[i_] == ']') {
        close();
        return true;
      }
      tape_.tokens[stack_.back()].as.box.count = 1;
      skip_space();
      return value();
    }
    if (i_ == n_) return fail(phrase::eof_object, n_, false);
    if (text_[i_] == '}') {
      close();
      return true;
    }
    if (text_[i_] != '"') return fail(phrase::key_must_be_a_string, i_ + 1, false);
    if (!key()) return false;
    return value();
  }

  void close() {
    Token& token = tape_.tokens[stack_.back()];
    stack_.pop_back();
    ++i_;
    token.end = static_cast<std::uint32_t>(i_);
    token.as.box.next = static_cast<std::uint32_t>(tape_.tokens.size());
  }

  // A member name, its colon and the white space before its value.
  bool key() {
    ++tape_.tokens[stack_.back()].as.box.count;
    if (!string(false)) return false;
    skip_space();
    if (i_ == n_) return fail(phrase::eof_object, n_, false);
    if (text_[i_] != ':') return fail(phrase::expected_colon, i_ + 1, false);
    ++i_;
    skip_space();
    return true;
  }

  bool literal(std::string_view word, Kind kind, bool truth) {
    const std::size_t begin = i_;
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ == n_) return fail(phrase::eof_value, n_, true);
      if (text_[i_] != word[k]) return fail(phrase::expected_ident, i_ + 1, true);
      ++i_;
    }
    Token token;
    token.kind = kind;
    token.begin = static_cast<std::uint32_t>(begin);
    token.end = static_cast<std::uint32_t>(i_);
    token.as.boolean = truth;
    tape_.tokens.push_back(token);
    return true;
  }

  bool number() {
    const std::size_t begin = i_;
    const bool negative = text_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n_) return fail(phrase::eof_value, n_, true);
    const char first = text_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    bool floating = false;
    if (first == '0') {
      if (i_ < n_ && is_digit(text_[i_])) return fail(phrase::invalid_number, i_ + 1, true);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
      for (; i_ < n_ && is_digit(text_[i_]); ++i_) {
        const auto digit = static_cast<std::uint64_t>(text_[i_] - '0');
        if (overflow || significand > (limit - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
    } else {
      return fail(phrase::invalid_number, i_, true);
    }
    if (i_ < n_ && text_[i_] == '.') {
      floating = true;
      ++i_;
      const std::size_t digits = i_;
      while (i_ < n_ && is_digit(text_[i_])) ++i_;
      if (i_ == digits) {
        if (i_ < n_) return fail(phrase::invalid_number, i_ + 1, true);
        return fail(phrase::eof_value, n_, true);
      }
    }
    if (i_ < n_ && (text_[i_] == 'e' || text_[i_] == 'E')) {
      floating = true;
      ++i_;
      if (i_ < n_ && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
      if (i_ == n_) return fail(phrase::eof_value, n_, true);
      if (!is_digit(text_[i_++])) return fail(phrase::invalid_number, i_, true);
      while (i_ < n_ && is_digit(text_[i_])) ++i_;
    }

    Token token;
    token.begin = static_cast<std::uint32_t>(begin);
    token.end = static_cast<std::uint32_t>(i_);
    constexpr std::uint64_t i64_magnitude = std::uint64_t{1} << 63;
    if (!floating && !overflow && !negative) {
      token.kind = Kind::unsigned_integer;
      token.as.u = significand;
    } else if (!floating && !overflow && significand != 0 && significand <= i64_magnitude) {
      token.kind = Kind::signed_integer;
      token.as.i = static_cast<std::int64_t>(0 - significand);
    } else if (!floating && !overflow) {
      // -0 and negatives beyond i64 read as floating point.
      token.kind = Kind::floating;
      token.as.f = -static_cast<double>(significand);
    } else {
      token.kind = Kind::floating;
      if (!parse_double(begin, i_, token.as.f)) return fail(phrase::number_out_of_range, i_, true);
    }
    tape_.tokens.push_back(token);
    return true;
  }

  bool parse_double(std::size_t begin, std::size_t end, double& out) const {
    const char* first = text_.data() + begin;
    const char* last = text_.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
    if (ec == std::errc{} && ptr == last) return std::isfinite(out);
    // Out of range either way: strtod tells overflow (infinite) from
    // underflow (zero or subnormal, which is accepted).
    const std::string copy(first, last);
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
  }

  // A string whose opening quote is at i_. Its contents are checked to the
  // closing quote before the UTF-8 verdict, as the other program does.
  bool string(bool value_position) {
    const std::size_t begin = i_;
    ++i_;
    std::size_t segment = i_;  // start of the bytes not yet copied
    char* arena_begin = nullptr;
    bool ill_formed = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    for (;;) {
      while (i_ < n_ && plain_bytes[bytes[i_]]) ++i_;
      if (i_ == n_) return fail(phrase::eof_string, n_, value_position);
      const unsigned char c = bytes[i_];
      if (c == '"') break;
      if (c == '\\') {
        if (arena_begin == nullptr) arena_begin = arena_at();
        copy_to_arena(segment, i_);
        if (!escape(value_position)) return false;
        segment = i_;
        continue;
      }
      if (c < 0x20) return fail(phrase::control_character, i_ + 1, value_position);
      const std::size_t length = utf8_sequence(bytes + i_, n_ - i_);
      if (length == 0) {
        ill_formed = true;
        ++i_;
      } else {
        i_ += length;
      }
    }
    Token token;
    token.kind = Kind::string;
    token.begin = static_cast<std::uint32_t>(begin);
    if (arena_begin != nullptr) {
      copy_to_arena(segment, i_);
      token.as.str = {arena_begin, static_cast<std::uint32_t>(arena_at() - arena_begin)};
    } else {
      token.as.str = {text_.data() + segment, static_cast<std::uint32_t>(i_ - segment)};
    }
    ++i_;
    token.end = static_cast<std::uint32_t>(i_);
    if (ill_formed) return fail(phrase::invalid_unicode_code_point, i_, value_position);
    tape_.tokens.push_back(token);
    return true;
  }

  // The escape whose backslash is at i_.
  bool escape(bool value_position) {
    ++i_;
    if (i_ == n_) return fail(phrase::eof_string, n_, value_position);
    const char c = text_[i_++];
    char* out = arena_at();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out = c;
        break;
      case 'b':
        *out = '\b';
        break;
      case 'f':
        *out = '\f';
        break;
      case 'n':
        *out = '\n';
        break;
      case 'r':
        *out = '\r';
        break;
      case 't':
        *out = '\t';
        break;
      case 'u':
        return unicode_escape(value_position);
      default:
        return fail(phrase::invalid_escape, i_, value_position);
    }
    ++arena_used_;
    return true;
  }

  bool unicode_escape(bool value_position) {
    std::uint32_t unit = 0;
    if (!hex4(unit, value_position)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(phrase::lone_leading_surrogate, i_, value_position);
    std::uint32_t scalar = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i_ == n_) return fail(phrase::eof_string, n_, value_position);
      if (text_[i_++] != '\\') return fail(phrase::unexpected_end_of_hex_escape, i_, value_position);
      if (i_ == n_) return fail(phrase::eof_string, n_, value_position);
      if (text_[i_++] != 'u') return fail(phrase::unexpected_end_of_hex_escape, i_, value_position);
      std::uint32_t low = 0;
      if (!hex4(low, value_position)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(phrase::lone_leading_surrogate, i_, value_position);
      scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    char* out = arena_at();
    arena_used_ += static_cast<std::size_t>(put_utf8(out, scalar) - out);
    return true;
  }

  bool hex4(std::uint32_t& unit, bool value_position) {
    if (n_ - i_ < 4) return fail(phrase::eof_string, n_, value_position);
    unit = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit(text_[i_ + static_cast<std::size_t>(k)]);
      valid = valid && digit >= 0;
      unit = unit * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    }
    i_ += 4;
    if (!valid) return fail(phrase::invalid_escape, i_, value_position);
    return true;
  }

  // Unescaped contents are never longer than the text, so one allocation of
  // the text's size keeps every pointer into the arena valid.
  char* arena_at() {
    if (tape_.arena.empty()) tape_.arena.resize(n_);
    return tape_.arena.data() + arena_used_;
  }

  void copy_to_arena(std::size_t from, std::size_t to) {
    if (to == from) return;
    std::memcpy(arena_at(), text_.data() + from, to - from);
    arena_used_ += to - from;
  }

  // Ends the tape with an error token. `value_position`: the fault lies
  // where the innermost container expected one of its values, so that value
  // (and the path to it) is where a typed read meets the fault.
  bool fail(std::string_view message, std::size_t offset, bool value_position) {
    const auto at = static_cast<std::uint32_t>(offset);
    const auto index = static_cast<std::uint32_t>(tape_.tokens.size());
    Token token;
    token.kind = Kind::error;
    token.begin = at;
    token.end = at;
    tape_.tokens.push_back(token);
    for (std::size_t k = 0; k < stack_.size(); ++k) {
      Token& open = tape_.tokens[stack_[k]];
      const bool innermost = k + 1 == stack_.size();
      open.unclosed = true;
      open.end = at;
      open.as.box.next = innermost && !value_position ? index : index + 1;
    }
    tape_.error = SyntaxError{message, at};
    return false;
  }

  std::string_view text_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t arena_used_ = 0;
  Tape& tape_;
  std::vector<std::uint32_t> stack_;
};

void add_value(const nlohmann::json& value, Tape& tape) {
  Token token;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      token.kind = Kind::boolean;
      token.as.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      token.kind = Kind::unsigned_integer;
      token.as.u = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      token.kind = number < 0 ? Kind::signed_integer : Kind::unsigned_integer;
      if (number < 0) {
        token.as.i = number;
      } else {
        token.as.u = static_cast<std::uint64_t>(number);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      token.kind = Kind::floating;
      token.as.f = value.get<double>();
      break;
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      token.kind = Kind::string;
      token.as.str = {text.data(), static_cast<std::uint32_t>(text.size())};
      break;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      const bool is_array = value.is_array();
      const std::size_t index = tape.tokens.size();
      token.kind = is_array ? Kind::array : Kind::object;
      token.as.box = {0, static_cast<std::uint32_t>(value.size())};
      tape.tokens.push_back(token);
      if (is_array) {
        for (const auto& element : value) add_value(element, tape);
      } else {
        for (auto it = value.begin(); it != value.end(); ++it) {
          Token key;
          key.kind = Kind::string;
          key.as.str = {it.key().data(), static_cast<std::uint32_t>(it.key().size())};
          tape.tokens.push_back(key);
          add_value(it.value(), tape);
        }
      }
      tape.tokens[index].as.box.next = static_cast<std::uint32_t>(tape.tokens.size());
      return;
    }
    default:  // null, and the binary and discarded states that JSON text never produces
      token.kind = Kind::null;
      break;
  }
  tape.tokens.push_back(token);
}

void fill_from_text(std::string_view text, Tape& tape) {
  Tokenizer tokenizer(text, tape);
  tokenizer.run();
  tokenizer.finish();
}

void fill_from_value(const nlohmann::json& value, Tape& tape) {
  tape.tokens.clear();
  tape.arena.clear();
  tape.error.reset();
  tape.text = {};
  tape.from_text = false;
  add_value(value, tape);
}

// Each thread's tape for reads, kept between them: taking the memory of a
// large tape from the system again on every read costs a page fault per
// page touched, several times the work of the read, once glibc has trimmed
// it off the heap at the previous read's end.
struct Scratch {
  Tape tape;
  bool busy = false;
  ~Scratch();
};
thread_local Scratch scratch;
// Set once the thread's scratch tape is destroyed (trivially destructible,
// so readable after that): reads from later exit-time code use their own.
thread_local bool scratch_gone = false;

Scratch::~Scratch() { scratch_gone = true; }

// Above this a scratch tape is freed after the read instead of kept.
constexpr std::size_t max_scratch_bytes = std::size_t{4} << 20;

}  // namespace

Tape tokenize(std::string_view text) {
  Tape tape;
  fill_from_text(text, tape);
  return tape;
}

Tape tape_from_value(const nlohmann::json& value) {
  Tape tape;
  fill_from_value(value, tape);
  return tape;
}

ScratchTape::ScratchTape(std::string_view text) : tape_(borrow()) {
  try {
    fill_from_text(text, *tape_);
  } catch (...) {
    give_back();
    throw;
  }
}

ScratchTape::ScratchTape(const nlohmann::json& value) : tape_(borrow()) {
  try {
    fill_from_value(value, *tape_);
  } catch (...) {
    give_back();
    throw;
  }
}

ScratchTape::~ScratchTape() { give_back(); }

Tape* ScratchTape::borrow() noexcept {
  if (scratch_gone || scratch.busy) return &own_;
  scratch.busy = true;
  borrowed_ = true;
  return &scratch.tape;
}

void ScratchTape::give_back() noexcept {
  if (!borrowed_) return;
  borrowed_ = false;
  // Emptied now rather than at the next read, so no pointer into a text or
  // value outlives the read; one very large tape is let go so that it does
  // not stay with the thread.
  const std::size_t held = scratch.tape.tokens.capacity() * sizeof(Token) + scratch.tape.arena.capacity();
  if (held > max_scratch_bytes) {
    scratch.tape = Tape{};
  } else {
    scratch.tape.tokens.clear();
    scratch.tape.arena.clear();
    scratch.tape.text = {};
    scratch.tape.error.reset();
  }
  scratch.busy = false;
}

}  // namespace vostrek::json
