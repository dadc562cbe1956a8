// The storage-qualification mode from outside: created, reopened, held, and
// the failures of a database that was not left by an earlier run.
#include <gtest/gtest.h>

#include <lbug.hpp>

#include <string>
#include <vector>

#include "fixtures/process.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::testing {
namespace startup_qualification_test {

using vostrek::testing::TempDir;

// Qualification proves the engine keeps its files on the user's storage
// across processes: the folders are on a real disk.
constexpr auto disk = TempDir::Medium::disk;

// ExitStatus pairs an exit code with a signal, as the comparisons below show: {0, nullopt} is a
// normal end. The inner namespace keeps this type apart from the Ended in startup_test.cpp.
struct Ended {
  ExitStatus status;
  std::string out;
  std::string err;
};

// With hold set, the end of input is already there when the program looks for it, so a held run
// goes straight through and out carries both of its lines.
Ended qualify(const std::string& path, bool hold = false) {
  std::vector<std::string> args = {"--database", path, "--ladybug-qualification"};
  if (hold) args.push_back("--ladybug-qualification-hold");
  Process process(graph_server_binary(), args);
  // Without the hold switch standard input is never read, so leaving it
  // open must not matter.
  if (hold) process.close_stdin();
  // A wait that runs out of time gives no status; value_or then puts a default ExitStatus in its
  // place, so the helper still returns what was written.
  const auto status = process.wait(120s);
  return Ended{status.value_or(ExitStatus{}), process.read_stdout_to_end(), process.read_stderr_to_end()};
}

// Builds the whole expected line, key order and line feed included. line("created") is
// {"dodovadQualification":true,"ready":true,"state":"created","storageVersion":40}; clean puts
// "shutdown":"clean" between ready and state.
std::string line(std::string_view state, bool clean = false) {
  return std::string(R"({"dodovadQualification":true,"ready":true,)") + (clean ? R"("shutdown":"clean",)" : "") +
         R"("state":")" + std::string(state) + R"(","storageVersion":40})" + "\n";
}

// Returns void because gtest's ASSERT macros need it. The connection and then the database are
// destroyed on return, so this process has let go of the files before qualify opens the same path.
void prepare(const std::string& path, const std::vector<std::string>& statements) {
  lbug::main::Database db(path);
  lbug::main::Connection connection(&db);
  for (const auto& statement : statements) {
    auto result = connection.query(statement);
    ASSERT_TRUE(result->isSuccess()) << result->getErrorMessage();
  }
}

TEST(StorageQualification, FirstRunCreatesAndLaterRunsReopen) {
  TempDir dir("vostrek-qualify", disk);
  const auto path = (dir / "index").string();
  auto first = qualify(path);
  EXPECT_EQ(first.status, (ExitStatus{0, std::nullopt})) << first.err;
  EXPECT_EQ(first.out, line("created"));
  EXPECT_EQ(first.err, "");
  // Two rounds, so that a reopened database is itself shown to reopen.
  for (int run = 0; run < 2; ++run) {
    auto again = qualify(path);
    EXPECT_EQ(again.status, (ExitStatus{0, std::nullopt})) << again.err;
    EXPECT_EQ(again.out, line("reopened"));
  }
}

TEST(StorageQualification, HoldWaitsForTheEndOfInputThenReportsACleanShutdown) {
  TempDir dir("vostrek-qualify", disk);
  const auto path = (dir / "index").string();
  Process process(graph_server_binary(),
                  {"--database", path, "--ladybug-qualification", "--ladybug-qualification-hold", "--host", "::1"});
  const auto first = process.read_stdout_line(120s);
  ASSERT_TRUE(first.has_value()) << process.read_stderr_to_end(1s);
  EXPECT_EQ(*first + "\n", line("created"));
  // Bytes on standard input are not its end: the program must stay silent and running until the
  // close below.
  process.write_stdin("anything at all\n");
  EXPECT_FALSE(process.read_stdout_line(300ms).has_value());
  EXPECT_TRUE(process.running());
  process.close_stdin();
  const auto second = process.read_stdout_line(60s);
  ASSERT_TRUE(second.has_value());
  // The closing line repeats the state found at the start, so it still says created.
  // read_stdout_line drops the line feed, which is added back for the comparison.
  EXPECT_EQ(*second + "\n", line("created", true));
  EXPECT_EQ(process.wait(), (ExitStatus{0, std::nullopt}));

  EXPECT_EQ(qualify(path, true).out, line("reopened") + line("reopened", true));
}

TEST(StorageQualification, ADatabaseNotLeftByAQualificationRunFails) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    std::string error;
  };
  // Each case gets one step further than the one before: the table is missing, then the row with
  // id 'lifecycle', then its expected value.
  const Case cases[] = {
      {"no table",
       {"CREATE NODE TABLE Other(id STRING, PRIMARY KEY(id))"},
       "Error: read Dodovad qualification marker after reopen\n\nCaused by:\n    "},
      {"no marker row",
       {"CREATE NODE TABLE Qualification(id STRING, value STRING, PRIMARY KEY(id))",
        "CREATE (:Qualification {id:'other',value:'persisted'})"},
       "Error: Dodovad qualification marker was not persisted\n"},
      {"changed marker",
       {"CREATE NODE TABLE Qualification(id STRING, value STRING, PRIMARY KEY(id))",
        "CREATE (:Qualification {id:'lifecycle',value:'changed'})"},
       "Error: Dodovad qualification marker did not reopen exactly\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vostrek-qualify", disk);
    const auto path = (dir / "index").string();
    prepare(path, c.statements);
    const auto ended = qualify(path);
    EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
    EXPECT_EQ(ended.out, "");
    EXPECT_TRUE(ended.err.starts_with(c.error)) << ended.err;
    if (c.error.ends_with("    ")) {
      // The prefix that ends in four spaces is followed by the engine's own text, which is not
      // pinned. More than one further character proves that a cause is there, not just a line
      // feed.
      EXPECT_GT(ended.err.size(), c.error.size() + 1);
    }
  }
}

TEST(StorageQualification, APathThatIsNoDatabaseFailsToOpen) {
  TempDir dir("vostrek-qualify", disk);
  // The path is the temporary folder itself, which exists but holds no database.
  const auto ended = qualify(dir.path.string());
  EXPECT_EQ(ended.status, (ExitStatus{1, std::nullopt}));
  EXPECT_EQ(ended.out, "");
  EXPECT_TRUE(ended.err.starts_with("Error: open Dodovad qualification database\n\nCaused by:\n    ")) << ended.err;
}

}  // namespace startup_qualification_test
}  // namespace vostrek::graph_server::testing
