// The thread routes against the real app server binary and its
// product.sqlite3, with rows written beside it by plain SQL; with the
// runtime options, against the real graph server behind the failure
// forwarder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/records/approval/approval_request.h"
#include "app_server/storage/sqlite/runs/approvals.h"
#include "fixtures/app_server.h"
#include "fixtures/composer.h"
#include "fixtures/git.h"
#include "testing/failure_forwarder.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::testing {
namespace routes_threads_test {

using nlohmann::json;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

std::string threads_id(std::int64_t value) { return std::to_string(value); }

// The answer's JSON, with its status checked.
json threads_answer(const std::optional<RawResponse>& answer, int status) {
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // The early return stands in for it: a missing answer is recorded as a failure and the caller
  // gets a null JSON value instead of a dereferenced empty optional.
  EXPECT_TRUE(answer.has_value());
  if (!answer) return json();
  EXPECT_EQ(answer->status, status) << answer->body;
  // With exceptions turned off, a body that isn't JSON comes back as a discarded value, so the
  // caller's comparisons fail and the test goes on.
  return json::parse(answer->body, nullptr, false);
}

// The text of the JSON object that follows `key` in `body`, braces
// balanced (the records hold no braces inside strings).
std::string threads_object_after(const std::string& body, std::string_view key) {
  // `key` has to end right where the object opens, colon included, since the copy starts at the
  // first byte after it. In {"thread":{"a":{}},"b":1} the key "thread": gives {"a":{}}: depth goes
  // 1, 2, 1, 0 and the copy stops at that last brace.
  const auto start = body.find(key);
  if (start == std::string::npos) return {};
  const auto open = start + key.size();
  int depth = 0;
  for (auto at = open; at < body.size(); ++at) {
    if (body[at] == '{') ++depth;
    if (body[at] == '}' && --depth == 0) return body.substr(open, at - open + 1);
  }
  // The braces never closed, so a truncated body gives an empty string, as a missing key does.
  return {};
}

std::vector<std::int64_t> threads_ids_of(const json& list) {
  std::vector<std::int64_t> ids;
  // The list's order is kept, so callers can compare the result with an expected order and not
  // just a set of ids.
  for (const auto& item : list) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

// Rows of the thread routes' fixtures, on the running server's file.
class ThreadRows {
 public:
  // Only a reference is kept, so the file, and the server that owns it, must outlive this object.
  explicit ThreadRows(ProductFile& file) : file_(file) {}

  // The two extra arguments are spliced in as raw SQL and must pair up, each starting with its own
  // comma, as in ",conversation_import_id" with ",'staging'". Left empty, they leave the remaining
  // columns at the schema's defaults.
  void thread(std::int64_t id, std::string_view created_at, std::string_view updated_at,
              std::string_view more_columns = "", std::string_view more_values = "") {
    file_.exec("INSERT INTO threads(id,title,created_at,updated_at" + std::string(more_columns) + ") VALUES (" +
               threads_id(id) + ",'thread " + threads_id(id) + "','" + std::string(created_at) + "','" +
               std::string(updated_at) + "'" + std::string(more_values) + ")");
  }
  // The message's id.
  std::int64_t message(std::int64_t thread_id, std::int64_t sequence, std::string_view status,
                       std::optional<std::int64_t> graph_node = std::nullopt) {
    // A missing graph node is written as the bare word NULL; in quotes it would be stored as text.
    file_.exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id) VALUES (" +
               threads_id(thread_id) + "," + threads_id(sequence) + ",'message " + threads_id(sequence) + "','1000','" +
               std::string(status) + "'," + (graph_node ? threads_id(*graph_node) : std::string("NULL")) + ")");
    // The new row's id is read back as the largest one, which relies on ids growing and on no
    // other insert coming between the two statements.
    return std::stoll(file_.rows("SELECT max(id) FROM interactions").front());
  }
  // An invocation of `source`'s action (numbered as its result) that
  // started `result`; the user's, or an agent's child.
  void invocation(std::int64_t source, std::int64_t result, bool agent = false) {
    // The result's id doubles as the action id, so two invocations with different results never
    // share an action.
    file_.exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "agent_invoked) VALUES (" +
        threads_id(source) + "," + threads_id(result) + "," + threads_id(result) + ",'1000'," + (agent ? "1" : "0") +
        ")");
  }
  void agent_child(std::int64_t source, std::int64_t result) { invocation(source, result, true); }
  void approval_request(std::int64_t interaction_id) {
    // The action goes through the server's own encoder, so the stored JSON has the form the server
    // reads. It is then placed between single quotes, so the command and directory must contain
    // none.
    auto action = storage::sqlite::approvals::json(
        approval::ApprovalAction{approval::ApprovalAction::Command{.command = "git status", .working_directory = "/"}});
    // A failed ASSERT leaves only this helper; the calling test carries on without the approval
    // row.
    ASSERT_TRUE(action) << action.error().display();
    file_.exec(
        "INSERT INTO approval_requests(request_id,interaction_id,complete_call_id,harness_session_id,title,reason,"
        "action_json,scope_keys_json,scope_description,created_at) VALUES ('request-" +
        threads_id(interaction_id) + "'," + threads_id(interaction_id) + ",'call','session','Run','Needs it','" +
        *action + "','[]','here','1000')");
  }
  void archive(std::int64_t thread_id, std::string_view at) {
    file_.exec("UPDATE threads SET archived_at='" + std::string(at) + "' WHERE id=" + threads_id(thread_id));
  }
  void stop_request(std::int64_t interaction_id, std::string_view error) {
    // `error` is an SQL expression, not plain text: pass NULL for a stop that is still open, or a
    // literal with its own quotes for one that failed.
    file_.exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + threads_id(interaction_id) +
               "," + std::string(error) + ")");
  }
  // Its header is the export fixture's, without invocations.
  void conversation_import(std::string_view import_id, std::string_view state) {
    std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / "conversation.jsonl", std::ios::binary);
    std::string line;
    std::getline(in, line);
    // Only the first line of the export is used. If the fixture can't be opened, the line is empty
    // and this parse throws, which ends the test here instead of storing an empty header.
    json header = json::parse(line);
    header.erase("recordType");
    header["invocations"] = json::array();
    // Only a published import gets a publication time; in other states the column stays NULL. The
    // header is spliced between single quotes, so it must hold none.
    file_.exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at,"
        "published_at) VALUES ('" +
        std::string(import_id) + "','sha-" + std::string(import_id) + "',1,'{}','" + header.dump() + "','" +
        std::string(state) + "','1000'," + (state == "published" ? "'9000'" : "NULL") + ")");
  }

 private:
  ProductFile& file_;
};

