// The telemetry capability on standard input: where its line sits among the
// other input, and that no capability line, good or bad, stops the server.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "fixtures/process.h"
#include "fixtures/running_server.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::testing {
namespace startup_capability_stdin_test {

using vostrek::testing::TempDir;

// Adjacent literals are joined before any + applies, so the string operand in the middle makes
// this a std::string concatenation. The final newline is part of the value, so each write of it
// sends a complete line.
const std::string capability_line =
    R"({"schema":"vostrek.authenticated-error-capability/v1","capability":{"endpoint":)"
    R"("http://127.0.0.1:9000/v1/authenticated-errors/report","authorization":"Bearer )" +
    std::string(43, 'A') + "\"}}\n";

// Asks a control route with the test token. No answer and any status other than 200 both give
// false, so true shows that the server is up and took that token.
bool control_route_accepts(std::uint16_t port) {
  auto answer = send_request(port, request_text("GET", "/api/control/interaction-features",
                                                {"Authorization: Bearer " + std::string(test_control_token)}));
  return answer && answer->status == 200;
}

// Each case starts a fresh server on its own database, waits for the ready line, uses the token,
// sends more input and then ends the input to stop it.
TEST(CapabilityOnStandardInput, FollowsTheTokenLineAndNeverStopsStartUp) {
  struct Case {
    const char* name;
    std::string after_token;
  };
  const Case cases[] = {
      {"valid capability", capability_line},
      {"null capability", R"({"schema":"vostrek.authenticated-error-capability/v1","capability":null})"
                          "\n"},
      {"not a capability line", "garbage\n"},
      {"capability line then more input", capability_line + "more input\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vostrek-capability");
    Process process(graph_server_binary(),
                    {"--database", (dir / "g.sqlite3").string(), "--authenticated-error-capability-stdin"});
    // Token and capability go out in a single write, so the server has to separate them by the
    // newline.
    process.write_stdin(std::string(test_control_token) + "\n" + c.after_token);
    const auto ready = process.read_stdout_line(60s);
    ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
    EXPECT_TRUE(control_route_accepts(port_of_ready_line(*ready)));
    // More capability lines may follow while the server runs.
    process.write_stdin(capability_line);
    // An empty result means the process was still running after 200 ms, which is the expected
    // outcome here.
    EXPECT_FALSE(process.wait(200ms).has_value());
    process.close_stdin();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
    // Even the garbage line must leave standard error empty.
    EXPECT_EQ(process.read_stderr_to_end(), "");
  }
}

// End of input takes the place of the capability line. Since it comes before the ready line is
// read, the server must still announce itself before it exits with 0.
TEST(CapabilityOnStandardInput, InputEndingAfterTheTokenStartsAndThenStops) {
  TempDir dir("vostrek-capability");
  Process process(graph_server_binary(),
                  {"--database", (dir / "g.sqlite3").string(), "--authenticated-error-capability-stdin"});
  process.write_stdin(std::string(test_control_token) + "\n");
  process.close_stdin();
  const auto ready = process.read_stdout_line(60s);
  ASSERT_TRUE(ready.has_value());
  // Only the prefix is compared, because no --port is given and the number after it varies.
  EXPECT_TRUE(ready->starts_with(R"({"ready":true,"url":"http://127.0.0.1:)"));
  EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
}

TEST(CapabilityOnStandardInput, WithTheTokenAsAnOptionOnlyTheFirstLineIsRead) {
  TempDir dir("vostrek-capability");
  Process process(graph_server_binary(), {"--database", (dir / "g.sqlite3").string(), "--control-token",
                                          std::string(test_control_token), "--authenticated-error-capability-stdin"});
  // The token line is not expected: the first line is the capability.
  process.write_stdin(capability_line);
  const auto ready = process.read_stdout_line(60s);
  ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
  EXPECT_TRUE(control_route_accepts(port_of_ready_line(*ready)));
  process.close_stdin();
  // With the token given as an option, end of input no longer stops the server, unlike in the
  // tests above; it takes the SIGTERM below, which also ends in status 0.
  EXPECT_FALSE(process.wait(500ms).has_value());
  process.send_signal(SIGTERM);
  EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
}

}  // namespace startup_capability_stdin_test
}  // namespace vostrek::graph_server::testing
