// The projection reads from outside: every caller and request of both
// routes with its exact answer, completions created without their own
// projection switch, and followers that page to the end while other
// clients keep moving completions, losing and repeating nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "fixtures/store_file.h"
#include "routes/projections/projection_scene.h"

namespace vostrek::graph_server {
namespace routes_projections_current_projections_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::finding;
using testing::refusal;

constexpr std::string_view route = "/api/control/current-projections";

// The target includes the query string, so one table can serve both the GET feed and the POST
// page.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// Writes one event as the routes print it. Revision 0 has no predecessor and gets null; the test
// is needed because the type is unsigned and 0 minus 1 would wrap to a huge number. Revision 1
// gets a previous revision of 0. The reason is quoted without escaping, so it must be plain text.
std::string event(std::int64_t sequence, std::int64_t completion, std::uint64_t revision, std::string_view lifecycle,
                  std::string_view reason = {}) {
  return fmt::format(R"({{"sequence":{},"completionId":{},"revision":{},"previousRevision":{},"lifecycle":"{}",)"
                     R"("currentLayerId":null,"finalLayerId":null,"safeReason":{}}})",
                     sequence, completion, revision, revision == 0 ? "null" : std::to_string(revision - 1), lifecycle,
                     reason.empty() ? "null" : fmt::format("\"{}\"", reason));
}

std::string events(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, ",")); }

std::string ids(const std::vector<std::int64_t>& list) { return fmt::format("[{}]", fmt::join(list, ",")); }

