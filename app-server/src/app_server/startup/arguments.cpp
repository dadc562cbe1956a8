/*
 * Turns argv into one Arguments record or a ParserAnswer, which is help or a refusal. CLI11 only
 * collects the texts: the options are bound to no variables, and their values are read afterwards
 * through count() and as<std::string>(). The checks run in a fixed order: values given to flags,
 * the parse itself, repeats, missing options, then the host and port texts. The first check that
 * objects ends the work, so the record is filled only from a command line that passed those before
 * it.
 */
#include "app_server/startup/arguments.h"

#include <array>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "support/cli/command_line.h"

namespace vostrek::app_server::startup {

namespace {

// The same seven options, in the same order, as the list tested for missing ones in
// parse_arguments. A required option added to one belongs in the other too, or the usage line and
// the refusal disagree.
constexpr std::string_view required_usage =
    "--data-dir <DATA_DIR> --web-dir <WEB_DIR> --permission-catalog <PERMISSION_CATALOG> "
    "--producer-desktop-version <PRODUCER_DESKTOP_VERSION> --producer-build-commit <PRODUCER_BUILD_COMMIT> "
    "--producer-platform <PRODUCER_PLATFORM> --producer-architecture <PRODUCER_ARCHITECTURE>";

// Must hold the name of each option registered with add_flag below, because these are compared
// with the raw arguments before CLI11 sees them.
constexpr std::array<std::string_view, 5> flag_names = {
    "--allow-harness-override",
    "--eval-mode",
    "--allow-conversation-import",
    "--read-only-control-token-stdin",
    "--authenticated-error-capability-stdin",
};

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] {}", program, required_usage);
}

}  // namespace

