/*
 * Turns query text into tokens in a single left-to-right scan. Each round looks at the character
 * under the cursor, picks one branch, and either moves the cursor forward by at least one byte or
 * returns an error. White space and line comments leave no token behind. Token text is a view into
 * the query, so the query's storage must outlive the tokens.
 */
#include "graph/query/parser/tokenizer.h"

#include <array>
#include <limits>

#include "support/text/ascii.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph::query_parser {

namespace {

// Matched before single characters, so "<-[" splits into "<-" and "[", while "-[" on its own stays
// one token.
constexpr std::array<std::string_view, 6> two_character_symbols = {"<-", "->", "<>", "<=", ">=", "-["};

bool is_word_start(char c) noexcept { return text::is_ascii_alpha(c) || c == '_'; }
bool is_word_character(char c) noexcept { return is_word_start(c) || text::is_ascii_digit(c); }

QueryError syntax(std::string message) {
  return QueryError::make(QueryCode::query_syntax_invalid, "query", std::move(message));
}

}  // namespace

std::expected<std::vector<Token>, QueryError> tokenize(std::string_view query) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  const std::size_t size = query.size();
  // Runs over word characters from `from`.
  const auto word_end = [&](std::size_t from) {
    while (from < size && is_word_character(query[from])) ++from;
    return from;
  };

  while (at < size) {
    const char c = query[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const text::Utf8Step step = text::decode_front(query.substr(at));
      if (!step.scalar) {
        // Cannot come from JSON; kept to one byte so the scan always moves on.
        tokens.push_back(Token{.kind = TokenKind::symbol, .text = query.substr(at, 1)});
        // Without this step the same byte would be read again forever.
        ++at;
        continue;
      }
      if (!text::is_white_space(*step.scalar)) {
        tokens.push_back(Token{.kind = TokenKind::symbol, .text = query.substr(at, step.length)});
      }
      at += step.length;
      continue;
    }
    if (text::is_white_space(static_cast<char32_t>(byte))) {
      ++at;
      continue;
    }
    if (c == '/' && at + 1 < size && query[at + 1] == '/') {
      const std::size_t line_feed = query.find('\n', at);
      // Stops on the line feed itself, which the next round handles; a comment with no line feed
      // runs to the end of the text.
      at = line_feed == std::string_view::npos ? size : line_feed;
      continue;
    }
    if (is_word_start(c)) {
      const std::size_t end = word_end(at);
      tokens.push_back(Token{.kind = TokenKind::word, .text = query.substr(at, end - at)});
      at = end;
      continue;
    }
    if (c == '$') {
      // The size check comes first, so a "$" that ends the text is refused without reading past
      // it.
      if (at + 1 >= size || !is_word_start(query[at + 1])) {
        return std::unexpected(syntax("a parameter name begins with an ASCII letter or underscore"));
      }
      const std::size_t end = word_end(at + 1);
      tokens.push_back(Token{.kind = TokenKind::parameter, .text = query.substr(at + 1, end - at - 1)});
      at = end;
      continue;
    }
    // Digits stop at the first other character, so "12ab" gives the integer 12 and then the word
    // "ab".
    if (text::is_ascii_digit(c)) {
      std::size_t end = at;
      std::uint64_t value = 0;
      bool overflow = false;
      constexpr auto max = std::numeric_limits<std::uint64_t>::max();
      for (; end < size && text::is_ascii_digit(query[end]); ++end) {
        const auto digit = static_cast<std::uint64_t>(query[end] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit of 5 reaches exactly the 64-bit maximum and passes,
        // while 6 sets overflow.
        if (value > (max - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
      }
      if (overflow) return std::unexpected(syntax("integer literal is out of range"));
      tokens.push_back(Token{.kind = TokenKind::integer, .text = query.substr(at, end - at), .value = value});
      at = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      return std::unexpected(QueryError::make(QueryCode::query_construct_forbidden, "query",
                                              "string literals are not admitted; pass values as parameters"));
    }
    std::size_t length = 1;
    if (at + 1 < size) {
      const std::string_view pair = query.substr(at, 2);
      for (const std::string_view symbol : two_character_symbols) {
        if (pair == symbol) length = 2;
      }
    }
    tokens.push_back(Token{.kind = TokenKind::symbol, .text = query.substr(at, length)});
    at += length;
  }
  return tokens;
}

}  // namespace vostrek::graph::query_parser
