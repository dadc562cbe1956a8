// Creating, listing, revising and retracting annotations against the real
// app server binary and its product.sqlite3: the content limits with their
// exact texts, the stored rows, the optimistic revision check (also under
// concurrent revisions), the cross-site refusal, and a server killed with
// SIGKILL while a client writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "routes/annotations/annotation_server.h"

namespace vostrek::app_server::testing::annotation_fixture {
namespace annotation_routes_test {

// Used for the 422 answers that are compared as whole texts, so the wording, the key order and the
// compact form are all part of the check.
std::string invalid(std::string_view message) { return json{{"code", "invalid_input"}, {"error", message}}.dump(); }
// The text of a 409. A stale revision and an annotation reached through the wrong thread share
// this code and differ only in the message.
std::string conflict(std::string_view message) {
  return json{{"code", "annotation_revision_conflict"}, {"error", message}}.dump();
}

// Each test gets its own folder, server and database, so ids and row counts start afresh. Both
// threads are in the one session, which lets a test reach an annotation through the wrong thread
// without being stopped by the session check.
class Annotations : public ::testing::Test {
 protected:
  void SetUp() override {
    thread = file.thread();
    other = file.thread();
    ASSERT_EQ(server.register_session(token, {thread, other}).status, 204);
  }

  // An `in` of 0 stands for the fixture's thread. These helpers therefore cannot address thread 0;
  // the test that needs it builds the path itself.
  Answer create(const json& body, std::int64_t in = 0) {
    return server.call("POST", annotations_of(in ? in : thread), reviewer(token), body);
  }
  Answer revise(std::int64_t annotation, const json& body, std::int64_t in = 0) {
    return server.call("POST", annotations_of(in ? in : thread) + "/" + std::to_string(annotation) + "/revisions",
                       reviewer(token), body);
  }
  Answer retract(std::int64_t annotation, const json& body, std::int64_t in = 0) {
    return server.call("POST", annotations_of(in ? in : thread) + "/" + std::to_string(annotation) + "/retract",
                       reviewer(token), body);
  }
  // A new annotation of the thread; its id.
  std::int64_t created(std::string_view comment = "First look") {
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void. After a refusal the id is still read, and that read then fails as well.
    const auto answer = create(comment_body(comment));
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.value()["id"].get<std::int64_t>();
  }

