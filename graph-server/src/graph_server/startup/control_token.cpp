#include "graph_server/startup/control_token.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "support/http/limits.h"
#include "support/text/utf8.h"

namespace vostrek::graph_server {

std::expected<std::string, std::string> read_control_token(std::FILE* in) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::string line;
  for (;;) {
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
    const int error = errno;
    std::free(buffer);
    // End of input with nothing read is not an input error.
    if (error == 0 || std::feof(in))
      return std::unexpected(std::string("graph control token must be newline terminated"));
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::free(buffer);

  if (!text::is_valid_utf8(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (line.empty() || line.back() != '\n') {
    return std::unexpected(std::string("graph control token must be newline terminated"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() < 32) {
    return std::unexpected(std::string("graph control token must contain at least 32 characters"));
  }
  // A longer token could never be presented: the edge refuses the header
  // value "Bearer <token>" that would carry it.
  if (line.size() > http::bearer_token_limit) {
    return std::unexpected(fmt::format("graph control token must contain at most {} bytes", http::bearer_token_limit));
  }
  return line;
}

}  // namespace vostrek::graph_server
