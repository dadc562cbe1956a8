#pragma once
// Query text to tokens, read once from the start. Tokenizing finishes before
// any keyword is looked at, so a string literal is refused wherever it
// stands.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "graph/query/error.h"

namespace vostrek::graph::query_parser {

enum class TokenKind { word, parameter, integer, symbol };

struct Token {
  TokenKind kind = TokenKind::symbol;
  // Points into the query text: a word as written, a parameter name without
  // its "$", a symbol's one character (in its UTF-8 form) or two-character
  // text, the digits of an integer.
  std::string_view text;
  // Only for integers.
  std::uint64_t value = 0;

  friend bool operator==(const Token&, const Token&) = default;
};

// The tokens of the whole text, or the first failure (string literals,
// malformed parameter names, integers above 64 bits). A byte that is not
// well-formed UTF-8 becomes a one-byte symbol.
[[nodiscard]] std::expected<std::vector<Token>, QueryError> tokenize(std::string_view query);

}  // namespace vostrek::graph::query_parser
