#pragma once
// A JSON document as a flat list of tokens. Text and parsed values both
// become a tape, so one set of typed readers serves both sources.
//
// Text is tokenized strictly (RFC 8259, UTF-8, at most 128 nested
// containers). A syntax error does not throw the tape away: the tokens up to
// the fault are kept and an `error` token closes the tape, so a typed read
// reports the first fault in document order, whether that is a wrong type
// before the bad byte or the bad byte itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vostrek::json {

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // 0 ..= u64 max
  signed_integer,    // i64 min ..= -1
  floating,          // a fraction or exponent, -0, or an integer beyond the 64-bit ranges
  string,
  array,
  object,
  error,  // where a syntax error stopped the tokenizer; always the last token
};

struct Token {
  Kind kind = Kind::null;
  // A container that the syntax error cut short: its children end at the
  // error token and it has no closing bracket.
  bool unclosed = false;
  // Byte offsets in the text (zero for tapes made from values): the first
  // byte of the value and one past its last byte (closing quote, last digit,
  // closing bracket).
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  union {
    bool boolean;
    std::uint64_t u;
    std::int64_t i;
    double f;
    struct {
      const char* data;
      std::uint32_t size;
    } str;  // unescaped contents
    struct {
      std::uint32_t next;   // index of the first token after the container
      std::uint32_t count;  // elements, or members of an object
    } box;
  } as{};

  bool is_container() const noexcept { return kind == Kind::array || kind == Kind::object; }
  std::string_view string() const noexcept { return {as.str.data, as.str.size}; }
};

struct [[nodiscard]] SyntaxError {
  std::string_view message;  // one of the fixed phrases
  std::uint32_t offset = 0;  // bytes consumed when the fault was found
};

// Tokens of one document. An object's children alternate key (a string
// token) and value. String tokens point into the text, into `arena` (strings
// with escapes) or into the value the tape was made from, which must all
// outlive the tape.
struct Tape {
  std::vector<Token> tokens;
  std::vector<char> arena;
  std::string_view text;  // empty for tapes made from values
  bool from_text = false;
  std::optional<SyntaxError> error;
};

// Arrays and objects nest at most this deep; the one that opens the next
// level is refused, as the request readers of both programs expect.
inline constexpr std::size_t max_depth = 127;

Tape tokenize(std::string_view text);
Tape tape_from_value(const nlohmann::json& value);

// The tape of one read, made from text or from a value. It reuses a tape
// that each thread keeps for this, so repeated reads take no new memory for
// their tokens; a read started while another holds the thread's tape (a
// codec that reads JSON of its own) gets a tape of its own. Lives no longer
// than the read.
class ScratchTape {
 public:
  explicit ScratchTape(std::string_view text);
  explicit ScratchTape(const nlohmann::json& value);
  // Texts, not the JSON strings they would also convert to.
  explicit ScratchTape(const std::string& text) : ScratchTape(std::string_view(text)) {}
  explicit ScratchTape(const char* text) : ScratchTape(std::string_view(text)) {}
  ~ScratchTape();
  ScratchTape(const ScratchTape&) = delete;
  ScratchTape& operator=(const ScratchTape&) = delete;

  const Tape& tape() const noexcept { return *tape_; }

 private:
  Tape* borrow() noexcept;
  void give_back() noexcept;

  Tape own_;
  bool borrowed_ = false;  // before tape_: borrow() sets it
  Tape* tape_;
};

}  // namespace vostrek::json
