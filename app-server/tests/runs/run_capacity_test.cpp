// The run capacity over a real product file: admissions, forgets and
// releases against the slots in memory and the durable wait, the fair
// hand-over to many waiters, and the retry of a hand-over the database
// refuses.
#include "app_server/runs/run_capacity.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_server/runs/run_lines.h"
#include "runs/capacity_fixture.h"
#include "testing/coroutines.h"
#include "testing/eventually.h"

namespace run_capacity_test {

namespace asio = boost::asio;
namespace runs = vostrek::app_server::runs;
using run_capacity_fixture::CapacityTest;
using run_capacity_fixture::StderrFile;
using vostrek::app_server::product::InteractionId;
using Admission = runs::CapacityAdmission;

// Drives RunCapacity against a database file and compares what it holds in memory with each run's
// completion_status and the rows of run_capacity_waits. A run enters through admit, which gives it
// a slot, queues it with a SlotWait or turns it away. A release passes the freed slot to the first
// waiter that can still start, and handed() tells that waiter's task whether it got one. The limit
// is 16, so tests that need a wait first fill sixteen slots. The fixture's service, capacity and
// io context are shared by the steps of a test, and two tests run the io context themselves to let
// tasks overlap.
std::string outcome_name(const Admission& admission) {
  return std::visit(
      [](const auto& outcome) -> std::string {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Admission::Admitted>) return "admitted";
        if constexpr (std::is_same_v<T, Admission::Queued>) return "queued";
        if constexpr (std::is_same_v<T, Admission::AlreadyWaiting>) return "already_waiting";
        // Whatever is left of the variant ends here, so a newly added alternative would be named
        // "not_admissible" until it gets its own branch.
        return "not_admissible";
      },
      admission.outcome);
}

TEST(DelayText, WritesMillisecondsBelowASecondAndSecondsWithTheirFractionAbove) {
  using std::chrono::milliseconds;
  EXPECT_EQ(runs::delay_text(milliseconds(100)), "100ms");
  EXPECT_EQ(runs::delay_text(milliseconds(800)), "800ms");
  EXPECT_EQ(runs::delay_text(milliseconds(1000)), "1s");
  // Trailing zeros of the fraction go: 1600 ms is 1.600 s and is written 1.6s, while a whole
  // second has no point at all.
  EXPECT_EQ(runs::delay_text(milliseconds(1600)), "1.6s");
  EXPECT_EQ(runs::delay_text(milliseconds(12800)), "12.8s");
  // The remainder of 25 ms has to be padded to three digits before zeros are trimmed; unpadded it
  // would read 1.25s.
  EXPECT_EQ(runs::delay_text(milliseconds(1025)), "1.025s");
  EXPECT_EQ(runs::delay_text(milliseconds(30000)), "30s");
}

struct AdmissionCase {
  std::string_view name;
  bool slots_full;  // 16 other runs hold a slot
  std::string_view status;
  // Whether the run starts with a row in run_capacity_waits, which tells a wait for capacity from
  // a run that is "queued" for its node.
  bool wait_row;
  // Spelled as an SQL literal, which is why the failed stop's 'refused' carries its own quotes.
  std::string_view stop_error;  // "" no stop request, "NULL" a pending one
  bool imported;
  std::string_view outcome;
  // Slots held after the admission, the sixteen other runs included.
  std::size_t active;
  std::string_view after;
  // The change since the start of the case, before the run's own row is written: a row that is
  // kept counts 1, and one that was claimed counts 0.
  std::int64_t wait_rows;
};

