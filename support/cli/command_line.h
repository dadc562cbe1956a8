#pragma once
// The command-line conventions both programs keep on top of CLI11: long
// options each given at most once, flags that take no value, plain decimal
// numbers, a help that lists each option with its value name, and refusals
// that show the usage line and exit with status 2.
//
//   CLI::App app{"", program};
//   app.formatter(std::make_shared<cli::ValueNameFormatter>(usage));
//   ... add options ...
//   if (auto answer = cli::refuse_flag_values(args, flags, usage)) return std::unexpected(*answer);
//   if (auto answer = cli::parse(app, args, usage)) return std::unexpected(*answer);
//   if (auto answer = cli::refuse_repeats(options, usage)) return std::unexpected(*answer);
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "support/cli/parser_answer.h"

namespace vostrek::cli {

// "error: <message>", the usage line and a pointer to --help, status 2.
ParserAnswer refuse(std::string_view usage_line, std::string_view message);

// Plain decimal digits (a leading "+" allowed): CLI11 would also take
// "0x1f", "0b1" and the like.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The help lists options in the order they were added, each with its value
// name and default only.
class ValueNameFormatter : public CLI::Formatter {
 public:
  explicit ValueNameFormatter(std::string usage_line) : usage_(std::move(usage_line)) {}
  std::string make_usage(const CLI::App*, std::string) const override { return usage_ + "\n"; }
  std::string make_option_opts(const CLI::Option* opt) const override;

 private:
  std::string usage_;
};

// "--flag=value" for one of `flags` (CLI11 takes it; a flag here never
// takes a value). `args` holds the program path first, as argv does.
std::optional<ParserAnswer> refuse_flag_values(std::span<const char* const> args,
                                               std::span<const std::string_view> flags, std::string_view usage_line);

// Parses `args` (program path first): help is answered with status 0 on
// standard output, a parse error refused.
std::optional<ParserAnswer> parse(CLI::App& app, std::span<const char* const> args, std::string_view usage_line);

// The first of `options` given more than once (valued options must have
// been added with CLI::MultiOptionPolicy::TakeAll).
std::optional<ParserAnswer> refuse_repeats(std::span<CLI::Option* const> options, std::string_view usage_line);

}  // namespace vostrek::cli
