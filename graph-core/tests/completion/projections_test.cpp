/*
 * Drives projection reads against a fixture database. Interactions and transitions made through
 * the graph writer add rows to graph_projection_outbox, and the tests read them back as pages
 * chosen by completion ids, cursor and limit, where the returned cursor feeds the next request.
 * Expected values are literal sequence numbers, so the order in which a test creates and stops
 * completions is part of what it checks. Completions created with the projection flag off still
 * take up outbox sequences, but reads leave them out. The last test pages while another thread
 * commits transitions.
 */
#include "graph/completion/current.h"
#include "graph/completion/projections.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/database_settings.h"
#include "graph/interaction_handle.h"
#include "support/json/record.h"

namespace vostrek::graph::completion::current {
namespace completion_projections_test {

using namespace std::chrono_literals;
using testing::describe;
using testing::WriterFixture;
namespace kinds = current_transition;

// The compact record test spells these flags out under temporalFeatures, so a change here must be
// repeated in that expected text.
constexpr TemporalFeatureConfig projection_on{.config_version = 1,
                                              .schema_read = true,
                                              .root_current_write = true,
                                              .projection_ui = true,
                                              .invoke_resolution = false,
                                              .provider_recursion = false};

// Switches projection on before each test, so interactions are followed unless a test makes them
// through unfollowed().
class ProjectionPageTest : public WriterFixture {
 protected:
  void SetUp() override {
    // The base goes first because features() writes through the database that the base fixture
    // provides.
    WriterFixture::SetUp();
    features(projection_on);
  }

  void features(TemporalFeatureConfig config) {
    auto set = run(set_temporal_features(db(), config));
    // The assertion leaves only this helper: a failed switch is reported, but the calling test
    // carries on.
    ASSERT_TRUE(set) << set.error().display();
  }

  // A completion initialised while the projection flag was off.
  NodeId unfollowed(std::int64_t thread = 1) {
    // Whether a completion is followed is settled when it is created, so switching the flag back
    // on below does not bring this one into later pages. The switch back matters for the
    // interactions a test creates afterwards, which must be followed.
    features(TemporalFeatureConfig{});
    const NodeId id = interaction(thread);
    features(projection_on);
    return id;
  }

  // `expected` is the head revision the stop builds on. The default 0 fits a completion without
  // any transition yet, which the stop then moves to revision 1.
  void stop(NodeId id, std::string key, std::uint64_t expected = 0) {
    GraphWriter writer = control(id);
    auto stopped =
        run_boxed(completion::transition_current(writer, std::move(key), expected, kinds::Stop{"cancelled_by_user"}));
    ASSERT_TRUE(stopped) << stopped.error().display();
  }

  std::uint64_t last_sequence() {
    return static_cast<std::uint64_t>(scalar("SELECT max(sequence) FROM graph_projection_outbox"));
  }

  GraphResult<CurrentProjectionPage> page(std::vector<NodeId> ids, std::uint64_t cursor, std::uint32_t limit) {
    return run_boxed(projection_page(db(), std::move(ids), cursor, limit));
  }

  // "<cursor> more|end: seq/completion/revision ..." for compact tables.
  static std::string brief(const GraphResult<CurrentProjectionPage>& page) {
    // An error becomes text as well, so one table column can hold both refusals and pages.
    if (!page) return describe(page.error());
    std::string out = fmt::format("{} {}:", page->cursor, page->has_more ? "more" : "end");
    for (const auto& event : page->events) {
      // For example, " 4/7/1" is the event with sequence 4 that took completion 7 to revision 1.
      out += fmt::format(" {}/{}/{}", event.sequence, event.completion_id.value(), event.revision);
    }
    return out;
  }