TEST_F(CapacityTest, AnAdmissionAnswersAndWritesWhatItsCaseCallsFor) {
  // The two kinds of "queued" run differ in both directions. With a free slot, a run with a wait
  // row is claimed and becomes "submitted", while one queued for its node gets the slot but keeps
  // its status. With every slot taken, the first gets a waiter and the second is not admissible.
  const AdmissionCase cases[] = {
      {"free slot", false, "submitted", false, "", false, "admitted", 1, "submitted", 0},
      {"the 17th run waits", true, "submitted", false, "", false, "queued", 16, "queued", 1},
      {"a pending stop with a free slot", false, "submitted", false, "NULL", false, "not_admissible", 0, "submitted",
       0},
      {"a pending stop with every slot taken", true, "submitted", false, "NULL", false, "not_admissible", 16,
       "submitted", 0},
      {"a stop that already failed does not hold the run back", true, "submitted", false, "'refused'", false, "queued",
       16, "queued", 1},
      {"an imported thread's run with every slot taken", true, "submitted", false, "", true, "not_admissible", 16,
       "submitted", 0},
      {"an imported thread's run with a free slot", false, "submitted", false, "", true, "admitted", 1, "submitted", 0},
      {"a durable wait without a waiter takes the free slot", false, "queued", true, "", false, "admitted", 1,
       "submitted", 0},
      {"a durable wait without a waiter gets a waiter", true, "queued", true, "", false, "queued", 16, "queued", 1},
      {"queued for its node, with a free slot", false, "queued", false, "", false, "admitted", 1, "queued", 0},
      {"queued for its node, every slot taken", true, "queued", false, "", false, "not_admissible", 16, "queued", 0},
      {"a running run with every slot taken", true, "running", false, "", false, "not_admissible", 16, "running", 0},
  };
  // Inserted once, ahead of the loop, because both imported cases point their thread at this same
  // id.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
      "created_at,published_at) VALUES ('import-a','sha','3','{}','{}','published','1000','9000')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows_before = wait_rows();
    runs::RunCapacity fresh;
    // The database file lives on from case to case, but the slots must not: without a new
    // capacity, sixteen holders of an earlier case would still fill it.
    capacity = fresh;
    if (c.slots_full) {
      const auto holders = thread("holders");
      for (int i = 1; i <= 16; ++i) admitted_run(holders, i);
    }
    const std::int64_t subject_thread =
        c.imported ? thread("imported", "conversation_import_id", "'import-a'") : thread("subject");
    const auto subject = interaction(subject_thread, 1, c.status);
    // Written past admit, so the database says the run waits while the capacity in memory has no
    // waiter for it.
    if (c.wait_row) exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(subject) + ")");
    if (!c.stop_error.empty()) stop_request(subject, c.stop_error);

    auto admitted = await(capacity.admit(*service, InteractionId{subject}));
    ASSERT_TRUE(admitted) << admitted.error().display();
    EXPECT_EQ(outcome_name(*admitted), c.outcome);
    EXPECT_EQ(await(capacity.view()).active, c.active);
    EXPECT_EQ(status(subject), c.after);
    EXPECT_EQ(wait_rows() - rows_before, c.wait_rows);
    exec("DELETE FROM run_capacity_waits");
  }
}

// Admitting a run again adds a hold to the slot it already has and takes no second one. That is
// why runs 2 to 16 still fit beside it and the count stays at 16.
TEST_F(CapacityTest, ARunAdmittedTwiceHandsItsSlotOnOnlyAfterItsSecondRelease) {
  const auto t = thread();
  const auto twice = admitted_run(t, 1);
  auto again = await(capacity.admit(*service, InteractionId{twice}));
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome_name(*again), "admitted");
  for (int i = 2; i <= 16; ++i) admitted_run(t, i);
  const auto waiter = interaction(t, 17, "submitted");
  auto queued = await(capacity.admit(*service, InteractionId{waiter}));
  ASSERT_TRUE(queued);
  ASSERT_EQ(outcome_name(*queued), "queued");
  // Asking again while waiting must not put the run in line twice, or it could be handed two
  // slots; the list below holds it once.
  auto repeated = await(capacity.admit(*service, InteractionId{waiter}));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(outcome_name(*repeated), "already_waiting");
  EXPECT_EQ(await(capacity.view()).waiting, std::vector<InteractionId>{InteractionId{waiter}});

  // A release of a run that holds nothing changes nothing.
  const auto stranger = interaction(t, 18, "submitted");
  ASSERT_TRUE(await(capacity.release(*service, InteractionId{stranger})));
  EXPECT_EQ(await(capacity.view()).active, 16U);

  // The holds drop from two to one, so the slot stays taken and the waiter stays queued.
  ASSERT_TRUE(await(capacity.release(*service, InteractionId{twice})));
  EXPECT_EQ(status(waiter), "queued");
  EXPECT_EQ(await(capacity.view()).waiting.size(), 1U);
  // The last hold goes, and the hand-over is done before release returns: the waiter's new status
  // and its deleted row can be read at once.
  ASSERT_TRUE(await(capacity.release(*service, InteractionId{twice})));
  EXPECT_EQ(status(waiter), "submitted");
  EXPECT_EQ(wait_rows(), 0);
  // Nobody was awaiting this wait when the slot was handed over, so the answer has to be kept
  // until handed() is called.
  auto wait = std::move(std::get<Admission::Queued>(queued->outcome).wait);
  EXPECT_TRUE(await(wait.handed()));
  const auto view = await(capacity.view());
  EXPECT_EQ(view.active, 16U);
  EXPECT_TRUE(view.waiting.empty());
}

