#include "telemetry/panic_reporter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/stand_in_server.h"
#include "telemetry/fault_hook.h"
#include "telemetry/raw_report.h"

namespace vostrek::telemetry {
namespace panic_reporter_test {

using namespace std::chrono_literals;
using vostrek::testing::RecordedRequest;
using vostrek::testing::ScriptedReply;
using vostrek::testing::StandInServer;
using Clock = std::chrono::steady_clock;

// The desktop host's report endpoint accepts every report; a silent one
// holds each connection open without a word.
ScriptedReply accept_report(const RecordedRequest&) {
  return {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
}
ScriptedReply hold_silently(const RecordedRequest&) { return ScriptedReply::silence(); }

constexpr std::string_view code = "vostrek_test.unexpected_exit";
constexpr std::string_view prefix = "telemetry-capability/tests/";
const std::string authorization = "Bearer abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-_";

// Puts a recording hook in force for one test, and the process's hook and
// terminal action back afterwards.
class FaultHookScope {
 public:
  FaultHookScope() : saved_(current_fault_hook()) {
    set_fault_hook([this](const Fault& fault) {
      std::lock_guard lock(mutex_);
      messages_.push_back(fault.message);
    });
  }
  ~FaultHookScope() {
    set_fault_hook(saved_);
    set_terminal_fault_action(nullptr);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  FaultHook saved_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// A fault raised at the caller's line and caught where a task would end.
void fault_caught_at_task_edge(const std::string& message,
                               std::source_location where = std::source_location::current()) {
  try {
    raise_fault(message, where);
  } catch (...) {
    notify_fault(std::current_exception());
  }
}

std::optional<AuthenticatedErrorCapability> capability_for(const StandInServer& endpoint) {
  return AuthenticatedErrorCapability{authorization, endpoint.port()};
}

// A listener without a thread of its own. The death test forks this
// process; another thread holding an allocator lock at that moment would
// leave the child hanging forever.
class ThreadlessListener {
 public:
  ThreadlessListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ThreadlessListener() { ::close(fd_); }
  ThreadlessListener(const ThreadlessListener&) = delete;
  ThreadlessListener& operator=(const ThreadlessListener&) = delete;

  std::uint16_t port() const { return port_; }

  // What the first client sent before it closed, or before `limit` passed.
  std::string first_request(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto remaining = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, remaining()) != 1) return {};
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return {};
    std::string received;
    char buffer[4096];
    pollfd reading{client, POLLIN, 0};
    while (::poll(&reading, 1, remaining()) == 1) {
      const ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(client);
    return received;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t unused_port() {
  StandInServer closed(accept_report);
  return closed.port();  // nothing listens once it is gone
}

TEST(TelemetryErrorFrames, KeepOnlyTheProgramsOwnSources) {
  const std::string long_tail(256 - std::string_view("graph-server/src/").size(), 'a');
  struct Case {
    std::string file;
    std::optional<std::string> module;
  };
  const Case cases[] = {
      {"/work/main/graph-server/src/api/x.cpp", "graph-server/src/api/x.cpp"},
      {"C:\\build\\graph-server\\src\\main.cpp", "graph-server/src/main.cpp"},
      {"/a/graph-server/src/b/graph-server/src/c.cpp", "graph-server/src/b/graph-server/src/c.cpp"},
      {"/work/main/graph-core/src/graph/x.cpp", std::nullopt},
      {"/usr/include/c++/12/bits/stl_vector.h", std::nullopt},
      {"/x/graph-server/src/" + long_tail, "graph-server/src/" + long_tail},  // 256 bytes
      {"/x/graph-server/src/" + long_tail + "b", std::nullopt},               // 257 bytes
  };
  for (const auto& c : cases) {
    const auto frames = error_frames(c.file, 12, 5, "graph-server/src/");
    if (!c.module) {
      EXPECT_TRUE(frames.empty()) << c.file;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.file;
    EXPECT_EQ(frames[0], (ErrorFrame{*c.module, 12, 5})) << c.file;
  }
  EXPECT_EQ(
      write_error_record({"x_graph_server.unexpected_exit", std::nullopt, {{"graph-server/src/a.cpp", 3, 7}}}),
      R"({"code":"x_graph_server.unexpected_exit","exceptionClass":null,"frames":[{"module":"graph-server/src/a.cpp","line":3,"column":7}]})");
}

TEST(TelemetryPanicReporter, ReportsTheLatestFaultOnceWithItsSourceFrame) {
  StandInServer endpoint(accept_report);
  FaultHookScope scope;
  const auto reporter = install_panic_reporter(capability_for(endpoint), code, prefix);

  fault_caught_at_task_edge("an earlier fault");
  const std::uint32_t line = __LINE__ + 1;
  fault_caught_at_task_edge("secret user text");

  // The hook it replaced still sees every fault.
  EXPECT_EQ(scope.messages(), (std::vector<std::string>{"an earlier fault", "secret user text"}));
  const auto pending = reporter.pending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->code, code);
  ASSERT_EQ(pending->frames.size(), 1u);
  EXPECT_EQ(pending->frames[0].module, "telemetry-capability/tests/panic_reporter_test.cpp");
  EXPECT_EQ(pending->frames[0].line, line);
  const std::uint32_t column = pending->frames[0].column;
  EXPECT_GT(column, 0u);

  reporter.report_terminal_panic();
  const auto received = endpoint.wait_for(1, 2s);
  ASSERT_EQ(received.size(), 1u);
  const std::string body = fmt::format(
      R"({{"code":"vostrek_test.unexpected_exit","exceptionClass":null,"frames":[{{"module":"telemetry-capability/tests/panic_reporter_test.cpp","line":{},"column":{}}}]}})",
      line, column);
  EXPECT_EQ(received[0].raw, fmt::format("POST /v1/authenticated-errors/report HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\n"
                                         "Authorization: {}\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Content-Length: {}\r\n"
                                         "Connection: close\r\n"
                                         "\r\n{}",
                                         endpoint.port(), authorization, body.size(), body));
  EXPECT_EQ(received[0].raw.find("secret user text"), std::string::npos);

  // The record was taken out: a second call sends nothing.
  EXPECT_EQ(reporter.pending(), std::nullopt);
  reporter.report_terminal_panic();
  EXPECT_EQ(endpoint.wait_for(2, 300ms).size(), 1u);
}

TEST(TelemetryPanicReporter, FaultsWithoutAnOwnSourceFrameReportNoFrames) {
  StandInServer endpoint(accept_report);
  FaultHookScope scope;
  const auto reporter = install_panic_reporter(capability_for(endpoint), code, "graph-server/src/");
  struct Case {
    const char* name;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {"source outside the prefix", [] { fault_caught_at_task_edge("outside"); }},
      {"fault without a location",
       [] {
         try {
           throw std::runtime_error("plain");
         } catch (...) {
           notify_fault(std::current_exception());
         }
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].raise();
    reporter.report_terminal_panic();
    const auto received = endpoint.wait_for(i + 1, 2s);
    ASSERT_EQ(received.size(), i + 1) << cases[i].name;
    EXPECT_TRUE(
        received[i].raw.ends_with(R"({"code":"vostrek_test.unexpected_exit","exceptionClass":null,"frames":[]})"))
        << cases[i].name;
  }
}

TEST(TelemetryPanicReporter, SendsNothingWithoutACapability) {
  StandInServer endpoint(accept_report);
  FaultHookScope scope;
  const auto reporter = install_panic_reporter(std::nullopt, code, prefix);
  fault_caught_at_task_edge("fault");
  reporter.report_terminal_panic();
  EXPECT_EQ(reporter.pending(), std::nullopt);

  // A capability that arrives afterwards finds nothing left to send.
  reporter.replace_capability(capability_for(endpoint));
  reporter.report_terminal_panic();
  EXPECT_TRUE(endpoint.wait_for(1, 300ms).empty());
}

TEST(TelemetryPanicReporter, FurtherCapabilityLinesReplaceTheCapabilityUntilOneFails) {
  FaultHookScope scope;
  const auto reporter = install_panic_reporter(std::nullopt, code, prefix);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::FILE* input = ::fdopen(pipe_ends[0], "r");
  ASSERT_NE(input, nullptr);
  std::thread watcher([&] { follow_capability_lines(input, reporter); });

  const auto send_line = [&](const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(pipe_ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const auto settles_at = [&](bool expected) {
    const auto until = Clock::now() + 2s;
    while (reporter.has_capability() != expected && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return reporter.has_capability() == expected;
  };
  const std::string valid = fmt::format(
      R"({{"schema":"vostrek.authenticated-error-capability/v1","capability":{{"endpoint":"http://127.0.0.1:9000/v1/authenticated-errors/report","authorization":"{}"}}}})",
      authorization);
  send_line(valid);
  EXPECT_TRUE(settles_at(true));
  send_line(R"({"schema":"vostrek.authenticated-error-capability/v1","capability":null})");
  EXPECT_TRUE(settles_at(false));
  send_line(valid);
  EXPECT_TRUE(settles_at(true));
  send_line("not a capability");
  watcher.join();
  EXPECT_FALSE(reporter.has_capability());

  // Input after the failed line is left for the next reader.
  send_line("rest");
  ::close(pipe_ends[1]);
  char rest[16] = {};
  ASSERT_NE(std::fgets(rest, sizeof rest, input), nullptr);
  EXPECT_STREQ(rest, "rest\n");
  std::fclose(input);
}

TEST(TelemetryRawReport, GivesUpWithinItsLimits) {
  StandInServer answering(accept_report);
  StandInServer silent(hold_silently);
  struct Case {
    const char* name;
    std::uint16_t port;
    RawReportOutcome outcome;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"endpoint answers", answering.port(), RawReportOutcome::delivered, 0ms, 250ms},
      {"endpoint never answers", silent.port(), RawReportOutcome::no_answer, 240ms, 750ms},
      {"nothing listens", unused_port(), RawReportOutcome::not_connected, 0ms, 300ms},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(send_raw_report(c.port, authorization, "{}"), c.outcome) << c.name;
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.at_least) << c.name;
    EXPECT_LT(elapsed, c.below) << c.name;
  }
  EXPECT_EQ(silent.wait_for(1, 1s).size(), 1u);
}

TEST(TelemetryPanicReporter, ReportToAHangingEndpointIsAbandonedAfterItsReadLimit) {
  StandInServer silent(hold_silently);
  FaultHookScope scope;
  const auto reporter = install_panic_reporter(capability_for(silent), code, prefix);
  fault_caught_at_task_edge("fault");
  const auto start = Clock::now();
  reporter.report_terminal_panic();
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 240ms);
  EXPECT_LT(elapsed, 750ms);
  EXPECT_EQ(silent.wait_for(1, 1s).size(), 1u);
}

TEST(TelemetryTerminalFaultDeathTest, AFaultReachingTerminateIsReportedAndEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child reports to this process's listener
  ThreadlessListener endpoint;
  EXPECT_EXIT(
      {
        install_panic_reporter(AuthenticatedErrorCapability{authorization, endpoint.port()}, code, prefix);
        std::thread([] { raise_fault("escaped its thread"); }).join();
      },
      ::testing::ExitedWithCode(101), "escaped its thread");
  // Nobody answered, so the child gave up waiting and exited; what it sent
  // is still in the connection.
  const std::string received = endpoint.first_request(2s);
  EXPECT_NE(received.find(R"("frames":[{"module":"telemetry-capability/tests/panic_reporter_test.cpp")"),
            std::string::npos)
      << received;
}

}  // namespace panic_reporter_test
}  // namespace vostrek::telemetry
