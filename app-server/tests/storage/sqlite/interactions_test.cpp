/*
 * Checks how interaction rows become product records: which columns are selected and in which
 * order, which attempt is taken as the latest, and which stored values make a read fail. The
 * database tests insert rows with plain SQL and read them back by two paths, the thread list on
 * the fixture's connection and the point read by id through the store's coroutine. A third path
 * hands the mapper a SELECT made of literals, which reaches states that the tables refuse. Plans
 * are built and signed by one helper, so a test can break either the contents or the digest and
 * leave the other alone. The last test needs no database and covers the choice between the clock
 * and a previous timestamp.
 */
#include "app_server/storage/sqlite/interactions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <stdexcept>
#include <vector>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"

namespace interactions_test {

namespace product = vostrek::app_server::product;
namespace interactions = vostrek::app_server::storage::sqlite::interactions;
using vostrek::app_server::storage::StorageError;

// A historical (version 1) plan: no roles anywhere, so its digest needs no
// role table. `digest` is the one its contents give.
product::AdmittedExecutionModelPlan admitted_plan(std::string model = "gpt-5") {
  product::AdmittedExecutionModelPlan plan;
  plan.schema_version = product::historical_model_plan_schema_version;
  plan.family_id = product::ModelFamilyId::unchecked(7);
  plan.family_revision = 3;
  plan.orchestrator = product::AdmittedExecutionModelRoute{.roles = std::nullopt,
                                                           .provider_id = product::ProviderId("codex"),
                                                           .adapter_id = "codex-cli",
                                                           .access_contract = "cli",
                                                           .model_id = std::move(model),
                                                           .adapter_implementation_version = "4"};
  // The roster holds a copy of the route, so it has to be filled after the orchestrator is
  // complete. A test that later changes the orchestrator must assign the roster again, or the two
  // will differ.
  plan.roster = {plan.orchestrator};
  plan.harness_policy_digest = "sha256:policy";
  // Signing comes last because the digest is computed from the fields set above. Changing one of
  // them afterwards leaves a digest that the reader rejects, which the tests below use on purpose.
  plan.digest = product::unsigned_model_plan_digest(plan).value();
  return plan;
}

// Turns text into an SQL string literal by wrapping it in single quotes and doubling each one
// inside: it's becomes 'it''s'. Double quotes pass through unchanged, so the JSON text of a plan
// can be pasted into an INSERT as it is.
std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Fixture for the tests that need a product file. It adds the two read paths, get through the
// store and fetch through the connection, so a test can compare what both give for the same row.
class InteractionRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Drives one coroutine to its end on an event loop of its own and returns the result. T must be
  // named by the caller, since it can't be deduced from the callable. The callable is invoked
  // here, and its awaitable is finished before this returns, so capturing locals by reference is
  // fine.
  template <class T, class Make>
  T run(Make make) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    // The loop must run before the future is asked: the coroutine makes progress inside run(), on
    // this same thread, so calling get() first would block forever. An exception thrown in the
    // coroutine comes out of get().
    io.run();
    return done.get();
  }

  // The result has two levels. An error means the read itself failed, while a success with an
  // empty optional means that no visible interaction has this id. Callers test both before they
  // dereference.
  std::expected<std::optional<product::Interaction>, StorageError> get(std::int64_t id) {
    return run<std::expected<std::optional<product::Interaction>, StorageError>>(
        [&] { return store->get_interaction(product::InteractionId{id}); });
  }

  // A failed read is recorded as a test failure but does not stop the test; the caller then gets
  // an empty vector. Callers therefore assert the size before they index into the result.
  std::vector<product::Interaction> fetch(std::int64_t thread_id) {
    auto fetched = interactions::fetch_interactions(*connection, thread_id);
    EXPECT_TRUE(fetched) << fetched.error().display();
    return fetched ? std::move(*fetched) : std::vector<product::Interaction>{};
  }

  std::vector<std::string> statuses(std::int64_t thread_id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT sequence,completion_status,COALESCE(completion_error,'-') "
                                  "FROM interactions WHERE thread_id=" +
                                      std::to_string(thread_id) + " ORDER BY sequence");
  }
};