  // Declaration order is start order: the server runs over the folder, then ProductFile opens the
  // database with creation turned off. Destruction runs backwards, so the folder goes last.
  AppFolder folder;
  AnnotationServer server{folder};
  ProductFile file{folder};
  const std::string token = token_of('r');
  std::int64_t thread = 0, other = 0;
};

TEST_F(Annotations, TheContentIsHeldToItsLimitsAndARefusalWritesNothing) {
  const std::string comment_limit(16384, 'c');
  std::string three_byte_characters;
  // The limit counts bytes, not characters: 5,462 characters of three bytes make 16,386, two over
  // the limit, while 5,461 would make 16,383 and fit.
  for (int i = 0; i < 5462; ++i) three_byte_characters += "\xE2\x82\xAC";
  // {"k":"..."}: six bytes before the text and two after it.
  const json context_at_limit = {{"k", std::string(65536 - 8, 'n')}};
  const json context_past_limit = {{"k", std::string(65537 - 8, 'n')}};
  const std::vector<std::string> twenty(20, "ref");
  // Wrong in two ways, with 21 entries and an empty one among them. The expected answer names the
  // count, so the count is checked before the entries.
  std::vector<std::string> twenty_one(21, "ref");
  twenty_one[3] = "";
  // The empty entry is the last of an allowed twenty, so a check that stops early would miss it.
  std::vector<std::string> twenty_with_empty(20, "ref");
  twenty_with_empty[19] = "";
  const std::string too_long = invalid("comment exceeds 16384 bytes");
  const std::string rating = invalid("rating must be 1, 2, 3, 4, or null");
  struct Case {
    const char* name;
    json body;
    std::string refusal;  // empty: 201
  };
  // Some rows fix an order of checks. The first sends 16,388 bytes, of which 16,384 remain after
  // trimming, so trimming comes before measuring. The comment that is too long and also has rating
  // 7 gets the comment's refusal, so the comment is judged before the rating.
  const std::vector<Case> cases = {
      {"16,384 bytes inside white space", comment_body(" \n" + comment_limit + "\t "), ""},
      {"16,385 bytes", comment_body(comment_limit + "c"), too_long},
      {"5,462 three-byte characters", comment_body(three_byte_characters), too_long},
      {"only white space", comment_body("   "), invalid("comment must contain non-whitespace text")},
      {"too long with a bad rating too", comment_body(comment_limit + "c", {{"rating", 7}}), too_long},
      {"rating 0", comment_body("x", {{"rating", 0}}), rating},
      {"rating 5", comment_body("x", {{"rating", 5}}), rating},
      {"rating 4", comment_body("x", {{"rating", 4}}), ""},
      {"rating null", comment_body("x", {{"rating", nullptr}}), ""},
      {"a context of 65,536 compact bytes", comment_body("x", {{"navigationContext", context_at_limit}}), ""},
      {"a context of 65,537 compact bytes", comment_body("x", {{"navigationContext", context_past_limit}}),
       invalid("navigation context exceeds 65536 bytes")},
      {"20 references", comment_body("x", {{"evidenceRefs", twenty}}), ""},
      {"21 references, one empty", comment_body("x", {{"evidenceRefs", twenty_one}}),
       invalid("no more than 20 evidence references are allowed")},
      {"an empty reference", comment_body("x", {{"evidenceRefs", twenty_with_empty}}),
       invalid("evidence references must contain 1 to 512 bytes")},
      {"a reference of 513 bytes", comment_body("x", {{"evidenceRefs", {std::string(513, 'e')}}}),
       invalid("evidence references must contain 1 to 512 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = file.annotation_rows();
    const auto answer = create(c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 201) << answer.body;
      // One row in each of the two tables: the annotation and its revision 1.
      EXPECT_EQ(file.annotation_rows().size(), before.size() + 2);
    } else {
      EXPECT_EQ(answer.status, 422);
      EXPECT_EQ(answer.body, c.refusal);
      // The rows themselves are compared, not just their number, so a change to an annotation
      // created by an earlier case would show too.
      EXPECT_EQ(file.annotation_rows(), before);
    }
  }
}

TEST_F(Annotations, ANewAnnotationIsStoredAsAnsweredWithItsContextInNameOrder) {
  // The thread anchor carries an interactionId that the answer and the stored anchor drop. The
  // comment loses its outer white space, and the repeated evidence reference is kept twice.
  const auto answer =
      create(json::parse(R"({"anchor":{"interactionId":5,"kind":"thread"},"comment":"  Looks right \n","rating":3,)"
                         R"("navigationContext":{"b":1,"a":2},"evidenceRefs":["same","same"]})"));
  ASSERT_EQ(answer.status, 201) << answer.body;
  const json value = answer.value();
  // The id and the time are the values taken from the answer itself. The rest of the expected body
  // is fixed text, so member order and compact form are checked, and the annotation and its first
  // revision must show the same time.
  const std::string id = std::to_string(value["id"].get<std::int64_t>());
  const std::string at = value["createdAt"];
  EXPECT_EQ(answer.body,
            R"({"id":)" + id + R"(,"threadId":)" + std::to_string(thread) +
                R"(,"anchor":{"kind":"thread"},"createdAt":")" + at +
                R"(","latestRevision":1,"revisions":[{"revision":1,"authorId":"rev-1",)"
                R"("authorDisplayName":"Reviewer One","comment":"Looks right","rating":3,"state":"active",)"
                R"("navigationContext":{"a":2,"b":1},"evidenceRefs":["same","same"],"createdAt":")" +
                at + R"("}]})");
  EXPECT_EQ(file.rows("SELECT anchor_json,created_at FROM annotations"),
            std::vector<std::string>{R"({"kind":"thread"}|)" + at});
  // Neither query has a WHERE clause, because this is still the only annotation in the file. Both
  // have to run before the next ones are created below.
  EXPECT_EQ(file.rows("SELECT navigation_context_json,evidence_refs_json,rating,state FROM annotation_revisions"),
            std::vector<std::string>{R"({"a":2,"b":1}|["same","same"]|3|active)"});

  // Absent members take {} and [], an explicit null context stays null.
  const auto bare = create(comment_body("bare")).value();
  EXPECT_EQ(bare["revisions"][0]["navigationContext"], json::object());
  EXPECT_EQ(bare["revisions"][0]["evidenceRefs"], json::array());
  EXPECT_TRUE(bare["revisions"][0]["rating"].is_null());
  const auto nulled = create(comment_body("null", {{"navigationContext", nullptr}})).value();
  EXPECT_TRUE(nulled["revisions"][0]["navigationContext"].is_null());

  const auto listed = server.call("GET", annotations_of(thread), reviewer(token));
  EXPECT_EQ(listed.status, 200);
  // The three are the full one, the bare one and the one with the null context.
  EXPECT_EQ(listed.value()["annotations"].size(), 3u);
  // The first created is listed first, and it equals the answer to its creation member for member.
  EXPECT_EQ(listed.value()["annotations"][0], value);
}

