// Annotation snapshot documents against the real app server binary: the
// digest over the very bytes of the answer's array, the thread set's checks
// and exact match with the session, and a thread row removed since the
// session was registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/annotations/annotation_server.h"

namespace vostrek::app_server::testing::annotation_fixture {
namespace annotation_snapshots_test {

std::string invalid(std::string_view message) { return json{{"code", "invalid_input"}, {"error", message}}.dump(); }

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads.push_back(file.thread());
    // The session covers exactly these three threads, which is the set that a snapshot of several
    // threads has to name.
    ASSERT_EQ(server.register_session(token, threads).status, 204);
  }
  // Snapshots are requested here with the read-only control token beside the annotation token, so
  // reading them does not need the write token.
  Answer snapshot_of(std::int64_t thread) {
    return server.call("GET", annotations_of(thread) + "/snapshot", reviewer(token, true));
  }
  Answer snapshot_set(const json& ids) {
    return server.call("POST", "/api/annotations/snapshot", reviewer(token, true), json{{"threadIds", ids}});
  }

  AppFolder folder;
  AnnotationServer server{folder};
  ProductFile file{folder};
  const std::string token = token_of('q');
  std::vector<std::int64_t> threads;
};

TEST_F(Snapshots, AnEmptyThreadDigestsTheTwoBytesOfItsEmptyArray) {
  const auto answer = snapshot_of(threads[0]);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json value = answer.value();
  // The export time changes with each answer, so it is copied from the answer itself. Everything
  // else is fixed text, which also pins the order of the members and the absence of spaces.
  EXPECT_EQ(answer.body,
            R"({"schemaVersion":1,"kind":"vostrek_eval_annotation_snapshot","threadId":)" + std::to_string(threads[0]) +
                R"(,"exportedAt":")" + value["exportedAt"].get<std::string>() +
                R"(","annotationsSha256":"sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945",)"
                R"("annotations":[]})");
}

TEST_F(Snapshots, EveryDigestIsTheSha256OfTheArrayBytesAsAnswered) {
  // Texts that JSON escapes, a retracted annotation and a context in name order.
  const std::string target = annotations_of(threads[1]);
  // The text holds a quote, a backslash, a tab and a two-byte UTF-8 character, so a digest taken
  // before escaping would differ from one taken over the escaped bytes.
  const auto first = server.call(
      "POST", target, reviewer(token),
      comment_body("quote \" slash \\ tab \t \xC3\xA9", {{"navigationContext", {{"z", 1}, {"a", {1, 2}}}}}));
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(server.call("POST", target, reviewer(token), comment_body("second", {{"rating", 1}})).status, 201);
  const std::int64_t id = first.value()["id"];
  // A new annotation has one revision, so 1 is the revision to expect. The retraction adds a
  // second one and keeps the first, which is why `revisions[1]` is the retracted state below and
  // the array still has two annotations.
  ASSERT_EQ(
      server
          .call("POST", target + "/" + std::to_string(id) + "/retract", reviewer(token), json{{"expectedRevision", 1}})
          .status,
      200);

  const auto one = snapshot_of(threads[1]);
  ASSERT_EQ(one.status, 200);
  // Cut from the raw answer and not dumped again from the parsed value, because the digest covers
  // bytes and a second serialization could order or escape them differently.
  const std::string annotations = last_array_member(one.body, "annotations");
  EXPECT_EQ(one.value()["annotationsSha256"], digest_of(annotations));
  EXPECT_EQ(one.value()["annotations"].size(), 2u);
  EXPECT_EQ(one.value()["annotations"][0]["revisions"][1]["state"], "retracted");
  // The same bytes as the list route's.
  const auto listed = server.call("GET", target, reviewer(token));
  EXPECT_EQ(R"({"annotations":)" + annotations + "}", listed.body);

  // The ids are sent in reverse of the registered order. The set still matches the session, and
  // the answer follows the order of the request: threads[2] comes first below.
  const auto set = snapshot_set({threads[2], threads[1], threads[0]});
  ASSERT_EQ(set.status, 200) << set.body;
  const json document = set.value();
  const std::string array = last_array_member(set.body, "threads");
  // For a set the digest covers the whole `threads` array with its thread ids, although the member
  // has the same name as in the snapshot of one thread.
  EXPECT_EQ(document["annotationsSha256"], digest_of(array));
  EXPECT_EQ(document["kind"], "vostrek_eval_annotation_snapshot_set");
  EXPECT_EQ(document["schemaVersion"], 1);
  EXPECT_FALSE(document.contains("threadId"));
  ASSERT_EQ(document["threads"].size(), 3u);
  EXPECT_EQ(document["threads"][0]["threadId"], threads[2]);
  EXPECT_EQ(document["threads"][1]["threadId"], threads[1]);
  EXPECT_EQ(document["threads"][1]["annotations"], one.value()["annotations"]);
  EXPECT_EQ(array.substr(0, 13), R"([{"threadId":)");
}

TEST_F(Snapshots, TheThreadSetIsCheckedAndMustMatchTheSessionExactly) {
  std::vector<std::int64_t> too_many;
  // The ids 1 to 257 are distinct and positive, so the count is the one rule they break on their
  // own.
  for (int i = 1; i <= 257; ++i) too_many.push_back(i);
  const std::string count = invalid("annotation snapshot must request 1 to 256 threads");
  const std::string mismatch =
      json{{"code", "not_found"},
           {"error", "annotation snapshot thread IDs must exactly match this session's authorized threads"}}
          .dump();
  struct Case {
    const char* name;
    json ids;
    int status;
    std::string body;
  };
  // Ids are checked one after another. In [5, 0, 5] the zero is met before the repeated 5, in [5,
  // 5, 0] the repeat comes first, and the message changes accordingly. These checks precede the
  // comparison with the session, which answers 404 for both a smaller and a larger set.
  const std::vector<Case> cases = {
      {"[5, 0, 5]", {5, 0, 5}, 422, invalid("thread id must be a positive integer")},
      {"[5, 5, 0]", {5, 5, 0}, 422, invalid("annotation snapshot thread IDs must be unique")},
      {"no ids", json::array(), 422, count},
      {"257 ids", too_many, 422, count},
      {"a subset", {threads[0], threads[1]}, 404, mismatch},
      {"a superset", {threads[0], threads[1], threads[2], threads[2] + 1}, 404, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = snapshot_set(c.ids);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(
      server.call("POST", "/api/annotations/snapshot", reviewer(token), json{{"threadIds", {1}}, {"more", 1}}).status,
      422);
  EXPECT_EQ(
      server.call("POST", "/api/annotations/snapshot", reviewer(token_of('x')), json{{"threadIds", threads}}).status,
      401);
}

TEST_F(Snapshots, AThreadRowRemovedSinceRegistrationIsNotFound) {
  // The row goes away behind the server's back while the session still lists the thread. The
  // requested set therefore matches the session, and the 404 comes from the missing row, with a
  // different message on each of the two routes.
  file.exec("DELETE FROM threads WHERE id=" + std::to_string(threads[1]));
  const auto set = snapshot_set(threads);
  EXPECT_EQ(set.status, 404);
  EXPECT_EQ(set.body, R"({"error":"Not found: annotation snapshot thread"})");
  const auto one = snapshot_of(threads[1]);
  EXPECT_EQ(one.status, 404);
  EXPECT_EQ(one.body, R"({"error":"Not found: thread )" + std::to_string(threads[1]) + R"("})");
}

}  // namespace annotation_snapshots_test
}  // namespace vostrek::app_server::testing::annotation_fixture