TEST_F(InteractionRowsTest, TheColumnListAndThePointReadAreTheDocumentedOnes) {
  // Every column under a name of its own: the reader finds each by name.
  const std::array<std::string_view, 40> stored = {
      "id", "thread_id", "sequence", "text", "created_at", "graph_node_id", "completion_status",
      "harness_configuration_name", "harness_configuration_digest", "completion_output_json", "completion_error",
      "permission_profile_id", "effective_execution_digest", "effective_permission_receipt_json", "model_provider_id",
      "provider_model_id", "model_family_id",
      // the latest attempt
      "attempt_id", "attempt_number", "attempt_started_at", "attempt_finished_at", "attempt_family_id",
      "attempt_family_revision", "attempt_harness_configuration_name", "attempt_harness_configuration_revision",
      "attempt_harness_configuration_digest", "attempt_provider_id", "attempt_adapter_id",
      "attempt_adapter_implementation_version", "attempt_model_id", "attempt_access_contract", "attempt_outcome",
      "attempt_failure_category", "attempt_effect_boundary", "attempt_admission_id", "admitted_plan_json",
      "admitted_plan_digest",
      // the stop request, its error, the capacity wait
      "stop_requested", "stop_error", "capacity_wait"};
  // Both statements are checked against the same list, since one mapper reads the rows of both.
  // SQLite knows the column count and names once a statement is prepared, so no row has to exist.
  // The bound 1 merely fills the ?1 placeholder.
  for (const auto sql : {interactions::interactions_of_thread_query, interactions::visible_interaction_by_id_query}) {
    auto statement = connection->query(sql, std::int64_t{1});
    ASSERT_TRUE(statement) << statement.error().text() << "\n" << sql;
    ASSERT_EQ(sqlite3_column_count(statement->handle()), interactions::interaction_column_count);
    for (int index = 0; index < static_cast<int>(stored.size()); ++index) {
      EXPECT_EQ(sqlite3_column_name(statement->handle(), index), stored[static_cast<std::size_t>(index)])
          << "column " << index;
    }
  }
  // The point read is pinned as exact text. The subquery picks the attempt with the highest
  // attempt_number, and the LEFT JOIN keeps an interaction that has no attempt at all. The last
  // condition hides a thread whose import is not published; a thread without an import id passes
  // at once.
  EXPECT_EQ(interactions::visible_interaction_by_id_query,
            std::string(interactions::interaction_columns) +
                " FROM interactions i JOIN threads t ON t.id=i.thread_id LEFT JOIN interaction_attempts a ON "
                "a.id=(SELECT latest.id FROM interaction_attempts latest WHERE latest.interaction_id=i.id ORDER BY "
                "latest.attempt_number DESC LIMIT 1) WHERE i.id=?1 AND (t.conversation_import_id IS NULL OR "
                "EXISTS(SELECT 1 FROM conversation_imports ci WHERE ci.id=t.conversation_import_id AND "
                "ci.state='published'))");
  // The list read has no import condition, unlike the point read: it returns the rows of whatever
  // thread id it is given. Its ORDER BY is what lets the tests below match rows by index.
  EXPECT_EQ(interactions::interactions_of_thread_query, std::string(interactions::interaction_columns) +
                                                            " FROM interactions i" +
                                                            std::string(interactions::interaction_latest_attempt_join) +
                                                            " WHERE i.thread_id=?1 ORDER BY i.sequence ASC");
}

