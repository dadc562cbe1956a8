// The node-context draft and confirmation routes against the real app
// server, its product.sqlite3 and a real graph server, with a forwarder in
// front of the graph server for its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/composer.h"

namespace vostrek::app_server::testing {
namespace context_drafts_test {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;

// The tests save, list, confirm, edit, dismiss and discard drafts over HTTP, then read the
// database rows to see what was really stored. Each fixture test has its own server and database;
// SetUp adds a thread and fetches the node snapshot that the request bodies embed. A draft moves
// through numbered revisions until a confirm or discard removes its row and leaves a resolution
// under the same id. Confirming asks the graph server through the forwarder, which counts those
// requests and can answer in its place. The last test runs without the fixture to cover a server
// that has no graph server.
constexpr std::int64_t thread_id = 5;
// Used in three ways: its pattern is the path SetUp asks directly, and the forwarder counts
// requests and scripts answers by the whole route.
const ScriptedRoute canonical_route{"POST", "/api/control/context-occurrences/canonical"};

// Confirm gives this one text for every way the node cannot be verified, so the tests tell those
// cases apart by how they are arranged, not by the answer.
constexpr std::string_view unavailable_body =
    R"({"code":"context_draft_target_unavailable","error":"The saved node occurrence is no longer available. )"
    R"(The draft was preserved."})";

// The members are public because the table of failure cases holds lambdas that take a
// ContextDraftRoutes reference. Each TEST_F body is a derived class, and C++ does not allow it to
// reach protected members through a reference to the base.
class ContextDraftRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(world.graph().failure, "");
    world.file().thread(thread_id, "1000", world.graph().first);
    const Json target = {{"nodeId", world.graph().first_node},
                         {"sourceInteractionNodeId", world.graph().first},
                         {"sourceLayerId", world.graph().first_layer}};
    // Asks the graph server itself, not the forwarder, so the forwarder's count for this route is
    // still zero when a test begins.
    const auto canonical = world.graph().server.control("POST", canonical_route.pattern, target.dump());
    ASSERT_TRUE(canonical);
    ASSERT_EQ(canonical->status, 200) << canonical->body;
    // Kept exactly as the graph server gave it: a confirm succeeds only while the snapshot saved
    // with the draft still matches.
    snapshot = Json::parse(canonical->body);
  }

  // Builds a valid save for the first node. Without an expected revision it is a create; with one
  // it is an update that holds only if the stored draft is at that revision. Cases that need a bad
  // body change one member of the result.
  Json save_body(std::string_view text, std::optional<std::int64_t> expected = std::nullopt) {
    Json body = {{"target",
                  {{"nodeId", world.graph().first_node},
                   {"sourceInteractionNodeId", world.graph().first},
                   {"sourceLayerId", world.graph().first_layer}}},
                 {"targetNode", snapshot},
                 {"text", text}};
    // The member is left out for a create rather than sent as null.
    if (expected) body["expectedRevision"] = *expected;
    return body;
  }
  // The id goes into the path as it is given, so a caller writes percent escapes itself, such as
  // "%20d%09" for a "d" with blanks around it.
  std::string draft_path(std::string_view id, std::int64_t thread = thread_id) {
    return "/api/threads/" + std::to_string(thread) + "/context-drafts/" + std::string(id);
  }
  std::optional<RawResponse> save(std::string_view id, const Json& body, std::int64_t thread = thread_id) {
    return world.write("PUT", draft_path(id, thread), body.dump());
  }
  // Each row comes back as one string with its columns joined by "|". Revision and both times are
  // included, so two equal readings also rule out a rewrite that changed only those.
  Rows drafts() {
    return world.file().rows(
        "SELECT id,thread_id,text,revision,created_at,updated_at FROM node_context_drafts ORDER BY id");
  }
  // The last column is 1 once a confirmation was dismissed and 0 otherwise; the time itself is
  // left out because it varies from run to run.
  Rows resolutions() {
    return world.file().rows(
        "SELECT draft_id,outcome,draft_revision,text,composer_text,composer_revision,dismissed_at IS NOT NULL FROM "
        "node_context_draft_resolutions ORDER BY draft_id");
  }

  ComposerServer world;
  Json snapshot;
};

