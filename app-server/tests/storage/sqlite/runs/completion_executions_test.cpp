/*
 * Checks how completion execution rows are read back, how their JSON columns are written, and how
 * a stored identity is compared with a caller's. Rows the table accepts are inserted with plain
 * SQL and read both on the open connection and through the store's coroutine, which must agree.
 * Rows it would refuse are made by literal SELECTs and given straight to the row mapper. The tests
 * without a fixture need no database. The same five identity values stand in full_binding() and in
 * the fixture's INSERT, so they have to change together.
 */
#include "app_server/storage/sqlite/runs/completion_executions.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/json_columns.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "support/json/shared_value.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace completion_executions_test {

using vostrek::app_server::product::InteractionId;
using vostrek::app_server::storage::CompletionExecution;
using vostrek::app_server::storage::CompletionExecutionPhase;
using vostrek::app_server::storage::StorageError;
namespace executions = vostrek::app_server::storage::sqlite::completion_executions;

// Throws on text that is not JSON, so it suits only literals known to be well formed. Texts meant
// to fail go through the code under test instead.
vostrek::json::SharedValue parsed(std::string_view text) {
  return vostrek::json::SharedValue(nlohmann::json::parse(text));
}

// Drives one coroutine to its end on an event loop of its own. run() returns once no work is left,
// and the result must have been set by then, because it is read without a check. The spawned
// lambda refers to locals of this function, so the loop has to finish before the function returns.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// Compares the kind as well as the text: callers branch on the kind, while the text is what gets
// shown. A wrong kind also prints the diagnostic.
void expect_error(const StorageError& error, StorageError::Kind kind, std::string_view display) {
  EXPECT_EQ(error.kind(), kind) << error.diagnostic();
  EXPECT_EQ(error.display(), display);
}

// A complete identity that tests copy and then spoil in one field at a time.
executions::ExecutionBinding full_binding() {
  return {.graph_completion_id = 41,
          .harness_configuration_name = "pellinor",
          .harness_configuration_digest = "sha256:harness",
          .model_execution_digest = "sha256:model",
          .permission_origin_digest = "sha256:origin"};
}

// Writes execution rows directly, without the reserve, claim and settle calls, so a row can be put
// into any phase the table allows without going through its history.
class CompletionExecutionRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A row for a new message of `thread_id`; the interaction id.
  std::int64_t execution(std::int64_t thread_id, std::int64_t graph_completion_id, std::string_view phase,
                         std::optional<std::string_view> attachment, std::optional<std::string_view> settlement,
                         std::optional<std::string_view> safe_reason) {
    // Every row gets a fresh interaction at the next sequence number, so one thread can hold many
    // executions.
    const auto interaction_id = interaction(thread_id, ++sequence_);
    // An empty optional is stored as SQL NULL. The creation and update times differ by 500, so
    // reading one column in place of the other would be noticed.
    auto done = connection->execute(
        "INSERT INTO completion_executions(interaction_id,graph_completion_id,harness_configuration_name,"
        "harness_configuration_digest,model_execution_digest,permission_origin_digest,phase,attachment_json,"
        "settlement_json,safe_reason,created_at,updated_at) VALUES (?1,?2,'pellinor','sha256:harness','sha256:model',"
        "'sha256:origin',?3,?4,?5,?6,'1700000000000','1700000000500')",
        interaction_id, graph_completion_id, phase, attachment, settlement, safe_reason);
    EXPECT_TRUE(done) << done.error().text();
    return interaction_id;
  }

  // Maps the one row of a literal SELECT, so rows the table refuses can be
  // read too.
  std::expected<CompletionExecution, StorageError> literal_row(std::string_view select) {
    // No table is involved, so none of its constraints apply. The row is mapped while the
    // statement is still alive, since the row belongs to it.
    auto statement = connection->query(select);
    EXPECT_TRUE(statement) << statement.error().text();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return executions::execution_from_row(**row);
  }

  std::int64_t sequence_ = 0;
};

