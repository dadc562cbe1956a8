// The run queue of a graph node on a real product.sqlite3: scripts of
// arrivals, admissions, departures and releases held against the holder,
// its holds and hand-over mark, the waiters, the rows' statuses and the
// runs named for dispatch.
#include "app_server/runs/actions/node_run_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/runs/run_lines.h"
#include "runs/capacity_fixture.h"

namespace node_run_queue_test {

namespace runs = vostrek::app_server::runs;
using runs::Arrival;
using runs::NodeAdmission;
using runs::NodeRunKey;
using runs::NodeRunQueue;
using vostrek::app_server::product::InteractionId;

// Plays short scripts against a run queue and checks its state in memory together with the rows in
// the database. A run arrives at a node and either holds it or waits; admission then lets it
// proceed, queues it or withdraws it, and a release or departure passes the node to the next
// waiter. A waiter that was queued is set to 'submitted' and named for dispatch, while one that
// only arrived gets the node with a hand-over mark and no write. The helpers each await one queue
// operation, and view() prints the state so that a script can compare it as one string.
class NodeRunQueueTest : public run_capacity_fixture::CapacityTest {
 protected:
  void SetUp() override {
    CapacityTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would go on with a broken database.
    if (HasFatalFailure()) return;
    fresh_thread();
  }

  // A thread with its root message, whose node 700 the runs share.
  void fresh_thread() {
    // The key includes the thread, so calling this again within a test gives a free node in the
    // same queue. Sequence 0 goes to the root message, and runs start from 1.
    thread_id = thread();
    interaction(thread_id, 0, "accepted");
    key = NodeRunKey{.thread_id = thread_id, .node_id = 700};
  }

  // A node run of the thread in `status`.
  std::int64_t run(std::int64_t sequence, std::string_view status = "not_started") {
    const auto id = interaction(thread_id, sequence, status);
    // Ties the interaction to node 700, the node named in the key.
    exec("INSERT INTO node_runs(result_interaction_id,thread_id,node_id) VALUES (" + std::to_string(id) + "," +
         std::to_string(thread_id) + ",700)");
    return id;
  }

  Arrival arrive(std::int64_t id, std::int64_t sequence) {
    return await(queue.arrive(key, InteractionId{id}, sequence));
  }
  // `arrival` is what an earlier arrive returned, or nullopt for a run that comes to admission
  // without having arrived. An error fails the test and is then returned as withdrawn, so the
  // script can go on.
  NodeAdmission admit(std::int64_t id, std::int64_t sequence, std::optional<Arrival> arrival) {
    auto admitted = await(queue.admit(*service, key, InteractionId{id}, sequence, arrival));
    EXPECT_TRUE(admitted) << admitted.error().display();
    return admitted ? *admitted : NodeAdmission::withdrawn;
  }
  // Folds two levels into one: an error fails the test, while a release that names no run is a
  // normal nullopt. A test that expects an error has to call the queue itself.
  std::optional<std::int64_t> release(std::int64_t id) {
    auto released = await(queue.release(*service, key, InteractionId{id}));
    EXPECT_TRUE(released) << released.error().display();
    if (!released || !*released) return std::nullopt;
    return (*released)->value;
  }
  // Same folding as in release(). `arrival` matters here, because a departure undoes what that
  // arrival did.
  std::optional<std::int64_t> depart(std::int64_t id, Arrival arrival) {
    auto departed = await(queue.depart(*service, key, InteractionId{id}, arrival));
    EXPECT_TRUE(departed) << departed.error().display();
    if (!departed || !*departed) return std::nullopt;
    return (*departed)->value;
  }