// ---- Lists and detail --------------------------------------------------

struct ListedThread {
  std::int64_t id;
  std::optional<std::string> activity;  // none: no member at all
  // True wherever a run is still going, an agent's child included; paused and interrupted runs
  // don't block.
  bool archive_blocked;
  // Interrupted runs count too: thread 7 has one paused and one interrupted, which makes 2.
  std::int64_t paused_runs;
  bool imported;
};

TEST(ThreadListRoutes, TheWorkingListShowsVisibleThreadsInOrderWithWhatTheirTurnsDerive) {
  ComposerServer world(false);
  ThreadRows rows(world.file());
  // Quiet, and two ties on the update time broken by creation, then id.
  rows.thread(1, "1000", "2000");
  rows.message(1, 0, "accepted");
  rows.thread(2, "1500", "2000");
  rows.message(2, 0, "accepted");
  rows.thread(3, "1500", "2000");
  rows.message(3, 0, "accepted");
  // A latest message that failed beside an invoke run still running.
  rows.thread(4, "1000", "9000");
  const auto source = rows.message(4, 0, "accepted");
  const auto running = rows.message(4, 1, "running");
  rows.invocation(source, running);
  // The failed message has the highest sequence, so a status taken from the latest message alone
  // would hide the run at sequence 1. The list must still say "running".
  rows.message(4, 2, "failed");
  // A running turn with an open stop; one whose stop failed.
  rows.thread(5, "1000", "8000");
  // An open stop turns the running turn into "stopping"; in thread 6 the recorded error turns it
  // back to "running".
  rows.stop_request(rows.message(5, 0, "running"), "NULL");
  rows.thread(6, "1000", "7000");
  rows.stop_request(rows.message(6, 0, "running"), "'could not stop'");
  // Runs a restart left paused and interrupted.
  rows.thread(7, "1000", "6000");
  rows.message(7, 0, "paused");
  rows.message(7, 1, "interrupted");
  // An agent's child running, with and without an open approval.
  rows.thread(8, "1000", "5000");
  const auto parent = rows.message(8, 0, "accepted");
  const auto child = rows.message(8, 1, "running");
  rows.agent_child(parent, child);
  rows.approval_request(child);
  rows.thread(9, "1000", "4000");
  const auto quiet_parent = rows.message(9, 0, "accepted");
  const auto quiet_child = rows.message(9, 1, "running");
  rows.agent_child(quiet_parent, quiet_child);
  // Imports staging and published, and a thread of another surface.
  rows.conversation_import("staging", "staging");
  rows.conversation_import("published", "published");
  // Its update time is the newest of all, so if the staging import leaked into the list it would
  // come first.
  rows.thread(10, "1000", "9500", ",conversation_import_id", ",'staging'");
  rows.message(10, 0, "accepted");
  rows.thread(11, "1000", "3000", ",conversation_import_id", ",'published'");
  rows.message(11, 0, "accepted");
  // The server's own profile thread is of another surface.
  const auto profile = world.file().rows("SELECT id FROM threads WHERE surface='personal_presentation_profile'");

  // Newest update first, then newest creation, then highest id. Threads 1, 2 and 3 share the
  // update time 2000: 1 goes last for its earlier creation, and 3 precedes 2 by id. Thread 9 shows
  // no activity for its agent's child, yet can't be archived; the same child with an open approval
  // makes thread 8 "needs_approval".
  const std::vector<ListedThread> expected = {
      {4, "running", true, 0, false},     {5, "stopping", true, 0, false},       {6, "running", true, 0, false},
      {7, std::nullopt, false, 2, false}, {8, "needs_approval", true, 0, false}, {9, std::nullopt, true, 0, false},
      {11, std::nullopt, false, 0, true}, {3, std::nullopt, false, 0, false},    {2, std::nullopt, false, 0, false},
      {1, std::nullopt, false, 0, false},
  };
  for (const auto& session : {write_cookie, read_only_cookie}) {
    const json list = threads_answer(world.request("GET", "/api/threads", {session}), 200);
    // An ASSERT, because the loop below indexes the list by the expected positions.
    ASSERT_EQ(list["threads"].size(), expected.size()) << list.dump();
    for (std::size_t at = 0; at < expected.size(); ++at) {
      const json& thread = list["threads"][at];
      const ListedThread& want = expected[at];
      SCOPED_TRACE("thread " + threads_id(want.id));
      EXPECT_EQ(thread["id"], want.id);
      if (want.activity) {
        EXPECT_EQ(thread["activity"], *want.activity);
      } else {
        EXPECT_FALSE(thread.contains("activity")) << thread.dump();
      }
      EXPECT_EQ(thread["archiveBlocked"], want.archive_blocked);
      EXPECT_EQ(thread["pausedRuns"], want.paused_runs);
      EXPECT_EQ(thread["imported"], want.imported);
    }
  }

  // Each record is the same bytes in the list and in the detail.
  const auto listed = world.request("GET", "/api/threads", {write_cookie});
  ASSERT_TRUE(listed);
  for (const auto& want : expected) {
    const auto detail = world.request("GET", "/api/threads/" + threads_id(want.id), {write_cookie});
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->status, 200) << detail->body;
    const std::string thread = threads_object_after(detail->body, "\"thread\":");
    EXPECT_NE(listed->body.find(thread), std::string::npos) << thread;
  }

  // The staging import and the other surface are not found by id either.
  const json staging = threads_answer(world.request("GET", "/api/threads/10", {write_cookie}), 404);
  EXPECT_EQ(staging, json({{"error", "Not found: thread 10"}}));
  for (const auto& id : profile) {
    // An id of zero or below would be refused with 422 before the lookup, so only positive ids can
    // show the 404.
    if (std::stoll(id) > 0) threads_answer(world.request("GET", "/api/threads/" + id, {read_only_cookie}), 404);
  }
}