// Expected events are assembled from sequence numbers read out of the outbox table, so the tests
// fix the order and content of events without fixing their absolute numbers.
class CurrentProjections : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(s_.at.server.port, 0) << s_.at.server.process->read_stderr_to_end(1s); }

  std::string db() const { return s_.database(); }

  // Relies on the outbox holding a row for this completion and revision, so it may be called only
  // after the step that writes that revision.
  std::int64_t sequence(std::int64_t completion, std::uint64_t revision) const {
    return testing::read_integer(db(), fmt::format("SELECT sequence FROM graph_projection_outbox WHERE "
                                                   "interaction_node_id={} AND revision={}",
                                                   completion, revision));
  }

  // Takes the maximum over the whole outbox, including events of completions that the caller did
  // not ask about.
  std::int64_t last_sequence() const {
    return testing::read_integer(db(), "SELECT max(sequence) FROM graph_projection_outbox");
  }

  // The state as a page answers it: only the lifecycle and head move here.
  std::string state(std::int64_t completion, std::string_view lifecycle, std::uint64_t head,
                    std::string_view reason = {}) const {
    // The config version is read back from the database rather than assumed, because it belongs to
    // the completion. The five features are printed as true, which fits only completions created
    // with all switches on.
    const auto version = testing::read_integer(
        db(),
        fmt::format("SELECT temporal_config_version FROM completion_states WHERE interaction_node_id={}", completion));
    return fmt::format(R"({{"completionId":{},"lifecycle":"{}","headRevision":{},"currentLayerId":null,)"
                       R"("finalLayerId":null,"safeReason":{},"temporalFeatures":{{"configVersion":{},)"
                       R"("schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,"invokeResolution":true,)"
                       R"("providerRecursion":true}}}})",
                       completion, lifecycle, head, reason.empty() ? "null" : fmt::format("\"{}\"", reason), version);
  }

  // A row without an answer stops the table; wrong statuses and bodies are reported and the next
  // row is tried.
  void check(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = s_.call(c.method, c.target, c.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  testing::ProjectionScene s_{};
};

TEST_F(CurrentProjections, EveryRequestIsAnsweredExactly) {
  const std::int64_t agent = s_.agent_interaction;
  // Both completions are created before either is stopped, which interleaves their events: a
  // starts, b starts, a stops, b stops. Pages of one completion must therefore skip events of the
  // other.
  const std::int64_t a = s_.at.interaction(70);
  const std::int64_t b = s_.at.interaction(71);
  s_.stop(a);
  s_.stop(b);
  // Read after the last stop, so it equals the sequence of b's second event.
  const auto end = last_sequence();
  // The agent's interaction comes with the scene and is never stopped here, so it contributes a
  // single event, ahead of all others.
  const auto agent_0 = event(sequence(agent, 0), agent, 0, "active");
  const auto a_0 = event(sequence(a, 0), a, 0, "active");
  const auto a_1 = event(sequence(a, 1), a, 1, "stopped", "cancelled_by_user");
  const auto b_0 = event(sequence(b, 0), b, 0, "active");
  const auto b_1 = event(sequence(b, 1), b, 1, "stopped", "cancelled_by_user");
  const std::string limit_refused =
      finding("invalid_projection_limit", "limit", "Projection page limit must be between 1 and 500.");
  // The cursor arrives unsigned but has to fit a signed 64-bit integer: 9223372036854775807 is
  // accepted and the next number is refused with this finding.
  const std::string cursor_refused = finding("invalid_revision", "projection cursor", "projection cursor is too large");
  const std::string subjects_refused =
      finding("invalid_projection_subjects", "completionIds", "Projection reads require 1-200 completion identities.");
  // Consecutive ids from a upwards, so none repeats and the refusal cannot be the one for
  // duplicates. Most of them name no completion.
  std::vector<std::int64_t> many(201);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = a + static_cast<std::int64_t>(i);
  // One id fewer passes the size check and reaches the lookup, which answers 403. The list of 201
  // gets 422 although it has the same unknown ids, so the size is checked first.
  std::vector<std::int64_t> two_hundred(many.begin(), many.end() - 1);
  // A string copy of the route, because query parts are appended to it with plus.
  const std::string get = std::string(route);

  // The cursor of a page is the sequence of its last event, or the request's own `after` when the
  // page is empty, as 9000 shows. The next page starts strictly behind it. States are returned in
  // id order even when b is asked for first, and they describe the present: a page that ends at
  // a's first event still shows a as stopped with head 1. `hasMore` is false when exactly `limit`
  // events remain.
  const std::vector<Case> cases{
      {"every event from the start", "GET", get, "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", end, events({agent_0, a_0, b_0, a_1, b_1}))},
      {"an unknown query member is ignored", "GET", get + "?after=0&since=4", "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", end, events({agent_0, a_0, b_0, a_1, b_1}))},
      {"a page of two", "GET", get + "?limit=2", "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", sequence(a, 0), events({agent_0, a_0}))},
      {"the page after it", "GET", fmt::format("{}?after={}&limit=2", get, sequence(a, 0)), "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", sequence(a, 1), events({b_0, a_1}))},
      {"a limit of 1", "GET", get + "?limit=1", "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", sequence(agent, 0), events({agent_0}))},
      {"a limit of 500", "GET", get + "?limit=500", "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", end, events({agent_0, a_0, b_0, a_1, b_1}))},
      {"at the end", "GET", fmt::format("{}?after={}", get, end), "", 200,
       fmt::format(R"({{"cursor":{},"events":[]}})", end)},
      {"beyond the end", "GET", get + "?after=9000", "", 200, R"({"cursor":9000,"events":[]})"},
      {"the largest signed cursor", "GET", get + "?after=9223372036854775807", "", 200,
       R"({"cursor":9223372036854775807,"events":[]})"},
      {"a cursor above it", "GET", get + "?after=9223372036854775808", "", 422, cursor_refused},
      {"a limit of 0", "GET", get + "?limit=0", "", 422, limit_refused},
      {"a limit of 501", "GET", get + "?limit=501", "", 422, limit_refused},
      {"a negative cursor", "GET", get + "?after=-1", "", 400,
       "Failed to deserialize query string: after: invalid digit found in string"},
      {"a limit beyond 32 bits", "GET", get + "?limit=4294967296", "", 400,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"a repeated member", "GET", get + "?limit=1&limit=2", "", 400,
       "Failed to deserialize query string: duplicate field `limit`"},

      {"the page of two completions", "POST", get, fmt::format(R"({{"completionIds":[{},{}]}})", b, a), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{},{}],"events":{}}})", end,
                   state(a, "stopped", 1, "cancelled_by_user"), state(b, "stopped", 1, "cancelled_by_user"),
                   events({a_0, b_0, a_1, b_1}))},
      {"exactly limit events", "POST", get, fmt::format(R"({{"completionIds":[{}],"limit":2}})", a), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{}],"events":{}}})", sequence(a, 1),
                   state(a, "stopped", 1, "cancelled_by_user"), events({a_0, a_1}))},
      {"one event more than the limit", "POST", get, fmt::format(R"({{"completionIds":[{}],"limit":1}})", a), 200,
       fmt::format(R"({{"cursor":{},"hasMore":true,"states":[{}],"events":{}}})", sequence(a, 0),
                   state(a, "stopped", 1, "cancelled_by_user"), events({a_0}))},
      {"the positional form", "POST", get, fmt::format(R"([[{}],{},1])", a, sequence(a, 0)), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{}],"events":{}}})", sequence(a, 1),
                   state(a, "stopped", 1, "cancelled_by_user"), events({a_1}))},
      {"after the last event", "POST", get, fmt::format(R"({{"completionIds":[{}],"after":{}}})", a, end), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{}],"events":[]}})", end,
                   state(a, "stopped", 1, "cancelled_by_user"))},
      {"a cursor too large", "POST", get, fmt::format(R"({{"completionIds":[{}],"after":9223372036854775808}})", a),
       422, cursor_refused},
      {"an empty list", "POST", get, R"({"completionIds":[]})", 422, subjects_refused},
      {"201 completions", "POST", get, fmt::format(R"({{"completionIds":{}}})", ids(many)), 422, subjects_refused},
      {"200 completions, some unknown", "POST", get, fmt::format(R"({{"completionIds":{}}})", ids(two_hundred)), 403,
       refusal("forbidden", "one or more requested completion projections are unavailable")},
      {"a repeated completion", "POST", get, fmt::format(R"({{"completionIds":[{0},{1},{0}]}})", a, b), 422,
       finding("duplicate_projection_subject", "completionIds", "Projection completion identities must be unique.")},
      {"a limit of 0", "POST", get, fmt::format(R"({{"completionIds":[{}],"limit":0}})", a), 422, limit_refused},
      {"a limit of 501", "POST", get, fmt::format(R"({{"completionIds":[{}],"limit":501}})", a), 422, limit_refused},
      {"a node that is no completion", "POST", get, fmt::format(R"({{"completionIds":[{},9999]}})", a), 403,
       refusal("forbidden", "one or more requested completion projections are unavailable")},
      {"an id of 0", "POST", get, R"({"completionIds":[0]})", 422,
       "Failed to deserialize the JSON body into the target type: completionIds[0]: NodeId must be a positive "
       "integer at line 1 column 19"},
      {"a null limit", "POST", get, fmt::format(R"({{"completionIds":[{}],"limit":null}})", a), 422,
       "Failed to deserialize the JSON body into the target type: limit: invalid type: null, expected u32 at line 1 "
       "column 33"},
      {"an unknown member", "POST", get, fmt::format(R"({{"completionIds":[{}],"cursor":1}})", a), 422,
       "Failed to deserialize the JSON body into the target type: unknown field `cursor`, expected one of "
       "`completionIds`, `after`, `limit` at line 1 column 29"},
      {"no list", "POST", get, R"({"after":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `completionIds` at line 1 column "
       "11"},
  };
  // Some expected columns hold only while a has a one-digit id. For the null limit, 18 characters
  // lead up to the id, the id takes one, and `],"limit":null` brings the count to 33. In the query
  // string, values that do not parse give 400, while numbers that parse but are out of range give
  // 422.
  check(cases);

  // A body without its content type, and one over the limit.
  const auto untyped =
      s_.at.server.request("POST", route, {"Authorization: Bearer " + std::string(testing::test_control_token)},
                           fmt::format(R"({{"completionIds":[{}]}})", a));
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 415);
  EXPECT_EQ(untyped->body, "Expected request with `Content-Type: application/json`");
  // One byte over 2 MiB, 2097153 in all. The blanks are not JSON either, so the 413 shows that the
  // size is enforced before the body is parsed.
  const auto oversized = s_.call("POST", route, std::string(2 * 1024 * 1024 + 1, ' '));
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413);
  EXPECT_EQ(oversized->body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(CurrentProjections, OnlyTrustedControlReads) {
  // A body that names an existing completion, so that nothing but the caller stands in the way of
  // an answer.
  const std::string body = fmt::format(R"({{"completionIds":[{}]}})", s_.agent_interaction);
  for (const auto& caller : testing::ProjectionScene::refused_callers()) {
    for (const auto& method : {"GET", "POST"}) {
      SCOPED_TRACE(caller.name + " " + method);
      // The method is a plain character pointer; comparing through a string_view compares the text
      // and not the addresses. GET is sent without a body.
      const auto answer = s_.call(method, route, method == std::string_view("POST") ? body : "", caller);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->body, testing::unauthorized());
    }
  }
  // The body is read before the token: an unreadable one is refused first.
  const auto unreadable = s_.call("POST", route, "{", testing::Caller{"no token", std::nullopt});
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);
}