  // "holder/holds/handed" and each waiter as "seq:id:q|u".
  std::string view() {
    const auto state = await(queue.view(key));
    // The queue keeps no state for a node that nobody holds or waits for.
    if (!state) return "gone";
    // Run 12 with two holds and run 14 queued at sequence 3 reads "12/2 3:14:q".
    std::string out = state->holder
                          ? std::to_string(state->holder->run.value) + "/" + std::to_string(state->holder->holds) +
                                (state->holder->handed_over ? "/handed" : "")
                          : "none";
    // Waiters are printed by wait key, sequence first, so the leftmost one is first in line. The
    // second number is part of the key and can differ from the run's id after arrive_all.
    for (const auto& [wait, waiter] : state->waiters) {
      out += " " + std::to_string(wait.first) + ":" + std::to_string(wait.second) + ":" + (waiter.queued ? "q" : "u");
    }
    return out;
  }

  NodeRunQueue queue;
  std::int64_t thread_id = 0;
  NodeRunKey key;
};

TEST_F(NodeRunQueueTest, ArrivalsTakeAFreeNodeNestTheHolderAndLeaveAWaiterInItsPlace) {
  const auto a = run(1);
  const auto b = run(2);
  EXPECT_EQ(arrive(a, 1), Arrival::holding);
  // The holder arriving again adds a hold instead of waiting for itself, so two releases are
  // needed later.
  EXPECT_EQ(arrive(a, 1), Arrival::holding);
  EXPECT_EQ(arrive(b, 2), Arrival::waiting);
  // A repeated arrival of a waiter adds no second entry, and says so, because its departure must
  // not remove the first one.
  EXPECT_EQ(arrive(b, 2), Arrival::already_waiting);
  EXPECT_EQ(view(), std::to_string(a) + "/2 2:" + std::to_string(b) + ":u");
  // Two holds take two releases; the second hands the node to the waiter.
  EXPECT_EQ(release(a), std::nullopt);
  EXPECT_EQ(view(), std::to_string(a) + "/1 2:" + std::to_string(b) + ":u");
  EXPECT_EQ(release(a), std::nullopt);
  // Run b only arrived and was never queued, so the release names nothing for dispatch and marks
  // the node as handed over until b's admission.
  EXPECT_EQ(view(), std::to_string(b) + "/1/handed");
  // The waiter's admission takes the handed node up; its release frees it.
  EXPECT_EQ(admit(b, 2, Arrival::waiting), NodeAdmission::proceed);
  EXPECT_EQ(view(), std::to_string(b) + "/1");
  EXPECT_EQ(release(b), std::nullopt);
  EXPECT_EQ(view(), "gone");
  // No step above changed a status: holding, nesting and handing over to an unqueued waiter all
  // happen in memory.
  EXPECT_EQ(status(a), "not_started");
  EXPECT_EQ(status(b), "not_started");
}

// One table of admission scripts: who holds, who waits, what is queued and
// which run each release names for dispatch.
TEST_F(NodeRunQueueTest, QueuedWaitersAreHandedTheNodeInSequenceOrderWhateverTheirArrival) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> sequences;  // of the waiters, in arrival order
    std::vector<std::size_t> order;       // indexes of the waiters in hand-over order
  };
  // For {9, 4, 6} the waiters at indexes 1, 2 and 0 have sequences 4, 6 and 9, so the order is {1,
  // 2, 0}.
  const std::vector<Case> cases = {
      {"seven then five", {7, 5}, {1, 0}},
      {"five then seven", {5, 7}, {0, 1}},
      {"three waiters", {9, 4, 6}, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_thread();
    const auto holder = run(1, "submitted");
    // Without an earlier arrival, admission takes the free node by itself.
    EXPECT_EQ(admit(holder, 1, std::nullopt), NodeAdmission::proceed);
    std::vector<std::int64_t> waiters;
    for (const auto sequence : c.sequences) {
      const auto id = run(sequence);
      waiters.push_back(id);
      EXPECT_EQ(admit(id, sequence, std::nullopt), NodeAdmission::queued);
      EXPECT_EQ(status(id), "queued");
      EXPECT_EQ(wait_rows(), 0);
    }
    std::int64_t releasing = holder;
    for (const auto index : c.order) {
      // The release both names the run and moves its row from 'queued' to 'submitted'; a caller
      // that dropped the returned id would leave a submitted run that nobody starts.
      EXPECT_EQ(release(releasing), waiters[index]);
      EXPECT_EQ(status(waiters[index]), "submitted");
      // Nothing executes the runs here, so each is settled by hand before it releases the node in
      // turn.
      exec("UPDATE interactions SET completion_status='accepted' WHERE id=" + std::to_string(waiters[index]));
      releasing = waiters[index];
    }
    EXPECT_EQ(release(releasing), std::nullopt);
    EXPECT_EQ(view(), "gone");
  }
}

