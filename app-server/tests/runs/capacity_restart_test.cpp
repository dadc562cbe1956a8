// A process holding the run capacity killed with SIGKILL, then the real
// binary started on its file: the durable wait holds exactly the runs that
// stood queued, and the start pauses them once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_server/product/service.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/storage/sqlite/schema.h"
#include "app_server/storage/sqlite/store.h"
#include "fixtures/app_server.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "testing/process.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"

namespace capacity_restart_test {

namespace asio = boost::asio;
namespace runs = vostrek::app_server::runs;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::testing::AppFolder;
using vostrek::app_server::testing::Ended;
using vostrek::app_server::testing::run_to_end;
using vostrek::app_server::testing::write_token;
using Rows = std::vector<std::string>;
using namespace std::chrono_literals;

// The test binary plays two parts here. The fixture prepares a file and starts this same binary
// again with a filter for the driver test, passing the file and the mode through these two
// environment variables; the driver fills the capacity and is killed. The parent then compares the
// queued runs with the wait rows over its own connection and starts the real server on the file,
// twice, to see the pause happen once.
constexpr const char* driver_db = "VOSTREK_CAPACITY_DRIVER_DB";
// Only "handover" has a meaning of its own; any other value, or none, makes the driver hold its
// slots.
constexpr const char* driver_mode = "VOSTREK_CAPACITY_DRIVER_MODE";

// `run` returns once the task and what it left on the io_context are done, so `get` does not block
// and rethrows whatever the task threw. The restart is needed because the previous call left the
// io_context stopped.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// The child: admits every "submitted" run of the file in id order (16 take
// a slot, the rest wait), says "ready" and holds them until it is killed;
// in "handover" mode it keeps giving the oldest slot back and queueing its
// run again, so that the kill lands amid hand-overs.
TEST(CapacityChildDriver, HoldsItsSlotsAndWaitersUntilKilled) {
  const char* db = std::getenv(driver_db);
  // In an ordinary run of the suite the variable is unset and the test is skipped. Without that it
  // would never end, since both modes loop until the process is killed.
  if (db == nullptr) GTEST_SKIP() << "started by the restart test";
  // The variable is tested before the string is built, because a string must not be made from a
  // null pointer.
  const bool handing_over = std::string(std::getenv(driver_mode) ? std::getenv(driver_mode) : "") == "handover";
  auto blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(db, {.blocking = blocking});
  ASSERT_TRUE(opened) << opened.error().display();
  vostrek::app_server::product::ProductService service(*opened, false);
  runs::RunCapacity capacity;
  asio::io_context io;
  std::vector<std::int64_t> ids;
  {
    auto connection = vostrek::sqlite::Connection::open({.path = db});
    ASSERT_TRUE(connection);
    // The order by ID decides who gets a slot: of the fixture's 21 runs the first 16 are admitted
    // and the last 5 have to wait.
    for (const auto& id : vostrek::testing::rows(*connection,
                                                 "SELECT id FROM interactions WHERE completion_status='submitted' "
                                                 "ORDER BY id")) {
      ids.push_back(std::stoll(id));
    }
  }
  // The two queues mirror what the capacity does, oldest first. They hold the driver's own
  // expectation, so they have to change in step with each release and admission.
  std::deque<std::int64_t> holders;
  std::deque<std::int64_t> waiting;
  // Keeps the `SlotWait` of each queued run for as long as that run is queued.
  std::map<std::int64_t, runs::SlotWait> waits;
  for (const auto id : ids) {
    auto admitted = await(io, capacity.admit(service, InteractionId{id}));
    ASSERT_TRUE(admitted) << admitted.error().display();
    if (auto* queued = std::get_if<runs::CapacityAdmission::Queued>(&admitted->outcome)) {
      waits.emplace(id, std::move(queued->wait));
      waiting.push_back(id);
    } else {
      holders.push_back(id);
    }
  }
  std::fputs("ready\n", stdout);
  // Standard output is a pipe here and therefore buffered; without the flush the parent would wait
  // for "ready" in vain.
  std::fflush(stdout);
  if (!handing_over) {
    for (;;) std::this_thread::sleep_for(1h);
  }
  // One round gives the oldest slot back, counts the oldest waiter as its new holder and queues
  // the giver at the end. With runs 1 to 16 holding and 17 to 21 waiting, the first round passes
  // the slot of 1 to 17 and leaves 18, 19, 20, 21 and 1 waiting.
  for (;;) {
    const auto giving = holders.front();
    holders.pop_front();
    auto released = await(io, capacity.release(service, InteractionId{giving}));
    ASSERT_TRUE(released) << released.error().display();
    const auto taker = waiting.front();
    waiting.pop_front();
    // The taker holds a slot now, so its wait is dropped. It is kept until after the release,
    // which is the call that hands the slot over.
    waits.erase(taker);
    holders.push_back(taker);
    auto again = await(io, capacity.admit(service, InteractionId{giving}));
    ASSERT_TRUE(again) << again.error().display();
    auto* queued = std::get_if<runs::CapacityAdmission::Queued>(&again->outcome);
    // The waiter took the free slot, so the giver must be queued again. If it were admitted, the
    // two queues would no longer match the capacity.
    ASSERT_NE(queued, nullptr);
    waits.emplace(giving, std::move(queued->wait));
    waiting.push_back(giving);
  }
}

class CapacityRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder.data());
    // Opening the store once creates the file with its schema, which the inserts below need. The
    // test's own connection is opened afterwards and stays open while the child and the server use
    // the file.
    auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(database(), {.blocking = blocking});
    ASSERT_TRUE(opened) << opened.error().display();
    auto connection = vostrek::sqlite::Connection::open({.path = database()});
    ASSERT_TRUE(connection);
    db.emplace(std::move(*connection));
    // Interactions 1 to 3 are the exceptions the tests have to keep apart. Run 2 is queued with a
    // wait row and run 3, on the imported thread, is queued without one, which is why the queries
    // for ordinary runs exclude run 2 and look at thread 1 only.
    exec(
        "INSERT INTO threads(id,title,created_at,updated_at) VALUES (1,'ordinary','1000','1000');"
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at,published_at) VALUES ('import-a','sha','3','{}','{}','published','1000','9000');"
        "INSERT INTO threads(id,title,created_at,updated_at,conversation_import_id) "
        "VALUES (2,'imported','1000','1000','import-a');"
        // An agent's invocation result and an imported thread's run, queued
        // before the child starts: a restart leaves both queued.
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status,graph_node_id) "
        "VALUES (1,1,1,'source','1000','accepted',7000);"
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status) "
        "VALUES (2,1,2,'invoked','1000','queued');"
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (1,9,2,'1000',1,1,1,'legacy');"
        "INSERT INTO run_capacity_waits(interaction_id) VALUES (2);"
        "INSERT INTO interactions(id,thread_id,sequence,text,created_at,completion_status) "
        "VALUES (3,2,1,'imported','1000','queued');");
    // 21 runs are five more than the 16 slots. Their sequences start at 10, clear of the 1 and 2
    // already used in the thread.
    for (int i = 0; i < 21; ++i) {
      exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (1," +
           std::to_string(10 + i) + ",'run','1000','submitted')");
    }
  }
  void TearDown() override {
    // The connection is missing if SetUp failed early. Otherwise every test ends with a check that
    // the file still has a valid schema after the kills and starts.
    if (db) {
      auto checked = vostrek::app_server::storage::sqlite::schema::validate(*db);
      EXPECT_TRUE(checked) << checked.error().display();
    }
  }

  std::filesystem::path database() const { return folder.data() / "product.sqlite3"; }
  void exec(std::string_view sql) {
    auto done = db->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*db, sql); }

  // Starts the child driver on the file and kills it with SIGKILL once it
  // is ready and `after` has passed.
  void kill_driver(std::string_view mode, std::chrono::milliseconds after) {
    std::vector<std::string> environment;
    // A sharded parent's shard would leave the child's one test out.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("GTEST_SHARD_") &&
          !std::string_view(*entry).starts_with("GTEST_TOTAL_SHARDS")) {
        environment.emplace_back(*entry);
      }
    }
    // Added to the copied environment, not set in this process, so that the parent's own driver
    // test stays skipped.
    environment.push_back(std::string(driver_db) + "=" + database().string());
    environment.push_back(std::string(driver_mode) + "=" + std::string(mode));
    // The link names the running binary itself, so the child is the same build wherever it was
    // started from.
    vostrek::testing::Process child(
        "/proc/self/exe", {"--gtest_filter=CapacityChildDriver.HoldsItsSlotsAndWaitersUntilKilled"}, environment);
    const auto ready = child.read_stdout_line(60s);
    // gtest writes its banner first; the driver's line follows.
    std::optional<std::string> line = ready;
    while (line && *line != "ready") line = child.read_stdout_line(60s);
    ASSERT_TRUE(line) << child.read_stderr_to_end(1s);
    std::this_thread::sleep_for(after);
    // SIGKILL cannot be caught, so the child cleans nothing up and the file holds just what it had
    // committed by then.
    child.send_signal(SIGKILL);
    const auto ended = child.wait(20s);
    ASSERT_TRUE(ended);
    // A driver that failed one of its own assertions would exit by itself; the signal shows that
    // it was still holding when it was killed.
    EXPECT_EQ(ended->signal, SIGKILL);
  }

  // Read from the status column, while `ordinary_waits` reads the wait table. Both sort by ID, so
  // the tests can compare the two lists directly to show that status and wait row agree for each
  // run.
  Rows ordinary_queued() {
    return rows("SELECT id FROM interactions WHERE thread_id=1 AND id<>2 AND completion_status='queued' ORDER BY id");
  }
  Rows ordinary_waits() {
    return rows(
        "SELECT interaction_id FROM run_capacity_waits JOIN interactions ON interactions.id=interaction_id "
        "WHERE thread_id=1 AND interaction_id<>2 ORDER BY interaction_id");
  }

  // The real binary started and stopped on the folder, without the
  // runtime unless `runtime` holds its options.
  Ended start(const std::vector<std::string>& runtime = {}) {
    auto args = folder.required_args();
    args.insert(args.end(), runtime.begin(), runtime.end());
    return run_to_end(args, write_token + "\n");
  }

  void expect_restart_pauses(std::size_t queued, const std::vector<std::string>& runtime = {}) {
    // Must be read before the start, which turns these runs from queued into paused; afterwards
    // the same IDs are expected under the new status.
    const Rows paused_ids = ordinary_queued();
    const Ended first = start(runtime);
    EXPECT_EQ(first.status.code, 0) << first.err;
    EXPECT_TRUE(first.out.ends_with("\"ready\":true}\n")) << first.out;
    // The reconciliation of interrupted work writes its own count lines after it.
    EXPECT_TRUE(
        first.err.starts_with("paused " + std::to_string(queued) + " queued run(s) until the user resumes them\n"))
        << first.err;
    EXPECT_EQ(rows("SELECT id FROM interactions WHERE completion_status='paused' AND completion_error='Vostrek "
                   "restarted before this run started. Resume starts it.' ORDER BY id"),
              paused_ids);
    // No wait row survives the start, not even that of run 2, which is not among the paused.
    EXPECT_EQ(rows("SELECT count(*) FROM run_capacity_waits"), Rows{"0"});
    // The agent's queued invocation result is moved by the recovery of
    // invocation results; the imported thread's run stays queued.
    EXPECT_EQ(rows("SELECT id FROM interactions WHERE completion_status='queued' ORDER BY id"), (Rows{"3"}));

    // The second start finds no ordinary run queued, so it writes no "paused" line. That is what
    // shows that the pause happens only once.
    const Ended second = start(runtime);
    EXPECT_EQ(second.status.code, 0) << second.err;
    if (runtime.empty()) {
      // Only the recount of invocation results is written again.
      EXPECT_EQ(second.err,
                "reconciled 1 interrupted action invocation result(s), preserving leased results for source-pair "
                "recovery\n");
      return;
    }
    // With the runtime the agent's child, now "submitted", is reconciled
    // against the graph, which knows no such invocation source: it is
    // quarantined for good and no longer recounted.
    EXPECT_TRUE(second.err.starts_with("quarantining interrupted recursive child 2 after reconciliation failure: "))
        << second.err;
    EXPECT_EQ(second.err.find("reconciled 1 interrupted action invocation result(s)"), std::string::npos) << second.err;
    // The first 33 characters are exactly "Canonical reconciliation pending:", so the comparison
    // leaves out the reason that follows.
    EXPECT_EQ(rows("SELECT completion_status || '|' || substr(completion_error, 1, 33) FROM interactions WHERE id=2"),
              (Rows{"failed|Canonical reconciliation pending:"}));
  }

  AppFolder folder;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(1);
  // Empty until SetUp has created the file, and checked by TearDown for that reason.
  std::optional<vostrek::sqlite::Connection> db;
};