TEST_F(CapacityTest, AHandOverSkipsTheWaitersThatCannotStartAndGivesTheSlotToTheNext) {
  StderrFile err(dir / "stderr.txt");
  const auto t = thread();
  std::vector<std::int64_t> holders;
  for (int i = 1; i <= 16; ++i) holders.push_back(admitted_run(t, i));
  std::vector<std::int64_t> ids;
  // Optional, so that a single wait can be destroyed to play a task that ended.
  std::vector<std::optional<runs::SlotWait>> waits;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(interaction(t, 17 + i, "submitted"));
    auto queued = await(capacity.admit(*service, InteractionId{ids.back()}));
    ASSERT_TRUE(queued);
    ASSERT_EQ(outcome_name(*queued), "queued");
    waits.emplace_back(std::move(std::get<Admission::Queued>(queued->outcome).wait));
  }
  // Stopped: its status moved and its wait row went.
  exec("UPDATE interactions SET completion_status='stopped' WHERE id=" + std::to_string(ids[0]) +
       "; DELETE FROM run_capacity_waits WHERE interaction_id=" + std::to_string(ids[0]));
  // Forgotten by a stop.
  await(capacity.forget(InteractionId{ids[1]}));
  // Gone from the file: it reads NotFound.
  exec("DELETE FROM interactions WHERE id=" + std::to_string(ids[2]));
  // Its task ended.
  waits[3].reset();

  // One freed slot walks past four waiters in arrival order and reaches the fifth. The active
  // count is 16 again afterwards, so none of the skipped runs kept a slot.
  ASSERT_TRUE(await(capacity.release(*service, InteractionId{holders[0]})));
  // A skipped waiter has to be answered with false; left unanswered, its task would wait for good.
  EXPECT_FALSE(await(waits[0]->handed()));
  EXPECT_FALSE(await(waits[1]->handed()));
  EXPECT_FALSE(await(waits[2]->handed()));
  EXPECT_TRUE(await(waits[4]->handed()));
  EXPECT_EQ(status(ids[0]), "stopped");
  EXPECT_EQ(status(ids[1]), "queued");  // a stop settles it, not the capacity
  // No task is left to run this one, so it must not stay claimed as "submitted".
  EXPECT_EQ(status(ids[3]), "queued");
  EXPECT_EQ(status(ids[4]), "submitted");
  const auto view = await(capacity.view());
  EXPECT_EQ(view.active, 16U);
  EXPECT_TRUE(view.waiting.empty());
  // Of the four skipped waiters only the abandoned one is reported; the stopped, forgotten and
  // deleted ones pass without a line.
  EXPECT_EQ(err.lines(), std::vector<std::string>{"run " + std::to_string(ids[3]) +
                                                  " left the wait for capacity before it could start"});
  // The forgotten and the abandoned runs keep their rows until the next
  // start pauses them.
  EXPECT_EQ(wait_rows(), 2);
}

