// The composer's action-input draft as its writes leave it: commits and
// detaches under an expected revision, their replays, the draft's time
// stamps, and the consumption of captured answers by an invocation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/input_drafts.h"
#include "product_rows.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "testing/sql_rows.h"

namespace input_drafts_writes_test {

namespace input_drafts = vostrek::app_server::storage::sqlite::input_drafts;
namespace json = vostrek::json;
namespace graph = vostrek::graph;
using vostrek::app_server::product::ActionInputAttachment;
using vostrek::app_server::product::ActionInputDraft;
using vostrek::app_server::product::ActionInputValue;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using Rows = std::vector<std::string>;
using DraftResult = std::expected<ActionInputDraft, StorageError>;

// The option keys "a" and "b" are the ones the tests select through keys_value. The other question
// takes free text, so the two cover both value forms, Selected and Text.
constexpr std::string_view pick_json =
    R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";
constexpr std::string_view why_json = R"({"control":"text","prompt":"Why?"})";
// A time in milliseconds that the clock will not reach, so one past it can be tested as exact
// text. The step from 99999999999999 to 100000000000000 also adds a digit, where comparing the
// texts would give the wrong order.
constexpr std::string_view far_future = "99999999999999";
constexpr std::string_view after_far_future = "100000000000000";
// This is 2^128 - 1, the largest value of the 128-bit count used for time stamps. One more would
// not fit, so the time stamp test expects a refusal there.
constexpr std::string_view u128_max = "340282366920938463463374607431768211455";

// A text that does not parse marks the test as failed but does not stop it. The caller then goes
// on with an empty action.
graph::InputAction action_of(std::string_view text) {
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  EXPECT_TRUE(action) << action.error().with_path();
  return action ? *action : graph::InputAction{};
}

ActionInputValue text_value(std::string text) { return {ActionInputValue::Text{std::move(text)}}; }
ActionInputValue keys_value(std::vector<std::string> keys) { return {ActionInputValue::Selected{std::move(keys)}}; }

// The ids are wrapped without a check, so the tests can pick plain numbers for them.
graph::PresentingInputOccurrence occurrence(std::int64_t interaction, std::int64_t layer, std::int64_t action) {
  return {graph::NodeId::unchecked(interaction), graph::LayerId::unchecked(layer), graph::ActionId::unchecked(action)};
}

// Commits leave committed_at empty, because the stored answer gets the draft's new time. The
// consumption cases pass a time, since there the captured time must equal the stored one.
ActionInputAttachment answer(std::int64_t thread, graph::PresentingInputOccurrence at, std::int64_t source,
                             std::string_view action, ActionInputValue value, std::string committed_at = "") {
  return {.thread_id = thread,
          .occurrence = at,
          .source_node_id = source,
          .action = action_of(action),
          .value = std::move(value),
          .committed_at = std::move(committed_at)};
}

// What a refusal says: the variant, its code and its text.
std::string said(const StorageError& error) {
  // The prefix names the variant, so a comparison with the expected text also fails when the right
  // message arrives under the wrong kind of error.
  if (auto* found = error.get_if<StorageError::ActionInputDraftConflict>()) {
    return "conflict " + found->code + ": " + found->message;
  }
  if (auto* found = error.get_if<StorageError::IncompatibleSchema>()) return "incompatible: " + found->text;
  if (auto* found = error.get_if<StorageError::Serialization>()) return "serialization: " + found->text;
  return error.diagnostic();
}

// Time stamps are compared as numbers because they are stored as decimal text of varying length.
// "15" is read as 0*10+1=1, then 1*10+5=15. An empty text gives 0, and a character that is not a
// digit fails the test without ending the loop.
unsigned __int128 as_u128(std::string_view text) {
  unsigned __int128 value = 0;
  for (const char c : text) {
    EXPECT_TRUE(c >= '0' && c <= '9') << text;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Milliseconds since the epoch, cut to whole numbers like the stored stamps. A stamp taken between
// two calls may therefore equal either of them.
unsigned __int128 clock_now() {
  return static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Whole texts as said() builds them. The commit and detach refusals share the code and differ in
// the last word, so a test also notices when one is given for the other.
constexpr std::string_view commit_conflict =
    "conflict input_draft_revision_conflict: This interaction-input draft changed in another renderer state. Reload "
    "it before committing.";
constexpr std::string_view detach_conflict =
    "conflict input_draft_revision_conflict: This interaction-input draft changed in another renderer state. Reload "
    "it before detaching.";

class InputDraftWritesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // Drives one coroutine to its end on an io_context of its own, which makes the asynchronous
  // calls usable from plain test code and from several threads at once. make and what it captures
  // live until get() returns the result or rethrows the coroutine's exception.
  template <class T, class Make>
  static T run(Make make) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    io.run();
    return done.get();
  }

  DraftResult commit(std::int64_t thread_id, std::int64_t expected, ActionInputAttachment attachment) {
    return run<DraftResult>([&] {
      return input_drafts::commit_action_input_attachment(*store, thread_id, expected, std::move(attachment));
    });
  }
  DraftResult detach(std::int64_t thread_id, graph::PresentingInputOccurrence at, std::int64_t expected) {
    return run<DraftResult>(
        [&] { return input_drafts::detach_action_input_attachment(*store, thread_id, at, expected); });
  }
  // Reads without asking whether the thread exists or may be changed. A thread with no draft row
  // gives a draft with revision 0, an empty time and no answers.
  DraftResult load(std::int64_t thread_id) {
    return run<DraftResult>([&] { return input_drafts::load_draft(*store, thread_id); });
  }
  // Unlike load, this read refuses a missing thread and an imported one.
  DraftResult checked_read(std::int64_t thread_id) {
    return run<DraftResult>([&] { return input_drafts::action_input_draft(*store, thread_id); });
  }
  // The consumption as the invocation's write runs it: one write on the
  // store's road, whose refusal undoes only its own changes.
  DraftResult consume(std::int64_t thread_id, std::vector<ActionInputAttachment> captured) {
    return run<DraftResult>([&] {
      // The references in work reach the parameters of consume, which stay alive until run
      // returns.
      auto work = [&](vostrek::sqlite::Session& tx) {
        return input_drafts::consume_invocation_inputs_on(tx, thread_id, captured);
      };
      return store->write<ActionInputDraft>(work);
    });
  }

  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }

  // Every row of the three draft tables, for "nothing changed" checks.
  Rows everything() {
    // The constant first column keeps rows of different tables apart in the joined list. It is
    // also why the ORDER BY numbers below start at 2. The star brings in every column of the
    // answers and receipts, so a change in one of them shows up in the comparison.
    Rows all = rows("SELECT 'draft',thread_id,revision,updated_at FROM action_input_drafts ORDER BY thread_id");
    for (auto& row : rows("SELECT 'answer',* FROM action_input_attachments ORDER BY 2,3,4,5")) all.push_back(row);
    for (auto& row : rows("SELECT 'receipt',* FROM action_input_detach_receipts ORDER BY 2,3,4,5,6")) {
      all.push_back(row);
    }
    return all;
  }

  // Stored answers of a thread as "interaction,layer,action|source|value_json".
  Rows answers(std::int64_t thread_id) {
    // committed_at is left out because it usually depends on the clock, and without it the
    // expected rows can be written as literals. Sorting is by number, so "10,20,1" comes before
    // "10,20,3" whatever the order of the commits.
    return rows(
        "SELECT presenting_interaction_node_id||','||presenting_layer_id||','||action_id,source_node_id,value_json "
        "FROM action_input_attachments WHERE thread_id=" +
        std::to_string(thread_id) + " ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id");
  }

  std::int64_t imported_thread() {
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
        "created_at,published_at) VALUES ('import-1','sha-1',3,'{}','{}','published','1000','9000')");
    // The link to an import is what makes the draft functions treat the thread as immutable. The
    // import's id is fixed, so call this once per test.
    return conversation("conversation_import_id", "'import-1'");
  }

