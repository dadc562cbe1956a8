// The app server killed with SIGKILL while sixteen clients commit and
// detach answers and save context drafts: the file it leaves reopens and
// validates, and each draft counts exactly the changes that took effect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/store.h"
#include "fixtures/composer.h"
#include "support/async/blocking_pool.h"

namespace vostrek::app_server::testing {
namespace killed_composer_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

const ScriptedRoute canonical_route{"POST", "/api/control/input-action-occurrences/canonical"};
constexpr int clients = 16;
// Client i works only on thread first_thread + i, here 100 to 115. No two clients share a draft,
// so the revision a client tracks moves through its own requests alone.
constexpr std::int64_t first_thread = 100;

// What one client saw of its thread: the changes answered, and whether one
// more was on its way when the server died.
struct Seen {
  // Holds the revision from the last 200 answer and goes out as expectedRevision with the next
  // change. It starts at 0, which also stands for a thread without a stored draft row.
  std::int64_t input_changes = 0;
  // Set before a request is sent and cleared once an answer arrives. If it is still true at the
  // end, the last change may or may not have been committed, and the final check has to accept
  // both.
  bool input_in_flight = false;
  std::int64_t draft_revision = 0;
  bool draft_in_flight = false;
};

// Each client thread alternates one attachment change with one context draft save and records the
// last answered revision of each in its own Seen. The main thread kills the server under that
// load, joins the clients, reopens the file and compares the stored revisions with those records.
TEST(KilledComposer, TheFileReopensAndEveryRevisionCountsItsChanges) {
  ComposerServer world;
  auto& graph = world.graph();
  ASSERT_EQ(graph.failure, "");
  const Json pick = {
      {"presentingInteractionNodeId", graph.first}, {"presentingLayerId", graph.first_layer}, {"actionId", graph.pick}};
  // The graph server vouches for the question in its own thread; the
  // forwarder gives that answer for every thread of the clients.
  const auto canonical = graph.server.control(
      "POST", canonical_route.pattern,
      Json{{"destinationProjectId", 7}, {"destinationThreadId", 70}, {"occurrence", pick}, {"requireEditable", true}}
          .dump());
  ASSERT_TRUE(canonical);
  ASSERT_EQ(canonical->status, 200) << canonical->body;
  const std::string action = canonical->body;
  // One route serves two kinds of request, told apart by their body: those naming
  // includeConsumerState get the eligibility answer, the rest the captured canonical body. The
  // string is captured by copy, so the handler does not depend on this local.
  world.forwarder().rewrite(canonical_route, [action](const vostrek::testing::SeenRequest& seen, ScriptedAnswer) {
    if (seen.body.find("includeConsumerState") != std::string::npos) {
      return ScriptedAnswer::json(200, R"({"composerEligible":true,"editable":true})");
    }
    return ScriptedAnswer::json(200, action);
  });
  const Json snapshot_target = {
      {"nodeId", graph.first_node}, {"sourceInteractionNodeId", graph.first}, {"sourceLayerId", graph.first_layer}};
  const auto snapshot =
      graph.server.control("POST", "/api/control/context-occurrences/canonical", snapshot_target.dump());
  ASSERT_TRUE(snapshot);
  // Project 7 is the destinationProjectId named in the canonical request above, and the loop below
  // moves the clients' threads into it.
  world.file().exec(
      "INSERT INTO projects(id,name,path,created_at,updated_at) "
      "VALUES (7,'p','/work/p','1','1')");
  for (int i = 0; i < clients; ++i) {
    world.file().thread(first_thread + i, "1000", graph.first_node * 1000 + i);
    world.file().exec("UPDATE threads SET project_id=7 WHERE id=" + std::to_string(first_thread + i));
  }

  std::atomic<bool> stop = false;
  // Sized before the threads start, so the vector never reallocates under them. Each client writes
  // only its own element, and the main thread reads them after the joins, so no lock is needed.
  std::vector<Seen> seen(clients);
  std::vector<std::thread> running;
  const std::uint16_t port = world.server().port();
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop goes on changing it. Everything else is captured by
    // reference and must outlive the joins below.
    running.emplace_back([&, i] {
      const std::string thread = std::to_string(first_thread + i);
      const auto send = [&](std::string_view method, const std::string& target, const std::string& body) {
        std::vector<std::string> headers = {write_cookie};
        if (!body.empty()) headers.push_back(json_content);
        return vostrek::testing::send_request(port, vostrek::testing::request_text(method, target, headers, body),
                                              std::chrono::seconds(10));
      };
      Seen& mine = seen[i];
      // A client normally leaves through a missing answer once the server is dead; stop is the
      // second way out, read between rounds.
      for (int step = 0; !stop; ++step) {
        // An answer or its removal, at the revision last answered.
        mine.input_in_flight = true;
        std::optional<vostrek::testing::RawResponse> answer;
        // Steps run in threes: two answers, then a removal. With the key chosen by parity, steps 0
        // to 5 give a, b, removal, b, a, removal, so no answer repeats the value already stored
        // and every request is a real change.
        if (step % 3 == 2) {
          answer = send("DELETE",
                        "/api/threads/" + thread + "/input-draft/attachments/" + std::to_string(graph.first) + "/" +
                            std::to_string(graph.first_layer) + "/" + std::to_string(graph.pick) +
                            "?expectedRevision=" + std::to_string(mine.input_changes),
                        "");
        } else {
          answer = send("PUT", "/api/threads/" + thread + "/input-draft/attachments",
                        Json{{"occurrence", pick},
                             {"value", {{"selectedKeys", {step % 2 == 0 ? "a" : "b"}}}},
                             {"expectedRevision", mine.input_changes}}
                            .dump());
        }
        // Returning here leaves input_in_flight true, which is how the main thread learns that the
        // outcome of this change is unknown.
        if (!answer) return;
        mine.input_in_flight = false;
        // A failed ASSERT inside the lambda records the failure and ends this client only; the
        // other clients and the main thread carry on.
        ASSERT_EQ(answer->status, 200) << answer->body;
        mine.input_changes = Json::parse(answer->body)["revision"].get<std::int64_t>();

        mine.draft_in_flight = true;
        Json save = {{"target", snapshot_target},
                     {"targetNode", Json::parse(snapshot->body)},
                     {"text", "note " + std::to_string(step)}};
        // The first save has no earlier revision to name, so the member is left out until one has
        // been answered.
        if (mine.draft_revision > 0) save["expectedRevision"] = mine.draft_revision;
        answer = send("PUT", "/api/threads/" + thread + "/context-drafts/d" + thread, save.dump());
        if (!answer) return;
        mine.draft_in_flight = false;
        ASSERT_EQ(answer->status, 200) << answer->body;
        mine.draft_revision = Json::parse(answer->body)["revision"].get<std::int64_t>();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The kill comes before stop is set, so that it lands while requests are under way. Setting stop
  // first would let the clients finish and leave an idle server to kill. The wait makes sure the
  // process is gone before its file is opened.
  world.server().process().send_signal(SIGKILL);
  world.server().process().wait();
  stop = true;
  for (auto& client : running) client.join();

  // Opening runs the store's validation of the schema and its invariants.
  auto blocking = std::make_shared<vostrek::async::BlockingPool>(1);
  auto reopened = storage::sqlite::SqliteProductStore::open(world.server().folder().data() / "product.sqlite3",
                                                            {.blocking = blocking});
  ASSERT_TRUE(reopened) << reopened.error().display();
  ProductFile file(world.server().folder().data());
  // SQLite answers a sound file with the single row "ok", while foreign_key_check lists one row
  // per violation and so must return none.
  EXPECT_EQ(file.rows("PRAGMA integrity_check"), Rows{"ok"});
  EXPECT_EQ(file.rows("PRAGMA foreign_key_check"), Rows{});
  std::int64_t changes = 0;
  for (int i = 0; i < clients; ++i) {
    const std::string thread = std::to_string(first_thread + i);
    const Seen& mine = seen[i];
    changes += mine.input_changes;
    const auto revision = file.rows("SELECT revision FROM action_input_drafts WHERE thread_id=" + thread);
    const std::int64_t stored = revision.empty() ? 0 : std::stoll(revision[0]);
    // With 7 answered and another change in flight, 7 or 8 may be stored; with nothing in flight,
    // only 7. A stored 6 would mean an answered change was lost, and 9 that one was counted twice.
    EXPECT_TRUE(stored == mine.input_changes || (mine.input_in_flight && stored == mine.input_changes + 1))
        << thread << ": stored " << stored << ", answered " << mine.input_changes;
    // Each receipt is of one removal that produced a revision this draft
    // reached.
    EXPECT_EQ(file.rows("SELECT count(*) FROM action_input_detach_receipts WHERE "
                        "thread_id=" +
                        thread + " AND (result_revision<>expected_revision+1 OR result_revision>" +
                        std::to_string(stored) + ")"),
              Rows{"0"})
        << thread;
    const auto draft = file.rows("SELECT revision FROM node_context_drafts WHERE thread_id=" + thread);
    const std::int64_t draft_stored = draft.empty() ? 0 : std::stoll(draft[0]);
    EXPECT_TRUE(draft_stored == mine.draft_revision ||
                (mine.draft_in_flight && draft_stored == mine.draft_revision + 1))
        << thread << ": stored " << draft_stored << ", answered " << mine.draft_revision;
  }
  // The run did some work before the kill.
  EXPECT_GT(changes, clients);
}

}  // namespace killed_composer_test
}  // namespace vostrek::app_server::testing