// All tasks here run on the one thread that calls io.run(), so the counters and vectors they share
// need no lock.
TEST_F(CapacityTest, FortyWaitersBehindSixteenSlotsGetThemInArrivalOrderAndNeverSeventeenAtOnce) {
  const auto t = thread();
  std::vector<std::optional<runs::HeldSlot>> held;
  for (int i = 1; i <= 16; ++i) {
    // The slot is given up when the HeldSlot is destroyed. A destructor cannot co_await, so the
    // release needs an executor to run on.
    held.emplace_back(runs::HeldSlot(*service, capacity, InteractionId{admitted_run(t, i)}, io.get_executor()));
  }
  std::vector<std::int64_t> waiters;
  std::vector<std::optional<runs::SlotWait>> waits;
  for (int i = 0; i < 40; ++i) {
    waiters.push_back(interaction(t, 17 + i, "submitted"));
    auto queued = await(capacity.admit(*service, InteractionId{waiters.back()}));
    ASSERT_TRUE(queued);
    ASSERT_EQ(outcome_name(*queued), "queued");
    waits.emplace_back(std::move(std::get<Admission::Queued>(queued->outcome).wait));
  }
  // Every seventh is stopped: forgotten, or moved to "stopped" behind the
  // capacity's back.
  std::vector<std::int64_t> expected;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    // Of the indexes 0 to 39, six are forgotten (3, 10, 17, 24, 31, 38) and five are stopped (5,
    // 12, 19, 26, 33), which leaves 29 that should run.
    if (i % 7 == 3) {
      await(capacity.forget(InteractionId{waiters[i]}));
    } else if (i % 7 == 5) {
      exec("UPDATE interactions SET completion_status='stopped' WHERE id=" + std::to_string(waiters[i]) +
           "; DELETE FROM run_capacity_waits WHERE interaction_id=" + std::to_string(waiters[i]));
    } else {
      expected.push_back(waiters[i]);
    }
  }

  std::vector<std::int64_t> order;
  std::vector<std::int64_t> refused;
  int running = 0;
  int most = 0;
  bool over_limit = false;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    // The index is captured by value because the coroutine goes on after the loop has moved on.
    // The captures live in the lambda, not in the coroutine's frame, so the lambda is moved into
    // spawn and must outlive the coroutine.
    auto task = [&, i]() -> asio::awaitable<void> {
      auto wait = std::move(*waits[i]);
      // A refused waiter holds nothing, so it has to leave before a HeldSlot is made for it.
      if (!co_await wait.handed()) {
        refused.push_back(waiters[i]);
        co_return;
      }
      order.push_back(waiters[i]);
      most = std::max(most, ++running);
      const InteractionId waiter{waiters[i]};
      auto executor = co_await asio::this_coro::executor;
      // Takes over the slot that the hand-over already claimed for this run; there is no second
      // admit.
      runs::HeldSlot slot(*service, capacity, waiter, executor);
      const auto view = co_await capacity.view();
      over_limit = over_limit || view.active > runs::RunCapacity::limit;
      // Pauses of 1, 2 and 3 ms make runs finish in another order than they started, so arrival
      // order has to come from the queue.
      co_await vostrek::testing::sleep_for(std::chrono::milliseconds(1 + i % 3));
      // Counted down while the slot is still held. Were it done after the slot is freed, the next
      // waiter could count itself first and show 17.
      --running;
    };
    vostrek::testing::spawn(io, std::move(task));
  }
  auto release_holders = [&]() -> asio::awaitable<void> {
    for (auto& slot : held) {
      // The first holders leave one by one, so their releases mix with those of waiters that have
      // already run.
      co_await vostrek::testing::sleep_for(std::chrono::milliseconds(1));
      slot.reset();
    }
  };
  vostrek::testing::spawn(io, std::move(release_holders));
  // An io_context that ran out of work stays stopped, and run() would return at once without this.
  io.restart();
  io.run();

  // Equal vectors show both things at once: the 29 runs started in arrival order, and none of the
  // 11 withdrawn ones was among them.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(refused.size(), waiters.size() - expected.size());
  EXPECT_LE(most, 16);
  EXPECT_FALSE(over_limit);
  const auto view = await(capacity.view());
  EXPECT_EQ(view.active, 0U);
  EXPECT_TRUE(view.waiting.empty());
  for (const auto id : expected) EXPECT_EQ(status(id), "submitted");
  // A forgotten waiter keeps its row and "queued" until the next start
  // pauses it; a stop settles it otherwise.
  std::int64_t forgotten = 0;
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    if (i % 7 != 3) continue;
    ++forgotten;
    EXPECT_EQ(status(waiters[i]), "queued");
  }
  // Six rows are left, those of the forgotten runs; the stopped runs' rows were deleted above and
  // the others went with their claims.
  EXPECT_EQ(wait_rows(), forgotten);
}

