// The schema's own moves of a submitted-input attempt: a message whose run
// ends before the graph accepted it gives its answers back to the composer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opened_store.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"

namespace composer_triggers_test {

using vostrek::testing::rows;

// Thread 1 with message 2, whose attempt took two answers out of a draft at
// revision 4; the attempt is `running` and the message `running`.
constexpr std::string_view sent = R"sql(
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (1, 'app', '/work/app', '1', '1');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 'one', 1, '1', '1');
INSERT INTO interactions (id, thread_id, sequence, text, created_at) VALUES (1, 1, 1, 'a', '1'), (2, 1, 2, 'b', '2');
UPDATE interactions SET completion_status = 'accepted' WHERE id = 1;
UPDATE interactions SET completion_status = 'running' WHERE id = 2;
INSERT INTO action_input_drafts VALUES (1, 4, '10');
INSERT INTO interaction_submitted_input_attempts (interaction_id, thread_id, draft_revision, authority_digest,
  semantic_digest, state, created_at) VALUES (2, 1, 4, 'a', 's', 'running', '10');
INSERT INTO interaction_submitted_input_attachments VALUES
  (2, 100, 200, 1, 50, '{"a":1}', '{"text":"one"}', '9'),
  (2, 100, 200, 2, 50, '{"a":2}', '{"text":"two"}', '9');
)sql";

// Appears in completion_error when a message is put back to not_started without an error of its
// own, or when a newer answer blocked part of the restore. A plain failed or stopped message whose
// answers all came back keeps NULL.
constexpr std::string_view restored_text =
    "Submitted input was restored after the attempt ended before graph acceptance.";
// Begins with a space because it is appended directly to the text above.
constexpr std::string_view newer_suffix =
    " A newer committed value was preserved instead of restoring this attempt's earlier value.";

// Adds nothing to the base fixture and only gives this suite its own name. The tests open their
// own transactions on the inherited connection.
class ComposerTriggersTest : public app_server_store_fixture::OpenedProductStore {};

// One change to the message or its attempt and the state expected afterwards. Expected rows are
// strings with columns joined by a bar and a null shown as NULL. An empty answers list means that
// nothing went back to the composer.
struct After {
  std::string name;
  std::string sql;                   // run after `sent`
  std::vector<std::string> answers;  // action_id|value_json|committed_at
  std::string revision;
  std::string attempt;  // state|finished_at is set
  std::string message;  // completion_status|completion_error
};