TEST_F(CompletionExecutionRowsTest, ReadsEveryPhaseWithItsJsonColumns) {
  const auto thread_id = thread();
  // Holds the column texts to store and the phase to read back. An absent value must come back as
  // an absent optional and not as a JSON null.
  struct Case {
    std::string_view phase;
    std::optional<std::string_view> attachment;
    std::optional<std::string_view> settlement;
    std::optional<std::string_view> safe_reason;
    CompletionExecutionPhase expected;
  };
  const std::vector<Case> cases = {
      {"reserved", std::nullopt, std::nullopt, std::nullopt, CompletionExecutionPhase::reserved},
      {"launching", std::nullopt, std::nullopt, std::nullopt, CompletionExecutionPhase::launching},
      {"attached", R"({ "session" : "s-1", "ports" : [1, null, true] })", std::nullopt, std::nullopt,
       CompletionExecutionPhase::attached},
      // A launch that ended before its attachment: only the reason.
      {"settled", std::nullopt, std::nullopt, "provider exited", CompletionExecutionPhase::settled},
      {"settled", R"({"session":"s-2"})", R"({"result":{"text":"done"}})", std::nullopt,
       CompletionExecutionPhase::settled},
      {"settled", R"("late")", R"([])", "partial", CompletionExecutionPhase::settled},
  };
  // Raised before use, so the six rows get graph completions 101 to 106 and none collides with
  // another.
  std::int64_t graph_completion_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::string(c.attachment.value_or("-")));
    const auto id = execution(thread_id, ++graph_completion_id, c.phase, c.attachment, c.settlement, c.safe_reason);
    auto read = executions::fetch_execution(*connection, InteractionId{id});
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_TRUE(read->has_value());
    // The JSON columns are compared as parsed values, so the spaces in the stored attachment of
    // the third case do not matter. The last case shows that a bare string and an empty array are
    // valid column contents too.
    const CompletionExecution expected{
        .interaction_id = id,
        .graph_completion_id = graph_completion_id,
        .harness_configuration_name = "pellinor",
        .harness_configuration_digest = "sha256:harness",
        .model_execution_digest = "sha256:model",
        .permission_origin_digest = "sha256:origin",
        .phase = c.expected,
        .attachment = c.attachment ? std::optional(parsed(*c.attachment)) : std::nullopt,
        .settlement = c.settlement ? std::optional(parsed(*c.settlement)) : std::nullopt,
        .safe_reason = c.safe_reason ? std::optional<std::string>(*c.safe_reason) : std::nullopt,
        .created_at = "1700000000000",
        .updated_at = "1700000000500",
    };
    EXPECT_EQ(**read, expected);

    // Reads the same row through the store's public call, which must give the same value as the
    // direct read.
    auto through_store = run_async(store->get_completion_execution(InteractionId{id}));
    ASSERT_TRUE(through_store) << through_store.error().display();
    EXPECT_EQ(*through_store, std::optional(expected));
  }
}

// Ties the column list in the code to the schema: a column added, renamed or moved in the table
// fails here until the list follows.
TEST_F(CompletionExecutionRowsTest, TheColumnListIsTheTablesInOrder) {
  std::string columns;
  for (const auto& name : vostrek::testing::rows(
           *connection, "SELECT name FROM pragma_table_info('completion_executions') ORDER BY cid")) {
    // Joins the names with commas and no spaces, as the code's list is written; for two columns a
    // and b this gives "a,b".
    columns += (columns.empty() ? "" : ",") + name;
  }
  EXPECT_EQ(executions::execution_columns, columns);
}

// Having no execution is a normal answer: the read succeeds and holds an empty optional. Callers
// have to tell this apart from a failed read.
TEST_F(CompletionExecutionRowsTest, AnInteractionWithoutARowReadsAsNone) {
  const auto thread_id = thread();
  const auto bare = interaction(thread_id, 1);
  auto read = executions::fetch_execution(*connection, InteractionId{bare});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->has_value());
  // The first read names an interaction that exists but has no execution; this one names an
  // interaction that does not exist at all. Both give the same empty answer.
  auto through_store = run_async(store->get_completion_execution(InteractionId{bare + 1000}));
  ASSERT_TRUE(through_store) << through_store.error().display();
  EXPECT_FALSE(through_store->has_value());
}