TEST_F(InteractionRowsTest, ReadsTheLatestAttemptTheStopRequestAndTheCapacityWait) {
  const auto t = thread();
  const auto other = thread("other");
  // Inserted out of sequence order: the read orders by sequence.
  const auto three_attempts = interaction(t, 2, "failed");
  const auto no_attempt = interaction(t, 1, "not_started");
  const auto stop_without_error = interaction(t, 3, "running");
  const auto stop_with_error = interaction(t, 4, "stopped");
  const auto queued_waiting = interaction(t, 5, "queued");
  const auto running_with_wait = interaction(t, 6, "running");
  const auto queued_in_node_queue = interaction(t, 7, "queued");
  interaction(other, 1, "queued");
  // Attempts go in as 2, 3, 1, so the last one inserted is the oldest by number. A read that took
  // the newest row instead of the highest attempt_number would return attempt 1 here.
  attempt(three_attempts, 2, "model_failed");
  attempt(three_attempts, 3, "execution_failed");
  attempt(three_attempts, 1, "model_failed");
  attempt(stop_without_error, 1, "running");
  // One stop request has no error and the other has one. stop_requested must follow from the
  // existence of the request row, because a NULL error still has to read as a requested stop.
  exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + std::to_string(stop_without_error) +
       ",NULL),(" + std::to_string(stop_with_error) + ",'Stopped by you.')");
  // Both a queued and a running interaction get a wait row, but only the queued one is expected to
  // report capacity_wait. The wait row alone is not enough; the completion status counts too.
  exec("INSERT INTO run_capacity_waits(interaction_id) VALUES (" + std::to_string(queued_waiting) + "),(" +
       std::to_string(running_with_wait) + ")");

  struct Expected {
    std::int64_t id;
    std::optional<std::int64_t> latest_attempt;
    bool stop_requested;
    std::optional<std::string> stop_error;
    bool capacity_wait;
  };
  // Listed in sequence order, not in the order of insertion: the entry at index 0 has sequence 1,
  // the one at index 6 has sequence 7. The comparison loop relies on this.
  const std::vector<Expected> expected = {
      {no_attempt, std::nullopt, false, std::nullopt, false},
      {three_attempts, 3, false, std::nullopt, false},
      {stop_without_error, 1, true, std::nullopt, false},
      {stop_with_error, std::nullopt, true, "Stopped by you.", false},
      {queued_waiting, std::nullopt, false, std::nullopt, true},
      {running_with_wait, std::nullopt, false, std::nullopt, false},
      {queued_in_node_queue, std::nullopt, false, std::nullopt, false},
  };
  const auto read = fetch(t);
  // Seven rows are expected although eight were inserted, because the eighth belongs to the other
  // thread. This also has to stop the test on a mismatch, since the loop indexes both vectors.
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const auto& row = read[index];
    const auto& want = expected[index];
    SCOPED_TRACE("interaction " + std::to_string(want.id));
    EXPECT_EQ(row.id.value, want.id);
    EXPECT_EQ(row.sequence, static_cast<std::int64_t>(index + 1));
    // Presence is compared first and the number only when both sides have one, so a missing
    // attempt shows up as a failed expectation instead of a dereferenced empty optional.
    EXPECT_EQ(row.latest_attempt.has_value(), want.latest_attempt.has_value());
    if (row.latest_attempt && want.latest_attempt) {
      EXPECT_EQ(row.latest_attempt->attempt_number, *want.latest_attempt);
    }
    EXPECT_EQ(row.stop_requested, want.stop_requested);
    EXPECT_EQ(row.stop_error, want.stop_error);
    EXPECT_EQ(row.capacity_wait, want.capacity_wait);
  }
  // Index 1 is sequence 2, the interaction with three attempts. Attempts 1 and 2 ended in
  // model_failed, so this outcome proves that the other attempt columns come from attempt 3 as
  // well, not just its number.
  EXPECT_EQ(read[1].latest_attempt->outcome, "execution_failed");
}

