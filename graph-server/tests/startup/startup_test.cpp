// The program from outside: standard input exchange, ready line, start-up
// refusals with their exit status and standard error, and the stop paths.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/process.h"
#include "fixtures/raw_http.h"
#include "fixtures/running_server.h"
#include "fixtures/visual_assets_service.h"
#include "support/http/limits.h"
#include "testing/temp_dir.h"
#include "testing/unfinished_clients.h"

namespace vostrek::graph_server::testing {
namespace startup_startup_test {

using vostrek::testing::TempDir;

// Yields the complete header line, ready for request_text and for the hand-built request in
// kept_open.
std::string auth(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

// The token that a control route accepts, seen from outside.
bool control_route_accepts(std::uint16_t port, std::string_view token) {
  // The route is a GET without a body, so the token is what decides between 200 and a refusal. A
  // false result covers any other status and also a connection that brought no answer.
  auto answer = send_request(port, request_text("GET", "/api/control/interaction-features", {auth(token)}));
  return answer && answer->status == 200;
}

struct Ended {
  ExitStatus status;
  std::string out;
  std::string err;
};

// For command lines that are expected to end by themselves. With close_input false standard input
// stays open, so the end of the process cannot be put down to the end of input.
Ended run_to_end(const std::vector<std::string>& args, std::string_view input, bool close_input = true) {
  Process process(graph_server_binary(), args);
  process.write_stdin(input);
  if (close_input) process.close_stdin();
  auto status = process.wait(60s);
  if (!status) {
    // A program that is still running after a minute is killed, so the test cannot hang. Its
    // status then names the signal and no exit code, which fails the callers' comparison with
    // status 1.
    process.send_signal(SIGKILL);
    status = process.wait();
  }
  return Ended{*status, process.read_stdout_to_end(), process.read_stderr_to_end()};
}

TEST(TokenLine, EdgeCasesOfTheLineDecideTheToken) {
  const std::string base(32, 'k');
  // Built from the server's own limit, so this case stays on the boundary if the limit moves.
  const std::string longest(http::bearer_token_limit, 'k');
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> accepted;  // a bearer text the server takes
    std::string refused;                  // one it does not
  };
  // The refused text is chosen to expose the opposite behaviour: base + "x" would pass if just a
  // prefix were compared, and the bare base would pass if the tab or the blank were trimmed.
  const Case cases[] = {
      {"exactly 32 bytes", base + "\n", base, base + "x"},
      {"carriage return dropped", base + "\r\n", base, base + "x"},
      {"two carriage returns dropped", base + "\r\r\n", base, base + "x"},
      {"leading tab kept", "\t" + base + "\n", "\t" + base, base},
      // HTTP drops trailing blanks of a header value, so a token that ends
      // in one cannot be presented at all; the bare text is refused.
      {"trailing blank kept", base + " \n", std::nullopt, base},
      // The longest token still travels as "Authorization: Bearer <token>".
      {"the longest token", longest + "\n", longest, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vostrek-token");
    Process process(graph_server_binary(), {"--database", (dir / "g.sqlite3").string()});
    process.write_stdin(c.input);
    const auto ready = process.read_stdout_line(60s);
    ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
    const auto port = port_of_ready_line(*ready);
    // The case with the trailing blank has no acceptable text, so it is checked through its
    // refusal alone.
    if (c.accepted) {
      EXPECT_TRUE(control_route_accepts(port, *c.accepted));
    }
    EXPECT_FALSE(control_route_accepts(port, c.refused));
    // The token came over standard input, so closing that input is a stop request and the server
    // ends with status 0.
    process.close_stdin();
    EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
  }
}

TEST(TokenLine, RefusedLinesEndWithStatusOneBeforeTheDatabaseIsOpened) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The carriage return goes before the length is measured: 31 letters and "\r" are 32 bytes but
  // leave 31, one too few. The line that is not UTF-8 has 33 bytes, so its length is not what
  // refuses it. The last message holds the limit as a literal, which has to follow
  // http::bearer_token_limit.
  const Case cases[] = {
      {"empty input", "", "Error: graph control token must be newline terminated\n"},
      {"no line feed", std::string(40, 'k'), "Error: graph control token must be newline terminated\n"},
      {"31 bytes", std::string(31, 'k') + "\n", "Error: graph control token must contain at least 32 characters\n"},
      {"32 bytes of which one is a carriage return", std::string(31, 'k') + "\r\n",
       "Error: graph control token must contain at least 32 characters\n"},
      {"not UTF-8", std::string(32, 'k') + "\xff\n", "Error: stream did not contain valid UTF-8\n"},
      // No request could carry it: the edge refuses the header value.
      {"longer than a header value can carry", std::string(http::bearer_token_limit + 1, 'k') + "\n",
       "Error: graph control token must contain at most 65526 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vostrek-token");
    const auto database = dir / "g.sqlite3";
    const auto ended = run_to_end({"--database", database.string()}, c.input);
    EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, c.error);
    // Opening the store would have created the file; its absence shows that the token line is
    // judged first.
    EXPECT_FALSE(std::filesystem::exists(database));
  }
}

TEST(StartUp, TheReadyLineNamesTheBoundPortAndNothingElseIsWritten) {
  auto server = RunningServer::start();
  ASSERT_NE(server.port, 0) << server.process->read_stderr_to_end(1s);
  EXPECT_EQ(server.ready_line, R"({"ready":true,"url":"http://127.0.0.1:)" + std::to_string(server.port) + "\"}");
  auto health = server.request("GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  server.process->close_stdin();
  EXPECT_EQ(server.process->wait(), (ExitStatus{0, std::nullopt}));
  // The ready line has already been taken from the stream, so anything found here would be extra
  // output.
  EXPECT_EQ(server.process->read_stdout_to_end(), "");
  EXPECT_EQ(server.process->read_stderr_to_end(), "");
}

TEST(StartUp, AChosenPortIsBoundAndATakenOneIsAnOperatingSystemError) {
  auto first = RunningServer::start();
  ASSERT_NE(first.port, 0);
  TempDir dir("vostrek-port");
  // The first server stays in scope and keeps its port for the whole run. Input is left open, so
  // status 1 comes from the failed bind.
  const auto ended = run_to_end({"--database", (dir / "g.sqlite3").string(), "--port", std::to_string(first.port)},
                                std::string(test_control_token) + "\n", false);
  EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "Error: Address already in use\n");
}

TEST(StartUp, OnlyTheIPv4LoopbackIsServed) {
  for (const char* host : {"::1", "0.0.0.0", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    TempDir dir("vostrek-host");
    const auto database = dir / "g.sqlite3";
    const auto ended =
        run_to_end({"--database", database.string(), "--host", host}, std::string(test_control_token) + "\n", false);
    EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err, "Error: the v1 graph server only binds to 127.0.0.1\n");
    EXPECT_FALSE(std::filesystem::exists(database));
  }
}

TEST(StartUp, TheFeatureChainIsCheckedInOrderBeforeAnythingIsBound) {
  struct Case {
    std::vector<std::string> flags;
    std::string cause;  // empty: valid
  };
  // Each switch needs the ones before it. With root writes and provider recursion alone two links
  // are broken, and the expected message is that of the earlier one, which pins the order of the
  // checks.
  const Case cases[] = {
      {{}, ""},
      {{"--temporal-schema-read"}, ""},
      {{"--temporal-schema-read", "--temporal-root-current-write"}, ""},
      {{"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui"}, ""},
      {{"--temporal-schema-read", "--temporal-root-current-write", "--temporal-projection-ui",
        "--temporal-invoke-resolution", "--temporal-provider-recursion"},
       ""},
      {{"--temporal-provider-recursion"}, "Provider recursion requires invoke resolution."},
      {{"--temporal-root-current-write", "--temporal-provider-recursion"}, "Root current writes require schema reads."},
      {{"--temporal-schema-read", "--temporal-projection-ui"},
       "Projection UI requires schema reads and root current writes."},
      {{"--temporal-invoke-resolution"}, "Invoke resolution requires projection UI."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    TempDir dir("vostrek-chain");
    // The token is given as an option, so nothing has to be written to standard input, and the
    // valid cases are stopped with a signal.
    std::vector<std::string> args = {"--database", (dir / "g.sqlite3").string(), "--control-token",
                                     std::string(test_control_token)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Process process(graph_server_binary(), args);
    // In a refused case the process ends without a ready line, so this comes back empty and the
    // cause is read from standard error.
    const auto ready = process.read_stdout_line(60s);
    if (c.cause.empty()) {
      ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
      const auto features =
          send_request(port_of_ready_line(*ready),
                       request_text("GET", "/api/control/temporal-features", {auth(test_control_token)}));
      ASSERT_TRUE(features.has_value());
      // Gives the JSON word for a switch, so the expected body follows from the case's own flags
      // and each feature is checked both on and off.
      auto has = [&](const char* flag) {
        return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end() ? "true" : "false";
      };
      EXPECT_EQ(features->body, std::string(R"({"configVersion":1,"schemaRead":)") + has("--temporal-schema-read") +
                                    R"(,"rootCurrentWrite":)" + has("--temporal-root-current-write") +
                                    R"(,"projectionUi":)" + has("--temporal-projection-ui") +
                                    R"(,"invokeResolution":)" + has("--temporal-invoke-resolution") +
                                    R"(,"providerRecursion":)" + has("--temporal-provider-recursion") + "}");
      process.send_signal(SIGTERM);
      EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
    } else {
      EXPECT_FALSE(ready.has_value());
      EXPECT_EQ(process.wait(), (ExitStatus{1, std::nullopt}));
      EXPECT_EQ(process.read_stderr_to_end(), "Error: open graph database\n\nCaused by:\n    " + c.cause + "\n");
    }
  }
}

// What start-up wrote into the singleton rows, read back with SQLite.
std::string stored_switches(const std::string& database) {
  // The result is six digits, a slash and the permission switch. "111000/1" means config version
  // 1, schema read and root current write on, the other three off, permissions enabled. A store
  // that cannot be opened or queried gives an empty string, which matches no expectation.
  sqlite3* db = nullptr;
  std::string out;
  // Opened read-only, so the check can neither create the file nor change what the server left.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT t.config_version||t.schema_read||t.root_current_write||t.projection_ui||"
                       "t.invoke_resolution||t.provider_recursion||'/'||p.enabled "
                       "FROM temporal_feature_config t, interaction_permission_config p",
                       -1, &statement, nullptr);
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      // The text belongs to the statement, so it is copied into out before the finalize below
      // releases it.
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Outside the if on purpose: SQLite usually hands out a handle even when opening fails, and
  // closing a null one does nothing.
  sqlite3_close(db);
  return out;
}

TEST(StartUp, EveryStartWritesTheSwitchesOfItsCommandLine) {
  TempDir dir("vostrek-switches");
  const auto database = (dir / "g.sqlite3").string();
  // Waits for the process to end before returning, so the rows are read after the server has let
  // go of the database.
  auto start_and_stop = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"--database", database, "--control-token", std::string(test_control_token)};
    args.insert(args.end(), flags.begin(), flags.end());
    Process process(graph_server_binary(), args);
    EXPECT_TRUE(process.read_stdout_line(60s).has_value());
    process.send_signal(SIGINT);
    EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));
  };
  start_and_stop({"--temporal-schema-read", "--temporal-root-current-write", "--interaction-permissions"});
  EXPECT_EQ(stored_switches(database), "111000/1");
  // The second start has no switches on the same database. The zeros afterwards show that the
  // earlier values were overwritten and not kept.
  start_and_stop({});
  EXPECT_EQ(stored_switches(database), "100000/0");
}

