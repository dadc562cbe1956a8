/*
 * Turns the command line into an `Arguments` value, or into a `ParserAnswer` for the caller when
 * parsing stops early. Control runs through ordered stages: switches are screened for attached
 * values, CLI11 parses, repeats are refused, and only then are values converted and checked. CLI11
 * is bound to no variables; the returned option pointers are queried afterwards, and typed values
 * are taken as text and converted here so that refusals carry this code's wording and usage line.
 * The first problem met ends the run, so one answer reports one problem.
 */
#include "graph_server/startup/arguments.h"

#include <array>
#include <limits>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/cli/command_line.h"

namespace vostrek::graph_server {

namespace {

constexpr std::string_view program = "vostrek-graph-server";
constexpr std::string_view usage_line = "Usage: vostrek-graph-server [OPTIONS] --database <DATABASE>";

// Must list the name of every `add_flag` call in `parse_arguments`. CLI11 itself accepts
// `--flag=false`, which would still raise the flag's count and so read as switched on below.
constexpr std::array<std::string_view, 9> switch_names = {
    "--temporal-schema-read",   "--interaction-permissions",    "--temporal-root-current-write",
    "--temporal-projection-ui", "--temporal-invoke-resolution", "--temporal-provider-recursion",
    "--ladybug-qualification",  "--ladybug-qualification-hold", "--authenticated-error-capability-stdin",
};

ParserAnswer refuse(std::string_view message) { return cli::refuse(usage_line, message); }

}  // namespace

// Carries over only the five temporal switches; `interaction_permissions` and the qualification
// switches are not part of this config.
graph::TemporalFeatureConfig Arguments::temporal_features() const {
  return graph::TemporalFeatureConfig{
      .config_version = 1,
      .schema_read = temporal_schema_read,
      .root_current_write = temporal_root_current_write,
      .projection_ui = temporal_projection_ui,
      .invoke_resolution = temporal_invoke_resolution,
      .provider_recursion = temporal_provider_recursion,
  };
}

std::expected<Arguments, ParserAnswer> parse_arguments(std::span<const char* const> args) {
  // Has to come before the parse, because afterwards only the counts are looked at and an attached
  // value would go unnoticed.
  if (auto answer = cli::refuse_flag_values(args, switch_names, usage_line)) return std::unexpected(std::move(*answer));

  CLI::App app{"", std::string(program)};
  // Hidden switches are parsed but never shown.
  app.formatter(std::make_shared<cli::ValueNameFormatter>(std::string(usage_line)));
  app.set_help_flag("-h,--help", "Print help");
  // CLI11 turns this on by default on Windows; off, an argument such as `/port` is not read as an
  // option on any platform.
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);

  // `default_str` is only the text shown in the help. An option that is not given leaves the
  // member of `Arguments` at its own initial value, so a change of default has to be made in both
  // places. The pointers belong to `app` and are valid only within this function.
  auto* host = app.add_option("--host")->type_name("HOST")->default_str("127.0.0.1");
  auto* port = app.add_option("--port")->type_name("PORT")->default_str("0");
  auto* database = app.add_option("--database")->type_name("DATABASE");
  auto* control_token = app.add_option("--control-token",
                                       "Control token, for tests only: the desktop host writes it "
                                       "to standard input, where other local users cannot read it")
                            ->type_name("CONTROL_TOKEN");
  auto* schema_read = app.add_flag("--temporal-schema-read");
  auto* interaction_permissions = app.add_flag("--interaction-permissions")->group("");
  auto* root_current_write = app.add_flag("--temporal-root-current-write");
  auto* projection_ui = app.add_flag("--temporal-projection-ui");
  auto* invoke_resolution = app.add_flag("--temporal-invoke-resolution");
  auto* provider_recursion = app.add_flag("--temporal-provider-recursion");
  auto* qualification = app.add_flag("--ladybug-qualification")->group("");
  auto* qualification_hold = app.add_flag("--ladybug-qualification-hold")->group("");
  auto* capability_stdin = app.add_flag("--authenticated-error-capability-stdin")->default_str("false");
  auto* draft_preview_limit =
      app.add_option("--draft-preview-limit",
                     "Draft-preview renders allowed per interaction before writes return `limit_reached` (PRD §11.10)")
          ->type_name("DRAFT_PREVIEW_LIMIT")
          ->default_str("100");