TEST(ThreadListRoutes, TheArchiveListsLatestArchivedFirstAndAnEmptyStoreAnswersEmptyLists) {
  ComposerServer world(false);
  for (const auto* path : {"/api/threads", "/api/threads/archived"}) {
    const auto answer = world.request("GET", path, {read_only_cookie});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Compared as exact text, so an empty store must answer with an empty array, not null or a
    // missing member.
    EXPECT_EQ(answer->body, R"({"threads":[]})");
  }
  ThreadRows rows(world.file());
  for (std::int64_t id = 1; id <= 4; ++id) {
    rows.thread(id, "1000", "1000");
    rows.message(id, 0, "accepted");
  }
  // Threads 1 and 2 share one archive time, so their order rests on the id alone, higher first;
  // thread 3 is later and leads. Thread 4 stays unarchived and is all the working list may show.
  rows.archive(1, "2025-03-01T09:30:12.345Z");
  rows.archive(2, "2025-03-01T09:30:12.345Z");
  rows.archive(3, "2025-04-01T00:00:00.000Z");
  const json archived = threads_answer(world.request("GET", "/api/threads/archived", {write_cookie}), 200);
  EXPECT_EQ(threads_ids_of(archived["threads"]), (std::vector<std::int64_t>{3, 2, 1}));
  const json working = threads_answer(world.request("GET", "/api/threads", {write_cookie}), 200);
  EXPECT_EQ(threads_ids_of(working["threads"]), (std::vector<std::int64_t>{4}));

  // The cookie is present but its value is wrong, so the refusal depends on the value being
  // checked.
  const auto refused = world.request("GET", "/api/threads", {"Cookie: vostrek_control=other"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"error":"A valid Vostrek desktop session is required."})");
}