  // A thread with the root message every stored thread has.
  std::int64_t conversation(std::string_view columns = "", std::string_view values = "") {
    const auto id = thread("thread", columns, values);
    interaction(id, 0, "accepted");
    return id;
  }

  // Writes the row directly instead of committing, so a test can start at a chosen revision and
  // with time texts that are not numbers, such as "x12". A failed ASSERT leaves this helper but
  // not the test that called it.
  void draft_row(std::int64_t thread_id, std::int64_t revision, std::string_view updated_at) {
    auto done = connection->execute("INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES (?1,?2,?3)",
                                    thread_id, revision, updated_at);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Stores `attachment` as a commit would, with its own committed time.
  void stored_answer(const ActionInputAttachment& attachment) {
    // The JSON texts come from the storage code's own answer_texts and not from literals here, so
    // the stored form follows that function if its output changes.
    auto texts = input_drafts::answer_texts(attachment.action, attachment.value);
    ASSERT_TRUE(texts) << texts.error().display();
    auto done = connection->execute(
        "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,action_id,"
        "source_node_id,action_json,value_json,committed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
        attachment.thread_id, attachment.occurrence.presenting_interaction_node_id.value(),
        attachment.occurrence.presenting_layer_id.value(), attachment.occurrence.action_id.value(),
        attachment.source_node_id, texts->action_json, texts->value_json, attachment.committed_at);
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(InputDraftWritesTest, CommitsAtTheExpectedRevisionReplaysAndConflicts) {
  const auto thread_id = conversation();
  // Before the first commit both reads agree on the default draft, which carries nothing but the
  // thread's id.
  for (auto read : {load(thread_id), checked_read(thread_id)}) {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, (ActionInputDraft{.thread_id = thread_id}));
  }

  const auto first = occurrence(10, 20, 3);
  const auto other = occurrence(10, 20, 1);
  // The steps share one thread, and each starts from what the one before left, so their order
  // matters. For a refusal the tables are compared whole with their state before the call, and
  // revision_after and answers_after are not read.
  struct Step {
    std::string what;
    std::int64_t expected;
    ActionInputAttachment attachment;
    std::string refusal;  // empty: the commit succeeds
    std::int64_t revision_after;
    bool writes;  // a new revision and time
    Rows answers_after;
  };
  // A commit that expects revision n succeeds when the draft stands at n. It also counts as a
  // repeat, and writes nothing, when the draft stands at n+1 and the stored answer equals the one
  // sent. So the last step expects 3, finds 4 and succeeds, while the step before it expects 2,
  // finds 4 and conflicts, although its answer is still stored unchanged. The same answer sent at
  // the current revision is a new commit: 1 becomes 2.
  const std::vector<Step> steps = {
      {"a commit at 1 before the first",
       1,
       answer(thread_id, first, 4, why_json, text_value("a")),
       std::string(commit_conflict),
       0,
       false,
       {}},
      {"the first commit",
       0,
       answer(thread_id, first, 4, why_json, text_value("a")),
       "",
       1,
       true,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"its repeat",
       0,
       answer(thread_id, first, 4, why_json, text_value("a")),
       "",
       1,
       false,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"its repeat with another value",
       0,
       answer(thread_id, first, 4, why_json, text_value("b")),
       std::string(commit_conflict),
       1,
       false,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"its repeat with another question",
       0,
       answer(thread_id, first, 4, pick_json, text_value("a")),
       std::string(commit_conflict),
       1,
       false,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"an expectation ahead",
       2,
       answer(thread_id, first, 4, why_json, text_value("b")),
       std::string(commit_conflict),
       1,
       false,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"the same answer again at the current revision",
       1,
       answer(thread_id, first, 4, why_json, text_value("a")),
       "",
       2,
       true,
       {R"(10,20,3|4|{"text":"a"})"}},
      {"a second answer replaces the first",
       2,
       answer(thread_id, first, 5, pick_json, keys_value({"a", "b"})),
       "",
       3,
       true,
       {R"(10,20,3|5|{"selectedKeys":["a","b"]})"}},
      {"an answer to another occurrence",
       3,
       answer(thread_id, other, 6, why_json, text_value(" x ")),
       "",
       4,
       true,
       {R"(10,20,1|6|{"text":" x "})", R"(10,20,3|5|{"selectedKeys":["a","b"]})"}},
      {"a repeat two revisions behind",
       2,
       answer(thread_id, first, 5, pick_json, keys_value({"a", "b"})),
       std::string(commit_conflict),
       4,
       false,
       {R"(10,20,1|6|{"text":" x "})", R"(10,20,3|5|{"selectedKeys":["a","b"]})"}},
      {"a repeat of the latest commit",
       3,
       answer(thread_id, other, 6, why_json, text_value(" x ")),
       "",
       4,
       false,
       {R"(10,20,1|6|{"text":" x "})", R"(10,20,3|5|{"selectedKeys":["a","b"]})"}},
  };
  // The time of the last step that wrote. It stays empty until the first commit, which has nothing
  // earlier to be compared with.
  std::string updated_at;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const Rows before = everything();
    auto done = commit(thread_id, step.expected, step.attachment);
    if (!step.refusal.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(said(done.error()), step.refusal);
      // A refused commit must not leave a trace in the drafts, the answers or the receipts.
      EXPECT_EQ(everything(), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->revision, step.revision_after);
    EXPECT_EQ(answers(thread_id), step.answers_after);
    auto again = load(thread_id);
    ASSERT_TRUE(again) << again.error().display();
    // The draft a commit returns must match a fresh read in full, including the order of its
    // answers.
    EXPECT_EQ(*done, *again);
    // A repeat gives back the stored draft with its old time, so a caller that lost the first
    // reply sees the same result.
    if (!step.writes) {
      EXPECT_EQ(done->updated_at, updated_at);
      EXPECT_EQ(everything(), before);
      continue;
    }
    if (!updated_at.empty()) {
      // The new time must be strictly later, even when two commits fall in the same millisecond.
      EXPECT_TRUE(as_u128(done->updated_at) > as_u128(updated_at)) << done->updated_at;
    }
    updated_at = done->updated_at;
    // The written answer carries the draft's new time; the others keep theirs.
    int stamped = 0;
    for (const auto& stored : done->attachments) {
      EXPECT_EQ(stored.thread_id, thread_id);
      // A loaded answer reports the draft's current revision and not the one it was committed at,
      // so this holds for the untouched answers too.
      EXPECT_EQ(stored.draft_revision, step.revision_after);
      if (stored.occurrence == step.attachment.occurrence) {
        EXPECT_EQ(stored.committed_at, updated_at);
        EXPECT_EQ(stored.action, step.attachment.action);
        EXPECT_EQ(stored.value, step.attachment.value);
        ++stamped;
      } else {
        EXPECT_TRUE(as_u128(stored.committed_at) < as_u128(updated_at)) << stored.committed_at;
      }
    }
    // Without this count the loop would also pass if the written answer were absent from the
    // result, or stored twice for one occurrence.
    EXPECT_EQ(stamped, 1);
  }
}

TEST_F(InputDraftWritesTest, DetachesAtTheExpectedRevisionWithReceiptsForRepeats) {
  const auto thread_id = conversation();
  const auto a = occurrence(1, 2, 3);
  const auto b = occurrence(1, 2, 4);
  const auto c = occurrence(1, 2, 5);
  // These two commits bring the draft to revision 2, where the steps below begin.
  ASSERT_TRUE(commit(thread_id, 0, answer(thread_id, a, 9, why_json, text_value("a"))));
  ASSERT_TRUE(commit(thread_id, 1, answer(thread_id, b, 9, why_json, text_value("b"))));

  struct Step {
    std::string what;
    graph::PresentingInputOccurrence at;
    std::int64_t expected;
    // When set, the loop commits an answer for c at revision 3, which moves the draft to 4. This
    // is how a repeat is made to arrive too late.
    bool commit_c_first = false;  // a later change before the detach
    std::string refusal;          // empty: the detach succeeds
    std::int64_t revision_after = 0;
    bool writes = false;
    Rows answers_after;
  };
  // Detaching an occurrence without an answer at the current revision succeeds and changes
  // nothing. The detach of a takes revision 2 to 3, and its repeat at 2 succeeds as long as the
  // draft stays at 3. Once the commit of c has made it 4, the same repeat conflicts. The empty
  // answers_after of a refused step is not an expectation, since the loop compares the whole
  // tables there.
  const std::vector<Step> steps = {
      {"an occurrence without answer",
       c,
       2,
       false,
       "",
       2,
       false,
       {"1,2,3|9|{\"text\":\"a\"}", "1,2,4|9|{\"text\":\"b\"}"}},
      {"an old revision", a, 1, false, std::string(detach_conflict), 2, false, {}},
      {"an expectation ahead", a, 3, false, std::string(detach_conflict), 2, false, {}},
      {"the detach", a, 2, false, "", 3, true, {"1,2,4|9|{\"text\":\"b\"}"}},
      {"its repeat", a, 2, false, "", 3, false, {"1,2,4|9|{\"text\":\"b\"}"}},
      {"its repeat after a later change", a, 2, true, std::string(detach_conflict), 4, false, {}},
      {"the other answer at the new revision", b, 4, false, "", 5, true, {"1,2,5|9|{\"text\":\"c\"}"}},
  };
  std::string updated_at;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.commit_c_first) {
      auto committed = commit(thread_id, 3, answer(thread_id, c, 9, why_json, text_value("c")));
      ASSERT_TRUE(committed) << committed.error().display();
    }
    // Read after the optional commit, so the time compared below is the one the detach itself has
    // to pass.
    auto current = load(thread_id);
    ASSERT_TRUE(current);
    const Rows before = everything();
    auto done = detach(thread_id, step.at, step.expected);
    if (!step.refusal.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(said(done.error()), step.refusal);
      EXPECT_EQ(everything(), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->revision, step.revision_after);
    EXPECT_EQ(answers(thread_id), step.answers_after);
    if (step.writes) {
      EXPECT_TRUE(as_u128(done->updated_at) > as_u128(current->updated_at)) << done->updated_at;
    } else {
      // This covers the receipts as well: a repeat and a detach without an answer must not add
      // one.
      EXPECT_EQ(everything(), before);
    }
  }
  // Two of the successful steps really removed an answer, and they left one receipt each, from 2
  // to 3 and from 4 to 5.
  EXPECT_EQ(rows("SELECT presenting_interaction_node_id,presenting_layer_id,action_id,expected_revision,"
                 "result_revision FROM action_input_detach_receipts ORDER BY expected_revision"),
            (Rows{"1|2|3|2|3", "1|2|4|4|5"}));
}

TEST_F(InputDraftWritesTest, RefusalsLeaveTheFileAsItWas) {
  const auto plain = conversation();
  const auto imported = imported_thread();
  // The draft now stands at revision 1. The cases below that commit to this thread expect 1, so a
  // revision conflict cannot hide the serialization error they are after.
  ASSERT_TRUE(commit(plain, 0, answer(plain, occurrence(1, 2, 3), 9, why_json, text_value("a"))));
  auto binary_action = action_of(why_json);
  // nlohmann::json can hold binary data, but JSON text has no form for it, so this question cannot
  // be written out.
  binary_action.extra.emplace("blob", nlohmann::json::binary(std::vector<std::uint8_t>{1, 2}));
  auto unwritable_option = action_of(pick_json);
  // The byte 0xff never occurs in valid UTF-8. It sits in a member of the second option, so the
  // refusal shows that nested members are checked too.
  unwritable_option.options[1].extra.emplace("note", std::string("\xff"));

  // Missing and imported threads are refused with the same words. Consumption has a text of its
  // own, spelled out in its two cases.
  const auto missing_text = [](std::int64_t id) {
    return "incompatible: thread " + std::to_string(id) + " is missing or immutable";
  };
  // The calls are stored as functions and run in the loop, after the snapshot they are compared
  // with has been taken.
  struct Case {
    std::string what;
    std::function<DraftResult()> call;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"commit to a missing thread",
       [&] { return commit(999, 0, answer(999, occurrence(1, 2, 3), 9, why_json, text_value("a"))); },
       missing_text(999)},
      {"commit to an imported thread",
       [&] { return commit(imported, 0, answer(imported, occurrence(1, 2, 3), 9, why_json, text_value("a"))); },
       missing_text(imported)},
      {"detach on a missing thread", [&] { return detach(999, occurrence(1, 2, 3), 0); }, missing_text(999)},
      {"detach on an imported thread", [&] { return detach(imported, occurrence(1, 2, 3), 0); },
       missing_text(imported)},
      {"the checked read of a missing thread", [&] { return checked_read(999); }, missing_text(999)},
      {"the checked read of an imported thread", [&] { return checked_read(imported); }, missing_text(imported)},
      {"a value that is not UTF-8",
       [&] { return commit(plain, 1, answer(plain, occurrence(1, 2, 4), 9, why_json, text_value("\xff"))); },
       "serialization: a JSON string is not valid UTF-8"},
      {"a question with a binary member",
       [&] {
         auto attachment = answer(plain, occurrence(1, 2, 4), 9, why_json, text_value("a"));
         // The prepared action replaces the parsed one because parsing JSON text could not have
         // produced the binary member.
         attachment.action = binary_action;
         return commit(plain, 1, attachment);
       },
       "serialization: binary values have no compact JSON text"},
      {"an option with a member that is not UTF-8",
       [&] {
         // The selected key is "a" while the bad bytes belong to option "b", so the refusal comes
         // from writing the question and not from the value.
         auto attachment = answer(plain, occurrence(1, 2, 4), 9, pick_json, keys_value({"a"}));
         attachment.action = unwritable_option;
         return commit(plain, 1, attachment);
       },
       "serialization: a JSON string is not valid UTF-8"},
      {"consumption on a missing thread", [&] { return consume(999, {}); },
       "incompatible: Invocation input thread is missing or immutable"},
      {"consumption on an imported thread", [&] { return consume(imported, {}); },
       "incompatible: Invocation input thread is missing or immutable"},
  };
  const Rows before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = c.call();
    ASSERT_FALSE(done);
    EXPECT_EQ(said(done.error()), c.refusal);
    EXPECT_EQ(everything(), before);
  }
  // The unchecked read takes any thread.
  for (const std::int64_t id : {std::int64_t{999}, imported}) {
    auto read = load(id);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, (ActionInputDraft{.thread_id = id}));
  }
}

