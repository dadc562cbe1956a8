#pragma once
// The command line of vostrek-graph-server. Everything the program is told
// comes from here and from standard input; nothing from the environment.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "graph/model/current.h"
#include "support/cli/parser_answer.h"

namespace vostrek::graph_server {

struct Arguments {
  std::string database;
  std::optional<std::string> control_token;
  std::uint32_t draft_preview_limit = 100;
  std::uint16_t port = 0;
  boost::asio::ip::address host = boost::asio::ip::make_address_v4("127.0.0.1");
  bool temporal_schema_read = false;
  bool interaction_permissions = false;
  bool temporal_root_current_write = false;
  bool temporal_projection_ui = false;
  bool temporal_invoke_resolution = false;
  bool temporal_provider_recursion = false;
  bool ladybug_qualification = false;
  bool ladybug_qualification_hold = false;
  bool authenticated_error_capability_stdin = false;

  // Version 1 with the five switches; the chain is checked by the store.
  graph::TemporalFeatureConfig temporal_features() const;
};

// The parser answered by itself (help, or a refused command line).
using ParserAnswer = cli::ParserAnswer;

// `args` includes the program name first, as in argv.
[[nodiscard]] std::expected<Arguments, ParserAnswer> parse_arguments(std::span<const char* const> args);

}  // namespace vostrek::graph_server