TEST(ThreadDetailRoute, PathIdsAreCheckedBeforeAnyReadAndANonImportedThreadHasNoHistory) {
  ComposerServer world(false);
  ThreadRows rows(world.file());
  rows.thread(1, "1000", "1000");
  rows.message(1, 0, "accepted");
  // None of these threads exists, so 422 instead of 404 shows that the range check comes before
  // the lookup. "abc" below isn't a number at all and gets 400.
  for (const auto* target : {"/api/threads/0", "/api/threads/-3", "/api/threads/0/interactions"}) {
    const json refused = threads_answer(world.request("GET", target, {write_cookie}), 422);
    EXPECT_EQ(refused, json({{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}));
  }
  const auto text = world.request("GET", "/api/threads/abc", {write_cookie});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 400);

  const json detail = threads_answer(world.request("GET", "/api/threads/1", {read_only_cookie}), 200);
  EXPECT_EQ(detail["importedInvocationHistory"], json::array());
  EXPECT_EQ(detail["invocationInventoryAvailable"], true);  // no bound interaction to look up
  EXPECT_EQ(detail["interactions"].size(), 1U);
  EXPECT_EQ(detail["conversationCompatibility"]["threadId"], 1);
  const json interactions = threads_answer(world.request("GET", "/api/threads/1/interactions", {write_cookie}), 200);
  // Both routes must give the same interactions for a thread, though they are read here with
  // different sessions.
  EXPECT_EQ(interactions["interactions"], detail["interactions"]);
}

}  // namespace routes_threads_test
}  // namespace vostrek::app_server::testing