TEST_F(InputDraftWritesTest, NextTimestampIsOnePastTheLaterStoredNumberAndNeverBeforeTheClock) {
  // floor is passed to the function directly, and stored is the time in the draft row. Both are
  // texts, so the cases can also try forms that are not plain numbers.
  struct Case {
    std::string floor;
    std::optional<std::string> stored;  // none: no draft row
    std::string next;                   // empty: the clock
    std::string refusal;
  };
  // The result is the larger of the clock and one past the larger number. Floor "1000" with stored
  // "x12" gives 0 for the second and 1001 in all, which is far below the clock, so the clock wins.
  // A leading plus is accepted, while a minus sign, a leading space, letters, a lone plus and an
  // empty text count as 0. One below the 128-bit limit may still be raised to it, but the limit
  // itself is refused.
  const std::vector<Case> cases = {
      {"1000", "x12", "", ""},
      {"", std::nullopt, "", ""},
      {std::string(far_future), "abc", std::string(after_far_future), ""},
      {"1000", "+" + std::string(far_future), std::string(after_far_future), ""},
      {"+" + std::string(far_future), "1000", std::string(after_far_future), ""},
      {"+", "-" + std::string(far_future), "", ""},
      {" 1", "", "", ""},
      // Too large for 128 bits counts as 0.
      {std::string(far_future), "340282366920938463463374607431768211456", std::string(after_far_future), ""},
      {"340282366920938463463374607431768211454", std::nullopt, std::string(u128_max), ""},
      {std::string(u128_max), std::nullopt, "", "incompatible: Input confirmation epoch overflow"},
      {"1", "+" + std::string(u128_max), "", "incompatible: Input confirmation epoch overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.floor + " / " + c.stored.value_or("no row"));
    // A new thread for each case, so a draft row left by an earlier case cannot affect this one.
    const auto thread_id = conversation();
    if (c.stored) draft_row(thread_id, 1, *c.stored);
    const auto before = clock_now();
    auto next = input_drafts::next_draft_timestamp(*connection, c.floor, thread_id);
    const auto after = clock_now();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(next);
      EXPECT_EQ(said(next.error()), c.refusal);
      continue;
    }
    ASSERT_TRUE(next) << next.error().display();
    if (c.next.empty()) {
      // The two clock readings around the call enclose the stamp. Both ends are included because
      // all three may fall in the same millisecond.
      EXPECT_TRUE(as_u128(*next) >= before && as_u128(*next) <= after) << *next;
    } else {
      EXPECT_EQ(*next, c.next);
    }
  }

  // A commit takes the thread's time as its floor.
  const auto ahead = conversation();
  // This thread has no draft row, so its own updated_at is the one place the expected time can
  // come from.
  exec("UPDATE threads SET updated_at='" + std::string(far_future) + "' WHERE id=" + std::to_string(ahead));
  auto done = commit(ahead, 0, answer(ahead, occurrence(1, 2, 3), 9, why_json, text_value("a")));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->updated_at, after_far_future);
  // The answer gets the same stamp as the draft, not a second one taken later.
  EXPECT_EQ(done->attachments.at(0).committed_at, after_far_future);
}