TEST(Shutdown, EachStopPathEndsWithStatusZero) {
  struct Case {
    const char* name;
    bool token_on_command_line;
    int signal;  // 0: close standard input
  };
  // 0 can mark the closed input because no signal has that number. That path appears just without
  // the token option, since with the option a closed input is no stop request.
  const Case cases[] = {
      {"standard input closed", false, 0},
      {"SIGTERM", false, SIGTERM},
      {"SIGINT", false, SIGINT},
      {"SIGTERM with the token as an option", true, SIGTERM},
      {"SIGINT with the token as an option", true, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.token_on_command_line) extra = {"--control-token", std::string(test_control_token)};
    auto server = RunningServer::start(extra);
    ASSERT_NE(server.port, 0);
    if (c.signal == 0) {
      server.process->close_stdin();
    } else {
      server.process->send_signal(c.signal);
    }
    EXPECT_EQ(server.process->wait(), (ExitStatus{0, std::nullopt}));
    EXPECT_EQ(server.process->read_stderr_to_end(), "");
  }
}

TEST(Shutdown, WithTheTokenAsAnOptionClosingStandardInputDoesNotStop) {
  auto server = RunningServer::start({"--control-token", std::string(test_control_token)});
  ASSERT_NE(server.port, 0);
  server.process->close_stdin();
  // An empty result after half a second means the process has not ended; the request that follows
  // shows that it also still serves.
  EXPECT_FALSE(server.process->wait(500ms).has_value());
  EXPECT_TRUE(control_route_accepts(server.port, test_control_token));
  server.process->send_signal(SIGTERM);
  EXPECT_EQ(server.process->wait(), (ExitStatus{0, std::nullopt}));
}

