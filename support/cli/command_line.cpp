/*
 * Turns a command line into either parsed options or a ready answer to print. The checks share one
 * contract: an empty optional means carry on, a filled one holds the texts and exit status to stop
 * with. The flag check reads the raw arguments, while the repeat check reads counts that exist
 * only once the parse has run.
 */
#include "support/cli/command_line.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

namespace vostrek::cli {

ParserAnswer refuse(std::string_view usage_line, std::string_view message) {
  return ParserAnswer{
      .status = 2,
      .out = {},
      .err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line),
  };
}

// A type name N with default 5 gives " <N> [default: 5]"; an empty part is left out.
std::string ValueNameFormatter::make_option_opts(const CLI::Option* opt) const {
  std::string out;
  if (!opt->get_type_name().empty()) out = " <" + opt->get_type_name() + ">";
  if (!opt->get_default_str().empty()) out += " [default: " + opt->get_default_str() + "]";
  return out;
}

std::optional<ParserAnswer> refuse_flag_values(std::span<const char* const> args,
                                               std::span<const std::string_view> flags, std::string_view usage_line) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Arguments after a bare "--" are positional, so "--flag=x" there passes.
    if (arg == "--") break;
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    const auto name = arg.substr(0, equals);
    for (std::string_view known : flags) {
      if (name == known) {
        return refuse(usage_line, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                              arg.substr(equals + 1), name));
      }
    }
  }
  return std::nullopt;
}

std::optional<ParserAnswer> parse(CLI::App& app, std::span<const char* const> args, std::string_view usage_line) {
  // CLI11 takes the arguments last one first.
  std::vector<std::string> reversed;
  // Reading i - 1 while i > 1 skips the program path and cannot wrap on empty args: {prog, a, b}
  // gives b, a.
  for (std::size_t i = args.size(); i > 1; --i) reversed.emplace_back(args[i - 1]);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it must be caught first, or help would be refused
    // with status 2.
    return ParserAnswer{.status = 0, .out = app.help(), .err = {}};
  } catch (const CLI::ParseError& error) {
    return refuse(usage_line, error.what());
  }
  return std::nullopt;
}

std::optional<ParserAnswer> refuse_repeats(std::span<CLI::Option* const> options, std::string_view usage_line) {
  for (const auto* option : options) {
    if (option->count() > 1) {
      return refuse(usage_line, fmt::format("the argument '{}' cannot be used multiple times", option->get_name()));
    }
  }
  return std::nullopt;
}

int print_answer(const ParserAnswer& answer) {
  std::fputs(answer.out.c_str(), stdout);
  std::fputs(answer.err.c_str(), stderr);
  return answer.status;
}

}  // namespace vostrek::cli