TEST_F(NodeRunQueueTest, ResumedRunsQueueBehindTheGreatestWaitKeyInListOrder) {
  // Arrivals touch no row: plain ids serve.
  EXPECT_EQ(arrive(10, 1), Arrival::holding);
  EXPECT_EQ(arrive(40, 9), Arrival::waiting);
  // Their own sequences, 3 and 4, would put them ahead of run 40. They are placed behind the
  // greatest key instead: (9,40) is followed by (9,41) and (9,42), which keeps the order of the
  // list.
  auto arrivals = await(queue.arrive_all(key, {{InteractionId{31}, 3}, {InteractionId{32}, 4}}));
  EXPECT_EQ(arrivals, (std::vector<Arrival>{Arrival::waiting, Arrival::waiting}));
  EXPECT_EQ(view(), "10/1 9:40:u 9:41:u 9:42:u");
  // A run whose own key sorts after the greatest keeps it.
  auto later = await(queue.arrive_all(key, {{InteractionId{50}, 12}}));
  // (12,50) already sorts after (9,42), so nothing has to be moved.
  EXPECT_EQ(later, (std::vector<Arrival>{Arrival::waiting}));
  EXPECT_EQ(view(), "10/1 9:40:u 9:41:u 9:42:u 12:50:u");
  // On a free node the first run of the list holds and the rest wait under
  // their own keys.
  key.node_id = 800;
  auto free = await(queue.arrive_all(key, {{InteractionId{31}, 3}, {InteractionId{32}, 4}}));
  EXPECT_EQ(free, (std::vector<Arrival>{Arrival::holding, Arrival::waiting}));
  EXPECT_EQ(view(), "31/1 4:32:u");
}

TEST_F(NodeRunQueueTest, AnUnqueuedFirstWaiterIsHandedTheNodeWithoutAStatement) {
  const auto holder = run(1, "running");
  const auto unqueued = run(3);
  const auto queued = run(2);
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  EXPECT_EQ(admit(queued, 2, std::nullopt), NodeAdmission::queued);
  // Its row says sequence 3, but the queue goes by the sequence passed on arrival, so it stands
  // ahead of the queued run at 2.
  EXPECT_EQ(arrive(unqueued, 1), Arrival::waiting);  // key (1, id) sorts first
  // Any statement on interactions would now fail.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON interactions BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(release(holder), std::nullopt);
  EXPECT_EQ(view(), std::to_string(unqueued) + "/1/handed 2:" + std::to_string(queued) + ":q");
  // The next hand-over goes to a queued run and must update its row, which the trigger would
  // refuse.
  exec("DROP TRIGGER refuse");
  // The handed run gives the node up by departing; the queued one is next.
  EXPECT_EQ(depart(unqueued, Arrival::waiting), queued);
  EXPECT_EQ(status(queued), "submitted");
}