TEST_F(InputDraftWritesTest, ConsumptionTakesOnlyTheAnswersStillAsCaptured) {
  // captured is a function of the thread id because the thread is created in the loop, after this
  // table has been built.
  struct Case {
    std::string what;
    std::string draft_time;  // empty: no draft row
    std::function<std::vector<ActionInputAttachment>(std::int64_t)> captured;
    std::string refusal;  // empty: consumed
    std::int64_t revision_after = 0;
    std::string time_after;  // "clock", or the exact text
    Rows answers_after;
  };
  const auto a = occurrence(1, 2, 3);
  const auto b = occurrence(1, 2, 4);
  const auto c = occurrence(1, 5, 1);
  // The three answers every case starts with, as the invocation captured them.
  auto stored_a = [&](std::int64_t t) { return answer(t, a, 7, why_json, text_value("a"), "1500"); };
  auto stored_b = [&](std::int64_t t) { return answer(t, b, 7, pick_json, keys_value({"a", "b"}), "1501"); };
  auto stored_c = [&](std::int64_t t) { return answer(t, c, 8, why_json, text_value("c"), "1502"); };
  // In the order answers() sorts them, so all[1] and all[2] are what remains when the first answer
  // is consumed.
  const Rows all = {R"(1,2,3|7|{"text":"a"})", R"(1,2,4|7|{"selectedKeys":["a","b"]})", R"(1,5,1|8|{"text":"c"})"};
  // The draft starts at revision 4. Consuming at least one answer makes one new revision, 5,
  // however many are taken. If none still match, the revision and the time 1700 stay. The thread
  // without a draft has nothing stored to match, so it succeeds with the default draft.
  const std::vector<Case> cases = {
      {"nothing to consume", "1700", [](std::int64_t) { return std::vector<ActionInputAttachment>{}; }, "", 4, "1700",
       all},
      {"all three present",
       "1700",
       [&](std::int64_t t) {
         return std::vector{stored_a(t), stored_b(t), stored_c(t)};
       },
       "",
       5,
       "clock",
       {}},
      {"each changed after the capture", "1700",
       [&](std::int64_t t) {
         // Each of the five copies differs from its stored answer in a single field: value,
         // committed time, source, question or key order. None may be consumed, so a comparison
         // that skipped one of these fields would fail here.
         auto value = stored_a(t);
         value.value = text_value("a ");
         auto committed = stored_b(t);
         committed.committed_at = "1600";
         auto source = stored_c(t);
         source.source_node_id = 9;
         auto question = stored_a(t);
         question.action = action_of(R"({"control":"text","prompt":"Why not?"})");
         auto keys = stored_b(t);
         // The same keys in another order make a different answer.
         keys.value = keys_value({"b", "a"});
         return std::vector{value, committed, source, question, keys};
       },
       "", 4, "1700", all},
      {"one present under a time ahead of the clock",
       std::string(far_future),
       [&](std::int64_t t) {
         // The changed answer comes first and is passed over without a refusal, and the matching
         // one after it is still consumed. The new time is one past the draft's, because that is
         // ahead of the clock.
         auto changed = stored_b(t);
         changed.value = keys_value({"a"});
         return std::vector{changed, stored_a(t)};
       },
       "",
       5,
       std::string(after_far_future),
       {all[1], all[2]}},
      {"the second of another thread", "1700",
       [&](std::int64_t t) {
         // The first answer matches and could be consumed, but the second carries another thread's
         // id. The refusal must undo the whole write, so all three answers are expected to remain.
         return std::vector{stored_a(t), stored_b(t + 1000)};
       },
       "incompatible: Invocation input belongs to another thread", 4, "1700", all},
      {"a thread without draft", "", [&](std::int64_t t) { return std::vector{stored_a(t)}; }, "", 0, "", {}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    const auto thread_id = conversation();
    if (!one.draft_time.empty()) {
      draft_row(thread_id, 4, one.draft_time);
      stored_answer(stored_a(thread_id));
      stored_answer(stored_b(thread_id));
      stored_answer(stored_c(thread_id));
    }
    const auto before = clock_now();
    auto done = consume(thread_id, one.captured(thread_id));
    const auto after = clock_now();
    // Checked before the branch on refusal, since the stored answers and the revision must be
    // right in both outcomes.
    EXPECT_EQ(answers(thread_id), one.answers_after);
    auto read = load(thread_id);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->revision, one.revision_after);
    if (!one.refusal.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(said(done.error()), one.refusal);
      EXPECT_EQ(read->updated_at, one.time_after);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, *read);
    // The marker is for cases where one past the stored time, 1701, lies behind the clock. The
    // exact stamp is then unknown, so it is held between the two readings.
    if (one.time_after == "clock") {
      EXPECT_TRUE(as_u128(done->updated_at) >= before && as_u128(done->updated_at) <= after) << done->updated_at;
    } else {
      EXPECT_EQ(done->updated_at, one.time_after);
    }
  }
}