// Runs one store through three configurations: all switches on, the projection switches off, all
// on again. A completion made in the middle phase must stay out of the projections in the last
// one, so the decision belongs to the completion and not to the running server.
TEST_F(CurrentProjections, CompletionsWithoutTheirOwnSwitchAreNeverFollowed) {
  // A copy, since the shared list is used again for the second restart.
  std::vector<std::string> without = testing::every_switch;
  // The switches that build on the projections go too.
  std::erase(without, "--temporal-projection-ui");
  std::erase(without, "--temporal-invoke-resolution");
  std::erase(without, "--temporal-provider-recursion");
  s_.at.server.restart(without);
  // The port is checked after each restart, because a refused combination of switches would
  // otherwise appear only as calls without an answer.
  ASSERT_NE(s_.at.server.port, 0) << s_.at.server.process->read_stderr_to_end(1s);
  // Created and stopped while the switch is off, so neither step may appear in a projection later.
  const std::int64_t hidden = s_.at.interaction(70);
  s_.stop(hidden);
  // With the switch off the whole route answers 404 for both methods, even to an accepted caller
  // with a valid request.
  const std::string disabled = refusal("feature_disabled", "Temporal feature projection-ui is disabled.");
  for (const auto& method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto answer = s_.call(
        method, route, method == std::string_view("POST") ? fmt::format(R"({{"completionIds":[{}]}})", hidden) : "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, disabled);
  }

  // The database is kept across restarts: the agent's first event from before them is still
  // expected below.
  s_.at.server.restart(testing::every_switch);
  ASSERT_NE(s_.at.server.port, 0);
  // Same thread as the hidden completion, so the thread cannot be what separates the two.
  const std::int64_t shown = s_.at.interaction(70);
  s_.stop(shown);
  const auto agent_0 = event(sequence(s_.agent_interaction, 0), s_.agent_interaction, 0, "active");
  const auto shown_0 = event(sequence(shown, 0), shown, 0, "active");
  const auto shown_1 = event(sequence(shown, 1), shown, 1, "stopped", "cancelled_by_user");
  // A hidden completion is left out quietly with status 200, alone or beside a followed one,
  // whereas an id that is no completion gets 403. Alone it yields no states and no events, and the
  // cursor comes back as it was sent, even 18446744073709551615, which exceeds the signed range
  // and would be refused for a followed completion.
  check({
      {"the hidden completion's events are skipped", "GET", std::string(route), "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", sequence(shown, 1), events({agent_0, shown_0, shown_1}))},
      {"a page of the hidden completion alone", "POST", std::string(route),
       fmt::format(R"({{"completionIds":[{}]}})", hidden), 200,
       R"({"cursor":0,"hasMore":false,"states":[],"events":[]})"},
      // Without a followed completion the cursor is never converted.
      {"its page with a cursor too large", "POST", std::string(route),
       fmt::format(R"({{"completionIds":[{}],"after":18446744073709551615}})", hidden), 200,
       R"({"cursor":18446744073709551615,"hasMore":false,"states":[],"events":[]})"},
      {"beside a followed one", "POST", std::string(route),
       fmt::format(R"({{"completionIds":[{},{}]}})", shown, hidden), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{}],"events":{}}})", sequence(shown, 1),
                   state(shown, "stopped", 1, "cancelled_by_user"), events({shown_0, shown_1}))},
  });
}

