// The execution lease debt of finished attempts and its reconciliation:
// the debt condition over fixture rows, the guard, the acknowledgement, one
// release of a lease however many reconcile it at once, the reconciler's
// back-off, and the real binary settling a previous process's debts at
// start-up in attempt order (or, without the runtime, leaving them owed).
#include "app_server/runs/lease_reconciler.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/execution_leases.h"
#include "app_server/storage/sqlite/runs/execution_leases.h"
#include "app_server/storage/sqlite/schema.h"
#include "app_server/storage/sqlite/store.h"
#include "fixtures/app_server.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "runtime/harness/harness_test_client.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/clean_end.h"
#include "testing/coroutines.h"
#include "testing/eventually.h"
#include "testing/scripted_harness.h"
#include "testing/sql_rows.h"

namespace lease_reconciler_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace product = vostrek::app_server::product;
namespace runs = vostrek::app_server::runs;
namespace leases = vostrek::app_server::storage::sqlite::execution_leases;
namespace harness_routes = vostrek::testing::harness_routes;
using vostrek::testing::rows;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedHarness;
using vostrek::testing::SeenRequest;

// An attempt row of interaction `interaction`: its outcome, lease, release
// time and native wait end.
std::string attempt_sql(std::int64_t interaction, std::int64_t number, std::string_view outcome,
                        std::optional<std::string_view> lease, std::optional<std::string_view> reconciled = {},
                        std::optional<std::string_view> wait_ended = {}) {
  // Gives a quoted SQL literal, or NULL for an absent value. Nothing is escaped, so the values
  // passed in must not contain a single quote.
  const auto text = [](std::optional<std::string_view> value) {
    return value ? "'" + std::string(*value) + "'" : std::string("NULL");
  };
  // A running attempt has no finish time; any other outcome gets 1001, one after its start. This
  // is what separates a finished attempt from an open one in the rows written here.
  const bool running = outcome == "running";
  return "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
         "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
         "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,"
         "execution_lease_id,execution_lease_reconciled_at,native_wait_ended_at) VALUES (" +
         std::to_string(interaction) + "," + std::to_string(number) + ",'1000'," + (running ? "NULL" : "'1001'") +
         ",1,1,'codex-basic',1,'sha256:codex-basic','p','openai-api',0,'lead','secret@1','" + std::string(outcome) +
         "','none'," + text(lease) + "," + text(reconciled) + "," + text(wait_ended) + ")";
}

// Runs one coroutine to its end on an io_context of its own and returns its result. The optional
// spares T a default constructor, and io.run() returns once no work is left, so the references
// captured by the lambda stay valid for as long as the coroutine needs them.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); });
  io.run();
  return std::move(*out);
}