  static std::vector<NodeId> ids(std::initializer_list<std::int64_t> values) {
    std::vector<NodeId> out;
    for (auto value : values) out.push_back(NodeId::unchecked(value));
    return out;
  }
};

TEST_F(ProjectionPageTest, RefusesBadRequestsInTheOrderOfItsChecks) {
  const NodeId a = interaction();
  const NodeId b = interaction();
  std::vector<NodeId> too_many;
  // The values run 2 to 100, then 1, and start over, giving 201 entries with 100 distinct ids.
  // Together with limit 0 in its case, this request breaks three rules at once, and the count must
  // be the one reported.
  for (std::int64_t i = 1; i <= 201; ++i) too_many.push_back(NodeId::unchecked(i % 100 + 1));
  const std::string count =
      "invalid_projection_subjects @completionIds: Projection reads require 1-200 completion "
      "identities.";
  const std::string duplicate =
      "duplicate_projection_subject @completionIds: Projection completion identities must be unique.";
  const std::string limit = "invalid_projection_limit @limit: Projection page limit must be between 1 and 500.";
  const std::string unavailable = "forbidden: one or more requested completion projections are unavailable";
  // This is 9223372036854775808, one more than a signed 64-bit integer can hold, so too_far - 1 is
  // the largest cursor accepted.
  constexpr std::uint64_t too_far = std::uint64_t{1} << 63;

  struct Case {
    std::string name;
    std::vector<NodeId> ids;
    std::uint64_t cursor;
    std::uint32_t limit;
    std::string outcome;
  };
  // Cases that break several rules pin the order of the checks: count before duplicates,
  // duplicates before limit. An unknown id and a node without a completion get the same refusal,
  // and one such id refuses the whole request even when its neighbours are valid. Both ends of the
  // limit range are covered by 0, 500 and 501.
  const std::vector<Case> cases{
      {"no ids", {}, 0, 10, count},
      {"201 ids, repeated ones among them", too_many, 0, 0, count},
      {"the same id twice", {a, a}, 0, 10, duplicate},
      {"an id repeated after another", {a, b, a}, 0, 10, duplicate},
      {"a duplicate before a bad limit", {b, b}, 0, 0, duplicate},
      {"limit 0", {a}, 0, 0, limit},
      {"limit 501", {a}, 0, 501, limit},
      {"an unknown id among known ones", {a, NodeId::unchecked(999), b}, 0, 10, unavailable},
      {"a node that has no completion", {a, submit_node(agent(b), "n").id}, 0, 10, unavailable},
      {"a cursor above the signed range",
       {a},
       too_far,
       10,
       "invalid_revision @projection cursor: projection "
       "cursor is too large"},
      {"the largest signed cursor", {a}, too_far - 1, 10, fmt::format("{} end:", too_far - 1)},
      {"limit 500", {a}, 0, 500, fmt::format("1 end: 1/{}/0", a.value())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brief(page(c.ids, c.cursor, c.limit)), c.outcome) << c.name;
  }

  // The read without ids shares the limit range and its error text, checked here just outside both
  // ends.
  for (std::uint32_t bad : {0u, 501u}) {
    auto events = run_boxed(projections_after(db(), 0, bad));
    ASSERT_FALSE(events);
    EXPECT_EQ(describe(events.error()), limit);
  }
  EXPECT_TRUE(run_boxed(projections_after(db(), 0, 500)));
}

TEST_F(ProjectionPageTest, WritesThePageAsOneCompactRecord) {
  const NodeId id = interaction();
  auto first = page({id}, 0, 100);
  ASSERT_TRUE(first) << first.error().display();
  // The whole text is compared, so field order and explicit nulls count too. Doubled braces are
  // fmt escapes for single ones, and {0} puts the same id into both the state and the event.
  EXPECT_EQ(json::write_text(*first),
            fmt::format(R"({{"cursor":1,"hasMore":false,"states":[{{"completionId":{0},"lifecycle":"active",)"
                        R"("headRevision":0,"currentLayerId":null,"finalLayerId":null,"safeReason":null,)"
                        R"("temporalFeatures":{{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,)"
                        R"("projectionUi":true,"invokeResolution":false,"providerRecursion":false}}}}],)"
                        R"("events":[{{"sequence":1,"completionId":{0},"revision":0,"previousRevision":null,)"
                        R"("lifecycle":"active","currentLayerId":null,"finalLayerId":null,"safeReason":null}}]}})",
                        id.value()));
}

TEST_F(ProjectionPageTest, PagesFollowTheCursorOverInterleavedCompletions) {
  // Sequences: 1 a, 2 b, 3 other, 4 a stopped, 5 unfollowed.
  const NodeId a = interaction();
  const NodeId b = interaction();
  const NodeId other = interaction();
  // Besides taking sequence 4, this gives completion a second event, which lies beyond those of b
  // and the other completion.
  stop(a, "stop-a");
  const NodeId off = unfollowed();
  const auto A = a.value();
  const auto B = b.value();

  struct Case {
    std::string name;
    std::vector<NodeId> ids;
    std::uint64_t cursor;
    std::uint32_t limit;
    std::string outcome;
  };
  // A page with exactly `limit` events is not proof of more: the followed pair has events 1, 2 and
  // 4, so limit 2 from cursor 0 says "more" while limit 3 says "end". The cursor moves to the last
  // event returned, here 4 and not the outbox's 5, and an empty page hands back the cursor it was
  // given.
  const std::vector<Case> cases{
      {"first page", {b, a}, 0, 2, fmt::format("2 more: 1/{}/0 2/{}/0", A, B)},
      {"the order of the ids does not matter", {a, b}, 0, 2, fmt::format("2 more: 1/{}/0 2/{}/0", A, B)},
      {"next page skips the other completion", {b, a}, 2, 2, fmt::format("4 end: 4/{}/1", A)},
      {"exactly limit events left", {a, b}, 0, 3, fmt::format("4 end: 1/{0}/0 2/{1}/0 4/{0}/1", A, B)},
      {"limit 1, one event per page", {a, b}, 1, 1, fmt::format("2 more: 2/{}/0", B)},
      {"after the last event", {a, b}, 4, 10, "4 end:"},
      {"beyond every sequence", {a, b}, 40, 10, "40 end:"},
      {"an unfollowed completion is left out", {off, a}, 1, 10, fmt::format("4 end: 4/{}/1", A)},
      {"only unfollowed: no event read, the cursor back", {off}, 7, 10, "7 end:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brief(page(c.ids, c.cursor, c.limit)), c.outcome) << c.name;
  }

  // The unfollowed id yields no state, and the states come back with a before b although the
  // request names b first.
  auto mixed = page({off, b, a}, 0, 1);
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->states.size(), 2u);
  EXPECT_EQ(mixed->states[0].completion_id, a);
  EXPECT_EQ(mixed->states[0].lifecycle, CompletionLifecycle::stopped);
  EXPECT_EQ(mixed->states[0].head_revision, 1u);
  EXPECT_EQ(mixed->states[1].completion_id, b);
  // The state is the present one even when the page stops before its events.
  EXPECT_EQ(mixed->events.size(), 1u);

  // The same cursor is refused when a followed id is requested. With unfollowed ids alone it comes
  // back unchanged, and the JSON must print it as an unsigned number.
  auto none = page({off}, std::uint64_t{1} << 63, 10);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(json::write_text(*none), R"({"cursor":9223372036854775808,"hasMore":false,"states":[],"events":[]})");

  auto stopped = page({a}, 3, 10);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->events.size(), 1u);
  // Zero is a real previous revision here, unlike the null that an initial event carries.
  EXPECT_EQ(stopped->events[0].previous_revision, 0u);
  EXPECT_EQ(stopped->events[0].lifecycle, CompletionLifecycle::stopped);
  EXPECT_EQ(stopped->events[0].safe_reason, "cancelled_by_user");
  EXPECT_EQ(stopped->events[0].final_layer_id, std::nullopt);
  (void)other;
}

TEST_F(ProjectionPageTest, EventsAfterTheCursorSkipUnfollowedCompletionsWithoutCountingThem) {
  const NodeId off = unfollowed();  // 1
  const NodeId a = interaction();   // 2
  stop(off, "stop-off");            // 3
  const NodeId b = interaction();   // 4
  stop(a, "stop-a");                // 5
  stop(b, "stop-b");                // 6

  // If unfollowed events counted towards the limit, sequences 1 and 2 would fill this page and it
  // would return one event. Instead 1 and 3 are passed over and the page holds 2 and 4.
  auto first = run_boxed(projections_after(db(), 0, 2));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].sequence, 2u);
  EXPECT_EQ((*first)[0].completion_id, a);
  EXPECT_EQ((*first)[1].sequence, 4u);
  EXPECT_EQ((*first)[1].completion_id, b);

  auto rest = run_boxed(projections_after(db(), 4, 500));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].sequence, 5u);
  EXPECT_EQ((*rest)[1].sequence, 6u);
  // Six steps reached sequence 6, so the unfollowed completion's events were written and merely
  // skipped by the reads.
  EXPECT_EQ(last_sequence(), 6u);
}