// The child is made by the durable invocation route from the published `run` action instead of by
// a direct interaction, and is expected to produce the same two events.
TEST_F(CurrentProjections, AnInvokedChildIsFollowedLikeAnyOtherCompletion) {
  const auto published = s_.publish(7, 70);
  // Source, layer and action must come from the same publication, because together they say where
  // the invoke was shown.
  const auto prepared = s_.call("POST", "/api/control/durable-invocations/prepare",
                                fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},)"
                                            R"("invocationKey":"nested"}})",
                                            published.source, published.layer, published.run));
  ASSERT_TRUE(prepared);
  // Checked before parsing, so that a refusal prints its body and does not surface as a missing
  // JSON member.
  ASSERT_EQ(prepared->status, 200) << prepared->body;
  const auto child = Json::parse(prepared->body)["interactionNode"]["id"].get<std::int64_t>();
  s_.stop(child);
  const auto child_0 = event(sequence(child, 0), child, 0, "active");
  const auto child_1 = event(sequence(child, 1), child, 1, "stopped", "cancelled_by_user");
  // `after` is exclusive, so one less than the child's first sequence makes that event the first
  // of the page and skips what the publication wrote earlier.
  check({
      {"the child's page", "POST", std::string(route), fmt::format(R"({{"completionIds":[{}]}})", child), 200,
       fmt::format(R"({{"cursor":{},"hasMore":false,"states":[{}],"events":{}}})", sequence(child, 1),
                   state(child, "stopped", 1, "cancelled_by_user"), events({child_0, child_1}))},
      {"its events among all", "GET", fmt::format("{}?after={}", route, sequence(child, 0) - 1), "", 200,
       fmt::format(R"({{"cursor":{},"events":{}}})", sequence(child, 1), events({child_0, child_1}))},
  });
}