// Thread 3 holds interaction `message` with the attempts each test writes.
class LeaseDebtTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // Thread 3, whatever the migrations' own thread took.
    exec("INSERT INTO threads(id,title,created_at,updated_at) VALUES (3,'thread','1000','1000')");
    message = interaction(3, 1, "accepted");
    // The client's harness side points at the scripted harness. The graph address is a filler,
    // since these tests send releases to the harness alone.
    client = vostrek::app_server::runtime_harness_test::harness_client(harness, "http://127.0.0.1:1/", "graph");
  }

  // Writes an attempt of the fixture's message and returns its row id. The id has to be read
  // straight after the insert, because a later insert on the same connection would replace it.
  std::int64_t attempt(std::int64_t number, std::string_view outcome, std::optional<std::string_view> lease,
                       std::optional<std::string_view> reconciled = {},
                       std::optional<std::string_view> wait_ended = {}) {
    exec(attempt_sql(message, number, outcome, lease, reconciled, wait_ended));
    return connection->last_insert_rowid();
  }

  // Builds a new service on each call. Tests that depend on the guard against double work keep one
  // service and pass it to all callers.
  product::ProductService service() const { return product::ProductService(*store, true); }

  // Folds three results into one string: the error text when the read failed, "none" when nothing
  // is owed, or attempt, thread and lease joined by colons, such as "5:3:lease-1".
  std::string debt_of(std::int64_t attempt_id) {
    auto debt = run(leases::execution_lease_debt(*store, attempt_id));
    if (!debt) return debt.error().display();
    if (!*debt) return "none";
    return std::to_string((*debt)->attempt_id) + ":" + std::to_string((*debt)->thread_id) + ":" +
           (*debt)->execution_lease_id;
  }

  // A dash stands for a release time that is still NULL.
  std::string reconciled_at(std::int64_t attempt_id) {
    return rows(*connection, "SELECT COALESCE(execution_lease_reconciled_at,'-') FROM interaction_attempts WHERE id=" +
                                 std::to_string(attempt_id))
        .at(0);
  }

  // Lists the releases the harness has received, each as its path in encoded form followed by the
  // bearer token, or a dash if none was sent.
  std::vector<std::string> releases() const {
    std::vector<std::string> out;
    for (const SeenRequest& request : harness.requests(harness_routes::release)) {
      out.push_back(request.path + " " + request.bearer.value_or("-"));
    }
    return out;
  }

  ScriptedHarness harness;
  vostrek::app_server::runtime::RuntimeClient client;
  std::int64_t message = 0;
};

TEST_F(LeaseDebtTest, AnAttemptOwesItsLeaseOnlyOnceFinishedOrItsWaitEndedAndUntilItIsReleased) {
  struct Case {
    std::string name;
    std::string_view outcome;
    std::optional<std::string_view> lease;
    std::optional<std::string_view> reconciled;
    std::optional<std::string_view> wait_ended;
    bool owed;
  };
  // The two running rows differ in the end of the native wait, and the two accepted ones in the
  // release time, so each pair isolates one part of the condition. An attempt without a lease owes
  // nothing, however it ended.
  const Case cases[] = {
      {"running, wait open", "running", "lease-1", std::nullopt, std::nullopt, false},
      {"running, wait ended", "running", "lease-2", std::nullopt, "1500", true},
      {"accepted", "accepted", "lease-3", std::nullopt, std::nullopt, true},
      {"accepted and released", "accepted", "lease-4", "1600", std::nullopt, false},
      {"failed without a lease", "execution_failed", std::nullopt, std::nullopt, std::nullopt, false},
      {"cancelled", "cancelled", "lease/6", std::nullopt, std::nullopt, true},
  };
  std::vector<std::string> listed_expected;
  std::int64_t number = 0;
  for (const Case& c : cases) {
    // All six attempts belong to the same message and stay in the table, so the list read at the
    // end has to pick the owed ones from among the others.
    const auto id = attempt(++number, c.outcome, c.lease, c.reconciled, c.wait_ended);
    const std::string owed = std::to_string(id) + ":3:" + std::string(c.lease.value_or(""));
    EXPECT_EQ(debt_of(id), c.owed ? owed : "none") << c.name;
    // Collected in insertion order, which makes the comparison below a check of the order too: the
    // rows with lease-2, lease-3 and lease/6, by rising attempt id.
    if (c.owed) listed_expected.push_back(owed);
  }
  // An attempt that does not exist reads as no debt and not as an error.
  EXPECT_EQ(debt_of(9999), "none");
  auto listed = run(leases::unreconciled_execution_lease_debts(*store));
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> seen;
  for (const auto& debt : *listed) {
    seen.push_back(std::to_string(debt.attempt_id) + ":" + std::to_string(debt.thread_id) + ":" +
                   debt.execution_lease_id);
  }
  EXPECT_EQ(seen, listed_expected);
}

