// Annotation sessions against the real app server binary: registration and
// revocation with the write token, their availability with and without the
// read-only token, and the lookups every annotation route runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/annotations/annotation_server.h"

namespace vostrek::app_server::testing::annotation_fixture {
namespace annotation_sessions_test {

const std::string sessions = "/api/internal/annotation-sessions";
// Tests compare whole bodies with this text, so a registration without the write token, a revoked
// annotation token and a missing cookie must all answer exactly these bytes.
constexpr std::string_view unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";

// Gives the complete body of a 422 because the tests compare text, not parsed JSON: dump() adds no
// spaces and writes `code` before `error`.
std::string invalid(std::string_view message) { return json{{"code", "invalid_input"}, {"error", message}}.dump(); }
std::string not_found(std::string_view message) { return json{{"code", "not_found"}, {"error", message}}.dump(); }

TEST(AnnotationSessions, WithoutAReadOnlyTokenTheyAreUnavailableWhateverTheCookie) {
  AppFolder folder;
  AnnotationServer server(folder, false);
  const std::string unavailable = not_found("annotation sessions are unavailable");
  // The body is well formed, so its shape cannot cause the refusal. No thread is created in this
  // test, and a missing thread would also answer 404, which is why the error text is compared as
  // well as the status.
  const json register_body = {
      {"token", token_of('a')}, {"threadIds", {1}}, {"authorId", "r"}, {"authorDisplayName", "R"}};
  const json revoke_body = {{"token", token_of('a')}};
  // The valid write token, a wrong token and no cookie at all get the same 404, so availability is
  // decided before the cookie is judged. With the order reversed, the last two would answer 401.
  for (const std::string& cookies : {control, std::string("vostrek_control=wrong"), std::string()}) {
    SCOPED_TRACE(cookies);
    const auto registered = server.call("POST", sessions, cookies, register_body);
    EXPECT_EQ(registered.status, 404);
    EXPECT_EQ(registered.body, unavailable);
    const auto revoked = server.call("DELETE", sessions, cookies, revoke_body);
    EXPECT_EQ(revoked.status, 404);
    EXPECT_EQ(revoked.body, unavailable);
  }
  // No session can exist, so every lookup ends at the unknown token.
  const auto listed = server.call("GET", annotations_of(1), reviewer(token_of('a')));
  EXPECT_EQ(listed.status, 401);
}

class RegisteredSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads.push_back(file.thread());
  }

  // Declared before the server and the file because both are built from it. Members are
  // constructed in this order and destroyed in reverse, so the folder outlives its two users.
  AppFolder folder;
  AnnotationServer server{folder};
  ProductFile file{folder};
  std::vector<std::int64_t> threads;
};

TEST_F(RegisteredSessions, OnlyTheWriteTokenRegistersAndRevokesButTheReadOnlyOneAnnotates) {
  const json body = {
      {"token", token_of('a')}, {"threadIds", {threads[0]}}, {"authorId", "r"}, {"authorDisplayName", "R"}};
  // The read-only token is refused here with the same 401 as a wrong or missing one, although
  // further down it is enough to list and create annotations once a session exists.
  for (const std::string& cookies : {read_only_control, std::string("vostrek_control=wrong"), std::string()}) {
    SCOPED_TRACE(cookies);
    const auto registered = server.call("POST", sessions, cookies, body);
    EXPECT_EQ(registered.status, 401);
    EXPECT_EQ(registered.body, unauthorized);
    EXPECT_EQ(server.call("DELETE", sessions, cookies, json{{"token", token_of('a')}}).status, 401);
  }
  // The same body now succeeds, which shows that the 401 answers above came from the cookie and
  // not from the registration itself.
  ASSERT_EQ(server.call("POST", sessions, control, body).status, 204);
  const auto listed = server.call("GET", annotations_of(threads[0]), reviewer(token_of('a'), true));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"annotations":[]})");
  const auto created = server.call("POST", annotations_of(threads[0]), reviewer(token_of('a'), true),
                                   comment_body("Seen from the read-only side"));
  EXPECT_EQ(created.status, 201) << created.body;
  // The capability follows the registered session.
  const auto capabilities = server.call("GET", "/api/capabilities", reviewer(token_of('a'), true)).value();
  EXPECT_EQ(capabilities["annotations"], true);
}