// Several requests are wrong in more than one way, and the answer shows which check comes first.
// An answer text is left empty where only the status matters.
TEST_F(Annotations, TheRoutesReadTheirPathAndBodyThenTheThreadIdThenTheSession) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string cookies;
    std::optional<json> body;
    int status;
    std::string answer;  // empty: not compared
  };
  const std::string thread_id = invalid("thread id must be a positive integer");
  // Thread 0 is sent without cookies and still gets the thread id message, so the session is
  // looked at later. In the anchor with layer 0, the node id -1 and the blank comment are wrong
  // too, but the layer is named first. Rating 256 does not fit in one byte. A turn anchor with a
  // layerId is refused, although a thread anchor with a surplus interactionId is accepted in the
  // test above.
  const std::vector<Case> cases = {
      {"a path id that is no number", "GET", "/api/threads/abc/annotations", "", std::nullopt, 400, ""},
      {"an unknown member", "POST", annotations_of(thread), reviewer(token), comment_body("x", {{"colour", "red"}}),
       422, ""},
      {"a rating past 255", "POST", annotations_of(thread), reviewer(token), comment_body("x", {{"rating", 256}}), 422,
       ""},
      {"null references", "POST", annotations_of(thread), reviewer(token),
       comment_body("x", {{"evidenceRefs", nullptr}}), 422, ""},
      {"a turn anchor with a layer", "POST", annotations_of(thread), reviewer(token),
       json{{"anchor", {{"kind", "turn"}, {"interactionId", 5}, {"layerId", 1}}}, {"comment", "x"}}, 422, ""},
      {"thread 0 before the session", "GET", annotations_of(0), "", std::nullopt, 422, thread_id},
      {"thread 0 on create", "POST", annotations_of(0), "", comment_body("x"), 422, thread_id},
      {"a thread outside the session", "GET", annotations_of(thread + 100), reviewer(token), std::nullopt, 404,
       json{{"code", "not_found"}, {"error", "thread is outside this annotation session"}}.dump()},
      {"an anchor id of 0", "POST", annotations_of(thread), reviewer(token),
       json{{"anchor", {{"kind", "node"}, {"interactionId", 3}, {"layerId", 0}, {"nodeId", -1}}}, {"comment", "  "}},
       422, invalid("layer id must be a positive integer")},
      {"a missing interaction", "POST", annotations_of(thread), reviewer(token),
       json{{"anchor", {{"kind", "turn"}, {"interactionId", 4242}}}, {"comment", "x"}}, 404,
       R"({"error":"Not found: interaction 4242"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.call(c.method, c.target, c.cookies, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // One check after the loop is enough, since no case is expected to create anything.
  EXPECT_TRUE(file.annotation_rows().empty());
}

TEST_F(Annotations, AWriteFromAnotherOriginIsRefusedWithNothingWritten) {
  const std::int64_t id = created();
  const std::vector<std::string> evil = {"Origin: http://evil.example"};
  const auto before = file.annotation_rows();
  // Both cookie sets belong to a registered reviewer and work when no foreign origin is sent, so
  // the Origin header alone brings the 403.
  for (const std::string& cookies : {reviewer(token), reviewer(token, true)}) {
    SCOPED_TRACE(cookies);
    // The three writes are create, revise and retract. Revision 1 is the latest one, so the last
    // two would apply if the origin were let through.
    for (const auto& [target, body] : std::vector<std::pair<std::string, json>>{
             {annotations_of(thread), comment_body("forged")},
             {annotations_of(thread) + "/" + std::to_string(id) + "/revisions",
              json{{"expectedRevision", 1}, {"comment", "forged"}}},
             {annotations_of(thread) + "/" + std::to_string(id) + "/retract", json{{"expectedRevision", 1}}}}) {
      const auto answer = server.call("POST", target, cookies, body, evil);
      EXPECT_EQ(answer.status, 403) << target;
      EXPECT_EQ(answer.value()["code"], "cross_site_request");
    }
  }
  EXPECT_EQ(file.annotation_rows(), before);
  // The server's own origin passes.
  const std::vector<std::string> own = {"Origin: http://127.0.0.1:" + std::to_string(server.port())};
  // The port is part of the origin, and it is known only from the running server.
  EXPECT_EQ(server.call("POST", annotations_of(thread), reviewer(token), comment_body("own"), own).status, 201);
}

TEST_F(Annotations, ARevisionAppliesOnlyAgainstTheLatestRevision) {
  const std::int64_t id = created();
  // The comment is trimmed on a revision as it is on creation. Revision numbers start at 1 and the
  // array at 0, so revision 2 is revisions[1].
  const auto revised = revise(id, {{"expectedRevision", 1}, {"comment", " Second look "}, {"rating", 2}});
  ASSERT_EQ(revised.status, 200) << revised.body;
  EXPECT_EQ(revised.value()["latestRevision"], 2);
  EXPECT_EQ(revised.value()["revisions"].size(), 2u);
  EXPECT_EQ(revised.value()["revisions"][1]["comment"], "Second look");

  // This sends the comment that revision 2 already holds, yet it is refused: equal text does not
  // excuse an outdated expected revision.
  const auto again = revise(id, {{"expectedRevision", 1}, {"comment", "Second look"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, conflict("expected revision 1, but latest revision is 2"));

  // Created in the other thread but revised through the first one's path. Its expected revision 1
  // is correct, so the conflict is only about the thread.
  const std::int64_t elsewhere = create(comment_body("elsewhere"), other).value()["id"];
  const auto foreign = revise(elsewhere, {{"expectedRevision", 1}, {"comment", "x"}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, conflict("annotation " + std::to_string(elsewhere) + " does not belong to thread " +
                                   std::to_string(thread)));

  const std::string ids = invalid("annotation ID and expected revision must be positive integers");
  // Each pair has at least one number that is not positive. 9999 with revision 0 gets the same
  // text as the others, so the numbers are checked before the annotation is looked up.
  for (const auto& [annotation, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{id, 0}, {0, 1}, {9999, 0}}) {
    EXPECT_EQ(revise(annotation, {{"expectedRevision", expected}, {"comment", "x"}}).body, ids);
    EXPECT_EQ(retract(annotation, {{"expectedRevision", expected}}).body, ids);
  }
  // The expected revision is the right one here, so the blank comment is the only ground for the
  // refusal.
  EXPECT_EQ(revise(id, {{"expectedRevision", 2}, {"comment", " \t"}}).body,
            invalid("comment must contain non-whitespace text"));
  // After all the refused requests above, only the creation and the one applied revision are
  // stored.
  EXPECT_EQ(file.rows("SELECT revision FROM annotation_revisions WHERE annotation_id=" + std::to_string(id)),
            (std::vector<std::string>{"1", "2"}));
}

// Retracting removes nothing. It adds a revision in the state "retracted", so the earlier texts
// stay in the history and the numbering goes on.
TEST_F(Annotations, ARetractionAppendsAnEmptyRetractedRevisionThatALaterRevisionUndoes) {
  const std::int64_t id = created();
  const auto retracted = retract(id, {{"expectedRevision", 1}});
  ASSERT_EQ(retracted.status, 200) << retracted.body;
  const json last = retracted.value()["revisions"][1];
  EXPECT_EQ(last["comment"], "");
  EXPECT_TRUE(last["rating"].is_null());
  EXPECT_EQ(last["state"], "retracted");
  EXPECT_EQ(last["navigationContext"], json::object());
  EXPECT_EQ(last["evidenceRefs"], json::array());

  // An already retracted annotation can be retracted again when the expected revision is the
  // latest, and that adds revision 3 rather than being refused or ignored.
  const auto twice = retract(id, {{"expectedRevision", 2}, {"evidenceRefs", {"why"}}});
  ASSERT_EQ(twice.status, 200);
  EXPECT_EQ(twice.value()["revisions"][2]["state"], "retracted");

  // Another reviewer of the same thread revives it under their own name.
  const std::string second = token_of('s');
  // A second session on the same thread, with its own token and author id, so the author of each
  // revision can be told apart.
  ASSERT_EQ(server.register_session(second, {thread}, "rev-2").status, 204);
  // Sent with the read-only desktop token: together with an annotation session it is enough to
  // write a revision. Expected revision 3 counts the creation and both retractions.
  const auto revived = server.call("POST", annotations_of(thread) + "/" + std::to_string(id) + "/revisions",
                                   reviewer(second, true), json{{"expectedRevision", 3}, {"comment", "Back"}});
  ASSERT_EQ(revived.status, 200) << revived.body;
  EXPECT_EQ(revived.value()["latestRevision"], 4);
  EXPECT_EQ(revived.value()["revisions"][3]["state"], "active");
  EXPECT_EQ(revived.value()["revisions"][3]["authorId"], "rev-2");
  // The revival takes nothing from the first reviewer: revision 1 keeps its own author.
  EXPECT_EQ(revived.value()["revisions"][0]["authorId"], "rev-1");
}

TEST_F(Annotations, OfEightConcurrentRevisionsAtOneRevisionExactlyOneApplies) {
  const std::int64_t id = created();
  // All eight places exist before the threads start and each thread writes only its own, so no
  // lock is needed. They are read after the joins.
  std::vector<int> statuses(8, 0);
  std::vector<std::thread> clients;
  // Holds the clients back until all eight have been created. Without it the first could finish
  // before the last has started, and there would be no race to test.
  std::atomic<bool> go = false;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      statuses[i] = revise(id, {{"expectedRevision", 1}, {"comment", "race " + std::to_string(i)}}).status;
    });
  }
  go = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // Each loser must get the conflict answer; a server error from a busy database would break this
  // count.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  // The answers alone could hide a second write, so the stored revisions are read too: 1 from the
  // creation and 2 from the one winner.
  EXPECT_EQ(file.rows("SELECT revision FROM annotation_revisions WHERE annotation_id=" + std::to_string(id)),
            (std::vector<std::string>{"1", "2"}));
}

// The promise is one-sided: what was answered must be stored. A write that the kill cut off before
// its answer may be there or not, and nothing is asserted about it.
TEST(AnnotationsKilled, EveryAnsweredWriteSurvivesASigkilledServer) {
  AppFolder folder;
  // Declared outside the block, as it must outlive the first server. Only the client thread adds
  // to it, and it is read only after that thread has been joined.
  std::vector<std::string> answered;  // "id|revision" of every answered write
  std::int64_t thread = 0;
  {
    AnnotationServer server(folder);
    ProductFile file(folder);
    thread = file.thread();
    ASSERT_EQ(server.register_session(token_of('k'), {thread}).status, 204);
    std::atomic<bool> stop = false;
    // The client creates an annotation, revises it twice and then starts a new one, so the entries
    // run 1|1, 1|2, 1|3, 2|1 and so on. Both kinds of write are under way when the kill comes.
    std::thread client([&] {
      std::int64_t current = 0, revision = 0;
      while (!stop) {
        Answer answer;
        if (current == 0 || revision >= 3) {
          answer = server.call("POST", annotations_of(thread), reviewer(token_of('k')), comment_body("kill"));
        } else {
          answer = server.call("POST", annotations_of(thread) + "/" + std::to_string(current) + "/revisions",
                               reviewer(token_of('k')), json{{"expectedRevision", revision}, {"comment", "again"}});
        }
        // A request without an answer gives status 0, so the loop ends at the first call the
        // killed server leaves open, and that write is not recorded.
        if (answer.status != 200 && answer.status != 201) break;
        const json value = answer.value();
        current = value["id"];
        revision = value["latestRevision"];
        answered.push_back(std::to_string(current) + "|" + std::to_string(revision));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    server.process().send_signal(SIGKILL);
    // The process has to be gone before a second server is started over the same folder.
    server.process().wait();
    // Set before the join, so that the loop ends even if no request has failed.
    stop = true;
    client.join();
  }
  // Guards against an empty proof: six answered writes cover at least two annotations with all
  // their revisions.
  ASSERT_GT(answered.size(), 5u);
  // The schema check of the opening holds revisions 1 to n without gaps.
  AnnotationServer restarted(folder);
  ProductFile file(folder);
  // The two selected columns are joined by "|", which gives the same form as the entries the
  // client recorded.
  const auto stored = file.rows("SELECT annotation_id,revision FROM annotation_revisions");
  for (const auto& write : answered) EXPECT_NE(std::find(stored.begin(), stored.end(), write), stored.end()) << write;
}

}  // namespace annotation_routes_test
}  // namespace vostrek::app_server::testing::annotation_fixture