TEST_F(NodeRunQueueTest, AReleaseSkipsQueuedWaitersThatWaitForCapacityOrWereStopped) {
  const auto holder = run(1, "running");
  const auto for_capacity = run(2);
  const auto stopped = run(3);
  const auto next = run(4);
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  for (const auto& [id, sequence] : {std::pair{for_capacity, 2}, {stopped, 3}, {next, 4}}) {
    EXPECT_EQ(admit(id, sequence, std::nullopt), NodeAdmission::queued);
  }
  // This run is still queued, but it also waits for capacity, so handing it the node would leave
  // the node with a run that cannot start.
  exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(for_capacity) + ")");
  // Stopped behind the queue's back: its entry remains in memory, and only the row tells the
  // release to pass over it.
  exec("UPDATE interactions SET completion_status='stopped' WHERE id=" + std::to_string(stopped));
  // Sequences 2 and 3 are skipped and 4 is taken. The skipped rows keep the status they had.
  EXPECT_EQ(release(holder), next);
  EXPECT_EQ(status(for_capacity), "queued");
  EXPECT_EQ(status(stopped), "stopped");
  EXPECT_EQ(status(next), "submitted");
  // The skipped waiters are no longer listed, so a later release will not look at them again.
  EXPECT_EQ(view(), std::to_string(next) + "/1");
  // With nobody left the node's state goes.
  exec("UPDATE interactions SET completion_status='accepted' WHERE id=" + std::to_string(next));
  EXPECT_EQ(release(next), std::nullopt);
  EXPECT_EQ(view(), "gone");
}

TEST_F(NodeRunQueueTest, AReleaseThatFailsOnTheDatabaseLeavesHolderAndWaitersUnchanged) {
  const auto holder = run(1, "running");
  const auto waiter = run(2);
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  EXPECT_EQ(admit(waiter, 2, std::nullopt), NodeAdmission::queued);
  const std::string before = view();
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON interactions BEGIN SELECT RAISE(ABORT,'refused'); END");
  // Calls the queue directly, because the helper would count the expected error as a failure.
  auto failed = await(queue.release(*service, key, InteractionId{holder}));
  EXPECT_FALSE(failed);
  // The holder must not let go before the row of the next run is written; otherwise a failed write
  // would leave a node without a holder and a waiter lost.
  EXPECT_EQ(view(), before);
  EXPECT_EQ(status(waiter), "queued");
  exec("DROP TRIGGER refuse");
  // The retry makes the same choice.
  EXPECT_EQ(release(holder), waiter);
}

TEST_F(NodeRunQueueTest, DeparturesActAsTheRunArrived) {
  const auto holder = run(1, "running");
  const auto queued = run(2);
  const auto unqueued = run(3);
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  EXPECT_EQ(admit(queued, 2, std::nullopt), NodeAdmission::queued);
  EXPECT_EQ(arrive(unqueued, 3), Arrival::waiting);
  // A queued waiter keeps its place; an already-waiting arrival does
  // nothing; an unqueued waiter's entry goes.
  EXPECT_EQ(depart(queued, Arrival::waiting), std::nullopt);
  // An already-waiting arrival added nothing, so its departure has nothing to take away. The entry
  // belongs to the earlier arrival.
  EXPECT_EQ(depart(queued, Arrival::already_waiting), std::nullopt);
  EXPECT_EQ(depart(unqueued, Arrival::waiting), std::nullopt);
  EXPECT_EQ(view(), std::to_string(holder) + "/1 2:" + std::to_string(queued) + ":q");
  // The holder departing as it arrived releases the node on.
  EXPECT_EQ(depart(holder, Arrival::holding), queued);
}

TEST_F(NodeRunQueueTest, AnAdmissionAfterAStopRequestIsWithdrawn) {
  const auto holder = run(1, "running");
  const auto stopping = run(2, "submitted");
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  EXPECT_EQ(arrive(stopping, 2), Arrival::waiting);
  stop_request(stopping);
  // Queuing this run would leave a waiter that has been asked to stop, so admission gives up its
  // place instead.
  EXPECT_EQ(admit(stopping, 2, Arrival::waiting), NodeAdmission::withdrawn);
  // The withdrawal writes no status, and the waiter's entry is gone while the holder keeps the
  // node.
  EXPECT_EQ(status(stopping), "submitted");
  EXPECT_EQ(view(), std::to_string(holder) + "/1");
}