TEST_F(ContextDraftRoutes, RefusalsOfTheSessionComeBeforeAnyRowIsRead) {
  // Leaves a real draft at revision 1, the revision the draft requests below name. With a good
  // session the save or discard would change this row, so the unchanged rows at the end mean
  // something.
  ASSERT_EQ(save("d", save_body("note"))->status, 200);
  const std::string base = "/api/threads/5";
  struct Route {
    std::string method;
    std::string target;
    std::string body;
  };
  // Reads and writes alike are listed: a read-only session gets 403 here even for the GET of the
  // list.
  const std::vector<Route> routes = {
      {"GET", base + "/context-drafts", ""},
      {"PUT", base + "/context-drafts/d", save_body("other", 1).dump()},
      {"DELETE", base + "/context-drafts/d?expectedRevision=1", ""},
      {"POST", base + "/context-drafts/d/confirm?expectedRevision=1", ""},
      {"PUT", base + "/context-confirmations/d", R"({"annotation":"x","expectedRevision":1})"},
      {"DELETE", base + "/context-confirmations/d?expectedRevision=1", ""},
  };
  struct Session {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // The last session has the right cookie and fails on its origin alone. Its body stays empty
  // because only the code in it is compared, further down.
  const std::vector<Session> sessions = {
      {"none", {}, 401, R"({"error":"A valid Vostrek desktop session is required."})"},
      {"another token",
       {"Cookie: vostrek_control=guess"},
       401,
       R"({"error":"A valid Vostrek desktop session is required."})"},
      {"read-only",
       {read_only_cookie},
       403,
       R"({"code":"read_only_session","error":"This Vostrek session is read-only."})"},
      {"another origin", {write_cookie, foreign_origin}, 403, ""},
  };
  const Rows before = drafts();
  for (const auto& route : routes) {
    for (const auto& session : sessions) {
      // A copy, since the content type is added per route and must not pile up in the shared
      // session entry.
      auto headers = session.headers;
      if (!route.body.empty()) headers.push_back(json_content);
      const auto answer = world.request(route.method, route.target, headers, route.body);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, session.status) << route.method << " " << route.target << " " << session.name;
      if (!session.body.empty()) {
        EXPECT_EQ(answer->body, session.body) << route.target << " " << session.name;
      }
      if (session.name == "another origin") {
        EXPECT_NE(answer->body.find("\"code\":\"cross_site_request\""), std::string::npos);
      }
    }
  }
  // After all 24 requests, six routes with four sessions each, the draft is as it was, nothing was
  // resolved, and the refused confirms never reached the graph server.
  EXPECT_EQ(drafts(), before);
  EXPECT_EQ(resolutions(), Rows{});
  EXPECT_EQ(world.forwarder().requests(canonical_route).size(), 0U);
}

