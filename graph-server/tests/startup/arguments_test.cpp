// The command line: what is accepted, what the parser refuses with status 2,
// and what the help text shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_server/startup/arguments.h"
#include "fixtures/process.h"

namespace vostrek::graph_server {
namespace startup_arguments_test {

// Runs parse_arguments on a command line given without the program name, which is put in front
// here as in a real argv. The pointers in argv borrow from args, which is taken by value and so
// stays alive throughout the call. No null pointer is added after the last argument.
std::expected<Arguments, ParserAnswer> parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"vostrek-graph-server"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_arguments(argv);
}

TEST(CommandLine, DefaultsWithOnlyTheDatabase) {
  auto parsed = parse({"--database", "g.sqlite3"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
  EXPECT_EQ(parsed->database, "g.sqlite3");
  EXPECT_EQ(parsed->host.to_string(), "127.0.0.1");
  // Zero reaches the caller unchanged; binding to port 0 lets the system pick a free port.
  EXPECT_EQ(parsed->port, 0);
  EXPECT_EQ(parsed->draft_preview_limit, 100u);
  EXPECT_FALSE(parsed->control_token.has_value());
  EXPECT_EQ(parsed->temporal_features(), graph::TemporalFeatureConfig{});
  // The flags are joined into one expectation, so a failure says that some flag was on but not
  // which one.
  EXPECT_FALSE(parsed->interaction_permissions || parsed->ladybug_qualification || parsed->ladybug_qualification_hold ||
               parsed->authenticated_error_capability_stdin);
}

// Port is written as --port=8123 while the other values are separate arguments, so both spellings
// are covered here.
TEST(CommandLine, EveryOptionIsRead) {
  auto parsed = parse({"--host", "::1", "--port=8123", "--database", "d", "--control-token", " spaced token ",
                       "--temporal-schema-read", "--interaction-permissions", "--temporal-root-current-write",
                       "--temporal-projection-ui", "--temporal-invoke-resolution", "--temporal-provider-recursion",
                       "--ladybug-qualification", "--ladybug-qualification-hold",
                       "--authenticated-error-capability-stdin", "--draft-preview-limit", "4294967295"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
  EXPECT_TRUE(parsed->host.is_v6());
  EXPECT_EQ(parsed->port, 8123);
  // The blanks at both ends must survive: the token is taken exactly as given, without trimming.
  EXPECT_EQ(parsed->control_token, " spaced token ");
  // 4294967295 is 2^32 - 1, the largest limit accepted; one more is refused in
  // RefusedCommandLinesEndWithStatusTwo.
  EXPECT_EQ(parsed->draft_preview_limit, 4294967295u);
  // The values are positional: a leading 1, then one true for each of the five --temporal options
  // passed above.
  const graph::TemporalFeatureConfig all{1, true, true, true, true, true};
  EXPECT_EQ(parsed->temporal_features(), all);
  EXPECT_TRUE(parsed->interaction_permissions && parsed->ladybug_qualification && parsed->ladybug_qualification_hold &&
              parsed->authenticated_error_capability_stdin);
}

// Provider recursion without schema read parses, and each flag is reported as given. By contrast,
// --ladybug-qualification-hold without --ladybug-qualification is refused by the parser itself.
TEST(CommandLine, TheParserDoesNotCheckTheFeatureChain) {
  auto parsed = parse({"--database", "d", "--temporal-provider-recursion"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->temporal_provider_recursion);
  EXPECT_FALSE(parsed->temporal_schema_read);
}

TEST(CommandLine, RefusedCommandLinesEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    // Text that must occur somewhere in the error output, matched as a plain substring; usually
    // the offending option or value.
    std::string mentions;
  };
  const Case cases[] = {
      {{}, "--database"},
      {{"--database"}, "--database"},
      {{"--database", "d", "--port", "65536"}, "65536"},
      {{"--database", "d", "--port", "-1"}, "--port"},
      {{"--database", "d", "--port", "0x10"}, "0x10"},
      {{"--database", "d", "--port", ""}, "--port"},
      {{"--database", "d", "--draft-preview-limit", "-1"}, "--draft-preview-limit"},
      {{"--database", "d", "--draft-preview-limit", "4294967296"}, "4294967296"},
      {{"--database", "d", "--host", "localhost"}, "localhost"},
      {{"--database", "d", "--host", "fe80::1%lo"}, "fe80::1%lo"},
      {{"--database", "d", "--host", "127.0.0.01"}, "127.0.0.01"},
      {{"--database", "d", "--ladybug-qualification-hold"}, "--ladybug-qualification"},
      {{"--ladybug-qualification"}, "--database"},
      {{"--database", "d", "--unknown"}, "--unknown"},
      {{"--database", "d", "positional"}, "positional"},
      {{"--database", "d", "-x"}, "-x"},
      {{"--database", "d", "--temporal-schema-read", "--temporal-schema-read"}, "--temporal-schema-read"},
      {{"--database", "d", "--port", "1", "--port", "2"}, "--port"},
      {{"--database", "d", "--port", "1", "2"}, "2"},
      {{"--database", "d", "--database", "e"}, "--database"},
      {{"--database", "d", "--temporal-schema-read=true"}, "--temporal-schema-read"},
      {{"--database", "d", "--interaction-permissions=false"}, "--interaction-permissions"},
      {{"--database", "d", "--ladybug-qualification=1"}, "--ladybug-qualification"},
      {{"--database", "d", "--authenticated-error-capability-stdin=false"}, "--authenticated-error-capability-stdin"},
      {{"--database", "d", "--temporal-schema"}, "--temporal-schema"},
      {{"/database", "d"}, "/database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parse(c.args);
    // This must be an ASSERT, because calling error() on an expected that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 2);
    // Refusals fill only err and help fills only out, so a caller can print both without checking
    // which case it has.
    EXPECT_TRUE(parsed.error().out.empty());
    EXPECT_NE(parsed.error().err.find(c.mentions), std::string::npos) << parsed.error().err;
    EXPECT_NE(parsed.error().err.find("Usage: vostrek-graph-server"), std::string::npos) << parsed.error().err;
  }
}

// Help is answered although --database is absent, so the required option does not turn the request
// into a refusal. It still arrives as a ParserAnswer, but with status 0.
TEST(CommandLine, HelpListsVisibleOptionsOnlyOnStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_TRUE(parsed.error().err.empty());
    const auto& out = parsed.error().out;
    ASSERT_TRUE(out.starts_with("Usage: vostrek-graph-server")) << out;
    // Cuts off the usage line, so that the searches below see only the option list. If the heading
    // were missing, find would return npos and substr would throw, failing the test.
    const auto help = out.substr(out.find("Options:"));
    for (const char* shown :
         {"--host <HOST>", "[default: 127.0.0.1]", "--port <PORT>", "[default: 0]", "--database <DATABASE>",
          "--control-token <CONTROL_TOKEN>", "--temporal-schema-read", "--temporal-root-current-write",
          "--temporal-projection-ui", "--temporal-invoke-resolution", "--temporal-provider-recursion",
          "--authenticated-error-capability-stdin", "--draft-preview-limit <DRAFT_PREVIEW_LIMIT>", "[default: 100]",
          "Draft-preview renders allowed per interaction before writes return `limit_reached` "
          "(PRD §11.10)",
          "for tests"}) {
      EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
    }
    // These options are accepted by the parser yet left out of the help. Searching for
    // --ladybug-qualification also covers --ladybug-qualification-hold, which begins with the same
    // text.
    for (const char* hidden : {"--interaction-permissions", "--ladybug-qualification"}) {
      EXPECT_EQ(help.find(hidden), std::string::npos) << hidden << "\n" << help;
    }
    // The options come in the command line's order.
    EXPECT_LT(help.find("--host"), help.find("--port"));
    // find returns the first position, or npos, the largest value, for absent text. A missing
    // right-hand option would therefore pass these comparisons; the loop over shown strings is
    // what catches it.
    EXPECT_LT(help.find("--port"), help.find("--database"));
    EXPECT_LT(help.find("--temporal-provider-recursion"), help.find("--authenticated-error-capability-stdin"));
    EXPECT_LT(help.find("--authenticated-error-capability-stdin"), help.find("--draft-preview-limit"));
  }
}

// The program itself, so nothing of the parser's own exit codes leaks.
TEST(CommandLine, TheProgramExitsWithTheParsersStatusBeforeReadingInput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool help;
  };
  // A sample of the refusals above plus help, run through the real binary to check exit code and
  // output streams rather than the parsed result.
  const Case cases[] = {
      {{}, 2, false},
      {{"--database", "d", "--port", "65536"}, 2, false},
      {{"--database", "d", "--temporal-schema-read", "--temporal-schema-read"}, 2, false},
      {{"--database", "d", "--temporal-schema-read=yes"}, 2, false},
      {{"--help"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Standard input stays open: a parser answer must not wait for it.
    testing::Process process(testing::graph_server_binary(), c.args);
    const auto status = process.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.status);
    const auto out = process.read_stdout_to_end();
    const auto err = process.read_stderr_to_end();
    if (c.help) {
      EXPECT_NE(out.find("Usage: vostrek-graph-server"), std::string::npos);
      EXPECT_TRUE(err.empty()) << err;
    } else {
      EXPECT_TRUE(out.empty()) << out;
      // The search is case-sensitive: it rules out a capitalised "Error: " prefix around the
      // parser's text, while a lower-case one would pass.
      EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
      EXPECT_NE(err.find("Usage: vostrek-graph-server"), std::string::npos) << err;
    }
  }
}

}  // namespace startup_arguments_test
}  // namespace vostrek::graph_server