// In "hold" mode nothing moves after "ready", so the counts are exact: 21 runs, 16 still submitted
// in their slots and 5 queued, each with its wait row.
TEST_F(CapacityRestart, AKilledHolderLeavesExactlyItsWaitersQueuedAndTheNextStartPausesThem) {
  kill_driver("hold", 0ms);
  EXPECT_EQ(ordinary_queued().size(), 5U);
  EXPECT_EQ(ordinary_waits(), ordinary_queued());
  EXPECT_EQ(rows("SELECT count(*) FROM interactions WHERE thread_id=1 AND completion_status='submitted'"), Rows{"16"});
  expect_restart_pauses(5);
}

TEST_F(CapacityRestart, AHolderKilledAmidHandOversLeavesTheWaitRowsOfExactlyTheQueuedRuns) {
  // The delays make the kill land at different points of the hand-over loop. Where exactly is left
  // to chance, so the checks hold for every point of a round.
  for (const auto after : {3ms, 17ms, 41ms}) {
    SCOPED_TRACE(after.count());
    kill_driver("handover", after);
    EXPECT_EQ(ordinary_waits(), ordinary_queued());
    // Between a hand-over's claim and the given-back run's new wait, four.
    EXPECT_GE(ordinary_queued().size(), 4U);
    EXPECT_LE(ordinary_queued().size(), 5U);
    // Puts the file back to 21 submitted runs without waits, so that the next child starts from
    // the same position. Run 2 and its wait row are left alone.
    exec(
        "UPDATE interactions SET completion_status='submitted' WHERE thread_id=1 AND id<>2 AND "
        "completion_status='queued';"
        "DELETE FROM run_capacity_waits WHERE interaction_id<>2");
  }
  // This kill is not followed by a reset, so the server starts on whatever the hand-overs left,
  // and the number it must pause is taken from the file.
  kill_driver("handover", 23ms);
  EXPECT_EQ(ordinary_waits(), ordinary_queued());
  expect_restart_pauses(ordinary_queued().size());
}