TEST_F(ContextDraftRoutes, InputsThatDoNotReadAreRefusedInPlainTextAndBadValuesByTheHandler) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // empty: not JSON-checked
  };
  // Exactly the longest id allowed; one more byte makes the 129 of the refused case.
  const std::string id_128(128, 'x');
  // Cases with an empty answer fail while the path, query or body is being read; the others reach
  // the handler's own checks. A blank annotation gives 422 where a good one for the same unknown
  // id gives 409, so the value is checked before the confirmation is looked up. A missing thread
  // differs by route: saving to it gives 500, listing it gives 404.
  const std::vector<Case> cases = {
      {"thread id not a number", "GET", "/api/threads/five/context-drafts", "", 400, ""},
      {"no expectedRevision", "DELETE", draft_path("d"), "", 400, ""},
      {"expectedRevision not a number", "DELETE", draft_path("d") + "?expectedRevision=x", "", 400, ""},
      {"a body member missing", "PUT", draft_path("d"), R"({"text":"x"})", 422, ""},
      {"thread id zero", "GET", "/api/threads/0/context-drafts", "", 422,
       R"({"code":"invalid_input","error":"thread id must be a positive integer"})"},
      {"a blank draft id", "PUT", draft_path("%20%09"), save_body("x").dump(), 422,
       R"({"code":"invalid_input","error":"draftId must be a non-empty string"})"},
      {"129 bytes", "PUT", draft_path(id_128 + "y"), save_body("x").dump(), 422,
       R"({"code":"invalid_input","error":"draftId must contain between 1 and 128 ordinary characters"})"},
      {"a NUL", "PUT", draft_path("a%00b"), save_body("x").dump(), 422,
       R"({"code":"invalid_input","error":"draftId must contain between 1 and 128 ordinary characters"})"},
      {"expectedRevision zero", "PUT", draft_path("d"), save_body("x", 0).dump(), 422,
       R"({"code":"invalid_input","error":"expectedRevision must be a positive integer"})"},
      {"a target id zero", "PUT", draft_path("d"),
       [&] {
         // The lambda runs on the spot and changes one member of a valid body, so the refusal can
         // only come from that member.
         auto body = save_body("x");
         body["target"]["sourceLayerId"] = 0;
         return body.dump();
       }(),
       422, R"({"code":"invalid_input","error":"node-context draft target IDs must be positive"})"},
      {"a snapshot still a draft", "PUT", draft_path("d"),
       [&] {
         auto body = save_body("x");
         // A snapshot has to be of an accepted node; this is checked when saving, not left to the
         // confirm.
         body["targetNode"]["state"] = "draft";
         return body.dump();
       }(),
       422, R"({"code":"invalid_input","error":"node-context draft snapshots must match an accepted target node"})"},
      {"a blank icon", "PUT", draft_path("d"),
       [&] {
         auto body = save_body("x");
         body["targetNode"]["icon"] = " ";
         return body.dump();
       }(),
       422, R"({"code":"invalid_input","error":"targetNode.icon must be a non-empty string"})"},
      {"a missing thread", "PUT", draft_path("d", 404), save_body("x").dump(), 500,
       R"({"error":"product database schema is incompatible: thread 404 is missing or immutable"})"},
      {"a list of a missing thread", "GET", "/api/threads/404/context-drafts", "", 404,
       R"({"error":"Not found: thread 404"})"},
      {"a discard of nothing", "DELETE", draft_path("never") + "?expectedRevision=1", "", 404,
       R"({"code":"not_found","error":"node-context draft"})"},
      {"a dismissal of nothing", "DELETE", "/api/threads/5/context-confirmations/never?expectedRevision=1", "", 404,
       R"({"code":"not_found","error":"pending node-context confirmation"})"},
      {"an edit of nothing", "PUT", "/api/threads/5/context-confirmations/never",
       R"({"annotation":"x","expectedRevision":1})", 409,
       R"({"code":"context_confirmation_not_pending","error":"This confirmed annotation is no longer in the composer."})"},
      {"a blank annotation", "PUT", "/api/threads/5/context-confirmations/never",
       R"({"annotation":" ","expectedRevision":1})", 422,
       R"({"code":"invalid_input","error":"annotation must be a non-empty string"})"},
  };
  for (const auto& c : cases) {
    const auto answer = world.write(c.method, c.target, c.body);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer) << c.name;
    }
  }
  // None of the refused saves left a row behind.
  EXPECT_EQ(drafts(), Rows{});

  // 128 bytes after trimming pass, and are stored trimmed.
  const auto longest = save("%20" + id_128 + "%20", save_body(""));
  ASSERT_TRUE(longest);
  // The text of this save is empty, and that is accepted: a draft may be blank, while an
  // annotation may not.
  EXPECT_EQ(longest->status, 200) << longest->body;
  EXPECT_EQ(Json::parse(longest->body)["id"], id_128);

  world.file().published_import(6, "imported");
  const auto imported = save("i", save_body("x"), 6);
  // Thread 6 exists but was imported, so a save that is otherwise valid is refused.
  EXPECT_EQ(imported->body, R"({"code":"invalid_input","error":"imported conversations are immutable"})");
}