// A request with the control token on a connection kept open.
std::string kept_open(std::string_view target, std::string_view body) {
  // HTTP/1.1 keeps a connection open unless told otherwise, and no Connection header is sent. The
  // exact Content-Length lets several of these requests follow one another on one connection.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      target, auth(test_control_token), body.size(), body);
}

// A head without its blank line, an interaction whose body falls short, and
// interactions of a large text whose answers are never read.
vostrek::testing::UnfinishedClients unfinished_clients(std::uint16_t port) {
  const std::string small = R"({"threadId":1,"text":"Draw it","mintCapability":false})";
  // 1500000 letters stay under the route's 2 MiB body limit of 2097152 bytes, so the request is
  // read and not refused for its size.
  const std::string large = R"({"threadId":1,"text":")" + std::string(1'500'000, 'x') + R"(","mintCapability":false})";
  std::string unread;
  // Eight requests in a row make about 12 MB on one connection, sent without waiting for an answer
  // in between.
  for (int i = 0; i < 8; ++i) unread += kept_open("/api/control/interactions", large);
  return vostrek::testing::UnfinishedClients(
      port, vostrek::testing::UnfinishedClients::cut_short(kept_open("/api/control/interactions", small), 5),
      std::move(unread));
}

TEST(Shutdown, UnfinishedExchangesDoNotHoldTheStop) {
  auto server = RunningServer::start();
  ASSERT_NE(server.port, 0);
  // Held in a variable to the end of the test, so the connections are still open and unfinished
  // while the server stops.
  const auto clients = unfinished_clients(server.port);
  // Makes sure that the server is already answering; a stop sent earlier might not meet an
  // exchange in progress.
  ASSERT_TRUE(clients.answer_begun());
  std::this_thread::sleep_for(200ms);
  server.process->close_stdin();
  // Not a timing test: a stuck client used to hold the stop for good, and
  // a sanitized server on a busy machine can take a few seconds to finish
  // the requests already in its handlers.
  EXPECT_EQ(server.process->wait(10s), (ExitStatus{0, std::nullopt}));
}

