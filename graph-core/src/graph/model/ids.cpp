/*
 * Reads signed decimal text into 64 bits and builds the prefixed text ids on top of it. Parsing
 * strips the namespace, reads the number, then passes it to the positivity check, so each stage
 * has its own error text.
 */
#include "graph/model/ids.h"

namespace vostrek::graph {

std::expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Accumulate towards the sign so INT64_MIN reads without overflow.
  std::int64_t value = 0;
  // For "-128" the value goes 0, -1, -12, -128. Each multiply and each add or subtract is checked,
  // so an out-of-range number ends in an error before it can wrap.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(
          std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
    }
  }
  return value;
}

std::expected<InteractionInputChildId, std::string> InteractionInputChildId::from(std::int64_t value) {
  if (value <= 0) return std::unexpected(std::string("InteractionInputChildId must be a positive integer"));
  return InteractionInputChildId(value);
}

std::expected<InteractionInputChildId, std::string> InteractionInputChildId::parse(std::string_view text) {
  if (!text.starts_with(prefix)) {
    return std::unexpected(std::string("InteractionInputChildId has an invalid namespace"));
  }
  // The number part may carry a sign or leading zeros: "interaction-input-child:+007" reads as 7
  // and is written back as "interaction-input-child:7".
  auto number = parse_decimal_i64(text.substr(prefix.size()));
  if (!number) return std::unexpected(std::move(number.error()));
  return from(*number);
}

std::string InteractionInputChildId::to_string() const {
  std::string text(prefix);
  text += std::to_string(value_);
  return text;
}

}  // namespace vostrek::graph