TEST_F(ContextDraftRoutes, SavesAtOneRevisionRaceToOneWinnerAndRepeatsWriteNothing) {
  // Drafts take their times from the thread's, which lies ahead of the clock.
  world.file().exec("UPDATE threads SET updated_at='99999999999999' WHERE id=5");
  // The id arrives as a blank, "d" and a tab, and is stored as "d", which the later requests use.
  const auto created = save("%20d%09", save_body("first"));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  const Json draft = Json::parse(created->body);
  EXPECT_EQ(draft["id"], "d");
  EXPECT_EQ(draft["revision"], 1);
  // Both times equal the thread's time set above, not the current clock, so a draft is never dated
  // before its thread.
  EXPECT_EQ(draft["createdAt"], "99999999999999");
  EXPECT_EQ(draft["updatedAt"], "99999999999999");
  EXPECT_EQ(draft["targetNode"], snapshot);
  // A repeated create answers the stored draft.
  EXPECT_EQ(save("d", save_body("first"))->body, created->body);

  std::vector<std::future<std::optional<RawResponse>>> racing;
  for (const char* text : {"left", "right"}) {
    // std::launch::async gives each save its own thread; a deferred call would only run at get(),
    // one after the other, and nothing would race. The text pointer is captured by value because
    // the loop variable changes.
    racing.push_back(std::async(std::launch::async, [this, text] { return save("d", save_body(text, 1)); }));
  }
  std::vector<int> statuses;
  std::string winner;
  for (auto& race : racing) {
    const auto answer = race.get();
    ASSERT_TRUE(answer);
    statuses.push_back(answer->status);
    // Either text may win, so the winner's body is kept and the later checks read the text from
    // it.
    if (answer->status == 200) winner = answer->body;
    if (answer->status == 409) {
      EXPECT_EQ(answer->body,
                R"({"code":"context_draft_revision_conflict","error":"This node-context draft changed in another )"
                R"(renderer state. Reload it before saving."})");
    }
  }
  // Sorted because the order of the two answers is not fixed; what counts is one 200 and one 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  const Json won = Json::parse(winner);
  // The winner moves the draft from revision 1 to 2; the loser still named 1 and was turned away.
  EXPECT_EQ(won["revision"], 2);
  EXPECT_EQ(won["createdAt"], "99999999999999");
  const Rows stored = drafts();
  // The winner's repeat is answered as stored and writes nothing.
  const auto repeat = save("d", save_body(won["text"].get<std::string>(), 1));
  // Revision 1 is stale by now, as the draft is at 2, but the text equals the stored one, so the
  // save counts as a repeat and not as a conflict. This lets a client that lost the answer send
  // again.
  EXPECT_EQ(repeat->status, 200);
  EXPECT_EQ(repeat->body, winner);
  EXPECT_EQ(drafts(), stored);

  // Another id for the same node, and a different occurrence for this id.
  EXPECT_EQ(Json::parse(save("e", save_body("x"))->body)["code"], "context_draft_target_conflict");
  // Names the current revision 2, so the refusal comes from the changed layer and not from a stale
  // revision.
  auto moved = save_body("x", 2);
  moved["target"]["sourceLayerId"] = world.graph().asker_layer;
  EXPECT_EQ(Json::parse(save("d", moved)->body)["code"], "context_draft_identity_conflict");

  // Discarded twice: 204 both times; the id is then resolved in every thread.
  const std::string discard = draft_path("d") + "?expectedRevision=2";
  // While the draft still exists, a discard at an old revision is a conflict and removes nothing;
  // the next two calls depend on that.
  EXPECT_EQ(world.write("DELETE", draft_path("d") + "?expectedRevision=1")->status, 409);
  EXPECT_EQ(world.write("DELETE", discard)->status, 204);
  EXPECT_EQ(world.write("DELETE", discard)->status, 204);
  world.file().thread(7);
  // The list needs one element type, so the 7 is written as a std::int64_t to match thread_id.
  for (std::int64_t thread : {thread_id, std::int64_t{7}}) {
    // Sent without an expected revision, as if new. An id that was once resolved cannot start
    // over, in its own thread or in thread 7.
    const auto again = save("d", save_body("x"), thread);
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(again->body, R"({"code":"context_draft_resolved","error":"This stable node-context draft identity )"
                           R"(has already been resolved."})");
  }
  // Two discards left a single row. It keeps revision 2 and the winner's text; no composer text
  // was ever set, its revision stays at 1, and it is not marked as dismissed.
  EXPECT_EQ(resolutions(), (Rows{"d|discarded|2|" + won["text"].get<std::string>() + "|NULL|1|0"}));
  EXPECT_EQ(world.write("GET", "/api/threads/5/context-drafts")->body, R"({"drafts":[],"confirmations":[]})");
}