// Reads `after` pages of `limit` until the writers are done and a page
// comes back short; every sequence seen, in order.
template <class Page>
std::vector<std::int64_t> follow(const std::atomic<bool>& writing, Page&& page) {
  // Nothing is sorted or made unique here. A repeated or misplaced event stays in the list and
  // makes the final comparison fail.
  std::vector<std::int64_t> seen;
  std::uint64_t cursor = 0;
  while (true) {
    // The flag must be read before the page. Read afterwards, it could hide events: the page comes
    // back short, the writer then adds its last events and clears the flag, and the loop would end
    // without them. In this order, a page requested after `done` is seen sees all the writes.
    const bool done = !writing.load();
    // Binds by position, so whatever `page` returns must have cursor, sequences and more as its
    // members, in that order.
    const auto [next, sequences, more] = page(cursor);
    seen.insert(seen.end(), sequences.begin(), sequences.end());
    cursor = next;
    // While the writer is active a short page only means that the reader has caught up, so it asks
    // again from the same cursor without pausing.
    if (done && !more) return seen;
  }
}

// The member order is used by the structured binding in `follow`, so reordering the fields would
// break it.
struct PageRead {
  std::uint64_t cursor = 0;
  std::vector<std::int64_t> sequences;
  bool more = false;
};

// Handles the answers of both routes. A bad answer is recorded as a failure and becomes an empty
// page with cursor 0, which lets `follow` carry on and finish once the writer is done.
PageRead read_page(const std::optional<testing::RawResponse>& answer, std::size_t limit) {
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << (answer ? answer->body : "no answer");
    return {};
  }
  const auto page = Json::parse(answer->body);
  PageRead out{.cursor = page["cursor"].get<std::uint64_t>()};
  for (const auto& e : page["events"]) out.sequences.push_back(e["sequence"].get<std::int64_t>());
  // The GET answer has no `hasMore`, so a full page is taken to mean that more may follow. With a
  // limit of 3, three events lead to another request, which may turn out empty, and two events
  // count as the end.
  out.more = page.contains("hasMore") ? page["hasMore"].get<bool>() : out.sequences.size() == limit;
  return out;
}