TEST_F(NodeRunQueueTest, PreparingCountsEndAfterAsManyEndsAsBegins) {
  const InteractionId id{5};
  EXPECT_FALSE(queue.is_preparing(id));
  queue.end_preparing(id);  // no count: nothing happens
  queue.begin_preparing(id);
  queue.begin_preparing(id);
  { const runs::PreparingHold hold(queue, id); }
  // The hold only ends a count that was begun before it and begins none itself: two begins, less
  // one when the scope closes, leave 1, and the last end brings it to 0.
  EXPECT_TRUE(queue.is_preparing(id));
  queue.end_preparing(id);
  EXPECT_FALSE(queue.is_preparing(id));
}

TEST_F(NodeRunQueueTest, ARunStillActiveAfterItsExecutionKeepsItsNodeUntilItSettles) {
  const auto holder = run(1, "running");
  const auto next = run(2);
  EXPECT_EQ(arrive(holder, 1), Arrival::holding);
  EXPECT_EQ(admit(next, 2, std::nullopt), NodeAdmission::queued);
  // Catches the server's log lines, which tell how often the release looked at the run.
  run_capacity_fixture::StderrFile err(dir / "stderr.txt");
  std::optional<runs::NodeDispatch> released;
  auto releasing = [&]() -> boost::asio::awaitable<void> {
    runs::RetryDelay delay;
    // Unlike release(), this waits for the run's row to settle, and looks again after each growing
    // delay while the run is still active.
    auto releasing_settled = queue.release_settled(*service, key, InteractionId{holder}, delay);
    auto answer = co_await std::move(releasing_settled);
    released.emplace(std::move(answer));
  };
  auto settling = [&]() -> boost::asio::awaitable<void> {
    // The release looks at about 0, 100, 300 and 700 ms, as the delays are 100, 200 and 400 ms.
    // Settling at 550 ms falls between the third and fourth look, with room on both sides.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(550));
    co_await timer.async_wait(boost::asio::use_awaitable);
    exec("UPDATE interactions SET completion_status='accepted' WHERE id=" + std::to_string(holder));
  };
  // A coroutine made from a lambda reads its captures through the lambda object, so `releasing`
  // has to stay a named local until the coroutine is done.
  boost::asio::co_spawn(io, releasing(), boost::asio::detached);
  // The row settles at 550 ms, but the release only notices at about 700 ms, so the checks below
  // rely on this await running the detached coroutine to its end as well.
  await(settling());
  ASSERT_TRUE(released && *released);
  EXPECT_EQ(**released, InteractionId{next});
  const std::string line =
      "run " + std::to_string(holder) + " ended its execution while still running; its node stays held";
  // One line for each look that found the run still running, at 0, 100 and 300 ms. The fourth look
  // finds it accepted and logs nothing.
  EXPECT_EQ(err.lines(), (std::vector<std::string>{line, line, line}));
  EXPECT_EQ(status(next), "submitted");
}

TEST(RetryDelay, DoublesFromOneHundredMillisecondsUpToThirtySeconds) {
  runs::RetryDelay delay;
  std::vector<std::string> texts;
  for (int i = 0; i < 11; ++i) {
    // Read before growing, so the first text is the starting delay.
    texts.push_back(delay.text());
    delay.grow();
  }
  // Doubling 25.6s would give 51.2s, which is cut to 30s, and further growth stays there. Delays
  // under a second are written in milliseconds.
  EXPECT_EQ(texts, (std::vector<std::string>{"100ms", "200ms", "400ms", "800ms", "1.6s", "3.2s", "6.4s", "12.8s",
                                             "25.6s", "30s", "30s"}));
}

}  // namespace node_run_queue_test
