#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "testing/coroutines.h"
#include "testing/process.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"

namespace killed_writer_test {

using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
namespace executions = vostrek::app_server::storage::sqlite::completion_executions;
using namespace std::chrono_literals;

// Where the child writes; set only for the child.
constexpr const char* database_variable = "VOSTREK_KILLED_WRITER_DATABASE";

// One write of the stream: a thread, its root message and the message's
// reserved execution, so that a half-written one shows. The thread's id.
std::expected<std::int64_t, StorageError> stream_write(vostrek::sqlite::Session& tx) {
  auto thread = tx.execute("INSERT INTO threads(title,created_at,updated_at) VALUES ('stream','1000','1000')");
  if (!thread) return std::unexpected(StorageError::database(std::move(thread.error())));
  const auto thread_id = tx.last_insert_rowid();
  auto message = tx.execute(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) "
      "VALUES (?1,1,'message','1000','not_started')",
      thread_id);
  if (!message) return std::unexpected(StorageError::database(std::move(message.error())));
  const vostrek::app_server::product::InteractionId interaction{tx.last_insert_rowid()};
  auto reserved = executions::reserve_execution_on(tx, interaction,
                                                   {.graph_completion_id = thread_id,
                                                    .harness_configuration_name = "pellinor",
                                                    .harness_configuration_digest = "sha256:harness",
                                                    .model_execution_digest = "sha256:model",
                                                    .permission_origin_digest = "sha256:origin"},
                                                   "1700000000000");
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  return thread_id;
}

// The child's part of the test below: four writers that write until the
// process is killed, each commit announced on standard output.
void write_until_killed(const char* path) {
  auto opened = SqliteProductStore::open(path);
  ASSERT_TRUE(opened) << opened.error().display();
  boost::asio::io_context io;
  for (int writer = 0; writer < 4; ++writer) {
    vostrek::testing::spawn(io, [&store = *opened]() -> boost::asio::awaitable<void> {
      while (true) {
        auto call = store.write<std::int64_t>(stream_write);
        auto written = co_await std::move(call);
        if (!written) {
          std::cout << "failed " << written.error().display() << std::endl;
          co_return;
        }
        std::cout << "committed " << *written << std::endl;
      }
    });
  }
  io.run();
}

TEST(KilledWriter, AWriterKilledMidStreamLeavesAFileThatReopensAndValidates) {
  // The same test, started again as the child with the database named.
  if (const char* path = std::getenv(database_variable)) {
    write_until_killed(path);
    return;
  }
  vostrek::testing::TempDir dir;
  const auto database = dir / "product.sqlite3";
  {
    // Migrated before the child starts, so that the kill falls among the
    // stream's writes.
    auto made = SqliteProductStore::open(database);
    ASSERT_TRUE(made) << made.error().display();
  }
  ::setenv(database_variable, database.c_str(), 1);
  vostrek::testing::Process child(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=KilledWriter.AWriterKilledMidStreamLeavesAFileThatReopensAndValidates"});
  ::unsetenv(database_variable);

  std::vector<std::string> committed;
  while (committed.size() < 40) {
    auto line = child.read_stdout_line();
    ASSERT_TRUE(line) << child.read_stderr_to_end(1s);
    ASSERT_FALSE(line->starts_with("failed")) << *line;
    // The test runner's own lines come between.
    if (line->starts_with("committed ")) committed.push_back(line->substr(10));
  }
  child.send_signal(SIGKILL);
  EXPECT_EQ(child.wait(), (vostrek::testing::ExitStatus{std::nullopt, SIGKILL}));

  // Opening checks the schema and the stored rows.
  auto reopened = SqliteProductStore::open(database);
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto connection = reopened->pool().acquire_sync();
  ASSERT_TRUE(connection) << connection.error().text();
  // Every write is there whole or not at all, and every announced one is
  // there.
  const auto stream_threads = vostrek::testing::rows(*connection, "SELECT COUNT(*) FROM threads WHERE title='stream'");
  const auto whole_threads = vostrek::testing::rows(
      *connection,
      "SELECT COUNT(*) FROM threads t WHERE t.title='stream'"
      " AND (SELECT COUNT(*) FROM interactions i WHERE i.thread_id=t.id)=1"
      " AND EXISTS(SELECT 1 FROM completion_executions e JOIN interactions i ON i.id=e.interaction_id"
      " WHERE i.thread_id=t.id AND e.graph_completion_id=t.id)");
  EXPECT_EQ(whole_threads, stream_threads);
  ASSERT_EQ(stream_threads.size(), 1u);
  EXPECT_GE(std::stoll(stream_threads[0]), static_cast<std::int64_t>(committed.size()));
  for (const auto& id : committed) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vostrek::testing::rows(*connection, "SELECT title FROM threads WHERE id=" + id),
              std::vector<std::string>{"stream"});
  }

  // And the file takes writes again.
  boost::asio::io_context io;
  std::optional<std::expected<std::int64_t, StorageError>> again;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto call = reopened->write<std::int64_t>(stream_write);
    again.emplace(co_await std::move(call));
  });
  io.run();
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again) << again->error().display();
}

}  // namespace killed_writer_test