TEST_F(CapacityRestart, AStartWithTheRuntimePausesTheQueuedRunsAlike) {
  kill_driver("hold", 0ms);
  vostrek::app_server::testing::GraphServerProcess graph({});
  ASSERT_NE(graph.port(), 0) << graph.standard_error();
  // Answers every request with 404 and records it. The check at the end expects no request at all,
  // so pausing the runs and reconciling the child must not reach the harness.
  const vostrek::testing::StandInServer harness([](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  });
  const vostrek::app_server::testing::CatalogFile catalog(
      vostrek::app_server::testing::catalog_text({vostrek::app_server::testing::catalog_entry("codex-basic")}));
  const auto runtime = vostrek::app_server::testing::runtime_args(
      {"http://127.0.0.1:" + std::to_string(graph.port()), "http://127.0.0.1:" + std::to_string(harness.port())},
      catalog.path);
  expect_restart_pauses(5, runtime);
  EXPECT_TRUE(harness.requests().empty());
}

TEST_F(CapacityRestart, APauseThatFailsEndsTheStartWithoutAReadyLineAndLeavesTheFileAsItWas) {
  // No child is needed: runs 10 and 11 are queued by hand. The trigger then makes the deletion of
  // wait rows fail, which is part of the pause.
  exec(
      "UPDATE interactions SET completion_status='queued' WHERE id IN (10,11);"
      "INSERT INTO run_capacity_waits(interaction_id) VALUES (10),(11);"
      "CREATE TRIGGER inject_pause_failure BEFORE DELETE ON run_capacity_waits "
      "BEGIN SELECT RAISE(ABORT,'injected pause failure'); END");
  // Status and error text of every interaction are kept, so a pause that was half done and not
  // rolled back would show up as a difference.
  const Rows before = rows("SELECT id,completion_status,COALESCE(completion_error,'') FROM interactions ORDER BY id");
  const Ended ended = start();
  EXPECT_EQ(ended.status.code, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_NE(ended.err.find("injected pause failure"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("paused"), std::string::npos) << ended.err;
  EXPECT_EQ(rows("SELECT id,completion_status,COALESCE(completion_error,'') FROM interactions ORDER BY id"), before);
  // Run 2's row from SetUp and the two added here are all still there.
  EXPECT_EQ(rows("SELECT count(*) FROM run_capacity_waits"), Rows{"3"});
  // Dropped before TearDown, which validates the schema of the file.
  exec("DROP TRIGGER inject_pause_failure");
}

}  // namespace capacity_restart_test