TEST_F(LeaseDebtTest, TheAcknowledgementNamesTheOwedLeaseAndIsWrittenOnce) {
  const auto running = attempt(1, "running", "lease-r");
  const auto accepted = attempt(2, "accepted", "lease-a");
  struct Case {
    std::int64_t attempt;
    std::string lease;
    bool recorded;
  };
  // The order matters, as the last two cases are the same call: the first records the release and
  // the second finds it already recorded. A wrong lease id and a running attempt both answer false
  // without an error, and neither may use up the debt of the accepted attempt.
  for (const Case& c : {Case{accepted, "lease-other", false}, Case{running, "lease-r", false},
                        Case{accepted, "lease-a", true}, Case{accepted, "lease-a", false}}) {
    auto acknowledged =
        run(leases::acknowledge_execution_lease_reconciled(*store, c.attempt, c.lease, product::service::now()));
    ASSERT_TRUE(acknowledged) << acknowledged.error().display();
    EXPECT_EQ(*acknowledged, c.recorded) << c.attempt << " " << c.lease;
  }
  EXPECT_EQ(debt_of(accepted), "none");
  // The refused acknowledgement left the running attempt without a release time, so its lease can
  // still become owed later.
  EXPECT_EQ(reconciled_at(running), "-");
}

TEST_F(LeaseDebtTest, OneGuardPerAttemptWhileItIsHeld) {
  const auto held = service();
  auto first = runs::try_begin_execution_lease_reconciliation(held, 7);
  ASSERT_TRUE(first);
  // A copy of the service shares the set.
  const product::ProductService copy = held;
  EXPECT_FALSE(runs::try_begin_execution_lease_reconciliation(copy, 7));
  // The guard is kept per attempt id, so holding 7 does not stand in the way of 8.
  auto other = runs::try_begin_execution_lease_reconciliation(held, 8);
  EXPECT_TRUE(other);
  // Destroying the guard frees its id again, and the next line can take 7. Any code that holds a
  // guard therefore has to keep it alive for the whole reconciliation.
  first.reset();
  EXPECT_TRUE(runs::try_begin_execution_lease_reconciliation(held, 7));
}

// The lease id travels as one encoded segment of the thread's session.
TEST_F(LeaseDebtTest, EightConcurrentReconciliationsOfOneAttemptSendOneRelease) {
  const auto id = attempt(1, "accepted", "lease/a b");
  // The delayed answer keeps the first reconciliation in progress while the other seven start, so
  // they meet a guard that is held and not a debt that is already settled.
  harness.on(harness_routes::release, ScriptedAnswer::json(200, "{}").after(100ms));
  std::vector<bool> settled;
  asio::io_context io;
  // One service for all eight, because they have to share the same set of guards.
  const auto product = service();
  for (int i = 0; i < 8; ++i) {
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      // The vector needs no lock: a single thread runs the io_context, and each coroutine appends
      // after its wait is over.
      settled.push_back(co_await runs::reconcile_terminal_execution_lease(product, client, id));
    });
  }
  io.run();
  // The one that held the guard reports true. The other seven give up at once with false, which
  // means that they did not settle the debt and not that the release failed.
  EXPECT_EQ(std::ranges::count(settled, true), 1);
  // The slash and the space of the lease id are sent as %2F and %20. An unencoded slash would
  // split the id into two path segments and name a different resource.
  EXPECT_EQ(releases(),
            std::vector<std::string>{"/sessions/3/execution-leases/lease%2Fa%20b " +
                                     std::string(vostrek::app_server::runtime_harness_test::harness_token)});
  EXPECT_NE(reconciled_at(id), "-");
  // Settled now: the next reconciliation reads no debt and sends nothing.
  EXPECT_TRUE(run(runs::reconcile_terminal_execution_lease(product, client, id)));
  EXPECT_EQ(releases().size(), 1U);
}

