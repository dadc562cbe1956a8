// The program from outside: the command line, the token lines, the ready
// line, the start-up refusals with their exit status and standard error,
// and the stop paths.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "support/sqlite/connection.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "testing/unfinished_clients.h"

namespace vostrek::app_server::testing {
namespace startup_startup_test {

// Takes args by value, so the caller's vector stays as it was and can be extended afresh for each
// case. The additions go behind the required arguments.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// All cases share one folder in which the program must not create anything. Were its data
// directory made in one case, the check at the end of the loop would fail there and in the cases
// after it.
TEST(CommandLine, RefusedCommandLinesExitWithStatusTwoBeforeReadingInput) {
  AppFolder folder;
  const auto required = folder.required_args();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string names;  // what the usage error mentions
  };
  // Port 65536 is one past the highest port, 65535. "--eval-mode true" leaves "true" over as an
  // argument nobody asked for, so the error names that word, while "--eval-mode=true" is an error
  // of the flag itself. The last case drops the first two elements of the required arguments,
  // which are --data-dir and its value.
  const std::vector<Case> cases = {
      {"no arguments", {}, "--data-dir"},
      {"host not an IP address", with(required, {"--host", "localhost"}), "--host"},
      {"port out of range", with(required, {"--port", "65536"}), "--port"},
      {"negative port", with(required, {"--port", "-1"}), "--port"},
      {"a flag with a value", with(required, {"--eval-mode", "true"}), "true"},
      {"a flag with a joined value", with(required, {"--eval-mode=true"}), "--eval-mode"},
      {"a repeated option", with(required, {"--port", "1", "--port", "2"}), "--port"},
      {"a repeated flag", with(required, {"--eval-mode", "--eval-mode"}), "--eval-mode"},
      {"an unknown option", with(required, {"--database", "x"}), "--database"},
      {"a required option missing", std::vector<std::string>(required.begin() + 2, required.end()), "--data-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No token on standard input: a parser that read it would wait or fail
    // with a token message instead.
    const auto ended = run_to_end(c.args, "");
    EXPECT_EQ(ended.status.code, 2);
    EXPECT_TRUE(ended.out.empty()) << ended.out;
    EXPECT_NE(ended.err.find(c.names), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("Usage: vostrek-app-server"), std::string::npos) << ended.err;
    // The folder's data directory does not exist until the program makes it, so its absence shows
    // that the arguments were judged before any work on files.
    EXPECT_FALSE(std::filesystem::exists(folder.data()));
  }
}

// Help works without the required options and without a token. Its text goes to standard output,
// where the usage errors above leave nothing.
TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  const auto ended = run_to_end({"--help"}, "");
  EXPECT_EQ(ended.status.code, 0);
  EXPECT_NE(ended.out.find("--permission-catalog <PERMISSION_CATALOG>"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("--graph-control-token <GRAPH_CONTROL_TOKEN>"), std::string::npos);
  EXPECT_TRUE(ended.err.empty());
}

TEST(Startup, RefusalsExitWithStatusOneAndTheirMessage) {
  // Exactly the minimum length of 32 bytes, so taking one byte away, as the 31-byte cases do, is
  // enough for a refusal.
  const std::string token(32, 't');
  const std::string other(32, 'o');
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    // The whole of standard input: the program finds its end right after this text, so a line that
    // is missing shows as an unterminated token and not as a wait.
    std::string input;
    std::string error;  // standard error, exactly
  };
  const std::vector<Case> cases = {
      {"host 127.0.0.2", {"--host", "127.0.0.2"}, token + "\n", "Error: Vostrek app server only binds to 127.0.0.1\n"},
      {"host ::1", {"--host", "::1"}, token + "\n", "Error: Vostrek app server only binds to 127.0.0.1\n"},
      {"host ::ffff:127.0.0.1",
       {"--host", "::ffff:127.0.0.1"},
       token + "\n",
       "Error: Vostrek app server only binds to 127.0.0.1\n"},
      {"four runtime options",
       {"--graph-url", "http://127.0.0.1:1", "--harness-url", "http://127.0.0.1:2", "--graph-control-token", token,
        "--harness-control-token", token},
       token + "\n",
       "Error: Pellinorvaste runtime arguments must be supplied together\n"},
      {"five runtime options with one token for both peers",
       {"--graph-url", "http://127.0.0.1:1", "--harness-url", "http://127.0.0.1:2", "--graph-control-token", token,
        "--harness-control-token", token, "--harness-configurations", "h.json"},
       token + "\n",
       "Error: open Vostrek app server\n\nCaused by:\n    runtime configuration error: graph and harness control "
       "tokens must be distinct\n"},
      {"a 31-byte token",
       {},
       std::string(31, 't') + "\n",
       "Error: desktop control token must contain at least 32 characters\n"},
      {"carriage returns do not count",
       {},
       std::string(31, 't') + "\r\r\n",
       "Error: desktop control token must contain at least 32 characters\n"},
      {"an empty line", {}, "\n", "Error: desktop control token must contain at least 32 characters\n"},
      {"no newline", {}, token, "Error: desktop control token must be newline terminated\n"},
      {"nothing on standard input", {}, "", "Error: desktop control token must be newline terminated\n"},
      {"bytes that are not UTF-8",
       {},
       "\xff" + token + "\n",
       "Error: read desktop control token\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {"read-only token missing",
       {"--read-only-control-token-stdin"},
       token + "\n",
       "Error: read-only desktop control token must be newline terminated\n"},
      {"read-only token too short",
       {"--read-only-control-token-stdin"},
       token + "\nshort\n",
       "Error: read-only desktop control token must contain at least 32 characters\n"},
      {"read-only token equal to the control token",
       {"--read-only-control-token-stdin"},
       token + "\n" + token + "\n",
       "Error: desktop control tokens must be distinct\n"},
      {"conversation import without the runtime",
       {"--allow-conversation-import"},
       token + "\n",
       "Error: open Vostrek app server\n\nCaused by:\n    conversation import requires the Pellinorvaste runtime\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so nothing that one start leaves behind can change how the next one
    // fails.
    AppFolder folder;
    const auto ended = run_to_end(with(folder.required_args(), c.extra), c.input);
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_EQ(ended.err, c.error);
    EXPECT_TRUE(ended.out.empty()) << ended.out;
  }
  (void)other;
}

// The data directory is made first and the web directory is looked at second. The two blocks show
// this by breaking one of them at a time.
TEST(Startup, DirectoriesAreCheckedAfterBindingInOrder) {
  const std::string token(32, 't');
  {
    SCOPED_TRACE("a file where the data directory goes");
    AppFolder folder;
    // A plain file at that path keeps the directory from being made. Its reason comes from the
    // system, so the check below compares just the fixed opening of the message.
    write_file(folder.data(), "not a directory");
    const auto ended = run_to_end(folder.required_args(), token + "\n");
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_TRUE(ended.err.starts_with("Error: create product data directory\n\nCaused by:\n    ")) << ended.err;
  }
  {
    SCOPED_TRACE("a missing web directory, after the data directory was made");
    AppFolder folder;
    auto args = folder.required_args();
    // The arguments come in pairs of option and value, so index 3 is the value of the second
    // option, the web directory.
    args[3] = (folder.dir / "no-web").string();
    const auto ended = run_to_end(args, token + "\n");
    EXPECT_EQ(ended.status.code, 1);
    EXPECT_EQ(ended.err, "Error: web directory does not exist: " + args[3] + "\n");
    struct stat info {};
    // The refusal over the web directory does not undo the earlier step: the data directory exists
    // afterwards.
    ASSERT_EQ(::stat(folder.data().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Readable by this user only, whatever the file-creation mask.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST(Startup, ThePermissionCatalogIsReadWhenTheServerOpens) {
  const std::string token(32, 't');
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string cause;
  };
  // The schema 2 catalog also lacks its default among the enabled profiles, but the version is
  // what gets reported. Column 19 is the closing brace of {"schemaVersion":1}, the place where the
  // parser knows that profiles is missing. In the last case "full" is a listed profile, which is
  // not enough: it must be in enabledProfiles too.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "No such file or directory"},
      {"schema 2", R"({"schemaVersion":2,"profiles":[],"enabledProfiles":[],"defaultProfile":"ask"})",
       "permission configuration error: unsupported permission catalog schema 2"},
      {"not the record", R"({"schemaVersion":1})", "missing field `profiles` at line 1 column 19"},
      {"default not enabled",
       R"({"schemaVersion":1,"profiles":[["ask","A","bounded","user"],["auto","B","bounded","automatic"],)"
       R"(["full","C","unrestricted","none"]],"enabledProfiles":["ask"],"defaultProfile":"full"})",
       "permission configuration error: defaultProfile must be enabled by desktop policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolder folder;
    // The folder's own catalog is removed first, so the case without a file really has none.
    std::filesystem::remove(folder.catalog());
    if (c.file) write_file(folder.catalog(), *c.file);
    const auto ended = run_to_end(folder.required_args(), token + "\n");
    EXPECT_EQ(ended.status.code, 1);
    // The cause follows the same opening in each case, with the prefix "permission configuration
    // error" just where the program rejected content it had managed to read.
    EXPECT_EQ(ended.err, "Error: open Vostrek app server\n\nCaused by:\n    " + c.cause + "\n");
  }
}

// The product database is made, migrated and checked before the ready line;
// a file this program did not make stops the start.
TEST(Startup, TheProductDatabaseIsReadyBeforeTheReadyLine) {
  const std::string token(32, 't');
  AppFolder folder;
  {
    // Standard input ends after the token, so this is a full run: the server starts, announces
    // itself and stops with status 0, leaving its database behind for the checks.
    const auto ended = run_to_end(folder.required_args(), token + "\n");
    EXPECT_EQ(ended.status.code, 0) << ended.err;
    auto connection = sqlite::Connection::open({.path = folder.data() / "product.sqlite3"});
    ASSERT_TRUE(connection) << connection.error().text();
    // The row count and the highest version, joined by "|". A new migration changes both numbers,
    // and the count after the second start below.
    EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*), max(version) FROM schema_migrations"),
              std::vector<std::string>{"56|56"});
    // A second start over the same file applies nothing.
    EXPECT_EQ(run_to_end(folder.required_args(), token + "\n").status.code, 0);
    // Migrations recorded a second time would raise this count. The connection was opened before
    // the second start and still reads the current rows after it.
    EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT count(*) FROM schema_migrations"),
              std::vector<std::string>{"56"});
  }

  AppFolder foreign;
  // The program makes this directory itself in a normal start; here it has to exist beforehand to
  // hold the foreign file.
  std::filesystem::create_directories(foreign.data());
  {
    // The inner scope closes the connection before the program opens the same file.
    auto connection = sqlite::Connection::open({.path = foreign.data() / "product.sqlite3"});
    ASSERT_TRUE(connection) << connection.error().text();
    // "threads" is the name of a product table, and without a migration history beside it the
    // program cannot tell which schema it has found, so it refuses the file instead of migrating
    // it.
    ASSERT_TRUE(connection->execute_script("CREATE TABLE threads (id INTEGER PRIMARY KEY)"));
  }
  const auto ended = run_to_end(foreign.required_args(), token + "\n");
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err,
            "Error: open Vostrek app server\n\nCaused by:\n    product database schema is incompatible: product "
            "tables exist without Vostrek migration history\n");
}

TEST(Startup, TheReadyLineNamesTheCookieAndTheBoundOrigin) {
  RunningAppServer server;
  ASSERT_NE(server.port(), 0);
  // The whole line is compared, so its fields, their order and the absence of spaces are part of
  // what a reader of this line may rely on.
  EXPECT_EQ(server.ready_line(), R"({"cookieName":"vostrek_control","origin":"http://127.0.0.1:)" +
                                     std::to_string(server.port()) + R"(","ready":true})");
  // A real request shows that the announced port is served once the ready line is out. It carries
  // no cookie, so this route answers without the control token.
  const auto health = server.request("GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  // Nothing else ever reaches standard output.
  server.process().close_stdin();
  ASSERT_EQ(server.process().wait(30s), (ExitStatus{0, std::nullopt}));
  // The ready line was already taken from the pipe, so what is left must be empty even after a
  // request and a stop.
  EXPECT_EQ(server.process().read_stdout_to_end(), "");
  EXPECT_EQ(server.process().read_stderr_to_end(), "");
}

TEST(Startup, TokenLinesKeepTheirBytesButNotTheirLineEnds) {
  const std::string base(32, 'k');
  struct Case {
    const char* name;
    std::string line;
    std::string token;    // the cookie value that passes
    std::string refused;  // one that does not
  };
  // Each refused value is a near miss. The token with one more byte rules out comparing just a
  // prefix, and the one with a byte less rules out accepting a part. Two spaces and 30 letters
  // make 32 bytes, so the last line reaches the minimum length only because the spaces count, and
  // the cookie without them is refused.
  const std::vector<Case> cases = {
      {"exactly 32 bytes", base + "\n", base, base + "k"},
      {"two carriage returns dropped", base + "\r\r\n", base, base.substr(1)},
      {"leading spaces kept", "  " + std::string(30, 'k') + "\n", "  " + std::string(30, 'k'), std::string(30, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolder folder;
    // The process is driven by hand here because each case needs a token line of its own.
    Process process(app_server_binary(), folder.required_args());
    process.write_stdin(c.line);
    const auto ready = process.read_stdout_line(60s);
    ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
    const auto port = vostrek::testing::port_of_ready_line(*ready);
    // Gives 0 when no answer arrives. That is no HTTP status, so a lost connection fails both
    // checks below and cannot pass for a refusal.
    auto status_of = [port](const std::string& value) {
      const auto answer = vostrek::testing::send_request(
          port, vostrek::testing::request_text("GET", "/api/capabilities", {"Cookie: vostrek_control=" + value}));
      return answer ? answer->status : 0;
    };
    EXPECT_EQ(status_of(c.token), 200);
    EXPECT_EQ(status_of(c.refused), 401);
    process.close_stdin();
    EXPECT_EQ(process.wait(30s), (ExitStatus{0, std::nullopt})) << process.read_stderr_to_end(1s);
  }
}

// With this option the second input line is taken as a capability. A line that cannot be read as
// one is not fatal, unlike a bad token line: the server gets ready and runs without a capability.
TEST(Startup, AnUnreadableCapabilityLineLeavesTheReporterWithoutOne) {
  AppFolder folder;
  Process process(app_server_binary(), with(folder.required_args(), {"--authenticated-error-capability-stdin"}));
  process.write_stdin(write_token + "\n" + "not a capability\n");
  const auto ready = process.read_stdout_line(60s);
  ASSERT_TRUE(ready.has_value()) << process.read_stderr_to_end(1s);
  // Further lines (capabilities or not) are the watch thread's; the end of
  // input still stops the server.
  process.write_stdin(R"({"schema":"vostrek.authenticated-error-capability/v1","capability":null})"
                      "\n");
  process.close_stdin();
  EXPECT_EQ(process.wait(30s), (ExitStatus{0, std::nullopt}));
  // Neither the unreadable line nor the stop leaves a message behind.
  EXPECT_EQ(process.read_stderr_to_end(), "");
}

TEST(Shutdown, ClosingStandardInputOrSigtermEndsWithStatusZero) {
  // A server for each way of stopping. In the signal case standard input stays open until the
  // process has ended, so SIGTERM alone must be enough.
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "standard input closed");
    RunningAppServer server;
    if (by_signal) {
      server.process().send_signal(SIGTERM);
    } else {
      server.process().close_stdin();
    }
    EXPECT_EQ(server.process().wait(30s), (ExitStatus{0, std::nullopt}));
  }
}

// The end of input is already there while the server is still starting. It must not cut the start
// short: whoever waits for the ready line gets it, and the stop follows with status 0.
TEST(Shutdown, StandardInputClosedDuringStartUpStillGivesTheReadyLine) {
  AppFolder folder;
  Process process(app_server_binary(), folder.required_args());
  process.write_stdin(write_token + "\n");
  process.close_stdin();
  const auto ready = process.read_stdout_line(60s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->starts_with(R"({"cookieName":"vostrek_control")"));
  EXPECT_EQ(process.wait(30s), (ExitStatus{0, std::nullopt}));
}

// A head without its blank line, a project whose body falls short, and a
// large file whose answer is never read.
vostrek::testing::UnfinishedClients unfinished_clients(RunningAppServer& server) {
  // Past what the sockets hold, and read by the handler in well under a second.
  write_file(server.folder().web() / "large.bin", std::string(16 * 1024 * 1024, 'x'));
  const auto creation = vostrek::testing::request_text(
      "POST", "/api/projects", {"Cookie: vostrek_control=" + write_token, "Content-Type: application/json"},
      R"({"path":"/tmp"})");
  // The request is first written whole and then cut, so its head still announces the full body and
  // the server is left waiting for the rest.
  return vostrek::testing::UnfinishedClients(server.port(), vostrek::testing::UnfinishedClients::cut_short(creation, 5),
                                             vostrek::testing::request_text("GET", "/large.bin"));
}

TEST(Shutdown, UnfinishedExchangesDoNotHoldTheStop) {
  RunningAppServer server;
  const auto clients = unfinished_clients(server);
  // Makes sure that the large answer is already on its way, so the stop meets a server in the
  // middle of sending and not an idle one.
  ASSERT_TRUE(clients.answer_begun());
  // Gives the server time to take up the two incomplete requests as well; they have no answer that
  // the test could wait for.
  std::this_thread::sleep_for(200ms);
  server.process().close_stdin();
  // Not a timing test: a stuck client used to hold the stop for good.
  EXPECT_EQ(server.process().wait(10s), (ExitStatus{0, std::nullopt}));
}

// A Git that answers three seconds late holds a project creation in its handler
// when the stop comes, beside the unfinished exchanges.
TEST(Shutdown, ARequestInItsHandlerIsStillAnswered) {
  vostrek::testing::TempDir bin("vostrek-slow-git");
  // The script first drops the leading entry of PATH, its own directory, so "/tmp/x:/usr/bin"
  // becomes "/usr/bin". Without that, exec would find this script again and loop. It relies on
  // being first in PATH. After the pause the real Git takes over with the same arguments.
  write_file(bin / "git", "#!/bin/sh\nPATH=\"${PATH#*:}\"\nsleep 3\nexec git \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  // Copied into a string, because the pointer from getenv may no longer hold the old value once
  // setenv has changed the variable.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path.string() + ":" + path).c_str(), 1);
  // The child takes over the environment at its start, so the server keeps the slow Git while the
  // test puts its own PATH back right afterwards.
  RunningAppServer server;
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::create_directories(server.folder().dir / "plain");

  vostrek::testing::RawConnection creating(server.port());
  creating.send(vostrek::testing::request_text(
      "POST", "/api/projects", {"Cookie: vostrek_control=" + write_token, "Content-Type: application/json"},
      nlohmann::json{{"path", (server.folder().dir / "plain").string()}}.dump()));
  // Time for the creation to reach its handler and the slow Git. The pause has to stay well below
  // the script's three seconds, or the request could be finished before the stop.
  std::this_thread::sleep_for(300ms);
  const auto clients = unfinished_clients(server);
  ASSERT_TRUE(clients.answer_begun());
  server.process().close_stdin();
  // Read after the stop was asked for, so this answer can arrive only if the server lets the
  // running handler finish.
  const auto answer = creating.receive();
  ASSERT_TRUE(answer.has_value());
  // Status 201 means that the project was really created; an answer that merely reported the stop
  // would not do.
  EXPECT_EQ(answer->status, 201) << answer->body;
  EXPECT_EQ(server.process().wait(), (ExitStatus{0, std::nullopt}));
}

}  // namespace startup_startup_test
}  // namespace vostrek::app_server::testing
