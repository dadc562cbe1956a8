/*
 * Reads the desktop token and, on request, a second read-only token from one stream, turning each
 * failure into a StartupError that names the token concerned.
 */
#include "app_server/startup/control_tokens.h"

#include "support/process/token_line.h"

namespace vostrek::app_server::startup {

std::expected<std::string, StartupError> read_token_line(std::FILE* in, std::string_view label) {
  auto token = process::read_token_line(in, 32);
  if (token) return std::move(*token);
  using Kind = process::TokenLineError::Kind;
  const std::string name(label);
  switch (token.error().kind) {
    // Keeps the underlying cause and puts context such as "read desktop control token" on it; the
    // other kinds have only a text.
    case Kind::read_failed:
      return std::unexpected(StartupError(std::move(token.error().cause)).context("read " + name));
    case Kind::not_terminated:
      return std::unexpected(StartupError(name + " must be newline terminated"));
    case Kind::too_short:
    case Kind::too_long:
      break;
  }
  return std::unexpected(StartupError(name + " must contain at least 32 characters"));
}

std::expected<ControlTokens, StartupError> read_control_tokens(std::FILE* in, bool read_only) {
  auto desktop = read_token_line(in, desktop_token_label);
  if (!desktop) return std::unexpected(std::move(desktop.error()));
  ControlTokens tokens{std::move(*desktop), std::nullopt};
  // Without the flag no second line is taken, so whatever follows stays for the stream's next
  // reader.
  if (!read_only) return tokens;
  auto second = read_token_line(in, read_only_token_label);
  if (!second) return std::unexpected(std::move(second.error()));
  // Compares with tokens.desktop because the first result has been moved from by now.
  if (*second == tokens.desktop) return std::unexpected(StartupError("desktop control tokens must be distinct"));
  tokens.read_only = std::move(*second);
  return tokens;
}

}  // namespace vostrek::app_server::startup