TEST_F(ProjectionPageTest, AReturnEventCarriesItsFinalLayer) {
  GraphWriter writer = agent(interaction());
  const Drafted drafted = drafted_response(writer);
  // The id comes from the draft, so the pages read below belong to the interaction that owns the
  // layer.
  const NodeId id = drafted.interaction;
  const LayerId layer = drafted.layer;
  // Each transition names the revision the one before it left: Advance builds on 0 and makes 1,
  // Return builds on 1 and makes 2. With the initial event that gives the three events read below.
  ASSERT_TRUE(run_boxed(completion::transition_current(writer, "advance-1", 0, kinds::Advance{layer})));
  ASSERT_TRUE(run_boxed(completion::transition_current(writer, "return-1", 1, kinds::Return{layer})));

  auto read = page({id}, 0, 10);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->events.size(), 3u);
  EXPECT_EQ(read->events[0].previous_revision, std::nullopt);
  EXPECT_EQ(read->events[1].lifecycle, CompletionLifecycle::active);
  EXPECT_EQ(read->events[1].current_layer_id, layer);
  // Advancing sets the current layer alone; the final layer appears with the Return.
  EXPECT_EQ(read->events[1].final_layer_id, std::nullopt);
  EXPECT_EQ(read->events[2].lifecycle, CompletionLifecycle::succeeded);
  EXPECT_EQ(read->events[2].previous_revision, 1u);
  EXPECT_EQ(read->events[2].final_layer_id, layer);
  ASSERT_EQ(read->states.size(), 1u);
  EXPECT_EQ(read->states[0].final_layer_id, layer);
}