// One thread writes while two followers read, one over the GET feed and one over POST for chosen
// completions. The outbox table is the reference for both once all the threads are done.
TEST_F(CurrentProjections, FollowersPageToTheEndWhileCompletionsMove) {
  // The page follower names these; the writer stops them while it reads,
  // and creates and stops others beside them.
  std::vector<std::int64_t> page_subjects;
  // All twelve exist before the threads start, since the POST route refuses unknown ids. The list
  // is not changed afterwards, so the writer and the main thread can read it together without a
  // lock.
  for (int i = 0; i < 12; ++i) page_subjects.push_back(s_.at.interaction(71));
  std::atomic<bool> writing{true};

  // Each round writes three events: the stop of one subject, then the start and stop of a new
  // completion in thread 72. The POST follower must pass over the latter two, while the GET
  // follower must report them.
  std::thread writer([&] {
    for (int i = 0; i < 12; ++i) {
      s_.stop(page_subjects[static_cast<std::size_t>(i)]);
      s_.stop(s_.at.interaction(72));
    }
    // Cleared only after the last stop has returned, which is what lets a follower treat a short
    // page as the final one.
    writing = false;
  });
  std::thread all_reader;
  std::vector<std::int64_t> everything;
  all_reader = std::thread([&] {
    // Filled by this thread alone and read by the main thread only after the join. Pages of 3 keep
    // the number of page boundaries high.
    everything = follow(writing, [&](std::uint64_t cursor) {
      return read_page(s_.call("GET", fmt::format("{}?after={}&limit=3", route, cursor)), 3);
    });
  });
  const std::string subjects = ids(page_subjects);
  // The second follower runs on the main thread, with a page size of 2.
  const auto chosen = follow(writing, [&](std::uint64_t cursor) {
    return read_page(
        s_.call("POST", route, fmt::format(R"({{"completionIds":{},"after":{},"limit":2}})", subjects, cursor)), 2);
  });
  // Both joins must come before the table is read and before `everything` is used, as the vector
  // has no lock.
  writer.join();
  all_reader.join();

  std::vector<std::int64_t> outbox;
  for (const auto& row : testing::read_rows(db(), "SELECT sequence FROM graph_projection_outbox ORDER BY sequence")) {
    outbox.push_back(std::stoll(row));
  }
  // Compares order as well as content, so a lost, repeated or swapped event fails. The GET feed
  // can equal the entire outbox because each completion in this test is created with the switches
  // on.
  EXPECT_EQ(everything, outbox);
  std::vector<std::int64_t> of_subjects;
  for (const auto& row :
       testing::read_rows(db(), fmt::format("SELECT sequence FROM graph_projection_outbox WHERE interaction_node_id "
                                            "IN ({}) ORDER BY sequence",
                                            fmt::join(page_subjects, ",")))) {
    of_subjects.push_back(std::stoll(row));
  }
  EXPECT_EQ(chosen, of_subjects);
  // Twelve subjects with a start and a stop each make 24 events. Without this count the comparison
  // above would also pass if both lists lacked the same events.
  EXPECT_EQ(of_subjects.size(), page_subjects.size() * 2);
}

}  // namespace routes_projections_current_projections_test
}  // namespace vostrek::graph_server