TEST_F(CapacityTest, AHandOverTheDatabaseRefusesIsRetriedWithDoublingPausesAndSkipsNobody) {
  StderrFile err(dir / "stderr.txt");
  const auto t = thread();
  std::vector<std::int64_t> holders;
  for (int i = 1; i <= 16; ++i) holders.push_back(admitted_run(t, i));
  std::vector<std::int64_t> waiters;
  std::vector<std::optional<runs::SlotWait>> waits;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(interaction(t, 17 + i, "submitted"));
    auto queued = await(capacity.admit(*service, InteractionId{waiters.back()}));
    ASSERT_TRUE(queued);
    waits.emplace_back(std::move(std::get<Admission::Queued>(queued->outcome).wait));
  }
  // The claim's second statement fails, so its first must not stay.
  exec(
      "CREATE TRIGGER inject_claim_failure BEFORE DELETE ON run_capacity_waits "
      "BEGIN SELECT RAISE(ABORT,'injected hand-over failure'); END");

  // Atomic because the runner thread sets it while the test thread polls it.
  std::atomic<bool> handed{false};
  auto waiting = [&]() -> asio::awaitable<void> { handed = co_await waits[0]->handed(); };
  // Keeps io.run() from returning at a moment when nothing is pending, until the guard is reset.
  auto work = asio::make_work_guard(io);
  vostrek::testing::spawn(io, std::move(waiting));
  io.restart();
  // From here to join() the io context belongs to this thread, so the test thread awaits nothing
  // and watches only the database, the stderr file and the flag.
  std::thread runner([&] { io.run(); });
  // The call gives back nothing to wait on; the release and its retries go on in the executor.
  runs::release_run_capacity(*service, capacity, false, InteractionId{holders[0]}, io.get_executor());
  // Kept in a variable and asserted only after the join: a failing ASSERT would return from the
  // test here and destroy a joinable std::thread, which ends the process.
  const bool three = vostrek::testing::eventually([&] { return err.lines().size() >= 3; }, std::chrono::seconds(10));
  EXPECT_EQ(status(waiters[0]), "queued");
  EXPECT_EQ(wait_rows(), 2);
  // The third line announces a 400ms pause, and the trigger has to go within it. A fourth failed
  // attempt would write another line and break the count of three.
  exec("DROP TRIGGER inject_claim_failure");
  EXPECT_TRUE(vostrek::testing::eventually([&] { return handed.load(); }, std::chrono::seconds(10)));
  // Has to come before the join, since run() does not return while the guard is held.
  work.reset();
  runner.join();

  ASSERT_TRUE(three) << err.text();
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3U) << err.text();
  const std::string prefix =
      "run capacity could not pass run " + std::to_string(holders[0]) + "'s slot on; retrying in ";
  // Only the start of each line is fixed; the database's own error follows the colon and is looked
  // for separately.
  const char* const delays[] = {"100ms: ", "200ms: ", "400ms: "};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with(prefix + delays[i])) << lines[i];
    EXPECT_NE(lines[i].find("injected hand-over failure"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(status(waiters[0]), "submitted");
  EXPECT_EQ(status(waiters[1]), "queued");
  const auto view = await(capacity.view());
  EXPECT_EQ(view.active, 16U);
  // The second waiter is still in line, so the retries stayed with the first one and did not offer
  // the slot to the next.
  EXPECT_EQ(view.waiting, std::vector<InteractionId>{InteractionId{waiters[1]}});
}

struct InjectedCase {
  std::string_view name;
  std::string_view trigger;  // the statement the write fails on
  bool slots_full;
  std::string_view status;
  bool wait_row;
};

TEST_F(CapacityTest, AWaitOrClaimFailingOnALaterStatementLeavesTheFileAndTheWaitersAsBefore) {
  // The two cases take different paths through admit: full slots make it write a new wait, while a
  // free slot and an existing wait row make it claim.
  const InjectedCase cases[] = {
      {"the durable wait's insert", "BEFORE INSERT ON run_capacity_waits", true, "submitted", false},
      {"the claim's delete, at admission", "BEFORE DELETE ON run_capacity_waits", false, "queued", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs::RunCapacity fresh;
    capacity = fresh;
    const auto t = thread();
    if (c.slots_full) {
      for (int i = 1; i <= 16; ++i) admitted_run(t, i);
    }
    const auto subject = interaction(t, 100, c.status);
    if (c.wait_row) exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(subject) + ")");
    // Counted after the run's own row is in, unlike in the admission cases, because a failed claim
    // must leave that row in place.
    const auto rows_before = wait_rows();
    // Created only once the setup is done, as a trigger on inserts would also refuse the setup's
    // own wait row.
    exec("CREATE TRIGGER inject_failure " + std::string(c.trigger) +
         " BEGIN SELECT RAISE(ABORT,'injected failure'); END");
    auto admitted = await(capacity.admit(*service, InteractionId{subject}));
    // Dropped before the first assertion, so that an early return leaves no trigger behind and the
    // next case can create one of the same name.
    exec("DROP TRIGGER inject_failure");
    ASSERT_FALSE(admitted);
    EXPECT_NE(admitted.error().display().find("injected failure"), std::string::npos) << admitted.error().display();
    EXPECT_EQ(status(subject), c.status);
    EXPECT_EQ(wait_rows(), rows_before);
    const auto view = await(capacity.view());
    // Memory has to be undone along with the file: the failed wait leaves no waiter in line, and
    // the failed claim gives its slot back, so the count is 0.
    EXPECT_TRUE(view.waiting.empty());
    EXPECT_EQ(view.active, c.slots_full ? 16U : 0U);
  }
}

TEST_F(CapacityTest, AWaitingAcknowledgementShowsTheRunQueuedForCapacityEvenWhenItCannotBeReread) {
  StderrFile err(dir / "stderr.txt");
  const auto t = thread();
  interaction(t, 1, "accepted");
  const auto id = interaction(t, 2, "queued");
  exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(id) + ")");
  // Only the ids are filled in, so the text "message 2" below can only have come from reading the
  // run again.
  vostrek::app_server::product::Interaction passed{.id = InteractionId{id}, .thread_id = t};
  auto fresh = await(runs::waiting_acknowledgement(*service, passed));
  EXPECT_EQ(fresh.text, "message 2");
  EXPECT_TRUE(fresh.capacity_wait);
  EXPECT_TRUE(err.lines().empty());

  exec("DELETE FROM interactions WHERE id=" + std::to_string(id));
  // The function answers with an interaction and not with an error. When the run cannot be read,
  // it falls back to showing it as queued for capacity and writes the reason to stderr.
  auto shown = await(runs::waiting_acknowledgement(*service, passed));
  EXPECT_EQ(shown.completion_status, vostrek::app_server::product::RunStatus::queued);
  EXPECT_TRUE(shown.capacity_wait);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"run " + std::to_string(id) +
                                                  " waits for capacity, but could not be reread: not found: "
                                                  "interaction " +
                                                  std::to_string(id)});
}

}  // namespace run_capacity_test