// The cases change plain columns and then look at what the triggers did. Ending as failed, stopped
// or not_started returns the answers, raises the draft revision from 4 to 5 and closes the
// attempt; acceptance closes the attempt but leaves the draft and its revision alone.
TEST_F(ComposerTriggersTest, AnEndedAttemptGivesItsAnswersBackOrKeepsThem) {
  // The 9 is the commit time stored with the submitted answer. A restored answer keeps that time,
  // so it can be told from one committed meanwhile, which carries 11.
  const std::string both_back_1 = R"(1|{"text":"one"}|9)";
  const std::string both_back_2 = R"(2|{"text":"two"}|9)";
  const std::string restored(restored_text);
  // An answer already in the composer wins over the submitted one, and only its value decides
  // whether this is reported: "new" against "one" adds the notice, while "one" committed again at
  // 11 does not. An error starting with "Canonical reconciliation pending: " holds everything
  // back, so the attempt stays running at revision 4. Moving that message to not_started later
  // releases the answers, and the message itself ends as failed.
  const std::vector<After> cases = {
      {"failed",
       "UPDATE interactions SET completion_status = 'failed' WHERE id = 2;",
       {both_back_1, both_back_2},
       "5",
       "failed|1",
       "failed|NULL"},
      {"stopped",
       "UPDATE interactions SET completion_status = 'stopped' WHERE id = 2;",
       {both_back_1, both_back_2},
       "5",
       "stopped|1",
       "stopped|NULL"},
      {"failed with its own error",
       "UPDATE interactions SET completion_status = 'failed', completion_error = 'harness crashed' WHERE id = 2;",
       {both_back_1, both_back_2},
       "5",
       "failed|1",
       "failed|harness crashed"},
      {"a different value committed meanwhile",
       R"(INSERT INTO action_input_attachments VALUES (1, 100, 200, 1, 50, '{"a":1}', '{"text":"new"}', '11');
          UPDATE interactions SET completion_status = 'failed' WHERE id = 2;)",
       {R"(1|{"text":"new"}|11)", both_back_2},
       "5",
       "failed|1",
       "failed|" + restored + std::string(newer_suffix)},
      {"the same value committed again later",
       R"(INSERT INTO action_input_attachments VALUES (1, 100, 200, 1, 50, '{"a":1}', '{"text":"one"}', '11');
          UPDATE interactions SET completion_status = 'failed' WHERE id = 2;)",
       {R"(1|{"text":"one"}|11)", both_back_2},
       "5",
       "failed|1",
       "failed|NULL"},
      {"every occurrence answered meanwhile still raises the revision",
       R"(INSERT INTO action_input_attachments VALUES (1, 100, 200, 1, 50, '{"a":1}', '{"text":"one"}', '11'),
            (1, 100, 200, 2, 50, '{"a":2}', '{"text":"two"}', '11');
          UPDATE interactions SET completion_status = 'stopped' WHERE id = 2;)",
       {R"(1|{"text":"one"}|11)", R"(2|{"text":"two"}|11)"},
       "5",
       "stopped|1",
       "stopped|NULL"},
      {"quarantined for reconciliation",
       "UPDATE interactions SET completion_status = 'failed', completion_error = 'Canonical reconciliation pending: "
       "graph unreachable' WHERE id = 2;",
       {},
       "4",
       "running|0",
       "failed|Canonical reconciliation pending: graph unreachable"},
      {"a quarantined message put back to not_started",
       "UPDATE interactions SET completion_status = 'failed', completion_error = 'Canonical reconciliation pending: "
       "x' WHERE id = 2; UPDATE interactions SET completion_status = 'not_started', completion_error = NULL WHERE id = "
       "2;",
       {both_back_1, both_back_2},
       "5",
       "failed|1",
       "failed|" + restored},
      {"not_started keeps an earlier error",
       "UPDATE interactions SET completion_status = 'not_started', completion_error = 'lease lost' WHERE id = 2;",
       {both_back_1, both_back_2},
       "5",
       "failed|1",
       "failed|lease lost"},
      {"accepted",
       "UPDATE interactions SET completion_status = 'accepted' WHERE id = 2;",
       {},
       "4",
       "accepted|1",
       "accepted|NULL"},
      {"the same status again fires nothing",
       "UPDATE interactions SET completion_status = 'running', completion_error = 'x' WHERE id = 2;",
       {},
       "4",
       "running|0",
       "running|x"},
      {"a final attempt gives nothing back twice",
       "UPDATE interaction_submitted_input_attempts SET state = 'failed' WHERE interaction_id = 2;"
       "UPDATE interactions SET completion_status = 'failed' WHERE id = 2;",
       {},
       "4",
       "failed|0",
       "failed|NULL"},
  };
  for (const auto& cs : cases) {
    // The transaction is never committed, so its rows are gone when it leaves scope. The setup
    // script inserts fixed ids and could not run a second time otherwise.
    auto transaction = connection->begin_write();
    ASSERT_TRUE(transaction) << transaction.error().text();
    // The setup sets the message to running before it inserts the attempt, so its own status
    // updates have no attempt to act on. Only the case's SQL exercises the restore.
    ASSERT_TRUE(transaction->execute_script(sent));
    auto done = transaction->execute_script(cs.sql);
    ASSERT_TRUE(done) << cs.name << ": " << done.error().text();
    // Reads go through the open transaction because the changes are visible only there. The order
    // is fixed by action_id, since the table promises none.
    EXPECT_EQ(rows(*transaction,
                   "SELECT action_id, value_json, committed_at FROM action_input_attachments ORDER BY action_id"),
              cs.answers)
        << cs.name;
    // Comparing with a one-element list also checks that the triggers neither added nor removed a
    // draft row.
    EXPECT_EQ(rows(*transaction, "SELECT revision FROM action_input_drafts"), std::vector<std::string>{cs.revision})
        << cs.name;
    // Only the presence of a finish time is compared, because its value comes from the clock. The
    // case that sets the attempt to failed by hand expects 0 here, which shows that the later
    // message update did not touch an attempt already final.
    EXPECT_EQ(rows(*transaction, "SELECT state, finished_at IS NOT NULL FROM interaction_submitted_input_attempts"),
              std::vector<std::string>{cs.attempt})
        << cs.name;
    // Message 1 is accepted as part of the setup, so the query picks out message 2.
    EXPECT_EQ(rows(*transaction, "SELECT completion_status, completion_error FROM interactions WHERE id = 2"),
              std::vector<std::string>{cs.message})
        << cs.name;
  }
}