TEST_F(InteractionRowsTest, MapsEveryColumnOfAnInteractionAndItsAdmittedAttempt) {
  const auto t = thread();
  const auto plan = admitted_plan();
  // The column list and the value list are matched by position, so an edit to one needs the same
  // edit in the other. The output is the JSON text 'null' while the error is an SQL NULL; the
  // first must read as a value and the second as absent.
  const auto id = interaction(t, 1, "accepted",
                              "graph_node_id,harness_configuration_name,harness_configuration_digest,"
                              "completion_output_json,completion_error,permission_profile_id,"
                              "effective_execution_digest,effective_permission_receipt_json,model_provider_id,"
                              "provider_model_id,model_family_id",
                              "41,'codex-basic','sha256:harness','null',NULL,'ask','sha256:effective',"
                              "'{\"profile\":\"ask\",\"grants\":[1,2.5,\"x\"]}','codex','gpt-5',7");
  const auto plain = interaction(t, 2, "not_started");
  // The earlier attempt carries a failure category that the expected record leaves unset. If the
  // read mixed columns of both attempts, the comparison below would fail on it.
  attempt(id, 1, "model_failed", "failure_category", "'model_unavailable'");
  attempt(id, 2, "accepted", "attempt_admission_id,admitted_plan_json,admitted_plan_digest",
          "'admission-2'," + sql_text(vostrek::json::write_text(plan)) + "," + sql_text(plan.digest));

  // The expected record is written out by hand rather than taken from the read. Text and creation
  // time are not in the column list above; they are the values a row gets when a test does not
  // name them.
  product::Interaction want;
  want.id = product::InteractionId{id};
  want.thread_id = t;
  want.sequence = 1;
  want.text = "message 1";
  want.created_at = "1000";
  want.graph_node_id = 41;
  want.completion_status = product::RunStatus::accepted;
  want.harness_configuration_name = "codex-basic";
  want.harness_configuration_digest = "sha256:harness";
  want.completion_output = vostrek::json::SharedValue(nlohmann::json(nullptr));
  want.permission_profile_id = "ask";
  want.effective_execution_digest = "sha256:effective";
  want.effective_permission_receipt =
      vostrek::json::SharedValue(nlohmann::json::parse(R"({"profile":"ask","grants":[1,2.5,"x"]})"));
  want.model_selection = product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(7),
                                                            .provider_id = product::ProviderId("codex"),
                                                            .model_id = "gpt-5"};
  product::InteractionAttempt latest;
  latest.attempt_number = 2;
  latest.started_at = "1002";
  latest.finished_at = "2002";
  latest.family_id = 7;
  latest.family_revision = 3;
  latest.harness_configuration_name = "codex-basic";
  latest.harness_configuration_revision = 2;
  latest.harness_configuration_digest = "sha256:harness";
  latest.provider_id = "codex";
  latest.adapter_id = "codex-cli";
  // The attempt column holds the version as an integer, whereas the plan's route holds it as the
  // string "4". Both forms appear in this one record, so they must not be unified here.
  latest.adapter_implementation_version = 4;
  latest.model_id = "gpt-5";
  latest.access_contract = "cli";
  latest.outcome = "accepted";
  latest.effect_boundary = "none";
  latest.attempt_admission_id = "admission-2";
  latest.admitted_plan = plan;

  const auto read = fetch(t);
  ASSERT_EQ(read.size(), 2U);
  ASSERT_TRUE(read[0].latest_attempt);
  // The attempt's row id is assigned on insert and not known to the test, so it is copied from the
  // result. The comparison with the list read thus says nothing about that id, but the point read
  // further down must return the same one.
  latest.id = read[0].latest_attempt->id;
  want.latest_attempt = latest;
  EXPECT_EQ(read[0], want);
  // A stored JSON null is a null value, not an absent output.
  ASSERT_TRUE(read[0].completion_output);
  EXPECT_TRUE(read[0].completion_output->value().is_null());

  // The second row was stored without the optional columns. Apart from the permission profile,
  // which reads as "auto", the absent values must come back as empty optionals and not as empty
  // objects.
  EXPECT_EQ(read[1].id.value, plain);
  EXPECT_EQ(read[1].permission_profile_id, "auto");
  EXPECT_FALSE(read[1].completion_output);
  EXPECT_FALSE(read[1].effective_permission_receipt);
  EXPECT_FALSE(read[1].model_selection);
  EXPECT_FALSE(read[1].latest_attempt);

  auto point = get(id);
  ASSERT_TRUE(point) << point.error().display();
  ASSERT_TRUE(*point);
  // The point read is held to the same expected record as the list read, so the two queries can't
  // drift apart in what they map.
  EXPECT_EQ(**point, want);
}

