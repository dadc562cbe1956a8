#pragma once
// The desktop control token lines the host writes first on standard input.
// Tokens are secrets: nothing here ever writes them anywhere.
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/process/startup_error.h"

namespace vostrek::app_server::startup {

using process::StartupError;

inline constexpr std::string_view desktop_token_label = "desktop control token";
inline constexpr std::string_view read_only_token_label = "read-only desktop control token";

// One line ended by "\n", trailing "\r" and "\n" removed, at least 32 bytes;
// `label` names the token in the errors.
[[nodiscard]] std::expected<std::string, StartupError> read_token_line(std::FILE* in, std::string_view label);

struct ControlTokens {
  std::string desktop;
  std::optional<std::string> read_only;
};

// The desktop token, then, with `read_only`, the read-only token, which
// must differ from it.
[[nodiscard]] std::expected<ControlTokens, StartupError> read_control_tokens(std::FILE* in, bool read_only);

}  // namespace vostrek::app_server::startup