std::expected<Arguments, ParserAnswer> parse_arguments(std::span<const char* const> args) {
  std::string program = "vostrek-app-server";
  // The span may be empty and the first entry null or empty; the default name stands then.
  // Otherwise only the last path component is kept, so /opt/bin/server shows as server.
  if (!args.empty() && args[0] != nullptr && *args[0] != '\0') {
    program = std::filesystem::path(args[0]).filename().string();
  }

  const std::string usage = usage_line(program);
  // Has to come before the parse: CLI11 accepts a value on a flag, and --eval-mode=false would
  // then have a count of 1 and be read below as set.
  if (auto answer = cli::refuse_flag_values(args, flag_names, usage)) return std::unexpected(std::move(*answer));

  CLI::App app{"", program};
  app.formatter(std::make_shared<cli::ValueNameFormatter>(usage));
  app.set_help_flag("-h,--help", "Print help");
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);

  // default_str does not raise count(), so an option left out is not read below and the initial
  // value in Arguments applies. The defaults of --host, --port and --default-harness-configuration
  // therefore stand in both places and must be changed together.
  auto* host = app.add_option("--host")->type_name("HOST")->default_str("127.0.0.1");
  auto* port = app.add_option("--port")->type_name("PORT")->default_str("0");
  auto* data_dir = app.add_option("--data-dir")->type_name("DATA_DIR");
  auto* web_dir = app.add_option("--web-dir")->type_name("WEB_DIR");
  auto* permission_catalog = app.add_option("--permission-catalog")->type_name("PERMISSION_CATALOG");
  auto* graph_url = app.add_option("--graph-url")->type_name("GRAPH_URL");
  auto* harness_url = app.add_option("--harness-url")->type_name("HARNESS_URL");
  auto* graph_control_token = app.add_option("--graph-control-token",
                                             "Other local users can read a token given on the command line "
                                             "(the process list shows it)")
                                  ->type_name("GRAPH_CONTROL_TOKEN");
  auto* harness_control_token = app.add_option("--harness-control-token",
                                               "Other local users can read a token given on the command line "
                                               "(the process list shows it)")
                                    ->type_name("HARNESS_CONTROL_TOKEN");
  auto* harness_configurations = app.add_option("--harness-configurations")->type_name("HARNESS_CONFIGURATIONS");
  auto* default_harness = app.add_option("--default-harness-configuration")
                              ->type_name("DEFAULT_HARNESS_CONFIGURATION")
                              ->default_str("codex-basic");
  auto* allow_harness_override = app.add_flag("--allow-harness-override");
  auto* eval_mode = app.add_flag("--eval-mode");
  auto* allow_conversation_import = app.add_flag("--allow-conversation-import");
  auto* read_only_stdin = app.add_flag("--read-only-control-token-stdin");
  auto* capability_stdin = app.add_flag("--authenticated-error-capability-stdin");
  auto* desktop_version = app.add_option("--producer-desktop-version")->type_name("PRODUCER_DESKTOP_VERSION");
  auto* build_commit = app.add_option("--producer-build-commit")->type_name("PRODUCER_BUILD_COMMIT");
  auto* platform = app.add_option("--producer-platform")->type_name("PRODUCER_PLATFORM");
  auto* architecture = app.add_option("--producer-architecture")->type_name("PRODUCER_ARCHITECTURE");

  // An option missing from this list is not checked for repeats. The size must grow with the list:
  // a number larger than the entries leaves null pointers at the end, which the loop below would
  // dereference.
  const std::array<CLI::Option*, 20> all = {host,
                                            port,
                                            data_dir,
                                            web_dir,
                                            permission_catalog,
                                            graph_url,
                                            harness_url,
                                            graph_control_token,
                                            harness_control_token,
                                            harness_configurations,
                                            default_harness,
                                            allow_harness_override,
                                            eval_mode,
                                            allow_conversation_import,
                                            read_only_stdin,
                                            capability_stdin,
                                            desktop_version,
                                            build_commit,
                                            platform,
                                            architecture};
  // Repeats are refused below with one message for every option.
  for (auto* option : all) {
    // Flags are given no type name, which is how they are told apart here; they keep the policy
    // add_flag gave them.
    if (option->get_type_name().empty()) continue;
    // Under CLI11's default policy a second value fails inside the parse. TakeAll keeps both, so
    // --port 1 --port 2 reaches refuse_repeats with a count of 2.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  if (auto answer = cli::parse(app, args, usage)) return std::unexpected(std::move(*answer));
  if (auto answer = cli::refuse_repeats(all, usage)) return std::unexpected(std::move(*answer));

  std::vector<std::string> missing;
  // The missing options are gathered first so that one refusal names them all, in this order. Only
  // presence is tested: a --data-dir that does not exist on disk passes.
  for (const auto* option :
       {data_dir, web_dir, permission_catalog, desktop_version, build_commit, platform, architecture}) {
    if (option->count() == 0) missing.push_back(fmt::format("{} <{}>", option->get_name(), option->get_type_name()));
  }
  if (!missing.empty()) {
    return std::unexpected(cli::refuse(
        usage, fmt::format("the following required arguments were not provided: {}", fmt::join(missing, " "))));
  }

  Arguments out;
  if (host->count() != 0) {
    const auto text = host->as<std::string>();
    // With an error code, make_address reports bad text through ec instead of throwing.
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    // Scope ids ("fe80::1%lo") are not IP address notation.
    if (ec || text.find('%') != std::string::npos) {
      return std::unexpected(
          cli::refuse(usage, fmt::format("invalid value '{}' for '--host <HOST>': invalid IP address syntax", text)));
    }
    // The address is written back in its canonical spelling, so 0:0:0:0:0:0:0:1 is stored as ::1.
    out.host = address.to_string();
  }
  if (port->count() != 0) {
    // Taken as text so that the refusal can quote it: 65535 is the largest port that fits, and
    // 70000 is refused by name.
    const auto text = port->as<std::string>();
    auto value = cli::parse_decimal<std::uint16_t>(text);
    if (!value) {
      return std::unexpected(cli::refuse(
          usage, fmt::format("invalid value '{}' for '--port <PORT>': {} is not in 0..=65535", text, text)));
    }
    out.port = *value;
  }
  // Keeps an option that was not given (nullopt) apart from one that was, which the optional
  // runtime fields need.
  auto text_of = [](const CLI::Option* option) -> std::optional<std::string> {
    if (option->count() == 0) return std::nullopt;
    return option->as<std::string>();
  };
  // Read without a count test because the missing check above has returned already if one of the
  // seven required options is absent.
  out.data_dir = data_dir->as<std::string>();
  out.web_dir = web_dir->as<std::string>();
  out.permission_catalog = permission_catalog->as<std::string>();
  out.graph_url = text_of(graph_url);
  out.harness_url = text_of(harness_url);
  out.graph_control_token = text_of(graph_control_token);
  out.harness_control_token = text_of(harness_control_token);
  // Assigned only when given, so the optional path stays empty and, on the next line, the default
  // configuration name survives.
  if (auto path = text_of(harness_configurations)) out.harness_configurations = *path;
  if (auto name = text_of(default_harness)) out.default_harness_configuration = *name;
  out.allow_harness_override = allow_harness_override->count() != 0;
  out.eval_mode = eval_mode->count() != 0;
  out.allow_conversation_import = allow_conversation_import->count() != 0;
  out.read_only_control_token_stdin = read_only_stdin->count() != 0;
  out.authenticated_error_capability_stdin = capability_stdin->count() != 0;
  out.producer_desktop_version = desktop_version->as<std::string>();
  out.producer_build_commit = build_commit->as<std::string>();
  out.producer_platform = platform->as<std::string>();
  out.producer_architecture = architecture->as<std::string>();
  return out;
}

}  // namespace vostrek::app_server::startup