TEST_F(LeaseDebtTest, AReleaseTheHarnessRefusesLeavesTheDebtAndSaysSo) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string line;
  };
  // A refusal and a success whose body cannot be decoded are treated alike: neither counts as
  // proof that the lease was released.
  const std::vector<Case> cases = {
      {"not found", ScriptedAnswer::json(404, R"({"error":"gone"})"),
       R"(runtime request failed with HTTP 404: {"error":"gone"})"},
      {"200 without JSON", ScriptedAnswer::text(200, "released"),
       "runtime successful response body could not be decoded"},
  };
  std::int64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    const auto id = attempt(number, "model_failed", "lease-" + std::to_string(number));
    harness.on(harness_routes::release, c.answer, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run(runs::reconcile_terminal_execution_lease(service(), client, id)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string prefix = "could not release terminal execution lease for attempt " + std::to_string(id) + ": ";
    // Compares the beginning only, since the message may go on with further detail after the
    // expected text.
    EXPECT_TRUE(err.starts_with(prefix + c.line)) << err;
    // The debt must still be there after the failure, as it is what lets a later pass try the
    // release again.
    EXPECT_EQ(debt_of(id), std::to_string(id) + ":3:lease-" + std::to_string(number));
  }
  // A running attempt whose wait is open owes nothing: settled, nothing sent.
  const auto running = attempt(++number, "running", "lease-open");
  // Releases from the cases above are already on record, so the check compares the count before
  // and after.
  const auto sent = releases().size();
  EXPECT_TRUE(run(runs::reconcile_terminal_execution_lease(service(), client, running)));
  EXPECT_EQ(releases().size(), sent);
}

TEST(LeaseBackOff, PausesDoubleFromTheFirstToTheCap) {
  const runs::LeaseBackOff bounds;
  std::vector<long> pauses;
  auto delay = bounds.first;
  // Each pause is noted before the next is worked out, so the list begins with the first pause
  // itself. Eight doublings lead from 100 to 25600; the next would be 51200 and is cut to 30000,
  // where it stays.
  for (int i = 0; i < 12; ++i) {
    pauses.push_back(static_cast<long>(delay.count()));
    delay = runs::next_lease_back_off(delay, bounds);
  }
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000, 30000}));
}

// A release refused twice is sent again after about 100 ms, then 200 ms;
// of two debts the second is released in the first pass although the
// first failed.
TEST_F(LeaseDebtTest, TheReconcilerRetriesARefusedReleaseWithGrowingPauses) {
  const auto first = attempt(1, "accepted", "lease-1");
  const auto second = attempt(2, "accepted", "lease-2");
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  int refusals = 0;
  // Only lease-1 is refused, and only twice. The first pass sends lease-1 and lease-2, the second
  // sends lease-1 after about 100 ms and is refused again, and the third sends it after about 200
  // ms and succeeds, which makes four requests.
  harness.on(harness_routes::release, [&](const SeenRequest& request) {
    const std::lock_guard lock(mutex);
    seen.emplace_back(request.path, std::chrono::steady_clock::now());
    if (request.path.ends_with("lease-1") && refusals < 2) {
      ++refusals;
      return ScriptedAnswer::json(404, R"({"error":"unknown lease"})");
    }
    return ScriptedAnswer::json(200, "{}");
  });
  asio::io_context io;
  auto reconciler = runs::ExecutionLeaseReconciler::start(io.get_executor(), service(), client);
  // Asked for before the io_context runs, so the first pass takes place inside run_for below.
  reconciler.schedule();
  ::testing::internal::CaptureStderr();
  // The run is bounded by time and does not wait for the reconciler to finish. The two pauses add
  // up to about 300 ms, so 1500 ms leaves ample room for all three passes and would also show a
  // request too many.
  io.run_for(1500ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> paths;
  for (const auto& [path, at] : seen) paths.push_back(path);
  // lease-2 appears once, between the first two tries of lease-1: a failure does not end the pass,
  // and a settled debt is not sent again.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/sessions/3/execution-leases/lease-1", "/sessions/3/execution-leases/lease-2",
                                      "/sessions/3/execution-leases/lease-1", "/sessions/3/execution-leases/lease-1"}));
  ASSERT_EQ(seen.size(), 4U);
  const auto gap = [&](std::size_t later, std::size_t earlier) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(seen[later].second - seen[earlier].second).count();
  };
  // The lower bounds sit 5 ms under the nominal 100 and 200 ms, because the times are taken on the
  // harness side and cut to whole milliseconds. The upper bound keeps the second pause from
  // growing far beyond its step.
  EXPECT_GE(gap(2, 1), 95);
  EXPECT_GE(gap(3, 2), 195);
  EXPECT_LT(gap(3, 2), 600);
  EXPECT_EQ(reconciled_at(first) != "-", true);
  EXPECT_EQ(reconciled_at(second) != "-", true);
  const std::string line = "could not release terminal execution lease for attempt " + std::to_string(first) +
                           ": runtime request failed with HTTP 404: {\"error\":\"unknown lease\"}\n";
  // One line for each refusal, and none for the releases that succeeded.
  EXPECT_EQ(err, line + line);
}