TEST_F(ContextDraftRoutes, AnUnchangedOccurrenceConfirmsOnceAndItsConfirmationIsEditedThenDismissed) {
  ASSERT_EQ(save("d", save_body("  the note  "))->status, 200);
  // The revision here is the draft's. A confirmation has a counter of its own that also starts at
  // 1, and the edits and dismissals below use that one.
  const std::string confirm = draft_path("d") + "/confirm?expectedRevision=1";
  const auto confirmed = world.write("POST", confirm);
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(confirmed->status, 200) << confirmed->body;
  const Json confirmation = Json::parse(confirmed->body);
  // The blanks around the draft's text are gone in the annotation.
  EXPECT_EQ(confirmation["annotation"], "the note");
  EXPECT_EQ(confirmation["draftRevision"], 1);
  EXPECT_EQ(confirmation["confirmationRevision"], 1);
  EXPECT_EQ(confirmation["targetNode"], snapshot);
  EXPECT_EQ(world.forwarder().requests(canonical_route).size(), 1U);
  // The repeat answers the same without asking the graph server.
  EXPECT_EQ(world.write("POST", confirm)->body, confirmed->body);
  EXPECT_EQ(world.forwarder().requests(canonical_route).size(), 1U);
  // Confirming takes the draft's row away; from here on the note lives in the resolutions table.
  EXPECT_EQ(drafts(), Rows{});
  const auto listed = Json::parse(world.write("GET", "/api/threads/5/context-drafts")->body);
  // The list holds the same object the confirm answered, so a client can treat the two alike.
  EXPECT_EQ(listed["confirmations"], Json::array({confirmation}));

  const std::string edit = "/api/threads/5/context-confirmations/d";
  const auto edited = world.write("PUT", edit, R"({"annotation":" second ","expectedRevision":1})");
  ASSERT_EQ(edited->status, 200) << edited->body;
  EXPECT_EQ(Json::parse(edited->body)["annotation"], "second");
  // The edit named confirmation revision 1 and moves it to 2. The draft revision plays no part.
  EXPECT_EQ(Json::parse(edited->body)["confirmationRevision"], 2);
  // Revision 1 is now stale. An edit at a stale revision gives the same code as an edit of a
  // confirmation that does not exist.
  EXPECT_EQ(Json::parse(world.write("PUT", edit, R"({"annotation":"third","expectedRevision":1})")->body)["code"],
            "context_confirmation_not_pending");
  EXPECT_EQ(world.write("DELETE", edit + "?expectedRevision=1")->status, 404);
  EXPECT_EQ(world.write("DELETE", edit + "?expectedRevision=2")->status, 204);
  // Revision 3 is the one stored after the dismissal, so this 404 comes from the confirmation
  // being dismissed and not from a wrong number.
  EXPECT_EQ(world.write("DELETE", edit + "?expectedRevision=3")->status, 404);
  // The draft's text stays "the note" beside the edited "second". The composer revision went from
  // 1 to 2 with the edit and to 3 with the dismissal, and the closing 1 marks it as dismissed.
  EXPECT_EQ(resolutions(), Rows{"d|confirmed|1|the note|second|3|1"});
  EXPECT_EQ(world.write("GET", "/api/threads/5/context-drafts")->body, R"({"drafts":[],"confirmations":[]})");
  // Gone from the composer, its id is neither confirmed, saved nor discarded again.
  EXPECT_EQ(world.write("POST", confirm)->body, unavailable_body);
  // The id stays taken after the dismissal, just as it does after a discard.
  EXPECT_EQ(Json::parse(save("d", save_body("x"))->body)["code"], "context_draft_resolved");
  EXPECT_EQ(world.write("DELETE", draft_path("d") + "?expectedRevision=1")->body,
            R"({"code":"context_draft_resolved","error":"This node-context draft was already confirmed."})");
}