// Fails the message to make a trigger write finished_at, then checks the form and the value of
// that stamp.
TEST_F(ComposerTriggersTest, TimesTheTriggersStampAreSecondsFollowedByZeros) {
  auto transaction = connection->begin_write();
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(transaction->execute_script(std::string(sent) +
                                          "UPDATE interactions SET completion_status = 'failed' WHERE id = 2;"));
  // The stamp is a count of milliseconds as text, built from whole seconds: second 1700000000
  // becomes 1700000000000, which has 13 characters and ends in 000. Dividing by 1000 gives the
  // seconds back for comparison with the database clock. The five seconds of slack allow for a
  // slow run, while a stamp ahead of the clock fails. All conditions are joined with AND, so one 1
  // means that each held.
  EXPECT_EQ(rows(*transaction,
                 "SELECT finished_at GLOB '[1-9]*000' AND length(finished_at) = 13 AND "
                 "CAST(finished_at AS INTEGER) / 1000 BETWEEN CAST(strftime('%s','now') AS INTEGER) - 5 AND "
                 "CAST(strftime('%s','now') AS INTEGER) FROM interaction_submitted_input_attempts"),
            std::vector<std::string>{"1"});
}

// The accepted case above starts without a finish time and gets one; here a time is already stored
// and must survive acceptance.
TEST_F(ComposerTriggersTest, AcceptanceKeepsAnEarlierFinishTime) {
  // Acceptance has to close the attempt from each of these unfinished states, not only from
  // running. The loop variable is a std::string so that it can be joined into the SQL.
  for (const std::string state : {"reserved", "preparing", "bound", "running"}) {
    auto transaction = connection->begin_write();
    ASSERT_TRUE(transaction);
    // The attempt is changed first and the message second, so the trigger finds the state and the
    // time already in place. The value 77 cannot be mistaken for a fresh stamp, which has 13
    // digits.
    ASSERT_TRUE(transaction->execute_script(std::string(sent) +
                                            "UPDATE interaction_submitted_input_attempts SET state = '" + state +
                                            "', finished_at = '77' WHERE interaction_id = 2;"
                                            "UPDATE interactions SET completion_status = 'accepted' WHERE id = 2;"));
    EXPECT_EQ(rows(*transaction, "SELECT state, finished_at FROM interaction_submitted_input_attempts"),
              std::vector<std::string>{"accepted|77"})
        << state;
  }
}

// Refusal depends on the state an attempt would have after the statement. Inserting or updating to
// an unfinished state is refused, while final states may still be written to an archived thread.
TEST_F(ComposerTriggersTest, AnArchivedThreadTakesNoUnfinishedAttempt) {
  // The shared setup script is not used because it leaves a running attempt in the thread. Here
  // the thread is archived with no attempt at all, so each case adds the first one.
  const std::string archived =
      "INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (1, 'app', '/work/app', '1', '1');"
      "INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 'one', 1, '1', '1');"
      "INSERT INTO interactions (id, thread_id, sequence, text, created_at) VALUES (1, 1, 1, 'a', '1');"
      "UPDATE interactions SET completion_status = 'accepted' WHERE id = 1;"
      "UPDATE threads SET archived_at = '2026-01-01T00:00:00.000Z' WHERE id = 1;";
  // Only the state differs between cases; the other columns are fixed, so a refusal can be put
  // down to the state.
  const auto attempt = [](std::string_view state) {
    return "INSERT INTO interaction_submitted_input_attempts (interaction_id, thread_id, draft_revision,"
           " authority_digest, semantic_digest, state, created_at) VALUES (1, 1, 1, 'a', 's', '" +
           std::string(state) + "', '1');";
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;
  };
  // In the last two cases the insert as failed succeeds, so the update alone decides the result.
  // The update needs no WHERE because the table holds just that one attempt.
  const std::vector<Case> cases = {
      {"a reserved attempt", attempt("reserved"), "thread_archived"},
      {"a running attempt", attempt("running"), "thread_archived"},
      {"a finished attempt", attempt("accepted"), "ok"},
      {"a failed one moved back to running",
       attempt("failed") + "UPDATE interaction_submitted_input_attempts SET state = 'running';", "thread_archived"},
      {"a failed one marked stopped",
       attempt("failed") + "UPDATE interaction_submitted_input_attempts SET state = 'stopped';", "ok"},
  };
  for (const auto& cs : cases) {
    // A fresh transaction for each case drops the archived rows and whatever a refused script left
    // behind, so the same ids can be inserted again.
    auto transaction = connection->begin_write();
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(transaction->execute_script(archived));
    auto done = transaction->execute_script(cs.sql);
    // A refusal is an expected result here, so it is turned into a string instead of being
    // asserted. The bare message is compared, which means a script failing for another reason does
    // not pass as a refusal.
    EXPECT_EQ(done ? "ok" : done.error().message, cs.expected) << cs.name;
  }
}

}  // namespace composer_triggers_test
