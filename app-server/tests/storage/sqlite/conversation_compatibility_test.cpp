/*
 * Checks how a thread's stored messages decide which provider and harness it may continue with,
 * and that a requested selection is held to that decision. The fixture writes threads, messages,
 * attempts and action results straight into a store, then the functions under test read them back
 * on the same connection. A fixed table pins the derived record case by case, and a random run
 * compares two ways of reading that must give the same answer. The remaining tests cover refusals,
 * leaving a message out for a retry, a thread with no row, and the exact JSON. Provider rows and
 * the defaults of the helper structs belong together: the expected results hold only while they
 * match.
 */
#include "app_server/storage/sqlite/conversation_compatibility.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_selection.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/statement.h"
#include "testing/sql_rows.h"

namespace conversation_compatibility_test {

using vostrek::app_server::product::CatalogError;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelSelection;
using vostrek::app_server::product::ModelSelectionFailure;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::StorageError;
namespace compatibility = vostrek::app_server::storage::sqlite::conversation_compatibility;
using compatibility::CompatibilityStatus;
using compatibility::ConversationCompatibility;

// The store keeps these sentences as a message's completion error, and the cases expect a match on
// how the error begins: with " (user)" added it still counts as a stop before start. They are
// spelled out here, so a change of wording in the product has to be made here too.
constexpr std::string_view stop_before_start = "Stopped before it started.";
constexpr std::string_view discard_after_restart = "Discarded after Vostrek restarted.";
// Takes a failed message out of the reckoning only if a provider was selected and there is no
// graph node; the table has a blocked case for each of the two.
constexpr std::string_view capacity_restart =
    "Vostrek stopped before this message had capacity to start. Send it again to run it.";
// Unlike the capacity sentence, this one applies even to a message with a graph node and a failed
// attempt, as "superseded before its retry" shows.
constexpr std::string_view superseded_retry =
    "This message could not run, and a later message was sent before it was retried. Send it again to run it.";

// Providers "p" and "q" are stored with adapter "adapter-<id>" and access
// contract "secret@1"; "gone" has no row.
struct Attempt {
  // The defaults describe an attempt that matches the stored row of "p", so an empty {} in a case
  // means one accepted attempt on p with codex-basic.
  std::string outcome = "accepted";
  std::string provider = "p";
  std::string harness = "codex-basic";
  std::string adapter;  // "adapter-" + provider when empty
  // Has to equal the provider row's contract for the attempt to vouch for a route; "secret@0" in
  // the table blocks the thread.
  std::string contract = "secret@1";
};

// The cases fill this by position, so reordering the fields or adding one in the middle silently
// changes what the table says.
struct Message {
  std::string status;
  // None is stored as NULL and differs from leaving the field out, which selects "p".
  std::optional<std::string> provider = "p";
  std::optional<std::string> harness = "codex-basic";
  std::vector<Attempt> attempts = {};
  std::optional<std::string> error = std::nullopt;
  // Written as a node id of 100 plus the message's own id, so two messages do not get the same
  // one.
  bool graph_node = false;
  bool invocation_result = false;  // the result of an action of the first message
};

// Joins two pieces in the order given, so a stored sentence can be the start of an error, as in "…
// (user)", or come after other words, as in "Note: …", where it must not match.
std::string text(std::string_view prefix, std::string_view rest = "") {
  return std::string(prefix) + std::string(rest);
}

// Adds the two provider rows and a writer for whole conversations to the product store fixture,
// which supplies the connection and the thread and interaction inserts.
class ConversationCompatibilityTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // The adapters and contracts here equal what a default Attempt gets. If they drifted apart,
    // attempts meant to be valid would look outdated and the compatible cases would turn into
    // blocked ones.
    exec(R"sql(
      INSERT INTO model_providers(id,label,connected,refreshed_at,adapter_id,access_contract)
        VALUES ('p','P',1,'0','adapter-p','secret@1'),('q','Q',1,'0','adapter-q','secret@1');
    )sql");
  }

  // The thread with its messages in sequence order; their ids.
  std::vector<std::int64_t> conversation(std::int64_t thread_id, const std::vector<Message>& messages) {
    // Also serves as the sequence counter: the next message gets the current size plus one, so
    // sequences run 1, 2, 3 within the thread.
    std::vector<std::int64_t> ids;
    for (const Message& m : messages) {
      const auto id = interaction(thread_id, static_cast<std::int64_t>(ids.size()) + 1, m.status);
      // The provider, model and family columns are set or cleared together: parameter 2 is tested
      // again in both CASE expressions, so a message without a provider has no model or family
      // either.
      auto updated = connection->execute(
          "UPDATE interactions SET model_provider_id=?2,harness_configuration_name=?3,completion_error=?4,"
          "graph_node_id=?5,provider_model_id=CASE WHEN ?2 IS NULL THEN NULL ELSE 'm' END,"
          "model_family_id=CASE WHEN ?2 IS NULL THEN NULL ELSE 1 END WHERE id=?1",
          id, m.provider, m.harness, m.error, m.graph_node ? std::optional<std::int64_t>(100 + id) : std::nullopt);
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
      // be used in a function that returns the ids.
      EXPECT_TRUE(updated) << updated.error().text();
      std::int64_t number = 0;
      for (const Attempt& a : m.attempts) {
        const bool running = a.outcome == "running";
        // Attempt numbers start at 1 for each message, since the counter is raised before it is
        // bound. A running attempt has no finish time; the other outcomes get one.
        auto inserted = connection->execute(
            "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
            "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
            "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome) "
            "VALUES (?1,?2,'1000',?3,1,1,?4,1,'sha256:h',?5,?6,1,'m',?7,?8)",
            id, ++number, running ? std::nullopt : std::optional<std::string>("1001"), a.harness, a.provider,
            a.adapter.empty() ? "adapter-" + a.provider : a.adapter, a.contract, a.outcome);
        EXPECT_TRUE(inserted) << inserted.error().text();
      }
      if (m.invocation_result) {
        // Runs before this message's id is added, so ids.at(0) is the first message and the result
        // is a later one. Marking the first message as a result would throw, as the list is still
        // empty. The message's id doubles as the action id, which keeps the rows distinct.
        auto invoked = connection->execute(
            "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) "
            "VALUES (?1,?2,?3,'1000')",
            ids.at(0), id, id);
        EXPECT_TRUE(invoked) << invoked.error().text();
      }
      ids.push_back(id);
    }
    return ids;
  }
};