TEST_F(ContextDraftRoutes, AnOccurrenceTheGraphServerNoLongerVouchesForKeepsTheDraft) {
  struct Case {
    std::string name;
    // Saves a draft under the given id and then sets up the failure, so that confirming is the
    // only step left to the loop.
    std::function<void(ContextDraftRoutes&, const std::string&)> arrange;
  };
  // An ASSERT inside a lambda leaves only that lambda; the test itself goes on, and a failed save
  // would show up again at the confirm.
  const auto plain = [](ContextDraftRoutes& t, const std::string& id) {
    ASSERT_EQ(t.save(id, t.save_body("note"))->status, 200);
  };
  // Each case its own draft; the last one takes the source message away.
  const std::vector<Case> cases = {
      {"a changed snapshot",
       [](ContextDraftRoutes& t, const std::string& id) {
         auto body = t.save_body("note");
         // The save accepts the altered title because it does not compare the snapshot with the
         // graph server. Only the confirm does, and there the two no longer match.
         body["targetNode"]["title"] = "renamed";
         ASSERT_EQ(t.save(id, body)->status, 200);
       }},
      {"a 500",
       [&](ContextDraftRoutes& t, const std::string& id) {
         plain(t, id);
         t.world.forwarder().on(canonical_route, ScriptedAnswer::json(500, R"({"error":"boom"})"));
       }},
      {"an answer that is not JSON",
       [&](ContextDraftRoutes& t, const std::string& id) {
         plain(t, id);
         t.world.forwarder().on(canonical_route, ScriptedAnswer::text(200, "node"));
       }},
      {"silence past 5 s",
       [&](ContextDraftRoutes& t, const std::string& id) {
         plain(t, id);
         // The scripted answer comes after 6 s, later than the 5 s a confirm waits, so the confirm
         // has to give up on its own.
         t.world.forwarder().on(canonical_route, ScriptedAnswer::json(200, "{}").after(std::chrono::seconds(6)));
       }},
      {"a source message the product does not know",
       [&](ContextDraftRoutes& t, const std::string& id) {
         plain(t, id);
         // Cuts the link between the thread's interactions and the graph. Nothing restores it,
         // which is why this case has to stay last.
         t.world.file().exec("UPDATE interactions SET graph_node_id=NULL WHERE thread_id=5");
       }},
  };
  for (const auto& c : cases) {
    // The index comes from the element's distance to the start of the vector, giving d0 to d4. The
    // loop has to take c by reference: a copy would have an unrelated address. Fresh ids are
    // needed because a discarded one cannot be saved again.
    const std::string id = "d" + std::to_string(&c - cases.data());
    c.arrange(*this, id);
    const Rows before = drafts();
    // Taken after the arrangement, so that only the confirm is timed.
    const auto started = std::chrono::steady_clock::now();
    const auto answer = world.write("POST", draft_path(id) + "/confirm?expectedRevision=1");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 409) << c.name;
    EXPECT_EQ(answer->body, unavailable_body) << c.name;
    EXPECT_EQ(drafts(), before) << c.name;
    // Counts confirmed rows only, since the discard at the end of each earlier case has left a row
    // of its own in this table.
    EXPECT_EQ(world.file().rows("SELECT count(*) FROM node_context_draft_resolutions WHERE outcome='confirmed'"),
              Rows{"0"})
        << c.name;
    // The bound lies between the 5 s limit and the 6 s answer: a confirm that waited for the
    // scripted answer would take longer than 5.9 s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5900)) << c.name;
    // Takes the scripted answer away again, so that a case does not inherit the failure of the one
    // before it.
    world.forwarder().reset(canonical_route);
    // Each draft is of its own node; the next case needs the node free.
    ASSERT_EQ(world.write("DELETE", draft_path(id) + "?expectedRevision=1")->status, 204);
  }
}

// A plain TEST, because the fixture's SetUp needs a working graph server to fetch its snapshot
// from.
TEST(ContextDraftRoutesWithoutRuntime, ConfirmFindsTheTargetUnavailable) {
  ComposerServer world(false);
  world.file().thread(thread_id, "1000", 77);
  // Written by hand, as no graph server can supply a snapshot. The ids must still agree with each
  // other: node 3 in both parts, and 77 as the interaction the thread was given.
  const Json body = {
      {"target", {{"nodeId", 3}, {"sourceInteractionNodeId", 77}, {"sourceLayerId", 4}}},
      {"targetNode",
       {{"id", 3}, {"kind", "concept"}, {"icon", "box"}, {"title", "t"}, {"detail", "d"}, {"state", "accepted"}}},
      {"text", "note"}};
  // Saving works without the graph server; the draft is checked for its form only.
  ASSERT_EQ(world.write("PUT", "/api/threads/5/context-drafts/d", body.dump())->status, 200);
  const auto answer = world.write("POST", "/api/threads/5/context-drafts/d/confirm?expectedRevision=1");
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(answer->body, unavailable_body);
  // The refused confirm leaves the draft in place at revision 1, so it can be tried again later.
  EXPECT_EQ(world.file().rows("SELECT id,revision FROM node_context_drafts"), Rows{"d|1"});
}

}  // namespace context_drafts_test
}  // namespace vostrek::app_server::testing
