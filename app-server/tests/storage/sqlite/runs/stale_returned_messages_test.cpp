/*
 * Checks the moves that mark a returned message as failed once a later ordinary message exists in
 * its thread. As the cases show, a message counts as returned while it is not_started and either
 * its latest attempt is model_failed, or it has a harness configuration name and no attempt. Tests
 * build threads, interactions and attempts with the fixture's helpers, run the move by thread id
 * or by the id of an interaction in the thread, then compare the thread's rows as text. The last
 * test runs the move from two threads at once and counts row changes per connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"

namespace stale_returned_messages_test {

namespace product = vostrek::app_server::product;
namespace interaction_moves = vostrek::app_server::storage::sqlite::interaction_moves;
using vostrek::app_server::storage::StorageError;

class StaleReturnedMessagesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Each row becomes one string with its columns joined by "|", such as "5|running|-". COALESCE
  // turns a NULL error into "-", and ORDER BY keeps the rows in the order the expected vectors
  // list them.
  std::vector<std::string> statuses(std::int64_t thread_id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT sequence,completion_status,COALESCE(completion_error,'-') "
                                  "FROM interactions WHERE thread_id=" +
                                      std::to_string(thread_id) + " ORDER BY sequence");
  }
};

TEST_F(StaleReturnedMessagesTest, FailsReturnedMessagesOnlyOnceALaterOrdinaryMessageExists) {
  const auto t = thread();
  const auto other = thread("other");
  const auto returned = interaction(t, 1, "not_started");
  attempt(returned, 1, "model_failed");
  // The harness name is what sets this row apart from sequence 4, which also has no attempt but
  // must stay not_started.
  interaction(t, 2, "not_started", "harness_configuration_name", "'codex-basic'");  // never attempted
  const auto recovered = interaction(t, 3, "not_started");  // its latest attempt did not fail on the model
  attempt(recovered, 1, "model_failed");
  attempt(recovered, 2, "execution_failed");
  interaction(t, 4, "not_started");  // no harness, no attempt: not a returned message
  const auto running = interaction(t, 5, "running");
  attempt(running, 1, "model_failed");
  attempt(running, 2, "running");
  const auto last = interaction(t, 6, "not_started");  // returned, but nothing came after it
  attempt(last, 1, "model_failed");
  // This message would qualify on its own, since sequence 2 follows it, so it shows that the move
  // stays within one thread.
  const auto other_returned = interaction(other, 1, "not_started");
  attempt(other_returned, 1, "model_failed");
  interaction(other, 2, "accepted");

  // The id passed in only selects the thread: the named message itself stays, while 1 and 2 fail.
  ASSERT_TRUE(interaction_moves::fail_stale_returned_messages_beside(*connection, product::InteractionId{last}));
  const std::string failed = "failed|" + std::string(interaction_moves::stale_returned_message_error);
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"1|" + failed, "2|" + failed, "3|not_started|-", "4|not_started|-",
                                                   "5|running|-", "6|not_started|-"}));
  // Only the thread of the named interaction changes.
  EXPECT_EQ(statuses(other), (std::vector<std::string>{"1|not_started|-", "2|accepted|-"}));

  // A later message arrives: the last one is overtaken as well.
  interaction(t, 7, "submitted");
  // Rows 1 and 2 are already failed and must read the same after this second run; only 6 changes.
  ASSERT_TRUE(interaction_moves::fail_stale_returned_messages(*connection, t));
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"1|" + failed, "2|" + failed, "3|not_started|-", "4|not_started|-",
                                                   "5|running|-", "6|" + failed, "7|submitted|-"}));
}

TEST_F(StaleReturnedMessagesTest, ALaterMessageThatIsAnInvocationResultDoesNotOvertake) {
  const auto t = thread();
  const auto returned = interaction(t, 1, "not_started");
  attempt(returned, 1, "model_failed");
  const auto source = interaction(t, 2, "accepted");
  const auto result = interaction(t, 3, "not_started", "harness_configuration_name", "'codex-basic'");
  // The result_interaction_id column is what makes interaction 3 an invocation's result rather
  // than an ordinary message.
  exec("INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) VALUES (" +
       std::to_string(source) + ",5," + std::to_string(result) + ",'1000')");
  // 2 is an ordinary later message: 1 fails. 3 is an invocation's result
  // and is never failed here, and is the last message anyway.
  ASSERT_TRUE(interaction_moves::fail_stale_returned_messages(*connection, t));
  const std::string failed = "failed|" + std::string(interaction_moves::stale_returned_message_error);
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"1|" + failed, "2|accepted|-", "3|not_started|-"}));

  // With only an invocation result after it, a returned message stays.
  const auto t2 = thread("second");
  const auto returned2 = interaction(t2, 1, "not_started");
  attempt(returned2, 1, "model_failed");
  const auto result2 = interaction(t2, 2, "not_started");
  exec("INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) VALUES (" +
       std::to_string(returned2) + ",6," + std::to_string(result2) + ",'1000')");
  // Finding nothing to change still counts as success, unlike the unknown id below.
  ASSERT_TRUE(interaction_moves::fail_stale_returned_messages_beside(*connection, product::InteractionId{returned2}));
  EXPECT_EQ(statuses(t2), (std::vector<std::string>{"1|not_started|-", "2|not_started|-"}));

  // No interaction has this id, so there is no thread to work on and the call must return an
  // error.
  auto missing =
      interaction_moves::fail_stale_returned_messages_beside(*connection, product::InteractionId{returned2 + 99});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::database);
}

TEST_F(StaleReturnedMessagesTest, ConcurrentWritersLeaveOneGuardedResult) {
  const auto t = thread();
  const auto returned = interaction(t, 1, "not_started");
  attempt(returned, 1, "model_failed");
  interaction(t, 2, "accepted");

  // Two writers on two pooled connections, each in BEGIN IMMEDIATE, run the
  // same update: whichever goes second finds nothing left to change.
  std::array<std::int64_t, 2> changed{};
  std::array<std::string, 2> errors;
  auto writer = [&](std::size_t index) {
    auto tx = store->pool().begin_write_sync();
    if (!tx) {
      errors[index] = tx.error().text();
      return;
    }
    // SQLite's total counts every change since the connection was opened, so only the difference
    // belongs to this move.
    const auto before = sqlite3_total_changes64(tx->handle());
    auto done = interaction_moves::fail_stale_returned_messages_beside(*tx, product::InteractionId{returned});
    if (!done) {
      errors[index] = done.error().display();
      return;
    }
    changed[index] = sqlite3_total_changes64(tx->handle()) - before;
    // The count is stored before the commit, so a failed commit shows up in errors, not in
    // changed.
    if (auto committed = tx->commit(); !committed) errors[index] = committed.error().text();
  };
  // The lambda holds references to this test's locals, so both threads must be joined before the
  // test returns.
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  // Errors are checked as well because a writer that stopped early also leaves its count at 0,
  // which would look like the expected loser.
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  // The winner's count holds the route key its move rewrote too.
  EXPECT_EQ((changed[0] > 0) + (changed[1] > 0), 1) << changed[0] << " and " << changed[1];
  const std::string failed = "failed|" + std::string(interaction_moves::stale_returned_message_error);
  EXPECT_EQ(statuses(t), (std::vector<std::string>{"1|" + failed, "2|accepted|-"}));
}

}  // namespace stale_returned_messages_test