// One thread and the record expected from it. As with Message, the table fills the fields by
// position.
struct Case {
  std::string name;
  std::vector<Message> messages;
  CompatibilityStatus status;
  std::optional<std::string> provider = std::nullopt;
  // Both input and expectation: it is stored on the thread and must come back unchanged as the
  // record's harness, even when the attempts ran under an equivalent name.
  std::string thread_harness = "codex-basic";
  // Optional because index 0 is a real choice; the retry case leaves out its first and only
  // message.
  std::optional<std::size_t> excluded = std::nullopt;  // a message index
};

// Stores each case as a new thread in one shared store, so messages of earlier cases are present
// and must not affect later ones.
TEST_F(ConversationCompatibilityTest, DerivesTheRecordFromTheThreadsMessages) {
  using enum CompatibilityStatus;
  // An attempt on an otherwise valid route that did not succeed. By itself it establishes nothing,
  // and a thread holding only such a message is blocked.
  const Attempt model_failed{.outcome = "model_failed"};
  // The accepted attempt outweighs the message's selection: with "q" selected, a failed attempt
  // and then an accepted one on p, the record names p. Without attempts the selection itself
  // counts, giving q. A queued message blocks if it stands alone, but not once an accepted message
  // has given the thread a route. In the attempts position {} means no attempts, while {{}} means
  // one attempt with the defaults.
  const std::vector<Case> cases = {
      {"only message left out", {{"accepted", std::nullopt, std::nullopt}}, unrestricted, {}, "codex-basic", 0},
      {"in flight without a route",
       {{"submitted"}, {"paused"}, {"running"}, {"not_started"}, {"interrupted", "p", "codex-basic", {{"running"}}}},
       unrestricted},
      {"queued without a route", {{"queued"}}, blocked},
      {"waiting for approval without a route", {{"waiting_for_approval"}}, blocked},
      {"queued without provider or attempts never counts", {{"queued", std::nullopt}}, unrestricted},
      {"accepted through attempts of p",
       {{"accepted", "q", "codex-basic", {model_failed, {}}}, {"running"}},
       compatible,
       "p"},
      {"accepted before attempts records the selected provider", {{"accepted", "q"}}, compatible, "q"},
      {"a route, then a queued message", {{"accepted"}, {"queued"}}, compatible, "p"},
      {"accepted with neither provider nor attempts", {{"accepted", std::nullopt}, {"accepted"}}, blocked},
      {"failed with neither provider nor attempts", {{"failed", std::nullopt}}, blocked},
      {"stopped with neither provider nor attempts", {{"stopped", std::nullopt}}, blocked},
      {"only a failed attempt", {{"failed", "p", "codex-basic", {model_failed}}}, blocked},
      {"retry leaves its own failed message out",
       {{"failed", "p", "codex-basic", {model_failed}}},
       unrestricted,
       {},
       "codex-basic",
       0},
      {"two accepted providers", {{"accepted"}, {"accepted", "q", "codex-basic", {{.provider = "q"}}}}, blocked},
      {"the same provider twice", {{"accepted"}, {"accepted", "p", "codex-basic", {{}}}}, compatible, "p"},
      {"adapter no longer the providers", {{"accepted", "p", "codex-basic", {{.adapter = "adapter-old"}}}}, blocked},
      {"access contract no longer the providers",
       {{"accepted", "p", "codex-basic", {{.contract = "secret@0"}}}},
       blocked},
      {"provider row gone", {{"accepted", "gone", "codex-basic", {{.provider = "gone"}}}}, blocked},
      {"route harness differs", {{"accepted", "p", "olvex-agent-basic"}}, blocked},
      {"attempt harness differs", {{"accepted", "p", "codex-basic", {{.harness = "olvex-agent-basic"}}}}, blocked},
      {"no route harness", {{"accepted", "p", std::nullopt}}, blocked},
      {"thread high, attempts basic",
       {{"accepted", "p", "codex-basic-high", {{}}}},
       compatible,
       "p",
       "codex-basic-high"},
      {"thread basic, attempts high",
       {{"accepted", "p", "codex-basic", {{.harness = "codex-basic-high"}}}},
       compatible,
       "p"},
      {"thread deep, message basic", {{"accepted", "p", "olvex-agent-basic"}}, compatible, "p", "olvex-agent-deep"},
      {"thread basic, message deep", {{"accepted", "p", "olvex-agent-deep"}}, compatible, "p", "olvex-agent-basic"},
      {"equivalence is not case-blind", {{"accepted", "p", "Codex-Basic-High"}}, blocked},
      {"stopped before it started",
       {{"stopped", std::nullopt, std::nullopt, {}, text(stop_before_start, " (user)")}, {"running"}},
       unrestricted},
      {"discarded after a restart",
       {{"stopped", std::nullopt, std::nullopt, {}, text(discard_after_restart)}},
       unrestricted},
      {"stopped before it started, but with a graph node",
       {{"stopped", std::nullopt, std::nullopt, {}, text(stop_before_start), true}},
       blocked},
      {"failed for capacity at a restart", {{"failed", "p", "codex-basic", {}, text(capacity_restart)}}, unrestricted},
      {"failed for capacity, but with a graph node",
       {{"failed", "p", "codex-basic", {}, text(capacity_restart), true}},
       blocked},
      {"failed for capacity without a selected provider comes under the earlier case",
       {{"failed", std::nullopt, std::nullopt, {}, text(capacity_restart)}},
       blocked},
      {"superseded without a selected provider or attempts comes under the earlier case",
       {{"failed", std::nullopt, "codex-basic", {}, text(superseded_retry)}},
       blocked},
      {"superseded before its retry",
       {{"failed", "p", "codex-basic", {model_failed}, text(superseded_retry), true}},
       unrestricted},
      {"an absent error is no prefix", {{"stopped", std::nullopt, std::nullopt, {}, std::nullopt}}, blocked},
      {"the prefix must start the error",
       {{"failed", "p", "codex-basic", {}, text("Note: ", capacity_restart)}},
       blocked},
      {"invocation results never count",
       {{"accepted", "p", "codex-basic", {{}}},
        {"accepted", "q", "codex-basic", {{.provider = "q"}}, std::nullopt, false, true},
        {"failed", std::nullopt, std::nullopt, {}, std::nullopt, false, true}},
       compatible,
       "p"},
  };
  for (const Case& c : cases) {
    // The helper takes the column's value as SQL text, hence the added quotes.
    const auto thread_id = thread(c.name, "harness_configuration_name", "'" + c.thread_harness + "'");
    const auto ids = conversation(thread_id, c.messages);
    std::optional<InteractionId> excluded;
    // Turns the case's index into the stored id, which is known only after the messages are
    // written.
    if (c.excluded) excluded = InteractionId{ids.at(*c.excluded)};
    auto record = compatibility::compatibility_on(*connection, thread_id, excluded);
    ASSERT_TRUE(record) << c.name << ": " << record.error().display();
    // Stays empty for an unrestricted thread; the other two statuses carry their fixed sentence.
    std::optional<std::string> message;
    if (c.status == CompatibilityStatus::compatible) message = std::string(compatibility::compatible_message);
    if (c.status == CompatibilityStatus::blocked) message = std::string(compatibility::blocked_message);
    // Compares the whole record, so a wrong harness or a leftover message fails the case even if
    // the status is right.
    EXPECT_EQ(*record, (ConversationCompatibility{.thread_id = thread_id,
                                                  .status = c.status,
                                                  .harness_id = c.thread_harness,
                                                  .provider_id = c.provider,
                                                  .message = message}))
        << c.name << ": " << compatibility::write_json(*record);
    // The keyed reading answers what reading every message answers.
    auto every = compatibility::compatibility_of_every_message_on(*connection, thread_id, excluded);
    ASSERT_TRUE(every) << c.name << ": " << every.error().display();
    EXPECT_EQ(*record, *every) << c.name;
  }
}