TEST_F(RegisteredSessions, ARegistrationIsCheckedInOrderAndRegistersNothingWhenRefused) {
  const std::int64_t missing = 99;
  // Both lists repeat a single thread. 257 entries are refused and 256 accepted, so the limit
  // counts the entries sent and not the distinct threads among them.
  std::vector<std::int64_t> too_many(257, threads[0]);
  std::vector<std::int64_t> one_thread_many_times(256, threads[0]);
  const std::string bounded_id = invalid("authorId must contain 1 to 256 bytes");
  // `status` also decides the lookup that follows each registration: 204 means the token must now
  // open the thread, anything else that it must still be unknown.
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::int64_t> ids;
    std::string author_id;
    std::string display_name;
    int status;
    std::string body;  // empty for 204
  };
  const std::string short_token = invalid("annotation session token must contain 32 to 512 bytes");
  const std::string thread_count = invalid("annotation session must authorize 1 to 256 threads");
  // Refused cases use tokens made of `b`, accepted ones have letters of their own. If an accepted
  // case used the default `b` token, the later refused cases would find its session and their 401
  // check would fail. The untrimmed case is two spaces plus 30 bytes, which reaches the minimum of
  // 32 only when the spaces count.
  const std::vector<Case> cases = {
      {"a token of 31 bytes", token_of('b', 31), {threads[0]}, "r", "R", 422, short_token},
      {"a token of 513 bytes", token_of('b', 513), {threads[0]}, "r", "R", 422, short_token},
      {"a token of 32 bytes", token_of('c', 32), {threads[0]}, "r", "R", 204, ""},
      {"a token of 512 bytes", token_of('d', 512), {threads[0]}, "r", "R", 204, ""},
      {"a token counted untrimmed", "  " + token_of('e', 30), {threads[0]}, "r", "R", 204, ""},
      {"an author id of spaces", token_of('b'), {threads[0]}, "   ", "R", 422, bounded_id},
      {"an author id past 256 bytes", token_of('b'), {threads[0]}, std::string(257, 'x'), "R", 422, bounded_id},
      {"a display name of spaces",
       token_of('b'),
       {threads[0]},
       "r",
       " \n",
       422,
       invalid("authorDisplayName must contain 1 to 256 bytes")},
      {"no threads", token_of('b'), {}, "r", "R", 422, thread_count},
      {"257 threads", token_of('b'), too_many, "r", "R", 422, thread_count},
      {"a thread id of 0 after a thread was read",
       token_of('b'),
       {threads[0], 0},
       "r",
       "R",
       422,
       invalid("thread id must be a positive integer")},
      {"a missing thread",
       token_of('b'),
       {threads[0], missing},
       "r",
       "R",
       404,
       json{{"error", "Not found: thread 99"}}.dump()},
      {"256 copies of one thread", token_of('f'), one_thread_many_times, "r", "R", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.call("POST", sessions, control,
                                    json{{"token", c.token},
                                         {"threadIds", c.ids},
                                         {"authorId", c.author_id},
                                         {"authorDisplayName", c.display_name}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // The status of the registration alone would not show a session stored before the refusal, so
    // the token is tried on a real thread: 200 with a session, 401 without one.
    const int listed = server.call("GET", annotations_of(threads[0]), reviewer(c.token)).status;
    EXPECT_EQ(listed, c.status == 204 ? 200 : 401);
  }
  // The untrimmed token is the one registered.
  EXPECT_EQ(server.call("GET", annotations_of(threads[0]), reviewer(token_of('e', 30))).status, 401);
}

TEST_F(RegisteredSessions, AnAuthorIdWithSpacesAroundIsKeptTrimmed) {
  // With two spaces before and a tab after, 259 bytes are sent, yet the registration passes the
  // limit of 256. The author id is therefore measured after trimming, unlike the token, whose
  // spaces count.
  const std::string author(256, 'w');
  ASSERT_EQ(server.register_session(token_of('a'), {threads[0]}, "  " + author + "\t").status, 204);
  const auto created = server.call("POST", annotations_of(threads[0]), reviewer(token_of('a')), comment_body("x"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.value()["revisions"][0]["authorId"], author);
}

TEST_F(RegisteredSessions, AFailedRegistrationLeavesTheTokensEarlierSessionAndALaterOneReplacesIt) {
  const std::string token = token_of('t');
  ASSERT_EQ(server.register_session(token, {threads[0]}).status, 204);
  // The valid thread comes before the missing one, so a registration that stored threads as it
  // read them would leave threads[1] open to this token. The two lookups below rule that out: the
  // old thread still answers 200 and the new one 404.
  const auto refused = server.register_session(token, {threads[1], 99});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"Not found: thread 99"})");
  EXPECT_EQ(server.call("GET", annotations_of(threads[0]), reviewer(token)).status, 200);
  EXPECT_EQ(server.call("GET", annotations_of(threads[1]), reviewer(token)).status, 404);

  // A second registration replaces the thread set and does not add to it, so threads[0] is lost.
  // The token itself is still known, hence 404 for a thread outside the session, against 401 for a
  // token without one.
  ASSERT_EQ(server.register_session(token, {threads[1]}).status, 204);
  const auto outside = server.call("GET", annotations_of(threads[0]), reviewer(token));
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, not_found("thread is outside this annotation session"));
  EXPECT_EQ(server.call("GET", annotations_of(threads[1]), reviewer(token)).status, 200);
  EXPECT_EQ(server.call("GET", annotations_of(threads[1]), reviewer(token_of('u'))).status, 401);
}