// ---------------------------------------------------------------------------
// The real binary

namespace fx = vostrek::app_server::testing;

// Thread 3's message has four attempts: two owed leases
// (one id with a "/"), one still running and one already released.
void write_fixture_debts(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  // Opening the store first gives the file the product schema, so the rows can be written before
  // the server has ever run on it.
  auto opened = vostrek::app_server::storage::sqlite::SqliteProductStore::open(data / "product.sqlite3");
  ASSERT_TRUE(opened) << opened.error().display();
  auto connection = opened->pool().acquire_sync();
  ASSERT_TRUE(connection) << connection.error().text();
  std::string script;
  // One message per thread makes the third message the one of thread 3, which is the interaction
  // that attempt_sql(3, ...) refers to below.
  for (int t = 1; t <= 3; ++t) {
    script +=
        "INSERT INTO threads(title,created_at,updated_at) VALUES ('thread','1000','1000');"
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (" +
        std::to_string(t) + ",1,'message','1000','accepted');";
  }
  // Attempts 1 and 2 are finished with leases still owed, 3 is running with its wait open, and 4
  // already carries a release time, so no request may be sent for it.
  script += attempt_sql(3, 1, "accepted", "lease-b") + ";" + attempt_sql(3, 2, "model_failed", "lease/a") + ";" +
            attempt_sql(3, 3, "running", "lease-running") + ";" + attempt_sql(3, 4, "accepted", "lease-done", "1500") +
            ";";
  auto done = connection->execute_script(script);
  ASSERT_TRUE(done) << done.error().text();
}

// Reads the file through a connection of its own, so it can be polled while the server is running.
// It shows whether the release time is set, not whether a lease is owed by the full condition: a
// running attempt without a release time also reads "owed".
std::vector<std::string> reconciled(const std::filesystem::path& data) {
  auto connection = vostrek::sqlite::Connection::open({.path = data / "product.sqlite3"});
  // The error text takes the place of the rows, so the caller's comparison fails and prints the
  // cause.
  if (!connection) return {connection.error().text()};
  // Checks on each read that the file still has the expected schema after the server has worked on
  // it.
  auto checked = vostrek::app_server::storage::sqlite::schema::validate(*connection);
  EXPECT_TRUE(checked) << checked.error().display();
  return rows(*connection,
              "SELECT attempt_number||':'||CASE WHEN execution_lease_reconciled_at IS NULL THEN 'owed' ELSE "
              "'released' END FROM interaction_attempts ORDER BY id");
}

// Starts the binary over `folder` with `extra` options; answers its stderr
// once standard input is closed and it has ended.
struct StartedServer {
  StartedServer(const fx::AppFolder& folder, const std::vector<std::string>& extra) {
    auto args = folder.required_args();
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<vostrek::testing::Process>(fx::app_server_binary(), args);
    // The write token goes to the server over standard input, which is then left open: closing it
    // is the signal to end, given later by stop().
    process->write_stdin(fx::write_token + "\n");
    // Waits up to 60 seconds for the first line on standard output. Without one, ready is empty,
    // and the tests check this before they go on.
    ready = process->read_stdout_line(60s).value_or("");
  }
  ~StartedServer() { vostrek::testing::expect_clean_end(*process, "vostrek-app-server"); }
  // Closes standard input, waits for exit code 0 and then reads what is left on stderr. Tests
  // compare the result with the empty string, so any line the server logged makes them fail.
  std::string stop() {
    process->close_stdin();
    auto status = process->wait(30s);
    EXPECT_TRUE(status && status->code == 0);
    return process->read_stderr_to_end();
  }
  std::unique_ptr<vostrek::testing::Process> process;
  std::string ready;
};

TEST(LeaseReconcilerAtStartUp, ReleasesThePreviousProcessDebtsInAttemptOrder) {
  const fx::GraphServerProcess graph({});
  ASSERT_NE(graph.port(), 0);
  ScriptedHarness harness;
  fx::AppFolder folder;
  write_fixture_debts(folder.data());
  fx::CatalogFile catalog(fx::catalog_text({fx::catalog_entry("codex-basic")}));
  StartedServer server(
      folder, fx::runtime_args({"http://127.0.0.1:" + std::to_string(graph.port()), harness.url()}, catalog.path));
  ASSERT_FALSE(server.ready.empty());
  // The two owed releases come first; the running attempt's may already
  // have followed them when they are looked at.
  const auto released = harness.wait_for(harness_routes::release, 2, 10s);
  ASSERT_GE(released.size(), 2U);
  std::vector<std::string> paths;
  // The first two requests alone are compared, as their order is fixed while the third may or may
  // not have arrived yet.
  for (std::size_t i = 0; i < 2; ++i) paths.push_back(released[i].method + " " + released[i].path);
  EXPECT_EQ(paths, (std::vector<std::string>{"DELETE /sessions/3/execution-leases/lease-b",
                                             "DELETE /sessions/3/execution-leases/lease%2Fa"}));
  for (const SeenRequest& request : released) EXPECT_EQ(request.bearer, fx::harness_control_token);
  // The third release belongs to attempt 3, which only owes its lease once the start has ended its
  // wait.
  EXPECT_EQ(harness.wait_for(harness_routes::release, 3, 10s).size(), 3U);
  // The start ends the native wait of the attempt left running, so its
  // lease is released as well. A release is marked once its answer is read,
  // so the mark may come a moment after the harness saw the request; a stop
  // between the two would leave the debt to the next start.
  const std::vector<std::string> all_released{"1:released", "2:released", "3:released", "4:released"};
  EXPECT_TRUE(vostrek::testing::eventually([&] { return reconciled(folder.data()) == all_released; }, 10s))
      << ::testing::PrintToString(reconciled(folder.data()));
  EXPECT_EQ(server.stop(), "");
  // Three requests in all: each owed lease was released once, and nothing was sent for attempt 4
  // or on any other harness route.
  EXPECT_EQ(harness.requests().size(), 3U);
  // Read again after the process has ended, to show that the marks were kept in the file and the
  // shutdown did not undo them.
  EXPECT_EQ(reconciled(folder.data()), all_released);
}

TEST(LeaseReconcilerAtStartUp, WithoutTheRuntimeNothingIsSentAndTheDebtsStay) {
  ScriptedHarness harness;
  fx::AppFolder folder;
  write_fixture_debts(folder.data());
  // Without the extra options the server has no runtime, so it has nowhere to send a release. The
  // harness runs only to show that nothing arrives.
  StartedServer server(folder, {});
  ASSERT_FALSE(server.ready.empty());
  // The absence of a request cannot be waited for, so the test gives a wrongly started pass 300 ms
  // to show itself before the server is stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.stop(), "");
  EXPECT_TRUE(harness.requests().empty());
  // The three open rows keep their missing release time and stay for a later start with the
  // runtime. The mark on attempt 4 is the one the fixture wrote.
  EXPECT_EQ(reconciled(folder.data()), (std::vector<std::string>{"1:owed", "2:owed", "3:owed", "4:released"}));
}

}  // namespace lease_reconciler_test