// The writes keep each message's route key, whichever of its inputs they
// change, so the keyed reading agrees with reading every message on any
// thread: random threads, each grown and moved by random writes, compared
// after every write with each message left out in turn.
TEST_F(ConversationCompatibilityTest, TheKeyedReadingAgreesWithReadingEveryMessageAfterEveryWrite) {
  // The fixed seed makes a failing round and step come up again on the next run. Adding or
  // removing a draw anywhere shifts all the later ones, and so changes which states are reached.
  std::mt19937 random(78);
  // Returns a copy of one element. The list must not be empty, since the size is the divisor.
  const auto pick = [&random](const auto& options) { return options[random() % options.size()]; };
  // Includes "preparing" and "profile_pending", which the table of fixed cases does not cover.
  const std::vector<std::string> statuses = {
      "not_started", "preparing",   "submitted", "queued", "running", "waiting_for_approval",
      "paused",      "interrupted", "accepted",  "failed", "stopped", "profile_pending"};
  // Mixes errors that match, one that carries a tail, one with the sentence in the wrong place and
  // one unrelated, so random updates cross the prefix rule in both directions.
  const std::vector<std::optional<std::string>> errors = {std::nullopt,
                                                          std::string(stop_before_start),
                                                          text(stop_before_start, " (user)"),
                                                          std::string(discard_after_restart),
                                                          std::string(capacity_restart),
                                                          std::string(superseded_retry),
                                                          text("Note: ", capacity_restart),
                                                          std::string("the harness failed")};
  const std::vector<std::optional<std::string>> providers = {std::nullopt, "p", "q", "gone"};
  const std::vector<std::optional<std::string>> harnesses = {std::nullopt, "codex-basic", "codex-basic-high",
                                                             "olvex-agent-basic"};
  // For threads and attempts, which are given a name here in each case; messages draw from the
  // list above, which includes none.
  const std::vector<std::string> named_harnesses = {"codex-basic", "codex-basic-high", "olvex-agent-basic",
                                                    "olvex-agent-deep"};
  const std::vector<std::string> attempt_providers = {"p", "q", "gone"};
  const std::vector<std::string> outcomes = {"accepted", "model_failed", "running"};
  // The empty string stands for the provider's usual adapter, as in Attempt.
  const std::vector<std::string> adapters = {"", "adapter-old"};
  const std::vector<std::string> contracts = {"secret@1", "secret@0"};
  // Builds messages with zero to two attempts. Invocation results are left unset here and come in
  // only through the writes in the loop below.
  const auto message = [&] {
    Message m{.status = pick(statuses), .provider = pick(providers), .harness = pick(harnesses)};
    const std::size_t attempts = random() % 3;
    for (std::size_t a = 0; a < attempts; ++a) {
      m.attempts.push_back({.outcome = pick(outcomes),
                            .provider = pick(attempt_providers),
                            .harness = pick(named_harnesses),
                            .adapter = pick(adapters),
                            .contract = pick(contracts)});
    }
    m.error = pick(errors);
    m.graph_node = random() % 2 == 0;
    return m;
  };
  // The query must select one integer column: each value arrives as text and std::stoll throws on
  // anything that is not a number.
  const auto ids_of = [&](std::string_view sql) {
    std::vector<std::int64_t> out;
    for (const auto& id : vostrek::testing::rows(*connection, sql)) out.push_back(std::stoll(id));
    return out;
  };
  // Compares both readings once with nothing left out and once for each message, so a thread of
  // five messages gives six comparisons. A fatal assertion in here ends only this lambda, not the
  // test.
  const auto agree = [&](std::int64_t thread_id) {
    std::vector<std::optional<InteractionId>> left_outs = {std::nullopt};
    for (const auto id : ids_of("SELECT id FROM interactions WHERE thread_id=" + std::to_string(thread_id))) {
      left_outs.emplace_back(InteractionId{id});
    }
    for (const auto& left_out : left_outs) {
      auto keyed = compatibility::compatibility_on(*connection, thread_id, left_out);
      auto every = compatibility::compatibility_of_every_message_on(*connection, thread_id, left_out);
      ASSERT_TRUE(keyed) << keyed.error().display();
      ASSERT_TRUE(every) << every.error().display();
      // Compares the JSON forms, so a mismatch prints as readable text.
      EXPECT_EQ(compatibility::write_json(*keyed), compatibility::write_json(*every))
          << "leaving out " << (left_out ? left_out->value : 0);
    }
  };
  // A failed ASSERT returns from the lambda alone, so the loop has to look for the failure itself
  // before going on.
  const auto write = [&](const std::string& sql) {
    auto done = connection->execute(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  };
  // Quotes without escaping, so the lists above must stay free of apostrophes.
  const auto sql_text = [](const std::optional<std::string>& value) {
    return value ? "'" + *value + "'" : std::string("NULL");
  };

  // Lives outside the rounds so that each inserted invocation gets an action id not used before,
  // starting at 1001.
  std::int64_t invocation_key = 0;
  // Forty rounds with one comparison after the initial inserts and one after each of twelve steps
  // make 520 calls of agree.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto thread_id = thread("random", "harness_configuration_name", "'" + pick(named_harnesses) + "'");
    // One to five messages. At least one is needed, because each step picks a target from the
    // thread's messages.
    std::vector<Message> messages(1 + random() % 5);
    for (auto& m : messages) m = message();
    conversation(thread_id, messages);
    // Checks the state that the inserts alone produce, before an update could put a wrong key
    // right.
    agree(thread_id);
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string thread = std::to_string(thread_id);
      const auto messages_now = ids_of("SELECT id FROM interactions WHERE thread_id=" + thread);
      // Read again at each step, since the writes below add and delete attempts; a stale list
      // could name a deleted row and the write would change nothing.
      const auto attempts_now = ids_of(
          "SELECT a.id FROM interaction_attempts a JOIN interactions i "
          "ON i.id=a.interaction_id WHERE i.thread_id=" +
          thread);
      // Drawn for each step, although the attempt, provider and thread writes do not use it.
      const auto target = std::to_string(pick(messages_now));
      switch (random() % 9) {
        case 0:
          write("UPDATE interactions SET completion_status='" + pick(statuses) + "' WHERE id=" + target);
          break;
        case 1:
          write("UPDATE interactions SET completion_error=" + sql_text(pick(errors)) + " WHERE id=" + target);
          break;
        // The provider is drawn once and reused for the model and family columns, which keeps the
        // three set or cleared together as in conversation().
        case 2: {
          const auto provider = pick(providers);
          write("UPDATE interactions SET model_provider_id=" + sql_text(provider) +
                ",provider_model_id=" + (provider ? "'m'" : "NULL") + ",model_family_id=" + (provider ? "1" : "NULL") +
                ",harness_configuration_name=" + sql_text(pick(harnesses)) + " WHERE id=" + target);
          break;
        }
        // Toggles the node: the CASE has no ELSE, so a node already set becomes NULL. Message 12
        // goes from NULL to 112 and back to NULL.
        case 3:
          write("UPDATE interactions SET graph_node_id=CASE WHEN graph_node_id IS NULL THEN 100+id END WHERE id=" +
                target);
          break;
        case 4: {
          const Attempt a{.outcome = pick(outcomes), .provider = pick(attempt_providers)};
          // MAX without GROUP BY yields one row even for a message with no attempts, so COALESCE
          // makes the first number 1; after attempts 1 and 2 the new one is 3.
          write(
              "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
              "family_revision,harness_configuration_name,harness_configuration_revision,"
              "harness_configuration_digest,provider_id,adapter_id,adapter_implementation_version,model_id,"
              "access_contract,outcome) SELECT " +
              target + ",COALESCE(MAX(attempt_number),0)+1,'1000'," + (a.outcome == "running" ? "NULL" : "'1001'") +
              ",1,1,'codex-basic',1,'sha256:h','" + a.provider + "','adapter-" + a.provider + "',1,'m','secret@1','" +
              a.outcome + "' FROM interaction_attempts WHERE interaction_id=" + target);
          break;
        }
        case 5:
          // Without attempts there is nothing to pick from, and pick would divide by zero. The
          // step then writes nothing and the comparison simply runs again.
          if (attempts_now.empty()) break;
          if (random() % 2 == 0) {
            write("DELETE FROM interaction_attempts WHERE id=" + std::to_string(pick(attempts_now)));
          } else {
            // Swaps accepted and model_failed but leaves a running attempt running, as it has no
            // finish time. The adapter is not touched, so an attempt moved from p to q keeps
            // "adapter-p" and no longer fits its provider.
            write(
                "UPDATE interaction_attempts SET outcome=CASE outcome WHEN 'accepted' THEN 'model_failed' "
                "WHEN 'model_failed' THEN 'accepted' ELSE outcome END,provider_id='" +
                pick(attempt_providers) + "',harness_configuration_name='" + pick(named_harnesses) +
                "' WHERE id=" + std::to_string(pick(attempts_now)));
          }
          break;
        case 6:
          if (random() % 2 == 0) {
            // OR IGNORE skips a row that would break a uniqueness rule instead of failing the
            // step. The source may be the target itself when the draw lands on the front message.
            write(
                "INSERT OR IGNORE INTO action_invocations(source_interaction_id,action_id,result_interaction_id,"
                "created_at) VALUES (" +
                std::to_string(messages_now.front()) + "," + std::to_string(1000 + ++invocation_key) + "," + target +
                ",'1000')");
          } else {
            // Matches no row if the message is not a result, which is harmless here.
            write("DELETE FROM action_invocations WHERE result_interaction_id=" + target);
          }
          break;
        case 7:
          // Changes the provider's row alone, so attempts that fitted stop fitting, and those on
          // "adapter-old" start to, without a write to any message. The switch outlasts the round,
          // so later threads may start with either adapter.
          write(
              "UPDATE model_providers SET adapter_id=CASE adapter_id WHEN 'adapter-p' THEN 'adapter-old' "
              "WHEN 'adapter-old' THEN 'adapter-p' ELSE adapter_id END WHERE id='p'");
          break;
        case 8:
          // Moves the other side of the harness comparison while the messages and attempts stay as
          // they are.
          write("UPDATE threads SET harness_configuration_name='" + pick(named_harnesses) + "' WHERE id=" + thread);
          break;
      }
      // Stops after a failed write, which would otherwise leave the following steps working on an
      // unintended state. It also catches a fatal failure from the previous comparison.
      if (HasFatalFailure()) return;
      agree(thread_id);
    }
  }
}