// Two handles on one file, so the commits meet at SQLite's write lock and
// not only in one store's queue.
TEST_F(InputDraftWritesTest, TwoCommitsAtOneExpectedRevisionGiveOneCommitAndOneConflict) {
  // Opens the same database file as the fixture's store, as a second handle with the same blocking
  // setting.
  auto second = SqliteProductStore::open(dir / "product.sqlite3", {.blocking = blocking});
  ASSERT_TRUE(second) << second.error().display();
  const std::vector<const SqliteProductStore*> stores = {&*store, &*second};
  const auto thread_id = conversation();
  const auto at = occurrence(1, 2, 3);
  constexpr int rounds = 8;
  // The round number is also the expected revision. Exactly one commit per round succeeds, so the
  // draft stands at 0 in round 0, at 1 in round 1, and so on.
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Both slots start with an error whose text is not the conflict's, so a writer that never
    // stored its result would fail the check below.
    std::vector<DraftResult> results(2, std::unexpected(StorageError::incompatible_schema("not run")));
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      // w is copied because the loop changes it while the thread may still be starting. Each
      // thread writes its own element of results, so no lock is needed.
      writers.emplace_back([&, w] {
        // The two writers must send different texts, such as "2/0" and "2/1" in round 2. With
        // equal answers the later one would count as a repeat of the first and succeed, and there
        // would be no conflict to see.
        auto attachment =
            answer(thread_id, at, 9, why_json, text_value(std::to_string(round) + "/" + std::to_string(w)));
        results[w] = run<DraftResult>(
            [&] { return input_drafts::commit_action_input_attachment(*stores[w], thread_id, round, attachment); });
      });
    }
    // The results may be read only after both threads have ended.
    for (auto& writer : writers) writer.join();
    int committed = 0;
    for (int w = 0; w < 2; ++w) {
      if (results[w]) {
        ++committed;
        // The stored answer must be the one from the writer that was told it succeeded, not the
        // loser's.
        EXPECT_EQ(answers(thread_id),
                  (Rows{"1,2,3|9|{\"text\":\"" + std::to_string(round) + "/" + std::to_string(w) + "\"}"}));
      } else {
        EXPECT_EQ(said(results[w].error()), commit_conflict);
      }
    }
    EXPECT_EQ(committed, 1);
    // The revision rises by one per round, which shows that the refused commit did not advance it.
    EXPECT_EQ(rows("SELECT revision FROM action_input_drafts"), (Rows{std::to_string(round + 1)}));
  }
}

}  // namespace input_drafts_writes_test