// The mint waits two seconds for the visual-assets service: the stop finds it
// in its handler, beside the unfinished exchanges.
TEST(Shutdown, ARequestInFlightIsAnsweredBeforeTheProcessEnds) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 1)->status, 200);
  const auto interaction = authoring.interaction(5);
  // Just the activate operation gets the slow reply; for others the script returns nothing. The
  // generation follows from the request, so epoch 2 is answered with 20.
  service.script([](const nlohmann::json& envelope) -> std::optional<vostrek::testing::ScriptedReply> {
    const auto& operation = envelope["operation"];
    if (operation.value("kind", "") != "activate") return std::nullopt;
    return VisualAssetsService::result({{"assetGeneration", 10 * operation["completionEpoch"].get<int>()}}).after(2s);
  });
  // The set-up may already have called the service, so the mint's call is recognised as one more
  // than this count.
  const auto before = service.requests().size();
  RawConnection minting(authoring.server.port);
  // The doubled braces are fmt's escape for single ones: for interaction 7 the body is
  // {"node":7,"graphToken":"agent"}.
  minting.send(request_text("POST", "/api/control/capabilities",
                            {auth(test_control_token), "Content-Type: application/json"},
                            fmt::format(R"({{"node":{},"graphToken":"agent"}})", interaction)));
  // The mint's activation has reached the service.
  ASSERT_EQ(service.wait_for(before + 1, 5s).size(), before + 1);
  const auto clients = unfinished_clients(authoring.server.port);
  ASSERT_TRUE(clients.answer_begun());
  // The stop comes while the mint is still waiting for the delayed activation, so the 200 below
  // has to be produced during shutdown.
  authoring.server.process->close_stdin();
  const auto answer = minting.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(authoring.server.process->wait(), (ExitStatus{0, std::nullopt}));
}