TEST_F(ProjectionPageTest, AFollowerPagingWhileTransitionsCommitSeesEveryEventOnce) {
  std::vector<NodeId> followed;
  // The twelve completions are spread evenly over threads 1, 2 and 3.
  for (int i = 0; i < 12; ++i) followed.push_back(interaction(1 + i % 3));
  const NodeId off = unfollowed();

  // Stops of the followed completions interleaved with events of others.
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < followed.size(); ++i) {
      stop(followed[i], fmt::format("stop-{}", i));
      // Runs for i = 0, 3, 6 and 9, leaving sequences between the stops that the follower must
      // step over.
      if (i % 3 == 0) interaction(9);
      if (i == 5) stop(off, "stop-off");
    }
  });

  std::vector<std::uint64_t> seen;
  std::uint64_t cursor = 0;
  bool writing = true;
  while (true) {
    // Whether the writer had finished before this page was read.
    const bool finished = !writing || writer.wait_for(0ms) == std::future_status::ready;
    // An assertion may leave the test while the writer still runs. The future from std::async
    // waits in its destructor, and `followed` and `off` are declared before it, so they outlive
    // the worker.
    auto next = page(followed, cursor, 2);
    ASSERT_TRUE(next) << next.error().display();
    for (const auto& event : next->events) seen.push_back(event.sequence);
    cursor = next->cursor;
    writing = !finished;
    if (finished && !next->has_more) break;
  }
  // Rethrows an exception from the writer thread, if there was one.
  writer.get();

  std::vector<std::uint64_t> expected;
  {
    auto connection = db().store().acquire_sync();
    ASSERT_TRUE(connection);
    std::string list;
    for (const auto& id : followed) list += fmt::format("{}{}", list.empty() ? "" : ",", id.value());
    // Reads the outbox directly, so the expected list does not depend on the paging code under
    // test.
    auto statement = connection->prepare(fmt::format(
        "SELECT sequence FROM graph_projection_outbox WHERE interaction_node_id IN ({}) ORDER BY sequence", list));
    ASSERT_TRUE(statement);
    while (true) {
      auto row = statement->step();
      ASSERT_TRUE(row);
      // An empty row marks the end of the result, while a failed step is caught by the assertion
      // above.
      if (!*row) break;
      expected.push_back(static_cast<std::uint64_t>((*row)->get<std::int64_t>(0).value()));
    }
  }
  // Each followed completion has its initial event and its stop, 24 in all, which guards against
  // comparing two lists that are both too short.
  EXPECT_EQ(expected.size(), 2 * followed.size());
  // Comparing whole sorted lists catches lost, repeated and misordered events alike.
  EXPECT_EQ(seen, expected);
}

}  // namespace completion_projections_test
}  // namespace vostrek::graph::completion::current