// Uses family 3 although the stored messages have family 1. Selections on the same provider and
// harness still pass, so the family is not part of the route that is compared.
ModelSelection selection(std::string harness, std::string provider) {
  return ModelSelection{.harness_id = std::move(harness),
                        .family_id = ModelFamilyId::unchecked(3),
                        .provider_id = ProviderId(std::move(provider)),
                        .model_id = "m"};
}

// Runs each request against a freshly stored thread and, on refusal, checks the full failure and
// not just that there was one.
TEST_F(ConversationCompatibilityTest, ValidateRefusesWhatTheRecordDoesNotAllow) {
  struct ValidateCase {
    std::string name;
    std::string thread_harness;
    std::vector<Message> messages;
    ModelSelection requested;
    // None means that the selection must be accepted.
    std::optional<std::string_view> refusal;  // the refusal's message
  };
  // Deriving the record treats codex-basic and codex-basic-high as equivalent, but the request is
  // compared with the thread's stored name exactly. A high thread with basic attempts is therefore
  // compatible, yet refuses a request for codex-basic and takes one for codex-basic-high.
  const std::vector<ValidateCase> cases = {
      {"unrestricted takes any route", "codex-basic", {{"running"}}, selection("olvex-agent-basic", "q"), {}},
      {"compatible takes its own route", "codex-basic", {{"accepted"}}, selection("codex-basic", "p"), {}},
      {"compatible refuses another provider",
       "codex-basic",
       {{"accepted"}},
       selection("codex-basic", "q"),
       compatibility::compatible_message},
      {"compatible refuses another harness",
       "codex-basic",
       {{"accepted"}},
       selection("olvex-agent-basic", "p"),
       compatibility::compatible_message},
      {"the final harness comparison is exact",
       "codex-basic-high",
       {{"accepted", "p", "codex-basic", {{}}}},
       selection("codex-basic", "p"),
       compatibility::compatible_message},
      {"the stored harness name itself passes",
       "codex-basic-high",
       {{"accepted", "p", "codex-basic", {{}}}},
       selection("codex-basic-high", "p"),
       {}},
      {"blocked refuses everything",
       "codex-basic",
       {{"queued"}},
       selection("codex-basic", "p"),
       compatibility::blocked_message},
  };
  for (const ValidateCase& c : cases) {
    const auto thread_id = thread(c.name, "harness_configuration_name", "'" + c.thread_harness + "'");
    conversation(thread_id, c.messages);
    auto checked = compatibility::validate_on(*connection, thread_id, std::nullopt, c.requested);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    // The refusal comes wrapped in a storage error. Both pointers are checked before use, so an
    // error of another kind fails with its diagnostic text instead of a crash.
    const CatalogError* catalog = checked.error().catalog_source();
    ASSERT_NE(catalog, nullptr) << c.name << ": " << checked.error().diagnostic();
    ASSERT_NE(catalog->selection_failure(), nullptr) << c.name;
    // The failure must repeat the requested route, including the family and model, rather than the
    // route the thread has.
    EXPECT_EQ(*catalog->selection_failure(), (ModelSelectionFailure{.code = "conversation_route_incompatible",
                                                                    .message = std::string(*c.refusal),
                                                                    .harness_id = c.requested.harness_id,
                                                                    .family_id = c.requested.family_id,
                                                                    .provider_id = c.requested.provider_id,
                                                                    .model_id = c.requested.model_id}))
        << c.name;
  }
}