TEST_F(RegisteredSessions, ARevokedTokenIsUnknownAndRevokingAnUnknownOneStillAnswers204) {
  const std::string token = token_of('t');
  ASSERT_EQ(server.register_session(token, {threads[0]}).status, 204);
  const auto revoked = server.call("DELETE", sessions, control, json{{"token", token}});
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  const auto after = server.call("GET", annotations_of(threads[0]), reviewer(token));
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, unauthorized);
  // Revoking is idempotent: a token that was never registered gets the same 204 as a live one, so
  // a caller may repeat the request.
  EXPECT_EQ(server.call("DELETE", sessions, control, json{{"token", token_of('n')}}).status, 204);
  // Five bytes are below the minimum of 32. Revoking applies the same length check and message as
  // registering, so an unusable token is an error here and not just an unknown one.
  const auto short_token = server.call("DELETE", sessions, control, json{{"token", "short"}});
  EXPECT_EQ(short_token.status, 422);
  EXPECT_EQ(short_token.body, invalid("annotation session token must contain 32 to 512 bytes"));
}

TEST_F(RegisteredSessions, BodiesOfAnotherShapeAreRefusedBeforeTheRoute) {
  // One body lacks `authorDisplayName`, the other has it plus an unknown key. Missing and extra
  // members are both refused, so adding a field to the request breaks callers until the server
  // knows it.
  for (const json& body :
       {json{{"token", token_of('a')}, {"threadIds", {1}}, {"authorId", "r"}}, json{{"token", token_of('a')},
                                                                                    {"threadIds", {1}},
                                                                                    {"authorId", "r"},
                                                                                    {"authorDisplayName", "R"},
                                                                                    {"extra", 1}}}) {
    EXPECT_EQ(server.call("POST", sessions, control, body).status, 422) << body.dump();
  }
  EXPECT_EQ(server.call("DELETE", sessions, control, json{{"token", token_of('a')}, {"more", 1}}).status, 422);
}

TEST_F(RegisteredSessions, EveryAnnotationRouteNeedsBothCookies) {
  ASSERT_EQ(server.register_session(token_of('a'), {threads[0]}).status, 204);
  const std::string target = annotations_of(threads[0]);
  // In order: no cookie, the annotation token alone, the write token alone, and a valid annotation
  // token beside a wrong control token. The session was registered above, so the second and fourth
  // fail because of the control cookie and not because the annotation token is unknown.
  for (const std::string& cookies : {std::string(), "vostrek_annotation=" + token_of('a'), control,
                                     "vostrek_control=wrong; vostrek_annotation=" + token_of('a')}) {
    SCOPED_TRACE(cookies);
    const auto answer = server.call("GET", target, cookies);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, unauthorized);
  }
}

}  // namespace annotation_sessions_test
}  // namespace vostrek::app_server::testing::annotation_fixture