TEST_F(CompletionExecutionRowsTest, AStoredValueThatDoesNotReadBackFailsTheRow) {
  // The columns as the table holds them; each case replaces one.
  const auto row = [](std::string_view phase, std::string_view attachment, std::string_view settlement,
                      std::string_view interaction = "7") {
    return "SELECT " + std::string(interaction) +
           " AS interaction_id,41 AS graph_completion_id,'pellinor' AS harness_configuration_name,'sha256:harness' AS "
           "harness_configuration_digest,'sha256:model' AS model_execution_digest,'sha256:origin' AS "
           "permission_origin_digest," +
           std::string(phase) + " AS phase," + std::string(attachment) + " AS attachment_json," +
           std::string(settlement) +
           " AS settlement_json,NULL AS safe_reason,'1700000000000' AS created_at,'1700000000500' AS updated_at";
  };
  // Takes the expected message from the JSON reader itself, so the test does not repeat the
  // parser's wording. The text breaks off after the colon, so reading it is sure to fail and there
  // is an error to take.
  const auto not_json = vostrek::json::read_text<vostrek::json::SharedValue>("{\"session\":").error().with_path();
  struct Case {
    std::string select;
    StorageError::Kind kind;
    std::string display;
  };
  // Phase names are matched with their case, and the message repeats the stored text unchanged.
  // The broken JSON is tried in each of the two JSON columns, with a valid phase, so that the
  // column is the only fault.
  const std::vector<Case> cases = {
      {row("'Reserved'", "NULL", "NULL"), StorageError::Kind::serialization,
       "stored product JSON is invalid: stored completion execution phase is invalid: Reserved"},
      {row("'SETTLED'", "NULL", "'{}'"), StorageError::Kind::serialization,
       "stored product JSON is invalid: stored completion execution phase is invalid: SETTLED"},
      {row("'done'", "NULL", "NULL"), StorageError::Kind::serialization,
       "stored product JSON is invalid: stored completion execution phase is invalid: done"},
      {row("'attached'", "'{\"session\":'", "NULL"), StorageError::Kind::serialization,
       "stored product JSON is invalid: " + not_json},
      {row("'settled'", "NULL", "'{\"session\":'"), StorageError::Kind::serialization,
       "stored product JSON is invalid: " + not_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto read = literal_row(c.select);
    ASSERT_FALSE(read);
    expect_error(read.error(), c.kind, c.display);
  }
  // A column of the wrong type is the SQL layer's.
  auto wrong_type = literal_row(row("'reserved'", "NULL", "NULL", "'seven'"));
  ASSERT_FALSE(wrong_type);
  // The text 'seven' stands where an integer is expected. This is reported as a database error and
  // not as invalid JSON, so the two kinds of damage stay distinguishable.
  EXPECT_EQ(wrong_type.error().kind(), StorageError::Kind::database) << wrong_type.error().diagnostic();
}

TEST(CompletionExecutionPhases, OnlyTheFourStoredNamesRead) {
  // The near misses differ from a real name by case, by a trailing space or by added quotes. None
  // is trimmed, folded or unquoted, and an empty text is no phase either.
  const std::vector<std::pair<std::string_view, std::optional<CompletionExecutionPhase>>> cases = {
      {"reserved", CompletionExecutionPhase::reserved},
      {"launching", CompletionExecutionPhase::launching},
      {"attached", CompletionExecutionPhase::attached},
      {"settled", CompletionExecutionPhase::settled},
      {"Launching", std::nullopt},
      {"settled ", std::nullopt},
      {"\"settled\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    auto phase = executions::parse_phase(text);
    if (expected) {
      ASSERT_TRUE(phase) << phase.error().display();
      EXPECT_EQ(*phase, *expected);
      // Goes the other way as well: the name written for a phase must be the text it was read
      // from, or rows could be stored that no longer read back.
      EXPECT_EQ(vostrek::app_server::storage::phase_name(*phase), text);
    } else {
      ASSERT_FALSE(phase);
      expect_error(
          phase.error(), StorageError::Kind::serialization,
          "stored product JSON is invalid: stored completion execution phase is invalid: " + std::string(text));
    }
  }
}

TEST(CompletionExecutionJson, EncodesCompactlyAndRefusesTextWithoutAJsonForm) {
  // Keys come out sorted at both levels and the spaces are gone. The newline stays escaped, while
  // é and the slash are written as they are. The last value is JSON null, which is stored as the
  // four letters null and not as an SQL NULL.
  const std::vector<std::pair<nlohmann::json, std::string>> written = {
      {nlohmann::json::parse(R"({ "b" : 1, "a" : { "d" : [true, null], "c" : "é/\n" } })"),
       "{\"a\":{\"c\":\"é/\\n\",\"d\":[true,null]},\"b\":1}"},
      {nlohmann::json::parse("[]"), "[]"},
      {nlohmann::json::parse("\"restart\""), "\"restart\""},
      {nlohmann::json(), "null"},
  };
  for (const auto& [value, text] : written) {
    SCOPED_TRACE(text);
    auto encoded = vostrek::app_server::storage::sqlite::encode_json_column(value);
    ASSERT_TRUE(encoded) << encoded.error().display();
    EXPECT_EQ(*encoded, text);
    // The shared value goes through an encoder of its own, which must give the same text as the
    // plain one.
    auto shared = executions::encode_json(vostrek::json::SharedValue(value));
    ASSERT_TRUE(shared) << shared.error().display();
    EXPECT_EQ(*shared, text);
    auto decoded = executions::decode_json(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    // For the text "null" this expects an optional that holds a JSON null, not an empty optional.
    EXPECT_EQ(*decoded, std::optional(vostrek::json::SharedValue(value)));
  }

  // Written as they are, these would leave a column that no reader takes.
  const std::vector<nlohmann::json> refused = {
      nlohmann::json{{"reason", std::string("bad \xff byte")}},
      nlohmann::json{{std::string("k\xc3"), 1}},
      nlohmann::json::array({1, std::string("\xed\xa0\x80")}),
      nlohmann::json::binary({1, 2}),
  };
  // Each value fails for its own reason: 0xff never occurs in UTF-8, 0xc3 opens a two-byte
  // character whose second byte is absent and stands in a key, ed a0 80 encodes a surrogate, and
  // binary data has no form in JSON text. Both encoders must report an error and not replace bytes
  // or throw.
  for (const auto& value : refused) {
    auto encoded = vostrek::app_server::storage::sqlite::encode_json_column(value);
    ASSERT_FALSE(encoded);
    auto shared = executions::encode_json(vostrek::json::SharedValue(value));
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().kind(), StorageError::Kind::serialization) << shared.error().diagnostic();
    EXPECT_EQ(encoded.error().kind(), StorageError::Kind::serialization) << encoded.error().diagnostic();
  }

  // A NULL column is no value at all, so it decodes without an error to an empty optional, unlike
  // the text "null" above.
  auto none = executions::decode_json(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(CompletionExecutionBindings, ValidateBindingRefusesAnIncompleteIdentity) {
  using Change = void (*)(executions::ExecutionBinding&);
  // Each entry spoils exactly one field. The graph completion has to be positive, so both 0 and -3
  // are refused, and the four texts must not be empty.
  const std::vector<std::pair<std::string_view, Change>> incomplete = {
      {"graph completion 0", [](executions::ExecutionBinding& b) { b.graph_completion_id = 0; }},
      {"negative graph completion", [](executions::ExecutionBinding& b) { b.graph_completion_id = -3; }},
      {"harness name", [](executions::ExecutionBinding& b) { b.harness_configuration_name.clear(); }},
      {"harness digest", [](executions::ExecutionBinding& b) { b.harness_configuration_digest.clear(); }},
      {"model digest", [](executions::ExecutionBinding& b) { b.model_execution_digest.clear(); }},
      {"origin digest", [](executions::ExecutionBinding& b) { b.permission_origin_digest.clear(); }},
  };
  // The unchanged binding has to pass first; otherwise the refusals below could come from
  // something other than the spoiled field.
  EXPECT_TRUE(executions::validate_binding(full_binding()));
  for (const auto& [name, change] : incomplete) {
    SCOPED_TRACE(std::string(name));
    // Starts from a fresh copy each time, so a change does not carry over into the next case.
    auto binding = full_binding();
    change(binding);
    auto checked = executions::validate_binding(binding);
    ASSERT_FALSE(checked);
    expect_error(checked.error(), StorageError::Kind::completion_execution_conflict,
                 "completion execution conflict: execution binding identity is incomplete");
  }
}

TEST(CompletionExecutionBindings, RequireBindingComparesAllFivePartsExactly) {
  // Built in memory by a lambda that is called at once, so the record can be constant afterwards.
  // The interaction id and the phase are set too, although a binding has neither: the comparison
  // must pass whatever they hold.
  const auto stored = [] {
    CompletionExecution execution;
    execution.interaction_id = 9;
    const auto binding = full_binding();
    execution.graph_completion_id = binding.graph_completion_id;
    execution.harness_configuration_name = binding.harness_configuration_name;
    execution.harness_configuration_digest = binding.harness_configuration_digest;
    execution.model_execution_digest = binding.model_execution_digest;
    execution.permission_origin_digest = binding.permission_origin_digest;
    execution.phase = CompletionExecutionPhase::attached;
    return execution;
  }();
  EXPECT_EQ(executions::binding_of(stored), full_binding());
  EXPECT_TRUE(executions::require_binding(stored, full_binding()));

  using Change = void (*)(executions::ExecutionBinding&);
  // The differences are kept small on purpose: one capital letter, one trailing space, one letter
  // cut from the end. A comparison that ignores case, trims or looks only at a prefix would let
  // one of them through.
  const std::vector<std::pair<std::string_view, Change>> differing = {
      {"graph completion", [](executions::ExecutionBinding& b) { b.graph_completion_id = 42; }},
      {"harness name", [](executions::ExecutionBinding& b) { b.harness_configuration_name = "Pellinor"; }},
      {"harness digest only", [](executions::ExecutionBinding& b) { b.harness_configuration_digest += " "; }},
      {"model digest", [](executions::ExecutionBinding& b) { b.model_execution_digest = "sha256:mode"; }},
      {"origin digest", [](executions::ExecutionBinding& b) { b.permission_origin_digest = "sha256:other"; }},
  };
  for (const auto& [name, change] : differing) {
    SCOPED_TRACE(std::string(name));
    auto binding = full_binding();
    change(binding);
    auto checked = executions::require_binding(stored, binding);
    ASSERT_FALSE(checked);
    expect_error(checked.error(), StorageError::Kind::completion_execution_conflict,
                 "completion execution conflict: execution binding identity does not match durable history");
  }

  const std::vector<std::pair<std::string_view, bool>> origins = {
      {"sha256:origin", true},   {"sha256:orig", false},  // the stored text merely starts with it
      {"sha256:origin2", false}, {"SHA256:origin", false}, {"", false},
  };
  for (const auto& [origin, matches] : origins) {
    SCOPED_TRACE(std::string(origin));
    // Compares the origin alone, for calls that do not carry the full binding. An empty origin is
    // a mismatch and does not mean that the check is skipped.
    auto checked = executions::require_origin(stored, origin);
    EXPECT_EQ(checked.has_value(), matches);
    if (!checked) {
      // The text ends at "does not match", without the "durable history" of the full comparison,
      // so the two refusals can be told apart.
      expect_error(checked.error(), StorageError::Kind::completion_execution_conflict,
                   "completion execution conflict: execution binding identity does not match");
    }
  }
}

TEST(CompletionExecutionBindings, ConflictCarriesItsText) {
  for (auto text : {executions::conflict_text::graph_completion_taken, executions::conflict_text::restart_needs_reason,
                    executions::conflict_text::attach_before_launch}) {
    const auto error = executions::conflict(text);
    // The lookup gives null when the error holds another alternative. It is asserted before the
    // next line reads through the pointer.
    ASSERT_NE(error.get_if<StorageError::CompletionExecutionConflict>(), nullptr);
    // The error keeps the bare text, and the prefix is added only for display. Code that compares
    // texts should use this field.
    EXPECT_EQ(error.get_if<StorageError::CompletionExecutionConflict>()->text, text);
    EXPECT_EQ(error.display(), "completion execution conflict: " + std::string(text));
  }
}

}  // namespace completion_executions_test
