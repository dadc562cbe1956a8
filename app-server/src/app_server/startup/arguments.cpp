#include "app_server/startup/arguments.h"

#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vostrek::app_server::startup {

namespace {

constexpr std::string_view required_usage =
    "--data-dir <DATA_DIR> --web-dir <WEB_DIR> --permission-catalog <PERMISSION_CATALOG> "
    "--producer-desktop-version <PRODUCER_DESKTOP_VERSION> --producer-build-commit <PRODUCER_BUILD_COMMIT> "
    "--producer-platform <PRODUCER_PLATFORM> --producer-architecture <PRODUCER_ARCHITECTURE>";

constexpr std::array flag_names = {
    "--allow-harness-override",
    "--eval-mode",
    "--allow-conversation-import",
    "--read-only-control-token-stdin",
    "--authenticated-error-capability-stdin",
};

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] {}", program, required_usage);
}

ParserAnswer refuse(std::string_view program, std::string_view message) {
  return ParserAnswer{
      .status = 2,
      .out = {},
      .err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program)),
  };
}

// Plain decimal digits only: CLI11 would also take "0x1f", "0b1" and the like.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The help lists each option with its value name only.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App*, std::string) const override { return usage_ + "\n"; }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (!opt->get_type_name().empty()) out = " <" + opt->get_type_name() + ">";
    if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
    return out;
  }

 private:
  std::string usage_;
};

}  // namespace

std::expected<Arguments, ParserAnswer> parse_arguments(std::span<const char* const> args) {
  std::string program = "vostrek-app-server";
  if (!args.empty() && args[0] != nullptr && *args[0] != '\0') {
    program = std::filesystem::path(args[0]).filename().string();
  }

  // CLI11 takes "--flag=value" for flags; this command line never does.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    const auto name = arg.substr(0, equals);
    for (std::string_view known : flag_names) {
      if (name == known) {
        return std::unexpected(refuse(
            program,
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", arg.substr(equals + 1), name)));
      }
    }
  }

  CLI::App app{"", program};
  app.formatter(std::make_shared<HelpFormatter>(usage_line(program)));
  app.set_help_flag("-h,--help", "Print help");
  app.allow_windows_style_options(false);
  app.positionals_at_end(false);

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
    if (option->get_type_name().empty()) continue;
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  // CLI11 takes the arguments last one first.
  std::vector<std::string> reversed;
  for (std::size_t i = args.size(); i > 1; --i) reversed.emplace_back(args[i - 1]);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParserAnswer{.status = 0, .out = app.help(), .err = {}});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(refuse(program, error.what()));
  }

  for (const auto* option : all) {
    if (option->count() > 1) {
      return std::unexpected(
          refuse(program, fmt::format("the argument '{}' cannot be used multiple times", option->get_name())));
    }
  }
  std::vector<std::string> missing;
  for (const auto* option :
       {data_dir, web_dir, permission_catalog, desktop_version, build_commit, platform, architecture}) {
    if (option->count() == 0) missing.push_back(fmt::format("{} <{}>", option->get_name(), option->get_type_name()));
  }
  if (!missing.empty()) {
    return std::unexpected(refuse(
        program, fmt::format("the following required arguments were not provided: {}", fmt::join(missing, " "))));
  }

  Arguments out;
  if (host->count() != 0) {
    const auto text = host->as<std::string>();
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    // Scope ids ("fe80::1%lo") are not IP address notation.
    if (ec || text.find('%') != std::string::npos) {
      return std::unexpected(
          refuse(program, fmt::format("invalid value '{}' for '--host <HOST>': invalid IP address syntax", text)));
    }
    out.host = address;
  }
  if (port->count() != 0) {
    const auto text = port->as<std::string>();
    auto value = parse_port(text);
    if (!value) {
      return std::unexpected(
          refuse(program, fmt::format("invalid value '{}' for '--port <PORT>': {} is not in 0..=65535", text, text)));
    }
    out.port = *value;
  }
  auto text_of = [](const CLI::Option* option) -> std::optional<std::string> {
    if (option->count() == 0) return std::nullopt;
    return option->as<std::string>();
  };
  out.data_dir = data_dir->as<std::string>();
  out.web_dir = web_dir->as<std::string>();
  out.permission_catalog = permission_catalog->as<std::string>();
  out.graph_url = text_of(graph_url);
  out.harness_url = text_of(harness_url);
  out.graph_control_token = text_of(graph_control_token);
  out.harness_control_token = text_of(harness_control_token);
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