// One row of literals under the 40 column names, so that rows the schema
// refuses (a partly stored selection, a plan without its digest) reach the
// mapper too.
class SyntheticRow {
 public:
  // The base row is one the mapper accepts, with a plan and digest that agree. The values are SQL
  // literals, so text carries its own quotes, as in "'hello'", while numbers and NULL stand bare.
  // Keep the base valid: the failure cases each depend on their own edit being the sole fault.
  SyntheticRow() {
    const auto plan = admitted_plan();
    cells_ = {{"id", "5"},
              {"thread_id", "1"},
              {"sequence", "1"},
              {"text", "'hello'"},
              {"created_at", "'1000'"},
              {"graph_node_id", "NULL"},
              {"completion_status", "'accepted'"},
              {"harness_configuration_name", "'codex-basic'"},
              {"harness_configuration_digest", "'sha256:h'"},
              {"completion_output_json", "'{}'"},
              {"completion_error", "NULL"},
              {"permission_profile_id", "'auto'"},
              {"effective_execution_digest", "NULL"},
              {"effective_permission_receipt_json", "NULL"},
              {"model_provider_id", "'codex'"},
              {"provider_model_id", "'gpt-5'"},
              {"model_family_id", "7"},
              // the attempt
              {"attempt_id", "9"},
              {"attempt_number", "1"},
              {"attempt_started_at", "'1001'"},
              {"attempt_finished_at", "'2001'"},
              {"attempt_family_id", "7"},
              {"attempt_family_revision", "3"},
              {"attempt_harness_configuration_name", "'codex-basic'"},
              {"attempt_harness_configuration_revision", "2"},
              {"attempt_harness_configuration_digest", "'sha256:h'"},
              {"attempt_provider_id", "'codex'"},
              {"attempt_adapter_id", "'codex-cli'"},
              {"attempt_adapter_implementation_version", "4"},
              {"attempt_model_id", "'gpt-5'"},
              {"attempt_access_contract", "'cli'"},
              {"attempt_outcome", "'accepted'"},
              {"attempt_failure_category", "NULL"},
              {"attempt_effect_boundary", "'none'"},
              {"attempt_admission_id", "'admission'"},
              {"admitted_plan_json", sql_text(vostrek::json::write_text(plan))},
              {"admitted_plan_digest", sql_text(plan.digest)},
              // stop request, its error, capacity wait
              {"stop_requested", "0"},
              {"stop_error", "NULL"},
              {"capacity_wait", "0"}};
  }
  // Replaces one literal and returns the row itself, so edits can be chained on a temporary and
  // the result copied into a case. An unknown column name throws; if it were ignored, a misspelt
  // case would test the unchanged row.
  SyntheticRow& set(std::string_view column, std::string value) {
    for (auto& cell : cells_) {
      if (cell.first == column) {
        cell.second = std::move(value);
        return *this;
      }
    }
    throw std::out_of_range(std::string(column));
  }
  // Builds a SELECT without a FROM clause, beginning SELECT 5 AS id,1 AS thread_id. The cells are
  // kept in a vector, not a map, so the columns appear in the order in which the constructor lists
  // them.
  std::string sql() const {
    std::string out = "SELECT ";
    for (std::size_t index = 0; index < cells_.size(); ++index) {
      out += (index ? "," : "") + cells_[index].second + " AS " + cells_[index].first;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> cells_;
};

TEST_F(InteractionRowsTest, RowsThatBreakAStoredRuleFailWithTheirTexts) {
  auto edited_plan = admitted_plan();
  const auto signed_digest = edited_plan.digest;
  // After this edit the digest column and the digest inside the plan still agree with each other.
  // Comparing those two would find nothing; the mismatch shows up only when the digest is computed
  // again from the contents.
  edited_plan.orchestrator.model_id = "gpt-6";
  edited_plan.roster = {edited_plan.orchestrator};  // the digest member still names the old contents
  // A version 2 plan signed over its contents whose roles do not fit its
  // version (no route holds "orchestrator"): the runtime gives it no digest.
  auto unfit_plan = admitted_plan();
  unfit_plan.schema_version = product::current_model_plan_schema_version;
  unfit_plan.orchestrator.roles = std::vector<product::ModelFamilyRole>{{.name = "reviewer"}};
  unfit_plan.roster = {unfit_plan.orchestrator};
  unfit_plan.digest = product::unsigned_model_plan_digest(unfit_plan).value();

  // The part before the colon goes with the error kind: this one for database, the next for
  // incompatible_schema. The reads are expected to give the whole text, so rewording a message
  // means changing it here too.
  const std::string digest_mismatch =
      "database operation failed: stored admitted model-plan digest does not match its snapshot";
  const std::string partial_selection =
      "product database schema is incompatible: interaction model selection is partially populated or invalid";
  struct Case {
    std::string name;
    SyntheticRow row;
    StorageError::Kind kind;
    std::string display;  // empty: only the kind and its prefix are checked
  };
  // A selection is all or nothing: a missing family, a missing provider and model, and a family of
  // 0 give the same error. A plan and its digest likewise belong together, and either one alone
  // counts as a mismatch. JSON that can't be parsed is a serialization error in the output and the
  // receipt, but a plan that parses and lacks its fields is a database error.
  const std::vector<Case> cases = {
      {"family missing", SyntheticRow().set("model_family_id", "NULL"), StorageError::Kind::incompatible_schema,
       partial_selection},
      {"family zero", SyntheticRow().set("model_family_id", "0"), StorageError::Kind::incompatible_schema,
       partial_selection},
      {"only the family", SyntheticRow().set("model_provider_id", "NULL").set("provider_model_id", "NULL"),
       StorageError::Kind::incompatible_schema, partial_selection},
      {"plan without digest", SyntheticRow().set("admitted_plan_digest", "NULL"), StorageError::Kind::database,
       digest_mismatch},
      {"digest without plan", SyntheticRow().set("admitted_plan_json", "NULL"), StorageError::Kind::database,
       digest_mismatch},
      {"digest not the plan's", SyntheticRow().set("admitted_plan_digest", "'sha256:other'"),
       StorageError::Kind::database, digest_mismatch},
      {"plan edited after signing",
       SyntheticRow()
           .set("admitted_plan_json", sql_text(vostrek::json::write_text(edited_plan)))
           .set("admitted_plan_digest", sql_text(signed_digest)),
       StorageError::Kind::database, digest_mismatch},
      {"plan whose roles do not fit its version",
       SyntheticRow()
           .set("admitted_plan_json", sql_text(vostrek::json::write_text(unfit_plan)))
           .set("admitted_plan_digest", sql_text(unfit_plan.digest)),
       StorageError::Kind::database, digest_mismatch},
      {"plan that does not read", SyntheticRow().set("admitted_plan_json", "'{\"familyId\":7}'"),
       StorageError::Kind::database, ""},
      {"output not JSON", SyntheticRow().set("completion_output_json", "'[1,'"), StorageError::Kind::serialization, ""},
      {"receipt not JSON", SyntheticRow().set("effective_permission_receipt_json", "'{'"),
       StorageError::Kind::serialization, ""},
      {"text column NULL", SyntheticRow().set("text", "NULL"), StorageError::Kind::database, ""},
      {"attempt column NULL", SyntheticRow().set("attempt_outcome", "NULL"), StorageError::Kind::database, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query runner binds one integer, so the text needs a ?1 to receive it. With 1 bound, ?1=1
    // holds and the SELECT yields its single row of literals. No table is involved, hence no
    // constraint can refuse the values.
    auto read = interactions::query_interactions(*connection, c.row.sql() + " WHERE ?1=1", 1);
    EXPECT_FALSE(read);
    // A read that wrongly succeeds has no error to inspect, so the loop moves on to the next case
    // instead of touching it.
    if (read) continue;
    EXPECT_EQ(read.error().kind(), c.kind) << read.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(read.error().display(), c.display);
    }
  }
  // The base row itself maps, and its unread fields are what was written.
  auto base = interactions::query_interactions(*connection, SyntheticRow().sql() + " WHERE ?1=1", 1);
  ASSERT_TRUE(base) << base.error().display();
  // This is the control for the cases above: the unedited row must give exactly one record, which
  // shows that each failure came from the edit and not from the base.
  ASSERT_EQ(base->size(), 1U);
  EXPECT_EQ((*base)[0].latest_attempt->admitted_plan, admitted_plan());

  auto serialization = interactions::query_interactions(
      *connection, SyntheticRow().set("completion_output_json", "'[1,'").sql() + " WHERE ?1=1", 1);
  ASSERT_FALSE(serialization);
  // Only the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(serialization.error().display().starts_with("stored product JSON is invalid: "))
      << serialization.error().display();
}

TEST_F(InteractionRowsTest, AStoredDigestThatIsNotTheSnapshotsFailsTheRead) {
  const auto t = thread();
  const auto id = interaction(t, 1, "accepted");
  const auto plan = admitted_plan();
  // This time the wrong digest sits in a real table row, so both the point read and the list read
  // meet it. Both must fail with the same text.
  attempt(id, 1, "accepted", "attempt_admission_id,admitted_plan_json,admitted_plan_digest",
          "'admission-1'," + sql_text(vostrek::json::write_text(plan)) + ",'sha256:not-the-plan'");
  auto read = get(id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "database operation failed: stored admitted model-plan digest does not match its snapshot");
  auto listed = interactions::fetch_interactions(*connection, t);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(), read.error().display());

  // A list read checks each row, even after an earlier row with the same
  // plan text passed.
  const auto sound = thread("sound first");
  const auto first = interaction(sound, 1, "accepted");
  const auto second = interaction(sound, 2, "accepted");
  attempt(first, 1, "accepted", "attempt_admission_id,admitted_plan_json,admitted_plan_digest",
          "'admission-a'," + sql_text(vostrek::json::write_text(plan)) + "," + sql_text(plan.digest));
  // Both rows hold identical plan text and differ in the digest column. Reusing the first row's
  // result because the plan text is the same would let this row through. The list must fail as a
  // whole, not return the sound first row.
  attempt(second, 1, "accepted", "attempt_admission_id,admitted_plan_json,admitted_plan_digest",
          "'admission-b'," + sql_text(vostrek::json::write_text(plan)) + ",'sha256:not-the-plan'");
  auto sound_then_broken = interactions::fetch_interactions(*connection, sound);
  ASSERT_FALSE(sound_then_broken);
  EXPECT_EQ(sound_then_broken.error().display(), read.error().display());
  // Correcting nothing but the digest column makes the same list readable, so the digest was the
  // sole reason for the failure.
  exec("UPDATE interaction_attempts SET admitted_plan_digest=" + sql_text(plan.digest) +
       " WHERE attempt_admission_id='admission-b'");
  auto both_sound = interactions::fetch_interactions(*connection, sound);
  ASSERT_TRUE(both_sound) << both_sound.error().display();
  ASSERT_EQ(both_sound->size(), 2U);
  EXPECT_EQ((*both_sound)[1].latest_attempt->admitted_plan, plan);
  // Leave a file that validates.
  exec("DELETE FROM interaction_attempts");
}

TEST_F(InteractionRowsTest, ThePointReadHidesOnlyInteractionsOfUnpublishedImports) {
  exec(R"sql(
    INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at)
      VALUES ('staging','aa',1,'{}','{}','staging','1000'), ('published','bb',1,'{}','{}','published','1000');
  )sql");
  // The three threads differ in their import: none, one in state staging, and one in state
  // published. Only the staging one is expected to be hidden.
  const auto own = interaction(thread(), 1, "accepted");
  const auto staged = interaction(thread("staged", "conversation_import_id", "'staging'"), 1, "accepted");
  const auto published = interaction(thread("published", "conversation_import_id", "'published'"), 1, "accepted");
  // The file already has interactions under thread id -1 before this test adds its own; the point
  // read must find those as well. The assertion guards the profile[0] used below.
  const auto profile = vostrek::testing::rows(*connection, "SELECT id FROM interactions WHERE thread_id=-1 LIMIT 1");
  ASSERT_EQ(profile.size(), 1U);

