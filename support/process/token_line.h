#pragma once
// A secret token line that the desktop host writes on standard input. The
// token is a secret: nothing here ever writes it anywhere.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

namespace vostrek::process {

struct TokenLineError {
  enum class Kind {
    read_failed,     // `cause`: the stream's error, or invalid UTF-8
    not_terminated,  // end of input before "\n", nothing read included
    too_short,
    too_long,
  };
  Kind kind = Kind::read_failed;
  std::string cause;
};

// Reads one line from `in` (up to and including "\n", waiting without a
// limit), strips every trailing "\r" and "\n", and demands at least
// `min_bytes` and, when given, at most `max_bytes`. Reads nothing past the
// line's "\n".
[[nodiscard]] std::expected<std::string, TokenLineError> read_token_line(std::FILE* in, std::size_t min_bytes,
                                                                         std::optional<std::size_t> max_bytes = {});

}  // namespace vostrek::process
