#pragma once
// The command line of vostrek-app-server: long options only, read once at
// the start into one record. The desktop tokens and the telemetry
// capability never come from here; they arrive on standard input.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "support/cli/parser_answer.h"

namespace vostrek::app_server::startup {

struct Arguments {
  // Any IP address parses, kept as its canonical text; only 127.0.0.1 is
  // bound (the server task checks).
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::filesystem::path data_dir;
  std::filesystem::path web_dir;
  std::filesystem::path permission_catalog;
  // The runtime options: all five or none (the server task checks).
  std::optional<std::string> graph_url;
  std::optional<std::string> harness_url;
  std::optional<std::string> graph_control_token;
  std::optional<std::string> harness_control_token;
  std::optional<std::filesystem::path> harness_configurations;
  std::string default_harness_configuration = "codex-basic";
  bool allow_harness_override = false;
  bool eval_mode = false;
  bool allow_conversation_import = false;
  bool read_only_control_token_stdin = false;
  bool authenticated_error_capability_stdin = false;
  std::string producer_desktop_version;
  std::string producer_build_commit;
  std::string producer_platform;
  std::string producer_architecture;
};

// The parser answered by itself: help (status 0) or a refusal (status 2).
using ParserAnswer = cli::ParserAnswer;

// `args` includes the program path first, as in argv.
[[nodiscard]] std::expected<Arguments, ParserAnswer> parse_arguments(std::span<const char* const> args);

}  // namespace vostrek::app_server::startup