  // The last id lies 1000 past an inserted one and is expected to match no row. It gives the same
  // result as the staged interaction, a success with nothing in it, so a caller can't tell hidden
  // from missing.
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {own, true}, {staged, false}, {published, true}, {std::stoll(profile[0]), true}, {own + 1000, false}};
  for (const auto& [id, visible] : cases) {
    SCOPED_TRACE(id);
    auto read = get(id);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->has_value(), visible);
    if (*read) {
      EXPECT_EQ((*read)->id.value, id);
    }
  }
}

TEST(MonotonicTimestamp, TakesTheLaterOfTheClockAndAReadablePreviousValue) {
  // Both the clock value and the parsed previous value are 128-bit unsigned, which is why the
  // largest accepted text below has 39 digits, 2^128-1.
  constexpr unsigned __int128 now = 1'700'000'000'000;
  const std::string max = "340282366920938463463374607431768211455";
  // Each pair is a previous value and the expected result. A previous value that doesn't parse is
  // ignored and the clock wins: two plus signs, a minus, a space or a stray letter are enough. One
  // leading plus is accepted and dropped. The comparison is numeric and the result is printed
  // afresh: "0001800000000000" would sort before the clock value as text, yet it wins and comes
  // back as "1800000000000".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1700000000000"},
      {"1699999999999", "1700000000000"},
      {"1700000000000", "1700000000000"},
      {"1700000000001", "1700000000001"},
      {"+1800000000000", "1800000000000"},
      {"+", "1700000000000"},
      {"++1800000000000", "1700000000000"},
      {"-1800000000000", "1700000000000"},
      {"18000000000x0", "1700000000000"},
      {" 1800000000000", "1700000000000"},
      {"1800000000000 ", "1700000000000"},
      {"abc", "1700000000000"},
      {"0001800000000000", "1800000000000"},
      {max, max},
      {"340282366920938463463374607431768211456", "1700000000000"},  // one past the range
      {max + "0", "1700000000000"},
  };
  for (const auto& [previous, expected] : cases) {
    EXPECT_EQ(interactions::monotonic_timestamp(previous, now), expected) << "previous \"" << previous << "\"";
  }
  // Zero must print as one digit and not as an empty string, which a hand-written digit loop can
  // easily produce.
  EXPECT_EQ(interactions::monotonic_timestamp("", 0), "0");
  // The clock form: never before a previous value from the far future, and
  // a plain count of milliseconds otherwise.
  EXPECT_EQ(interactions::monotonic_timestamp("99999999999999"), "99999999999999");
  // The clock's value is unknown to the test, so only its form is checked: digits alone, and at
  // least 13 of them, which a count of milliseconds since 1970 has had since 2001. A count in
  // seconds would have 10 and fail.
  const auto clock = interactions::monotonic_timestamp("");
  EXPECT_GE(clock.size(), 13U);
  EXPECT_EQ(clock.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace interactions_test
