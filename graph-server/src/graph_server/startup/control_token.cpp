#include "graph_server/startup/control_token.h"

#include <fmt/format.h>

#include "support/http/limits.h"
#include "support/process/token_line.h"

namespace vostrek::graph_server {

std::expected<std::string, std::string> read_control_token(std::FILE* in) {
  // A longer token could never be presented: the edge refuses the header
  // value "Bearer <token>" that would carry it.
  auto token = process::read_token_line(in, 32, http::bearer_token_limit);
  if (token) return std::move(*token);
  using Kind = process::TokenLineError::Kind;
  switch (token.error().kind) {
    case Kind::read_failed:
      return std::unexpected(std::move(token.error().cause));
    case Kind::not_terminated:
      return std::unexpected(std::string("graph control token must be newline terminated"));
    case Kind::too_short:
      return std::unexpected(std::string("graph control token must contain at least 32 characters"));
    case Kind::too_long:
      break;
  }
  return std::unexpected(fmt::format("graph control token must contain at most {} bytes", http::bearer_token_limit));
}

}  // namespace vostrek::graph_server