TEST(Shutdown, AnIdleConnectionDoesNotHoldTheProcess) {
  auto server = RunningServer::start();
  ASSERT_NE(server.port, 0);
  // The connection is opened and never sends a byte; the short sleep gives the server time to
  // accept it before the signal.
  RawConnection idle(server.port);
  std::this_thread::sleep_for(100ms);
  server.process->send_signal(SIGTERM);
  EXPECT_EQ(server.process->wait(), (ExitStatus{0, std::nullopt}));
}

TEST(StartUp, AStoreThatCannotBeOpenedIsAnOpenGraphDatabaseError) {
  TempDir dir("vostrek-store");
  // A folder where the database file should be.
  std::filesystem::create_directory(dir / "g.sqlite3");
  const auto ended = run_to_end({"--database", (dir / "g.sqlite3").string()}, std::string(test_control_token) + "\n");
  EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
  EXPECT_EQ(ended.out, "");
  // Just the prefix is compared, because the rest is the storage layer's own wording.
  EXPECT_TRUE(ended.err.starts_with("Error: open graph database\n\nCaused by:\n    graph storage failed: "))
      << ended.err;
}

TEST(StartUp, ASignalWhileTheStoreIsOpeningEndsTheProcessAtOnce) {
  TempDir dir("vostrek-opening");
  const auto database = (dir / "g.sqlite3").string();
  // Hold the write lock so opening waits on it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  // The exclusive transaction keeps other connections from the file until the ROLLBACK at the end,
  // which comes after the process is gone. The server therefore never gets past its opening step.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  Process process(graph_server_binary(), {"--database", database});
  process.write_stdin(std::string(test_control_token) + "\n");
  // Gives the program time to read the token and reach the lock. The check after it shows that it
  // is waiting and has not already given up.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(process.running());
  process.send_signal(SIGTERM);
  // The signal itself ended the process, so there is a signal and no exit code. Once the server is
  // ready, the same SIGTERM leads to an orderly stop with status 0.
  EXPECT_EQ(process.wait(), (ExitStatus{std::nullopt, SIGTERM}));
  EXPECT_EQ(process.read_stdout_to_end(), "");
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

}  // namespace startup_startup_test
}  // namespace vostrek::graph_server::testing