// The same thread gives both answers. Counting its one failed message blocks it; leaving that
// message out leaves nothing to restrict it, so even a move from p to q is allowed.
TEST_F(ConversationCompatibilityTest, RetryLeavingOutItsOwnMessageMayContinue) {
  const auto thread_id = thread("retry");
  const auto ids = conversation(thread_id, {{"failed", "p", "codex-basic", {{.outcome = "model_failed"}}}});
  EXPECT_FALSE(compatibility::validate_on(*connection, thread_id, std::nullopt, selection("codex-basic", "q")));
  EXPECT_TRUE(compatibility::validate_on(*connection, thread_id, InteractionId{ids[0]}, selection("codex-basic", "q")));
}

// The store has no threads at this point, so 4242 matches nothing. Both functions must report an
// error of the database kind, so a missing thread is neither an unrestricted record nor a refused
// selection.
TEST_F(ConversationCompatibilityTest, AThreadThatDoesNotExistIsADatabaseError) {
  auto record = compatibility::compatibility_on(*connection, 4242, std::nullopt);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind(), StorageError::Kind::database);
  auto checked = compatibility::validate_on(*connection, 4242, std::nullopt, selection("codex-basic", "p"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), StorageError::Kind::database);
}

// Needs no store, as the records are built by hand. The comparison is on the exact text, so member
// order, spacing and null for an empty optional are all fixed.
TEST(ConversationCompatibilityJson, WritesEveryMemberInOrderWithNullForNone) {
  EXPECT_EQ(compatibility::write_json({.thread_id = 7,
                                       .status = CompatibilityStatus::unrestricted,
                                       .harness_id = "codex-basic",
                                       .provider_id = std::nullopt,
                                       .message = std::nullopt}),
            R"({"threadId":7,"status":"unrestricted","harnessId":"codex-basic","providerId":null,"message":null})");
  // The sentence is written out in the expected text instead of being taken from the constant, so
  // a change of its wording shows up here.
  EXPECT_EQ(compatibility::write_json({.thread_id = 8,
                                       .status = CompatibilityStatus::blocked,
                                       .harness_id = "codex-basic-high",
                                       .provider_id = std::nullopt,
                                       .message = std::string(compatibility::blocked_message)}),
            R"({"threadId":8,"status":"blocked","harnessId":"codex-basic-high","providerId":null,"message":)"
            R"("This conversation's original execution route cannot be verified. Its history is preserved, but )"
            R"(continuing it is unavailable."})");
  // The quote inside the harness name has to come out escaped: h"1 is written as h\"1.
  EXPECT_EQ(compatibility::write_json({.thread_id = 9,
                                       .status = CompatibilityStatus::compatible,
                                       .harness_id = "h\"1",
                                       .provider_id = "p",
                                       .message = std::string(compatibility::compatible_message)}),
            R"({"threadId":9,"status":"compatible","harnessId":"h\"1","providerId":"p","message":)"
            R"("This legacy conversation can continue only with its original provider and harness. Compatible )"
            R"(model changes are available; history is preserved."})");
}

}  // namespace conversation_compatibility_test