  // Repeats are refused below with one message for every option.
  for (auto* option : {host, port, database, control_token, draft_preview_limit}) {
    // Under CLI11's default policy a second `--port` would already fail inside the parse. Keeping
    // all values lets `--port 1 --port 2` reach the repeat check with a count of 2.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  if (auto answer = cli::parse(app, args, usage_line)) return std::unexpected(std::move(*answer));

  // A new option or switch has to be added here too, or its repeats are not refused.
  const std::array<CLI::Option*, 14> all = {host,
                                            port,
                                            database,
                                            control_token,
                                            schema_read,
                                            interaction_permissions,
                                            root_current_write,
                                            projection_ui,
                                            invoke_resolution,
                                            provider_recursion,
                                            qualification,
                                            qualification_hold,
                                            capability_stdin,
                                            draft_preview_limit};
  if (auto answer = cli::refuse_repeats(all, usage_line)) return std::unexpected(std::move(*answer));

  Arguments out;
  // Checked before any value is converted: `--port 70000` without a database is answered with the
  // missing database, not with the port.
  if (database->count() == 0) {
    return std::unexpected(refuse("the following required arguments were not provided: --database <DATABASE>"));
  }
  out.database = database->as<std::string>();
  // The dependency runs one way: `--ladybug-qualification` alone is accepted.
  if (qualification_hold->count() != 0 && qualification->count() == 0) {
    return std::unexpected(refuse(
        "the argument '--ladybug-qualification-hold' requires '--ladybug-qualification', which was not provided"));
  }
  if (host->count() != 0) {
    const auto text = host->as<std::string>();
    boost::system::error_code ec;
    // Takes IPv4 and IPv6 literals only and looks up no names, so `localhost` is refused. The `ec`
    // overload reports bad text without throwing.
    auto address = boost::asio::ip::make_address(text, ec);
    // Scope ids ("fe80::1%lo") are not IP address notation.
    if (ec || text.find('%') != std::string::npos) {
      return std::unexpected(
          refuse(fmt::format("invalid value '{}' for '--host <HOST>': invalid IP address syntax", text)));
    }
    out.host = address;
  }
  if (port->count() != 0) {
    const auto text = port->as<std::string>();
    // The 16-bit type sets the range: 65535 fits and 65536 does not. Every failed conversion gets
    // the same range message.
    auto value = cli::parse_decimal<std::uint16_t>(text);
    if (!value) {
      return std::unexpected(
          refuse(fmt::format("invalid value '{}' for '--port <PORT>': {} is not in 0..=65535", text, text)));
    }
    out.port = *value;
  }
  if (draft_preview_limit->count() != 0) {
    const auto text = draft_preview_limit->as<std::string>();
    auto value = cli::parse_decimal<std::uint32_t>(text);
    if (!value) {
      return std::unexpected(refuse(
          fmt::format("invalid value '{}' for '--draft-preview-limit <DRAFT_PREVIEW_LIMIT>': {} is not in 0..={}", text,
                      text, std::numeric_limits<std::uint32_t>::max())));
    }
    out.draft_preview_limit = *value;
  }
  if (control_token->count() != 0) out.control_token = control_token->as<std::string>();
  // Presence alone switches these on. With attached values and repeats refused above, each count
  // is 0 or 1.
  out.temporal_schema_read = schema_read->count() != 0;
  out.interaction_permissions = interaction_permissions->count() != 0;
  out.temporal_root_current_write = root_current_write->count() != 0;
  out.temporal_projection_ui = projection_ui->count() != 0;
  out.temporal_invoke_resolution = invoke_resolution->count() != 0;
  out.temporal_provider_recursion = provider_recursion->count() != 0;
  out.ladybug_qualification = qualification->count() != 0;
  out.ladybug_qualification_hold = qualification_hold->count() != 0;
  out.authenticated_error_capability_stdin = capability_stdin->count() != 0;
  return out;
}

}  // namespace vostrek::graph_server
