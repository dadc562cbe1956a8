/*
 * Reads one line with getline, then checks it in a fixed order: UTF-8, final newline, length. The
 * order decides which error is reported when several apply.
 */
#include "support/process/token_line.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/text/utf8.h"

namespace vostrek::process {

std::expected<std::string, TokenLineError> read_token_line(std::FILE* in, std::size_t min_bytes,
                                                           std::optional<std::size_t> max_bytes) {
  using Kind = TokenLineError::Kind;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::string line;
  for (;;) {
    // getline returns -1 both at the end of input and on an error; a zeroed errno helps tell them
    // apart.
    errno = 0;
    const ssize_t got = ::getline(&buffer, &capacity, in);
    if (got >= 0) {
      line.assign(buffer, static_cast<std::size_t>(got));
      break;
    }
    if (errno == EINTR) {
      std::clearerr(in);
      continue;
    }
    // Saved first because free may change errno.
    const int error = errno;
    std::free(buffer);
    // End of input with nothing read is not an input error.
    if (error == 0 || std::feof(in)) return std::unexpected(TokenLineError{Kind::not_terminated, {}});
    return std::unexpected(TokenLineError{Kind::read_failed, std::strerror(error)});
  }
  std::free(buffer);

  if (!text::is_valid_utf8(line)) {
    return std::unexpected(TokenLineError{Kind::read_failed, "stream did not contain valid UTF-8"});
  }
  if (line.empty() || line.back() != '\n') return std::unexpected(TokenLineError{Kind::not_terminated, {}});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Lengths count bytes after stripping: "abc\r\n" counts as 3, and a two-byte UTF-8 character as
  // 2.
  if (line.size() < min_bytes) return std::unexpected(TokenLineError{Kind::too_short, {}});
  if (max_bytes && line.size() > *max_bytes) return std::unexpected(TokenLineError{Kind::too_long, {}});
  return line;
}

}  // namespace vostrek::process
