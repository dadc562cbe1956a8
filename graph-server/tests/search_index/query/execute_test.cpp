// Running one graph query under its budget. The small rules first: how
// engine failures reach the caller, the row limit read again from the
// request, the hidden identity columns and their values. Then the job on a
// real index filled through publications: the expansion, intermediate-row
// and work budgets, cancellation before the job starts, and the order,
// DISTINCT and cut of the rows. Last, the properties that the index keeps
// with a placeholder, over many rows and against the graph store's own
// rows.
#include "fixtures/tagged_paths.h"
#include "graph_server/search_index/query/execute.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/canonical_index.h"
#include "fixtures/dodovad_index.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/imported_thread.h"
#include "graph/completion/authority.h"
#include "graph/completion/current.h"
#include "graph/interaction_creation.h"
#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph/writer/actions.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "graph_server/search_index/statements.h"
#include "testing/eventually.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_execute_test {

using namespace std::chrono_literals;
using graph::QueryError;
using nlohmann::json;

// Puts the code, phase, path and message of an error into one line, as in "row_limit_exceeded plan
// query.limit: LIMIT may not exceed 8". The tests compare this whole text, so a change to any of
// the four parts, the wording included, shows up as a failure.
std::string described(const QueryError& error) {
  return fmt::format("{} {} {}: {}", graph::to_string(error.code), graph::to_string(error.phase), error.path,
                     error.message);
}

// The expected answers of this group are whole described() texts. This one is used again by the
// searches below, where the time really runs out, so the classification of an engine error and the
// real time-out must give the caller the same words.
const std::string wall_time = "wall_time_exceeded execute budget.wall_time_ms: the query exceeded its wall-time budget";
// Carries nothing of the engine's own message: a binder error about a variable x and a closing
// store reach the caller as the same sentence.
const std::string unusable =
    "invalid_engine_value normalize result: the search engine could not produce a valid v1 result";

// The answer is chosen by looking for words in the error text, so the cases cover where a word may
// stand and how it may be spelled. "Interrupted." and "interrupted" both count as wall time, an
// all-capitals text does not, and a cause stays visible under two layers of context. A failure
// that matches no word must fall to the general error, never to a time-out that did not happen.
TEST(EngineFailure, NamesTheWallTimeOnlyForInterruptsTimeOutsAndDeadlines) {
  struct Case {
    std::string name;
    ChainedError failure;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the engine's interrupt", ChainedError("Interrupted."), wall_time},
      {"a lower-case interrupt deep in the chain",
       ChainedError("query was interrupted").context("read rows").context("the Dodovad engine failed"), wall_time},
      {"a time-out", ChainedError("Timeout reached"), wall_time},
      {"a lower-case time-out", ChainedError("statement timeout"), wall_time},
      {"the store's passed deadline", ChainedError("the Dodovad operation deadline expired"), wall_time},
      {"the tests are case-sensitive", ChainedError("INTERRUPTED TIMEOUT DEADLINE"), unusable},
      {"any other engine failure", ChainedError("Binder exception: Variable x is not in scope."), unusable},
      {"a store that is closing", ChainedError("the Dodovad store is closing"), unusable},
      {"a dropped job", ChainedError("the Dodovad worker dropped the job"), unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(engine_failure(c.failure)), c.error);
  }
}

// A plan with nothing but its LIMIT set, which is enough for row_limit: it is handed the plan, the
// parameters and the limits, and runs no query.
graph::QueryPlan limited(std::optional<graph::LimitValue> limit) {
  graph::QueryPlan plan;
  plan.limit = std::move(limit);
  return plan;
}

TEST(RowLimit, ComesFromTheLimitTheRequestOrTheDefault) {
  // Both the largest and the default row count are lowered to 3, so the narrowed cases show that
  // each is read from the limits passed in and is not a constant: without a LIMIT the answer is 3,
  // and LIMIT 4 is refused with 3 in the message.
  graph::QueryLimits narrow = graph::QueryLimits::defaults();
  narrow.max_result_rows = 3;
  narrow.default_result_rows = 3;
  const graph::LimitValue by_k = graph::LimitParameter{"k"};
  // Takes a JSON value rather than a string, so that one helper builds both the proper form, where
  // the number is written as text ("7"), and the refused form, where it is a bare JSON number.
  auto integer = [](json value) { return graph::QueryParameters{{"k", json{{"type", "integer"}, {"value", value}}}}; };
  const std::string not_tagged = "query_type_mismatch plan parameters.k: a LIMIT parameter is a tagged integer";
  const std::string negative = "query_type_mismatch plan parameters.k: a LIMIT parameter is a nonnegative integer";
  const std::string over = "row_limit_exceeded plan query.limit: LIMIT may not exceed 8";
  struct Case {
    std::string name;
    std::optional<graph::LimitValue> limit;
    graph::QueryParameters parameters;
    graph::QueryLimits limits;
    std::string answer;
  };
  // The order of the rules shows in the pairs at the edges. 18446744073709551615 is 2^64 - 1: it
  // still parses as unsigned and is then refused as larger than 8. One more no longer parses, and
  // gets the same message as "-1", "7.0", an empty text or a lone plus sign. Zero is a valid LIMIT
  // and not a missing one.
  const std::vector<Case> cases = {
      {"no LIMIT: the default", std::nullopt, {}, graph::QueryLimits::defaults(), "5"},
      {"no LIMIT under a narrowed budget", std::nullopt, {}, narrow, "3"},
      {"a number", graph::LimitRows{2}, {}, graph::QueryLimits::defaults(), "2"},
      {"zero", graph::LimitRows{0}, {}, graph::QueryLimits::defaults(), "0"},
      {"the largest", graph::LimitRows{8}, {}, graph::QueryLimits::defaults(), "8"},
      {"a number above the largest", graph::LimitRows{9}, {}, graph::QueryLimits::defaults(), over},
      {"above a narrowed largest",
       graph::LimitRows{4},
       {},
       narrow,
       "row_limit_exceeded plan query.limit: LIMIT may not exceed 3"},
      {"a parameter", by_k, integer("7"), graph::QueryLimits::defaults(), "7"},
      {"a parameter with a plus sign", by_k, integer("+7"), graph::QueryLimits::defaults(), "7"},
      {"a parameter above the largest", by_k, integer("9"), graph::QueryLimits::defaults(), over},
      {"the largest unsigned number is above the largest", by_k, integer("18446744073709551615"),
       graph::QueryLimits::defaults(), over},
      {"past the largest unsigned number", by_k, integer("18446744073709551616"), graph::QueryLimits::defaults(),
       negative},
      {"an empty text", by_k, integer(""), graph::QueryLimits::defaults(), negative},
      {"a sign alone", by_k, integer("+"), graph::QueryLimits::defaults(), negative},
      {"a negative number", by_k, integer("-1"), graph::QueryLimits::defaults(), negative},
      {"a fraction", by_k, integer("7.0"), graph::QueryLimits::defaults(), negative},
      {"a JSON number", by_k, integer(7), graph::QueryLimits::defaults(), not_tagged},
      {"no value", by_k, {{"k", json{{"type", "integer"}}}}, graph::QueryLimits::defaults(), not_tagged},
      {"not an object", by_k, {{"k", json("7")}}, graph::QueryLimits::defaults(), not_tagged},
      {"the type is not looked at",
       by_k,
       {{"k", json{{"type", "string"}, {"value", "4"}}}},
       graph::QueryLimits::defaults(),
       "4"},
      {"a missing parameter",
       by_k,
       {{"j", json{{"type", "integer"}, {"value", "1"}}}},
       graph::QueryLimits::defaults(),
       "invalid_request envelope parameters.k: the query uses $k but the request does not supply it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One column holds both outcomes: a success is turned into its decimal text and a refusal into
    // its described() text, so each case needs a single expected string.
    const auto rows = row_limit(limited(c.limit), c.parameters, c.limits);
    EXPECT_EQ(rows ? std::to_string(*rows) : described(rows.error()), c.answer);
  }
}

graph::NodePlan node(std::string binding, graph::NodeLabel label) {
  return graph::NodePlan{.binding = std::move(binding), .ordinal = 0, .label = label};
}

// Makes an unnamed, outgoing CONTAINS relationship between two bindings. Having no binding of its
// own does not exempt it from the count in the next test.
graph::RelationshipPlan contains(std::string from, std::string to) {
  return graph::RelationshipPlan{.binding = std::nullopt,
                                 .relationship_type = graph::RelationshipType::contains,
                                 .direction = graph::Direction::outgoing,
                                 .from = std::move(from),
                                 .to = std::move(to)};
}

graph::Expression binding(std::string name) { return graph::Expression{graph::Expression::Binding{std::move(name)}}; }

graph::Expression count_of(graph::Expression argument) {
  return graph::Expression{graph::Expression::Aggregate{
      .function = graph::AggregateFunction::count, .distinct = false, .argument = graph::Box(std::move(argument))}};
}

// The pattern is (l)-[:CONTAINS]->(c), (c): the first part gives two nodes and one relationship,
// the second part one node, so the count is 2 + 1 + 1 = 4. Any aggregate in the columns brings it
// to 0, because a grouped row no longer stands for a single match whose identities could be listed
// beside it.
TEST(HiddenIdentityCount, CountsEveryPatternElementUnlessTheQueryAggregates) {
  graph::QueryPlan plan;
  plan.parts = {graph::PatternPart{.path = std::nullopt,
                                   .nodes = {node("l", graph::NodeLabel::layer), node("c", graph::NodeLabel::content)},
                                   .relationships = {contains("l", "c")}},
                // A binding written again in a second part counts again.
                graph::PatternPart{.path = std::nullopt, .nodes = {node("c", graph::NodeLabel::content)}}};
  struct Case {
    std::string name;
    std::vector<graph::Column> columns;
    std::uint64_t count;
  };
  // The last two cases hide the aggregate inside a list and a record. The search for aggregates
  // has to descend into nested expressions; a look at the top of each column alone would answer 4
  // for both.
  const std::vector<Case> cases = {
      {"plain columns", {{"c", binding("c")}, {"l", binding("l")}}, 4},
      {"an aggregate column", {{"c", binding("c")}, {"n", count_of(binding("l"))}}, 0},
      {"an aggregate inside a list",
       {{"both", graph::Expression{graph::Expression::List{{binding("c"), count_of(binding("l"))}}}}},
       0},
      {"an aggregate inside a record",
       {{"r", graph::Expression{graph::Expression::Record{{graph::RecordField{"n", count_of(binding("c"))}}}}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same plan is used for every case and just its columns are replaced, so a differing count
    // can come from nothing but the projection.
    plan.projection.columns = c.columns;
    EXPECT_EQ(hidden_identity_count(plan), c.count);
  }
}

// Identities are compared as text, so a value of another type is an error and is not converted:
// the integer 7 does not become "7". A null is refused as well even though its logical type is
// STRING, which shows that testing the type alone would not be enough.
TEST(MatchedIdentity, IsTheTextOfAnEngineStringAndNothingElse) {
  const auto text = matched_identity(lbug::common::Value(std::string("content:7")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "content:7");
  const std::string refused = "invalid_engine_value normalize result: matched identity was not a stable string";
  const auto number = matched_identity(lbug::common::Value(std::int64_t{7}));
  ASSERT_FALSE(number);
  EXPECT_EQ(described(number.error()), refused);
  const auto null = matched_identity(lbug::common::Value::createNullValue(lbug::common::LogicalType::STRING()));
  ASSERT_FALSE(null);
  EXPECT_EQ(described(null.error()), refused);
}

// ---- Searches on the index handle.

using Searched = std::expected<GraphQueryResult, GraphQueryFailure>;

// These two targets match the ids that permit_of and titles_query use. The readiness tests mark
// one of them and search through the other parts, so the numbers must stay in step.
const graph::SearchTarget thread5 = graph::SearchTarget::thread(graph::ThreadId::unchecked(5));
const graph::SearchTarget project7 = graph::SearchTarget::project(graph::ProjectId::unchecked(7));

// A reader in thread 5, of project 7 when `in_project`.
graph::QueryReadPermit permit_of(bool in_project) {
  return graph::QueryReadPermit::canonical_scope(
      graph::ThreadId::unchecked(5),
      in_project ? std::optional(graph::ProjectId::unchecked(7)) : std::optional<graph::ProjectId>(), {});
}

// ‹MATCH (c:Content) RETURN c.title AS title›, bound to thread 5.
graph::PreparedQuery titles_query(graph::QueryLimits limits = graph::QueryLimits::defaults()) {
  // The plan is built by hand and skips the preflight, so nothing checks it against the query text
  // below; change both together. It sets no LIMIT and therefore takes the default row count of the
  // limits given.
  graph::QueryPlan plan;
  plan.parts = {graph::PatternPart{.path = std::nullopt, .nodes = {node("c", graph::NodeLabel::content)}}};
  plan.projection.columns = {
      {"title", graph::Expression{graph::Expression::Property{graph::PropertyRef{"c", "title"}}}}};
  graph::QueryRequest request;
  request.query_contract_version = 1;
  request.target = graph::RequestTarget{.id = 5, .scope = graph::TargetScope::thread};
  request.query = "MATCH (c:Content) RETURN c.title AS title";
  return graph::PreparedQuery{.request = std::move(request), .plan = std::move(plan), .limits = limits};
}

// Three shapes of text come out, and callers tell them apart by how they begin: "{" for an answer,
// since it is a JSON object, "unavailable" for a target that is not ready, and otherwise the code
// of a query error. Both the readiness test and rows() depend on these beginnings.
std::string described(const Searched& searched) {
  if (searched) return searched->outcome.to_json().dump();
  if (const auto* unavailable = std::get_if<GraphQueryFailure::Unavailable>(&searched.error().value)) {
    // The switch has no default, so a compiler can warn when a readiness is added and not listed
    // here. A value that matched no case would go on to the std::get below, which throws because
    // the variant holds the other alternative.
    switch (unavailable->readiness) {
      case SearchTargetReadiness::ready:
        return "unavailable while ready";
      case SearchTargetReadiness::awaiting_canonical_reconciliation:
        return "unavailable: awaiting reconciliation";
      case SearchTargetReadiness::rebuilding:
        return "unavailable: rebuilding";
      case SearchTargetReadiness::rebuild_failed:
        return "unavailable: rebuild failed";
    }
  }
  return described(std::get<GraphQueryFailure::Query>(searched.error().value).error);
}

const std::string cancelled = "query_cancelled execute budget.cancellation: the query was cancelled";

// Runs searches on a small pool while the test thread watches them, which lets a test act in the
// middle of a search: hold the worker, wait until the search has registered its cancellation wait,
// then cancel, mark or release. The store's worker takes one job at a time, so a single held job
// is enough to keep every later one queued.
class Searches : public ::testing::Test {
 protected:
  // The release has to come before the join. A search whose job is still queued behind the held
  // one does not finish on the pool until that job has ended, so joining first would wait forever.
  // It runs after a failed ASSERT too, because gtest calls TearDown whenever SetUp had no fatal
  // failure.
  void TearDown() override {
    release_worker();
    pool_.join();
  }

  // On threads of its own: an abandoned job keeps its caller's executor
  // busy until it has ended on the worker.
  std::future<std::optional<Searched>> start(graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                             QueryCancellation cancellation = {},
                                             std::shared_ptr<DodovadSearchIndex> on = nullptr) {
    // A null index stands for the fixture's own; a test that needs an untouched index passes
    // another. The cancellation is handed on as a copy that shares its flag, so a test can cancel
    // or count waiters through the object it kept.
    if (!on) on = at.index;
    return boost::asio::co_spawn(pool_, searched(std::move(on), std::move(permit), std::move(prepared), cancellation),
                                 boost::asio::use_future);
  }

  // Starts a search and waits for its text. A search that hangs becomes "no answer" after 30
  // seconds and fails the comparison, with a readable difference in place of a blocked test.
  std::string search(graph::QueryReadPermit permit, graph::PreparedQuery prepared, QueryCancellation cancellation = {},
                     std::shared_ptr<DodovadSearchIndex> on = nullptr) {
    auto answer = start(std::move(permit), std::move(prepared), std::move(cancellation), std::move(on));
    if (answer.wait_for(30s) != std::future_status::ready) return "no answer";
    auto searched = answer.get();
    return searched ? described(*searched) : "no result";
  }

  // Queues a job that keeps the worker until `release_worker`.
  void hold_worker() {
    // The lambda owns the promise through a shared pointer, because a std::promise cannot be
    // copied and would make the lambda move-only. It also keeps the promise alive on the worker if
    // this function has already returned after a failed ASSERT.
    auto held = std::make_shared<std::promise<void>>();
    auto started = held->get_future();
    // A promise gives out its future once; a second get_future throws. A test can therefore hold
    // the worker a single time, and after release_worker it cannot be held again.
    auto job = [held, release = release_.get_future().share()](lbug::main::Connection*) mutable {
      held->set_value();
      release.wait();
    };
    ASSERT_TRUE(at.index->current_store()->submit(std::move(job)));
    // Waits until the job is really running, not just queued. From here on the worker is known to
    // be occupied, so whatever a test submits next must wait behind it.
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  }
  void release_worker() {
    // Setting a promise twice throws, and TearDown calls this again after a test that released the
    // worker itself. The flag makes the second call do nothing.
    if (!released_) release_.set_value();
    released_ = true;
  }

  // Declared before the pool, so it is destroyed after it: members go in reverse order, and no
  // pool thread can still be using the index when it is taken down.
  testing::DodovadIndex at;

 private:
  // The parameters are taken by value because a coroutine copies them into its frame, where they
  // live until the search is over; references could outlast what the caller passed. The optional
  // makes the result default-constructible, which co_spawn needs for the value it hands over
  // beside an exception.
  static boost::asio::awaitable<std::optional<Searched>> searched(std::shared_ptr<DodovadSearchIndex> index,
                                                                  graph::QueryReadPermit permit,
                                                                  graph::PreparedQuery prepared,
                                                                  QueryCancellation cancellation) {
    // The awaitable is kept in a named local and then moved into the co_await, the same pattern as
    // in authoring() further down, where the reason is given.
    auto run = index->execute_prepared(std::move(permit), std::move(prepared), std::move(cancellation));
    co_return co_await std::move(run);
  }

  std::promise<void> release_;
  bool released_ = false;
  boost::asio::thread_pool pool_{2};
};

TEST_F(Searches, ATargetThatIsNotReadyRunsNoQuery) {
  struct Case {
    std::string name;
    std::function<void(DodovadSearchIndex&)> mark;
    bool in_project;
    // None: the query runs.
    std::optional<std::string> refusal;
  };
  // Each case marks a fresh index and says under which target readiness is looked up. With the
  // thread in project 7, marking project 7 refuses the search although the query names thread 5,
  // and marking thread 5 alone does not. A failed rebuild is made by the same two calls as a real
  // one: mark first, then finish with false.
  const std::vector<Case> cases = {
      {"a target being rebuilt", [](DodovadSearchIndex& index) { index.mark_rebuilding({thread5}); }, false,
       "unavailable: rebuilding"},
      {"a target whose rebuild failed",
       [](DodovadSearchIndex& index) {
         index.mark_rebuilding({thread5});
         index.finish_rebuild(false);
       },
       false, "unavailable: rebuild failed"},
      {"a target whose last commit is in doubt",
       [](DodovadSearchIndex& index) { ASSERT_TRUE(index.canonical_commit_unknown(thread5, "p")); }, false,
       "unavailable: awaiting reconciliation"},
      {"the project of a thread that belongs to one",
       [](DodovadSearchIndex& index) { index.mark_rebuilding({project7}); }, true, "unavailable: rebuilding"},
      {"the thread alone does not count for a thread of a project",
       [](DodovadSearchIndex& index) { index.mark_rebuilding({thread5}); }, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DodovadIndex fresh;
    c.mark(*fresh.index);
    // The store is fetched once and kept, so both numbers come from the same counter even if the
    // index should change its current store.
    const auto store = fresh.index->current_store();
    // Reading the number uses it up. If the search submits nothing, the second read gives exactly
    // before + 1; with one job in between, for example 5, then 6 for the job, it gives 7. Another
    // job on this store between the two reads would break the test.
    const auto before = store->next_job();
    const auto answer = search(permit_of(c.in_project), titles_query(), {}, fresh.index);
    // A job number is taken only for a job submitted.
    const bool ran = store->next_job() != before + 1;
    EXPECT_EQ(ran, !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(answer, *c.refusal);
    } else {
      // The index is empty and the answer itself does not matter here. It is enough that readiness
      // did not refuse the search.
      EXPECT_FALSE(answer.starts_with("unavailable")) << answer;
    }
  }
}

// The permit is checked against the request's target once more at execution, though a query may
// have been bound earlier. The refused cases must leave the job counter alone, which proves that
// the check comes before anything reaches the store, and the accepted ones show which target the
// result reports.
TEST_F(Searches, TheBoundTargetIsAuthorizedAgainBeforeAnythingRuns) {
  auto bound_to = [](std::optional<graph::RequestTarget> target) {
    auto query = titles_query();
    query.request.target = target;
    return query;
  };
  auto foreign = permit_of(false);
  // Everything else in this permit would allow thread 5, so the refusal can come from the foreign
  // draft flag alone.
  foreign.foreign_draft = true;
  const auto thread6 = graph::QueryReadPermit::canonical_scope(graph::ThreadId::unchecked(6), std::nullopt, {});
  struct Case {
    std::string name;
    graph::QueryReadPermit permit;
    std::optional<graph::RequestTarget> target;
    // None: the query runs on this target.
    std::variant<std::string, graph::SearchTarget> answer;
  };
  // The answers are either a refusal text or the target the query ran on. Leaving out the target
  // falls back to the permit's own thread: with the permit for thread 6, the result names thread
  // 6, although titles_query would have named thread 5.
  const std::vector<Case> cases = {
      {"a thread the permit does not hold", thread6, graph::RequestTarget{.id = 5, .scope = graph::TargetScope::thread},
       "inaccessible_or_missing authorize target: the requested target is missing or inaccessible"},
      {"a foreign draft's permit", foreign, graph::RequestTarget{.id = 5, .scope = graph::TargetScope::thread},
       "foreign_draft authorize readPermit: foreign drafts are never eligible for graph search"},
      {"a project from a permit without one", permit_of(false),
       graph::RequestTarget{.id = 7, .scope = graph::TargetScope::project},
       "scope_not_granted authorize target.scope: the current interaction grants thread search only"},
      {"no target: the permit's own thread", thread6, std::nullopt,
       graph::SearchTarget::thread(graph::ThreadId::unchecked(6))},
      {"the permit's project", permit_of(true), graph::RequestTarget{.id = 7, .scope = graph::TargetScope::project},
       project7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = at.index->current_store();
    const auto before = store->next_job();
    auto answer = start(c.permit, bound_to(c.target));
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto searched = *answer.get();
    // The same counting as in the readiness test: two consecutive numbers mean that no job was
    // submitted in between.
    const bool ran = store->next_job() != before + 1;
    if (const auto* refusal = std::get_if<std::string>(&c.answer)) {
      EXPECT_EQ(described(searched), *refusal);
      EXPECT_FALSE(ran);
    } else {
      ASSERT_TRUE(searched) << described(searched);
      EXPECT_EQ(searched->target, std::get<graph::SearchTarget>(c.answer));
      EXPECT_TRUE(ran);
    }
  }
}

// Cancellation is tried at two moments. Cancelled beforehand, the search gives the cancelled error
// at once. Cancelled while its job sits in the queue, it must answer without waiting for the
// worker, which stays held until TearDown.
TEST_F(Searches, ACancelledSearchAnswersAtOnceEvenBehindAHeldWorker) {
  QueryCancellation before;
  before.cancel();
  EXPECT_EQ(search(permit_of(false), titles_query(), before), cancelled);

  hold_worker();
  QueryCancellation during;
  auto answer = start(permit_of(false), titles_query(), during);
  // Queued behind the held job, within its wall time.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return during.waiting() == 1; }));
  // Shows that the search was still pending before cancel(), so the answer that follows is caused
  // by the cancellation and not by an earlier failure.
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  during.cancel();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(described(*answer.get()), cancelled);
  // The gate has to be given back even though the job was abandoned. A reader left behind would
  // keep a rebuild from ever taking the gate exclusively.
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
}

// Since the worker never reaches the job, no engine interrupt can produce this error. The 50 ms
// must be measured on the caller's side, from the time the job is queued, and end with the same
// text as an interrupted query.
TEST_F(Searches, TheWallTimeRunsWhileTheJobWaitsInTheQueue) {
  hold_worker();
  auto limits = graph::QueryLimits::defaults();
  limits.wall_time = 50ms;
  auto answer = start(permit_of(false), titles_query(limits));
  // Answered while the worker is still held.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(described(*answer.get()), wall_time);
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
}

TEST_F(Searches, ASearchWaitsForARebuildsGateAndThenReadsTheReadinessAgain) {
  // Taking the gate as a rebuild does keeps the search out before it has queued a job. The order
  // below matters: the search has to be waiting first, then the target is marked, then the gate is
  // released, so that the first readiness check saw a ready target and only the second can refuse.
  auto rebuild = at.index->publication_gate().try_lock();
  ASSERT_TRUE(rebuild);
  auto limits = graph::QueryLimits::defaults();
  // The limit is far shorter than the 100 ms pause that follows. Were the time counted from the
  // start of the call, the search would have answered with the wall-time error by then.
  limits.wall_time = 20ms;
  auto answer = start(permit_of(false), titles_query(limits));
  ASSERT_TRUE(vostrek::testing::eventually([&] { return at.index->publication_gate().waiting() == 1; }));
  // The wall time has not started while the search waits for the gate.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  at.index->mark_rebuilding({thread5});
  rebuild->release();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(described(*answer.get()), "unavailable: rebuilding");
}

// ---- Queries on an index filled through publications.

// A request as preflight reads it, bound to thread 5.
graph::PreparedQuery prepared(std::string_view query, const json& parameters = json::object(),
                              const json& budget = json::object()) {
  // Empty parameters and an empty budget are left out of the body, so those requests run with the
  // defaults; a test states just the limits it is about. The request goes through the public
  // preflight, so a query that the grammar refuses fails here and not in the search.
  json body{{"queryContractVersion", 1}, {"query", query}, {"target", {{"id", 5}, {"scope", "thread"}}}};
  if (!parameters.empty()) body["parameters"] = parameters;
  if (!budget.empty()) body["budget"] = budget;
  auto planned = graph::preflight_public_request_json(body.dump());
  EXPECT_TRUE(planned) << described(planned.error());
  return std::move(*planned);
}

json text(std::string value) { return json{{"type", "string"}, {"value", std::move(value)}}; }

// Interaction `base` expanding into one layer of `titles.size()` members in
// a chain of edges, their ids from base + 10.
graph::AcceptedGraphPublication chain_publication(std::int64_t base, const std::vector<std::string>& titles) {
  // The ids are spread so that one base never meets another: with base 1000 and four titles, the
  // interaction is 1000, the layer 1001, the members 1010 to 1013, the edges 1101 to 1103 and the
  // root action 1999. Bases a thousand apart are therefore free to live in the same index, as long
  // as the list of titles stays under 90.
  graph::AcceptedGraphPublication publication;
  publication.node_id = graph::NodeId::unchecked(base);
  publication.interaction = testing::node(base, fmt::format("asked {}", base));
  const auto layer = graph::LayerId::unchecked(base + 1);
  publication.root_layer_id = layer;
  graph::ResolvedLayer resolved;
  resolved.layer.id = layer;
  resolved.layer.state = graph::RecordState::accepted;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto id = base + 10 + static_cast<std::int64_t>(i);
    resolved.layer.nodes.push_back(graph::NodeId::unchecked(id));
    resolved.nodes.push_back(testing::node(id, titles[i]));
    // The first member has no predecessor. Every later one adds the edge from the member before
    // it, so n titles give n - 1 edges; a single title gives none.
    if (i == 0) continue;
    graph::GraphEdge edge;
    edge.id = graph::EdgeId::unchecked(base + 100 + static_cast<std::int64_t>(i));
    edge.endpoints = {resolved.layer.nodes[i - 1], resolved.layer.nodes[i]};
    edge.state = graph::RecordState::accepted;
    resolved.edges.push_back(edge);
    // An edge is stored twice on purpose: the full record in the resolved layer, and its id in the
    // layer's own list, just as the nodes are.
    resolved.layer.edges.push_back(edge.id);
  }
  publication.layers = {std::move(resolved)};
  publication.root_action = testing::navigate(base + 999, base, graph::NavigateRelation::expand, base + 1);
  return publication;
}

// Fills thread 5 with the chain n0 to n3 and thread 6 with one other node. The second target is
// there to be absent from every answer: the counts and rows below hold only if a search of thread
// 5 never sees it.
class PublishedSearches : public Searches {
 protected:
  void SetUp() override {
    publish(thread5, chain_publication(1000, {"n0", "n1", "n2", "n3"}));
    publish(graph::SearchTarget::thread(graph::ThreadId::unchecked(6)), chain_publication(2000, {"other"}));
  }

  void publish(graph::SearchTarget target, graph::AcceptedGraphPublication publication) {
    // The lambda has to stay a named local. A coroutine lambda reads its captures from the closure
    // object and does not copy them into its frame, so the closure must live until run() has
    // returned.
    auto work = [&]() -> boost::asio::awaitable<graph::GraphResult<void>> {
      // The revision is raised before each publication, so the first is 1 and each later one is
      // one higher. The three steps run in this order, and the first to fail ends the publication
      // with its error.
      auto begun = co_await at.index->begin(target, ++revision_);
      if (!begun) co_return std::unexpected(std::move(begun.error()));
      auto write = std::move(*begun);
      std::vector<graph::SearchTarget> targets{target};
      auto applied = co_await write->apply(std::move(publication), std::move(targets));
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      auto committed = co_await write->commit();
      if (!committed) co_return std::unexpected(std::move(committed.error()));
      co_return graph::GraphResult<void>{};
    };
    auto published = at.run(work());
    ASSERT_TRUE(published) << published.error().display();
  }

  // Returns an error text unchanged, and otherwise the rows as compact JSON with " truncated"
  // added when the outcome says so. The mark keeps a cut answer from passing for a complete one
  // with the same rows.
  std::string rows(std::string_view query, const json& parameters = json::object(),
                   const json& budget = json::object()) {
    const auto answer = search(permit_of(false), prepared(query, parameters, budget));
    if (!answer.starts_with("{")) return answer;
    const auto outcome = json::parse(answer);
    return outcome["rows"].dump() + (outcome["truncated"].get<bool>() ? " truncated" : "");
  }

  graph::SearchIndexRevision revision_ = 0;
};

// Two parts that share no node, one hop each: two expansion probes of four
// memberships, and 16 structural matches of which the WHERE keeps 4.
constexpr std::string_view two_parts =
    "MATCH (l:Layer)-[:CONTAINS]->(c:Content), (m:Layer)-[:CONTAINS]->(d:Content) WHERE c.title = $t "
    "RETURN count(*) AS n";

// The numbers follow from the four memberships of the chain's layer. Each part costs 4 expansions,
// 8 in all, and the parts share no node, so they match 4 x 4 = 16 rows; the WHERE fixes c to n0
// and leaves 1 x 4 = 4. The pairs 7 and 8, and 15 and 16, show that a count equal to its budget
// still passes.
TEST_F(PublishedSearches, ProbesAndTheWorkProbeHoldTheBudget) {
  const json n0{{"t", text("n0")}};
  struct Case {
    std::string name;
    json budget;
    std::string answer;
  };
  const std::string four = R"([[{"type":"integer","value":"4"}]])";
  // Two different messages belong to the same limit. A probe of one hop that exceeds it "produced"
  // too many rows, the whole pattern that exceeds it "matched" too many before ordering. With both
  // budgets at 3 the first probe's 4 breaks both, and the expansions are reported.
  const std::vector<Case> cases = {
      {"within every budget", json::object(), four},
      {"the running total passes the expansions at the second probe",
       {{"examinedExpansions", 7}},
       "examined_expansions_exceeded execute budget.examined_expansions: the query examined more than 7 "
       "relationship expansions"},
      {"a total equal to the budget passes", {{"examinedExpansions", 8}}, four},
      {"one probe over the intermediate rows",
       {{"intermediateRows", 3}},
       "intermediate_rows_exceeded execute budget.intermediate_rows: the query produced more than 3 intermediate "
       "rows"},
      {"the expansion total is checked before one probe's rows",
       {{"examinedExpansions", 3}, {"intermediateRows", 3}},
       "examined_expansions_exceeded execute budget.examined_expansions: the query examined more than 3 "
       "relationship expansions"},
      {"the work probe counts matches before the WHERE",
       {{"intermediateRows", 15}},
       "intermediate_rows_exceeded execute budget.intermediate_rows: the query matched more than 15 rows before "
       "ordering"},
      {"a work probe at the budget passes", {{"intermediateRows", 16}}, four},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(two_parts, n0, c.budget), c.answer);
  }

  // The chain n0-n1-n2-n3 has 6 one-hop and 4 two-hop matches, counted by
  // one statement unless its 6 rows reach the guard; the answer counts each
  // path once.
  const std::string two = R"([[{"type":"integer","value":"2"}]])";
  const std::string expansions =
      "examined_expansions_exceeded execute budget.examined_expansions: the query examined "
      "more than {} relationship expansions";
  // Three edges read both ways give 6 one-hop matches, and the paths n0-n1-n2 and n1-n2-n3 give 4
  // two-hop ones, 10 together. A budget of 10 passes and 9 fails at the second hop, while 5 is
  // already exceeded by the first. The last case has room for 6 expansions but not for 6 rows.
  const std::vector<Case> chain_cases = {
      {"a total equal to the budget passes", {{"examinedExpansions", 10}}, two},
      {"the second hop passes the budget", {{"examinedExpansions", 9}}, fmt::format(fmt::runtime(expansions), 9)},
      {"the first hop alone passes it, the guard reached",
       {{"examinedExpansions", 5}},
       fmt::format(fmt::runtime(expansions), 5)},
      {"the first hop over the intermediate rows",
       {{"examinedExpansions", 6}, {"intermediateRows", 5}},
       "intermediate_rows_exceeded execute budget.intermediate_rows: the query produced more than 5 intermediate "
       "rows"},
  };
  for (const auto& c : chain_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows("MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) RETURN count(*) AS n",
                   json::object(), c.budget),
              c.answer);
  }
}

// Beside the chain, a hub joined to four nodes: 6 + 8 one-hop and 4 + 12
// two-hop matches, the second hop counted from the rows of the first. Each
// budget refuses at exactly the count it is passed by. The answer counts
// each two-hop path once: 2 along the chain, 6 through the hub.
TEST_F(PublishedSearches, ASecondHopCountedFromTheFirstHoldsTheBudgetExactly) {
  // A chain of five is turned into a star: the first endpoint of every edge is replaced by the
  // hub. The edge s1-s2 becomes hub-s2, for example, and the edge hub-s1 stays as it was. The
  // titles and ids do not change.
  auto star = chain_publication(3000, {"hub", "s1", "s2", "s3", "s4"});
  for (auto& edge : star.layers[0].edges) edge.endpoints[0] = star.layers[0].nodes[0].id;
  publish(thread5, std::move(star));
  struct Case {
    std::string name;
    json budget;
    std::string answer;
  };
  const std::string answer = R"([[{"type":"integer","value":"8"}]])";
  // The hops count 6 + 8 = 14 and 4 + 12 = 16, in total 30. The hub's 12 are its 4 neighbours
  // times the 3 others. The expansions are a running total, so 29 fails and 30 passes; the
  // intermediate rows are held against each hop by itself, so 16 is enough although 30 rows were
  // counted over both.
  const std::vector<Case> cases = {
      {"within every budget", json::object(), answer},
      {"every count at its budget", {{"examinedExpansions", 30}, {"intermediateRows", 16}}, answer},
      {"the second hop over the intermediate rows",
       {{"examinedExpansions", 30}, {"intermediateRows", 15}},
       "intermediate_rows_exceeded execute budget.intermediate_rows: the query produced more than 15 intermediate "
       "rows"},
      {"the second hop passes the expansions",
       {{"examinedExpansions", 29}},
       "examined_expansions_exceeded execute budget.examined_expansions: the query examined more than 29 "
       "relationship expansions"},
      {"the first hop alone passes them",
       {{"examinedExpansions", 13}},
       "examined_expansions_exceeded execute budget.examined_expansions: the query examined more than 13 "
       "relationship expansions"},
      {"the first hop over the intermediate rows",
       {{"intermediateRows", 13}},
       "intermediate_rows_exceeded execute budget.intermediate_rows: the query produced more than 13 intermediate "
       "rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows("MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) RETURN count(*) AS n",
                   json::object(), c.budget),
              c.answer);
  }
}

// ---- CONNECTED paths against every path of the graph, walked here.

// A hub with four neighbours, its id between theirs, two of them also
// joined (a triangle); a second layer holding two of them again. Kinds and
// one relationship's state give the predicates something to choose.
graph::AcceptedGraphPublication hub_publication() {
  // The ids follow the same plan as the chain's, from 4000, so this publication can stand beside
  // it in thread 5. Its first layer has five members and five edges: four at the hub and one
  // between l1 and l2, which closes the triangle.
  graph::AcceptedGraphPublication publication;
  publication.node_id = graph::NodeId::unchecked(4000);
  publication.interaction = testing::node(4000, "asked 4000");
  publication.root_layer_id = graph::LayerId::unchecked(4001);
  const auto member = [](std::int64_t id, const char* title, const char* kind) {
    auto out = testing::node(id, title);
    out.kind = kind;
    return out;
  };
  const auto l1 = member(4011, "l1", "note");
  const auto l2 = member(4012, "l2", "task");
  const auto hub = member(4013, "hub", "task");
  const auto l3 = member(4014, "l3", "note");
  const auto l4 = member(4015, "l4", "note");
  // Takes whole nodes and derives the list of member ids from them, in the same order. The copy of
  // the ids has to come first, because the nodes are moved away on the next line.
  const auto layer = [](std::int64_t id, std::vector<graph::GraphNode> nodes) {
    graph::ResolvedLayer out;
    out.layer.id = graph::LayerId::unchecked(id);
    out.layer.state = graph::RecordState::accepted;
    for (const auto& node : nodes) out.layer.nodes.push_back(node.id);
    out.nodes = std::move(nodes);
    return out;
  };
  auto root = layer(4001, {l1, l2, hub, l3, l4});
  // Adds one edge to the root layer, both the record and its id. The relationship 4104 is the one
  // left as a draft, so a filter on that state has exactly one edge to find.
  const auto edge = [&](std::int64_t id, std::int64_t a, std::int64_t b,
                        graph::RecordState state = graph::RecordState::accepted) {
    root.edges.push_back(graph::GraphEdge{.id = graph::EdgeId::unchecked(id),
                                          .endpoints = {graph::NodeId::unchecked(a), graph::NodeId::unchecked(b)},
                                          .state = state});
    root.layer.edges.push_back(graph::EdgeId::unchecked(id));
  };
  edge(4101, 4011, 4013);
  edge(4102, 4012, 4013);
  edge(4103, 4013, 4014);
  edge(4104, 4013, 4015, graph::RecordState::draft);
  edge(4105, 4011, 4012);
  // Leads from the hub in the root layer into the second layer, so that layer 4002 is reached by a
  // navigation inside the answer and not just listed in it.
  auto into_second = testing::navigate(4998, 4013, graph::NavigateRelation::expand, 4002);
  into_second.source_layer_id = graph::LayerId::unchecked(4001);
  root.actions = {into_second};
  publication.layers = {std::move(root), layer(4002, {l4, l1})};
  publication.root_action = testing::navigate(4999, 4000, graph::NavigateRelation::expand, 4001);
  return publication;
}

// The graph of some publications, as plain lists.
struct WalkedGraph {
  struct Edge {
    std::string id, a, b, state;
  };
  std::map<std::string, graph::GraphNode> nodes;
  std::vector<Edge> edges;
  // Member of every layer entry.
  std::vector<std::string> memberships;

  // Nodes are keyed by id, so l1 and l4, which appear in two layers, are kept once. Memberships
  // are a plain list and keep both entries, because a pattern over CONTAINS matches once for each
  // layer that holds the node.
  explicit WalkedGraph(const std::vector<graph::AcceptedGraphPublication>& publications) {
    const auto content = [](graph::NodeId id) { return fmt::format("content:{}", id.value()); };
    for (const auto& publication : publications) {
      nodes[content(publication.interaction.id)] = publication.interaction;
      for (const auto& layer : publication.layers) {
        for (const auto& node : layer.nodes) nodes[content(node.id)] = node;
        for (const auto& member : layer.layer.nodes) memberships.push_back(content(member));
        for (const auto& edge : layer.edges) {
          edges.push_back({fmt::format("edge:{}", edge.id.value()), content(edge.endpoints[0]),
                           content(edge.endpoints[1]), std::string(graph::to_string(edge.state))});
        }
      }
    }
  }

  // A walk of CONNECTED relationships as the engine matches it: each way
  // round, its relationships distinct, its nodes not.
  struct Walk {
    std::vector<std::string> nodes;
    // Points into the edges vector of the graph, which must not change or move while walks are in
    // use. Comparing pointers treats two relationships between the same nodes as different ones,
    // as the engine does.
    std::vector<const Edge*> edges;
  };

  // Starts from every node, so a path is found from both of its ends. The two-hop path n0-n1-n2
  // comes out a second time as n2-n1-n0; one_each_way removes the second where a test wants paths.
  std::vector<Walk> walks(std::size_t hops) const {
    std::vector<Walk> out;
    for (const auto& [id, node] : nodes) extend(Walk{{id}, {}}, hops, out);
    return out;
  }

  void extend(const Walk& walk, std::size_t hops, std::vector<Walk>& out) const {
    if (walk.edges.size() == hops) {
      out.push_back(walk);
      return;
    }
    // Goes on from the last node over every edge that touches it and is not yet part of the walk.
    // Nodes may come back, which is why there is no check on them; the distinct edges alone bound
    // the depth.
    for (const auto& edge : edges) {
      if (std::ranges::find(walk.edges, &edge) != walk.edges.end()) continue;
      const auto& at = walk.nodes.back();
      if (at != edge.a && at != edge.b) continue;
      // Each branch extends a copy, so the walk passed in stays as it was for the next edge in the
      // loop. The reference to the last node also stays valid, since it points into that unchanged
      // walk.
      auto next = walk;
      next.nodes.push_back(at == edge.a ? edge.b : edge.a);
      next.edges.push_back(&edge);
      extend(next, hops, out);
    }
  }

  std::string title(const std::string& id) const { return nodes.at(id).title; }
  std::string kind(const std::string& id) const { return nodes.at(id).kind; }
};

// One of every walk and its reverse, where both are given.
std::vector<WalkedGraph::Walk> one_each_way(const std::vector<WalkedGraph::Walk>& walks) {
  // A walk is identified by its nodes together with its edges. With the nodes alone, two paths
  // over different relationships between the same nodes would be taken for one.
  std::set<std::pair<std::vector<std::string>, std::vector<const WalkedGraph::Edge*>>> seen;
  std::vector<WalkedGraph::Walk> out;
  for (const auto& walk : walks) {
    auto nodes = walk.nodes;
    auto edges = walk.edges;
    std::ranges::reverse(nodes);
    std::ranges::reverse(edges);
    // Asks whether the reverse of this walk was kept earlier. If a filter let just one direction
    // through, no reverse is found and the walk stays: from an end of kind note to one of kind
    // task there is one direction, between two notes there are two and one is dropped.
    if (seen.contains({nodes, edges})) continue;
    seen.insert({walk.nodes, walk.edges});
    out.push_back(walk);
  }
  return out;
}

class PublishedPaths : public PublishedSearches {
 protected:
  void SetUp() override {
    PublishedSearches::SetUp();
    publish(thread5, hub_publication());
  }

  // The answer's rows as texts; a lone collected list stands for its
  // elements, each a row.
  std::vector<std::vector<std::string>> answered(std::string_view query, const json& parameters) {
    const auto answer = search(permit_of(false), prepared(query, parameters));
    EXPECT_TRUE(answer.starts_with("{")) << query << ": " << answer;
    if (!answer.starts_with("{")) return {};
    auto rows = json::parse(answer)["rows"];
    // The path queries collect their rows into one list, since the graph has 10 two-hop paths and
    // an answer holds at most 8 rows. Here such a list is unpacked again, and its elements carry
    // their cells under "values", while an ordinary row is itself an array.
    if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0]["type"] == "list") rows = rows[0][0]["values"];
    std::vector<std::vector<std::string>> out;
    for (const auto& row : rows) {
      auto& texts = out.emplace_back();
      for (const auto& value : row.is_array() ? row : row["values"]) texts.push_back(value["value"].get<std::string>());
    }
    return out;
  }

  // Built from the same functions and arguments that SetUp publishes to thread 5. Whoever
  // publishes something more there has to add it here too, or the walked answers fall short of the
  // real ones.
  const WalkedGraph walked{{chain_publication(1000, {"n0", "n1", "n2", "n3"}), hub_publication()}};
};

// Every query's answer is the one found by walking the graph here: a part
// that reads the same backwards answers each of its paths once, any other
// each way its pattern matches.
TEST_F(PublishedPaths, EachPathIsAnsweredOnceAndNoneIsLost) {
  using Walk = WalkedGraph::Walk;
  const auto titles = [&](const Walk& walk) {
    std::vector<std::string> out;
    for (const auto& node : walk.nodes) out.push_back(walked.title(node));
    return out;
  };
  const auto paths = [&](const std::vector<Walk>& walks) {
    std::vector<std::vector<std::string>> out;
    for (const auto& walk : one_each_way(walks)) out.push_back(titles(walk));
    return out;
  };
  const auto counted = [&](const std::vector<Walk>& walks) {
    return std::vector<std::vector<std::string>>{{std::to_string(one_each_way(walks).size())}};
  };
  const auto only = [](std::vector<Walk> walks, const std::function<bool(const Walk&)>& keep) {
    std::erase_if(walks, [&](const Walk& walk) { return !keep(walk); });
    return walks;
  };
  // A layer's member and each node it is connected to.
  std::vector<std::vector<std::string>> members;
  // Goes through memberships, not nodes, and keeps each direction. l1 is in two layers and has two
  // neighbours, so it adds four rows, and no pair may be removed as a reverse: the pattern has a
  // layer on one side and does not read the same backwards.
  for (const auto& member : walked.memberships) {
    for (const auto& walk : walked.walks(1)) {
      if (walk.nodes[0] == member) members.push_back(titles(walk));
    }
  }
  std::vector<std::vector<std::string>> middles;
  std::map<std::string, std::size_t> through;
  // Counts the paths by their middle node: 6 through the hub, which is every pair of its four
  // neighbours, and 1 each through l1, l2, n1 and n2. The map is ordered by title, and five rows
  // fit the LIMIT of 8 in the last two cases.
  for (const auto& walk : one_each_way(walked.walks(2))) ++through[walked.title(walk.nodes[1])];
  std::vector<std::vector<std::string>> counted_through;
  for (const auto& [title, n] : through) {
    middles.push_back({title});
    counted_through.push_back({title, std::to_string(n)});
  }

  const std::string one = "MATCH (a:Content)-[:CONNECTED]-(b:Content) ";
  const std::string two = "MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) ";
  const std::string as_paths2 = "RETURN collect([a.title, b.title]) AS p";
  const std::string as_paths3 = "RETURN collect([a.title, b.title, c.title]) AS p";
  // Captures the index and the kind by value, because the returned predicate is used after this
  // call has ended.
  const auto kind_at = [&](std::size_t i, const char* kind) {
    return [this, i, kind](const Walk& walk) { return walked.kind(walk.nodes[i]) == kind; };
  };
  struct Case {
    std::string name;
    std::string query;
    json parameters;
    std::vector<std::vector<std::string>> expected;
    // Each row a path, either way round.
    bool reversible;
  };
  // The filtered cases are the ones where answering a path once is delicate. A predicate on one
  // end must hold for either direction: a path with its note at the far end still counts, read the
  // other way. "There and back" expects 0, because no two relationships here join the same pair of
  // nodes and one relationship cannot be used twice in a path.
  const std::vector<Case> cases = {
      {"one hop", one + as_paths2, json::object(), paths(walked.walks(1)), true},
      {"one hop counted", one + "RETURN count(*) AS n", json::object(), counted(walked.walks(1)), false},
      {"one hop over a relationship of a state",
       "MATCH (a:Content)-[r:CONNECTED]-(b:Content) WHERE r.state = $s " + as_paths2,
       {{"s", text("draft")}},
       paths(only(walked.walks(1), [](const Walk& w) { return w.edges[0]->state == "draft"; })),
       true},
      {"two hops", two + as_paths3, json::object(), paths(walked.walks(2)), true},
      {"two hops counted", two + "RETURN count(*) AS n", json::object(), counted(walked.walks(2)), false},
      {"two hops from an end of a kind",
       two + "WHERE a.kind = $k " + as_paths3,
       {{"k", text("note")}},
       paths(only(walked.walks(2), kind_at(0, "note"))),
       true},
      {"two hops through the hub",
       two + "WHERE b.title = $t " + as_paths3,
       {{"t", text("hub")}},
       paths(only(walked.walks(2), [&](const Walk& w) { return walked.title(w.nodes[1]) == "hub"; })),
       true},
      {"an end of a kind and a middle of another",
       two + "WHERE c.kind = $k AND b.kind = $j " + as_paths3,
       {{"k", text("note")}, {"j", text("task")}},
       paths(only(walked.walks(2), [&](const Walk& w) { return kind_at(2, "note")(w) && kind_at(1, "task")(w); })),
       true},
      {"two hops, the first over a relationship of a state",
       "MATCH (a:Content)-[r:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) WHERE r.state = $s " + as_paths3,
       {{"s", text("draft")}},
       paths(only(walked.walks(2), [](const Walk& w) { return w.edges[0]->state == "draft"; })),
       true},
      {"a layer's members and their connections",
       "MATCH (l:Layer)-[:CONTAINS]->(a:Content)-[:CONNECTED]-(b:Content) " + as_paths2, json::object(), members,
       false},
      {"a member named in another part", one + ", (l:Layer)-[:CONTAINS]->(a) " + as_paths2, json::object(), members,
       false},
      {"there and back over two relationships",
       "MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(a:Content) RETURN count(*) AS n", json::object(),
       counted(only(walked.walks(2), [](const Walk& w) { return w.nodes[2] == w.nodes[0]; })), false},
      {"distinct middles", two + "RETURN DISTINCT b.title AS m LIMIT 8", json::object(), middles, false},
      {"paths through each middle", two + "RETURN b.title AS m, count(*) AS n LIMIT 8", json::object(), counted_through,
       false},
  };
  const auto sorted = [](std::vector<std::vector<std::string>> rows, bool reversible) {
    for (auto& row : rows) {
      auto reversed = row;
      std::ranges::reverse(reversed);
      // The search may answer a path in either direction, so both sides are brought to the smaller
      // of the row and its reverse. Cases that are not reversible keep their rows as they are,
      // which makes a swapped pair a failure there.
      if (reversible) row = std::min(row, reversed);
    }
    // Puts both sides in the same order but does not remove repeats, so a path answered twice
    // still makes the comparison fail.
    std::ranges::sort(rows);
    return rows;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the test itself: with nothing expected, a search that lost every path would pass.
    EXPECT_FALSE(c.expected.empty());
    EXPECT_EQ(sorted(answered(c.query, c.parameters), c.reversible), sorted(c.expected, c.reversible)) << c.query;
  }
}

TEST_F(PublishedSearches, RowsAreNormalisedOrderedAndCut) {
  const json titles_list{{"elementType", {{"kind", "string"}}},
                         {"type", "list"},
                         {"values", {text("n0"), text("n1"), text("n2"), text("n3")}}};
  struct Case {
    std::string name;
    std::string query;
    std::string answer;
  };
  // Thread 5 holds five Content nodes, its interaction and the four members, and the default row
  // count is also five. The second case therefore returns all of them without the truncated mark;
  // LIMIT 2 leaves three out and has it. The order numbers start at 0, so their sum is 0 + 1 + 2 +
  // 3 = 6, and a distinct count beside a collect must not thin out the collected list.
  const std::vector<Case> cases = {
      {"only the target's elements, ordered by the program", "MATCH (c:Content) RETURN c.title AS title LIMIT 8",
       json::array({json::array({text("asked 1000")}), json::array({text("n0")}), json::array({text("n1")}),
                    json::array({text("n2")}), json::array({text("n3")})})
           .dump()},
      {"the default row count cuts", "MATCH (c:Content) RETURN c.title AS title ORDER BY title DESC",
       json::array({json::array({text("n3")}), json::array({text("n2")}), json::array({text("n1")}),
                    json::array({text("n0")}), json::array({text("asked 1000")})})
           .dump()},
      {"a LIMIT cuts and says so", "MATCH (c:Content) RETURN c.title AS title ORDER BY title DESC LIMIT 2",
       json::array({json::array({text("n3")}), json::array({text("n2")})}).dump() + " truncated"},
      {"DISTINCT keeps one row of each value", "MATCH (l:Layer)-[:CONTAINS]->(c:Content) RETURN DISTINCT c.kind AS k",
       json::array({json::array({text("note")})}).dump()},
      {"a distinct count followed by a collect",
       "MATCH (l:Layer)-[:CONTAINS]->(c:Content) RETURN count(DISTINCT c) AS n, collect(c.title) AS titles",
       json::array({json::array({{{"type", "integer"}, {"value", "4"}}, titles_list})}).dump()},
      {"a distinct count between a sum and a collect",
       "MATCH (l:Layer)-[m:CONTAINS]->(c:Content) RETURN sum(m.order) AS total, count(DISTINCT c) AS n, "
       "collect(c.title) AS titles, max(c.title) AS last",
       json::array({json::array({{{"type", "integer"}, {"value", "6"}},
                                 {{"type", "integer"}, {"value", "4"}},
                                 titles_list,
                                 text("n3")})})
           .dump()},
      {"two distinct aggregates",
       "MATCH (l:Layer)-[:CONTAINS]->(c:Content) RETURN count(DISTINCT l) AS layers, "
       "count(DISTINCT c) AS members",
       json::array({json::array({{{"type", "integer"}, {"value", "1"}}, {{"type", "integer"}, {"value", "4"}}})})
           .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(c.query), c.answer);
  }
}

TEST_F(PublishedSearches, LargeParametersComeBackAsSentInTheRowsAnswered) {
  // Values of this length may be kept out of the engine's rows and put back afterwards, so each
  // case uses them in another place: plain column, comparison, DISTINCT, collect and graph value.
  // The answer has to carry the text exactly as it was sent.
  const json long_text = text(std::string(300, 'x'));
  const json record{{"type", "record"}, {"fields", json::array({{{"name", "a"}, {"value", long_text}}})}};
  const json path = vostrek::graph_server::testing::chain_path(1);
  // 400 vertices in a chain: far more than the encoded cap.
  const json long_path = vostrek::graph_server::testing::chain_path(400);
  const json parameters{{"s", long_text}, {"r", record}, {"p", path}};
  // One record for each of the five Content nodes of thread 5. The element type is written out
  // because a list in an answer describes its elements, down to the fields of a record.
  const json collected{
      {"elementType", {{"fields", json::array({{{"name", "a"}, {"type", {{"kind", "string"}}}}})}, {"kind", "record"}}},
      {"type", "list"},
      {"values", json::array({record, record, record, record, record})}};
  struct Case {
    std::string name;
    std::string query;
    std::string answer;
  };
  // No title equals the long text, so the comparison keeps all five rows; they are identical in
  // both columns and DISTINCT leaves one. In the first case the LIMIT applies after ordering by a
  // column that is not the large one.
  const std::vector<Case> cases = {
      {"ordered by another column and cut", "MATCH (c:Content) RETURN $s AS s, c.title AS t ORDER BY t DESC LIMIT 2",
       json::array({json::array({long_text, text("n3")}), json::array({long_text, text("n2")})}).dump() + " truncated"},
      {"compared and returned, once per distinct row",
       "MATCH (c:Content) WHERE c.title <> $s RETURN DISTINCT $s AS s, [$r] AS r",
       json::array(
           {json::array(
               {long_text,
                {{"elementType", collected["elementType"]}, {"type", "list"}, {"values", json::array({record})}}})})
           .dump()},
      {"collected from every row", "MATCH (c:Content) RETURN collect($r) AS r",
       json::array({json::array({collected})}).dump()},
      {"a graph value", "MATCH (c:Content) WHERE c.title = $t RETURN $p AS p",
       json::array({json::array({path})}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto given = parameters;
    given["t"] = text("n0");
    EXPECT_EQ(rows(c.query, given), c.answer);
  }

  // A row that could never fit is refused, and only when it would be answered.
  const json large{{"p", long_path}};
  EXPECT_EQ(rows("MATCH (a:Content), (b:Content) RETURN $p AS p LIMIT 1", large),
            "result_row_too_large encode result: a single row exceeds the encoded result cap");
  EXPECT_EQ(rows("MATCH (a:Content), (b:Content) RETURN $p AS p LIMIT 0", large), "[] truncated");
}

TEST_F(PublishedSearches, ACancelledJobStopsAtItsFirstCheck) {
  // A plan whose lowering would fail: the cancellation is checked first.
  auto query = prepared("MATCH (c:Content) WHERE c.title = $t RETURN c.title AS title", {{"t", text("n0")}});
  query.request.parameters.clear();
  QueryCancellation cancellation;
  // Calls execute directly inside a store job, past the checks that execute_prepared makes around
  // it. The lambda holds a copy of the cancellation that shares the flag, so the same job can be
  // run a second time after cancel() and then see it.
  auto uncancelled = [plan = query.plan, limits = query.limits, cancellation](lbug::main::Connection& connection) {
    return std::expected<std::string, ChainedError>(
        described(execute(connection, plan, {}, thread5, limits, cancellation).error()));
  };
  // The first run proves that the plan does fail without its parameter. Without this step, the
  // cancelled answer of the second run would not show which of the two checks comes first.
  auto lowered = at.run(at.index->current_store()->run(uncancelled));
  ASSERT_TRUE(lowered);
  EXPECT_EQ(*lowered, "invalid_request envelope parameters.t: the query uses $t but the request does not supply it");

  cancellation.cancel();
  auto checked = at.run(at.index->current_store()->run(uncancelled));
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, cancelled);
}

// Readiness is looked at again after the job has run. The rows were read while the target was
// being marked, so they may belong to the state before the rebuild, and the search must answer
// with the readiness and throw them away.
TEST_F(PublishedSearches, ARebuildThatMarksTheTargetDuringTheRunDropsTheOutcome) {
  // Holding the worker fixes the order of events: the mark is set after the search has passed its
  // first checks and before its job can run.
  hold_worker();
  QueryCancellation cancellation;
  auto answer = start(permit_of(false), prepared("MATCH (c:Content) RETURN c.title AS title"), cancellation);
  // Past the readiness checks and the gate: its job is queued.
  ASSERT_TRUE(vostrek::testing::eventually([&] { return cancellation.waiting() == 1; }));
  at.index->mark_rebuilding({thread5});
  release_worker();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(described(*answer.get()), "unavailable: rebuilding");
}

TEST_F(PublishedSearches, AQueryOverItsWallTimeIsInterruptedAndTheWorkerServesTheNextAtOnce) {
  // Another thread's many nodes make every scan of the four parts long,
  // while the target's own matches stay within the budget (5^4 = 625).
  // In batches: the store's buffer pool is small.
  for (int batch = 0; batch < 2; ++batch) {
    // Writes the nodes straight into the store, without a publication, in two ranges: 100000 to
    // 109999 and 110000 to 119999. They carry the target thread:9 alone, so a search of thread 5
    // has to scan them but never matches them.
    auto fill = [batch](lbug::main::Connection& connection) {
      return exec(connection, fmt::format("UNWIND range({}, {}) AS i CREATE (:Content {{id: 'content:' + "
                                          "cast(i, 'STRING'), kind: 'note', icon: '', title: 'filler', detail: '', "
                                          "state: 'accepted', published_targets: ['thread:9']}})",
                                          100000 + batch * 10000, 100000 + batch * 10000 + 9999));
    };
    auto filled = at.run(at.index->current_store()->run(fill));
    ASSERT_TRUE(filled) << filled.error().full();
  }
  // Every match's nodes are collected, so that the engine's own work, not
  // only its scans, takes long.
  const std::string slow =
      "MATCH (a:Content), (b:Content), (c:Content), (d:Content) "
      "RETURN count(*) AS n, collect(a) AS a, collect(b) AS b, collect(c) AS c, collect(d) AS d";

  // How long the job takes when nothing stops it.
  auto whole = [plan = prepared(slow).plan](lbug::main::Connection& connection) {
    const auto start = std::chrono::steady_clock::now();
    auto limits = graph::QueryLimits::defaults();
    auto outcome = execute(connection, plan, {}, thread5, limits, QueryCancellation{});
    return std::expected<std::chrono::steady_clock::duration, ChainedError>(std::chrono::steady_clock::now() - start);
  };
  auto took = at.run(at.index->current_store()->run(whole));
  ASSERT_TRUE(took);
  // Below this, scheduling noise could be as large as the difference to be shown, and the
  // comparisons with half the time would mean little.
  ASSERT_GT(*took, 100ms) << "the query is too quick to show an interruption";

  const auto start = std::chrono::steady_clock::now();
  // With a limit of 1 ms the time runs out long before the query could finish by itself.
  EXPECT_EQ(search(permit_of(false), prepared(slow, json::object(), {{"wallTimeMs", 1}})), wall_time);
  const auto answered = std::chrono::steady_clock::now() - start;
  // The worker takes the next job at once: the interrupted one has ended.
  auto noop = [](lbug::main::Connection&) { return std::expected<void, ChainedError>{}; };
  // The search may answer its caller while the engine is still at work, so the answer alone does
  // not prove an interruption. An empty job does: it cannot start before the slow one has left the
  // worker.
  ASSERT_TRUE(at.run(at.index->current_store()->run(noop)));
  const auto freed = std::chrono::steady_clock::now() - start;
  // If the whole query took 800 ms, both the answer and the free worker must come within 400 ms.
  // Had the engine run on to the end, the second time would be at least the whole 800.
  EXPECT_LT(answered, *took / 2);
  EXPECT_LT(freed, *took / 2);
}

// ---- Properties kept with a placeholder, against the graph store.

template <class T>
T or_throw(graph::GraphResult<T> result, std::string_view step) {
  // Throws because an ASSERT cannot be used in a coroutine: it expands to a plain return, which
  // does not compile there. The step name in the message tells which of the many calls in
  // authoring() failed.
  if (!result) throw std::runtime_error(std::string(step) + ": " + result.error().display());
  return std::move(*result);
}

// Project 7 in SQLite and in the index. Thread 1 holds an imported answer,
// indexed at start-up, whose layer has no layout ("Imported alpha",
// "Imported beta"). Thread 2 holds an authored answer published by its
// advance: "Hub", "Leaf one" and "Leaf two" in the main layer, the hub
// (at x 0.0) and the first leaf again in the details layer, the second
// leaf again in the source layer. From the main layer, "Open details"
// (icon and description) and "More" (icon only) expand into the details,
// "Cite" (description only) and "Quote" (icon only) reference the source.
// The imported root action carries neither; the authored one is still a
// draft, so not indexed. Members shared between layers make memberships
// outnumber Content nodes, the shape in which the engine reads the
// membership side of its join back from a materialised table.
class GuardedProperties : public testing::CanonicalIndex {
 protected:
  void SetUp() override {
    CanonicalIndex::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    vostrek::testing::write_imported_thread(
        [&](const std::string& sql) { return testing::insert_row(database(), sql); },
        [&](const std::string& sql) { testing::write_sql(database(), sql); },
        {.import_id = "import-1", .project = 7, .thread = 1});
    // The order gives each thread its own way into the index. The imported rows are written before
    // the index is opened and are read at that moment; the authored answer is made after the index
    // is in service and arrives as a publication.
    index_ = opened();
    serve(index_);
    const auto authored = run(authoring());
    ASSERT_TRUE(run(advance(authored)));
  }

  // Every argument a named local: g++ 12 mishandles temporaries inside a
  // co_await expression.
  boost::asio::awaitable<Drafted> authoring() {
    graph::ContextInteractionRequest request{.project = graph::ProjectId::unchecked(7),
                                             .thread = graph::ThreadId::unchecked(2),
                                             .text = "lay it out",
                                             .contexts = {}};
    // Each step needs what the one before returned: the interaction gives the epoch, the two
    // together give the authority, and the authority gives the writer. Below, nodes come before
    // edges, edges before layers and layers before actions, because each refers to ids that the
    // store has just assigned.
    auto creating = graph::create_interaction_with_context(*db_, std::move(request));
    const auto interaction = or_throw(co_await std::move(creating), "create interaction").node.id;
    auto activating = graph::activate_completion_authority(*db_, interaction);
    const auto epoch = or_throw(co_await std::move(activating), "activate");
    const graph::CompletionAuthority authority{.interaction = interaction, .epoch = epoch};
    auto opening = graph::writer_for_completion_authority(*db_, authority);
    auto writer = or_throw(co_await std::move(opening), "writer");

    std::vector<graph::NodeId> nodes;
    for (const std::string title : {"Hub", "Leaf one", "Leaf two"}) {
      graph::NodeDraft draft{
          .client_key = title, .kind = "concept", .icon = "box", .title = title, .detail = "About " + title};
      auto submitting = graph::writer::submit_node_with_artifact(
          writer, std::move(draft), graph::AuthoredDetailChange::keep(), std::nullopt, std::nullopt, std::nullopt);
      nodes.push_back(or_throw(co_await std::move(submitting), "submit node").id);
    }
    std::vector<graph::EdgeId> edges;
    for (const std::size_t leaf : {std::size_t{1}, std::size_t{2}}) {
      graph::EdgeDraft draft{.client_key = "edge " + std::to_string(leaf), .endpoints = {nodes[0], nodes[leaf]}};
      auto creating_edge = graph::writer::create_edge(writer, std::move(draft));
      edges.push_back(or_throw(co_await std::move(creating_edge), "create edge").id);
    }
    struct Placed {
      std::size_t node;
      double x, y;
    };
    struct Laid {
      std::string key;
      std::vector<Placed> members;
      std::vector<std::size_t> edges;
    };
    // The numbers in the lists are positions in the nodes and edges vectors above, not ids. All
    // coordinates are multiples of 1/8 and exact in binary, so sums do not depend on the order of
    // adding: the x values add up to 2.5, and the y values to 3.0, with an average of 0.5 over six
    // members.
    const std::vector<Laid> laid = {
        {"main", {{0, 0.125, 0.25}, {1, 0.5, 0.25}, {2, 0.875, 0.75}}, {0, 1}},
        {"details", {{0, 0.0, 1.0}, {1, 0.375, 0.625}}, {0}},
        {"source", {{2, 0.625, 0.125}}, {}},
    };
    std::vector<graph::LayerId> layers;
    for (const auto& each : laid) {
      graph::LayerDraft draft{.default_node_id = std::nullopt,
                              .client_key = each.key,
                              .nodes = {},
                              .edges = {},
                              .layout = graph::LayerLayout{},
                              .size_justification = std::nullopt,
                              .renderer = std::nullopt};
      draft.layout->edge_shape = "straight";
      for (const auto& member : each.members) {
        draft.nodes.push_back(nodes[member.node]);
        draft.layout->placements.push_back({.node_id = nodes[member.node], .x = member.x, .y = member.y});
      }
      for (const auto edge : each.edges) draft.edges.push_back(edges[edge]);
      auto submitting = graph::writer::submit_layer_with_renderer(writer, std::nullopt, std::move(draft));
      layers.push_back(or_throw(co_await std::move(submitting), "submit layer").id);
    }
    const auto main = layers[0];
    const auto details = layers[1];
    const auto source = layers[2];

    struct Navigation {
      std::string label;
      std::optional<std::size_t> from;
      graph::NavigateRelation relation;
      graph::LayerId to;
      std::optional<std::string> icon, description;
    };
    // The combinations cover icon and description together, each alone, and neither. The first
    // entry has no source node and starts from the interaction, which makes it the root action,
    // and it has no source layer either.
    const std::vector<Navigation> navigations = {
        {"Answer", std::nullopt, graph::NavigateRelation::expand, main, std::nullopt, std::nullopt},
        {"Open details", 0, graph::NavigateRelation::expand, details, "file-pen", "Everything about the hub"},
        {"More", 1, graph::NavigateRelation::expand, details, "box", std::nullopt},
        {"Cite", 2, graph::NavigateRelation::reference, source, std::nullopt, "Where it comes from"},
        {"Quote", 0, graph::NavigateRelation::reference, source, "file-pen", std::nullopt},
    };
    for (const auto& navigation : navigations) {
      graph::ActionDraft draft{
          .client_key = navigation.label,
          .source_node_id = navigation.from ? nodes[*navigation.from] : interaction,
          .source_layer_id = navigation.from ? std::optional(main) : std::nullopt,
          .kind = graph::ActionKind::navigate,
          .relation = navigation.relation,
          .label = navigation.label,
          // Only a card carries a description.
          .variant = navigation.description ? graph::ActionVariant::Kind::card : graph::ActionVariant::Kind::pill,
          .icon = navigation.icon,
          .description = navigation.description,
          .target_layer_id = navigation.to};
      auto adding = graph::writer::add_action_with_prepared_icon(writer, std::move(draft), std::nullopt);
      or_throw(co_await std::move(adding), "add action");
    }
    co_return Drafted{.writer = std::move(writer), .interaction = interaction, .node = nodes[0], .layer = main};
  }

  // The rows of a search of project 7 by a reader in thread 2, or its
  // error. Every answer of the fixture fits the largest LIMIT.
  std::string rows(const std::string& query, const json& parameters) {
    json body{
        {"queryContractVersion", 1}, {"query", query + " LIMIT 8"}, {"target", {{"id", 7}, {"scope", "project"}}}};
    if (!parameters.empty()) body["parameters"] = parameters;
    auto planned = graph::preflight_public_request_json(body.dump());
    if (!planned) return described(planned.error());
    const auto permit =
        graph::QueryReadPermit::canonical_scope(graph::ThreadId::unchecked(2), graph::ProjectId::unchecked(7), {});
    // Binds the request to the permit before it runs, as a second step after the preflight. A
    // refusal there comes back as text and fails the comparison with its reason.
    auto bound = permit.bind_prepared_public_query(std::move(*planned));
    if (!bound) return described(bound.error());
    const auto searched = run(index_->execute_prepared(permit, std::move(*bound), QueryCancellation{}));
    if (!searched) return described(searched);
    return searched->outcome.to_json()["rows"].dump();
  }

  // The rows of an SQL read of the graph store as tagged values, one kind
  // letter per column: 'i' integer, 'f' float, 's' string, 'l' a list of
  // floats written as group_concat does; NULL is null.
  std::string expected(std::string_view sql, std::string_view kinds) const {
    json out = json::array();
    for (const auto& line : testing::read_rows(database(), sql)) {
      json row = json::array();
      std::size_t start = 0;
      // Reads one cell for each kind letter, so the letters must match the selected columns in
      // number and order. Cells are split at "|", so a text that contains one cannot be compared
      // here, and a text that reads NULL is taken for a missing value.
      for (const char kind : kinds) {
        const auto end = std::min(line.find('|', start), line.size());
        const auto cell = line.substr(start, end - start);
        start = end + 1;
        if (kind == 'l') {
          json values = json::array();
          std::vector<double> numbers;
          // A NULL from group_concat, which SQL gives when there was nothing to join, skips the
          // loop and leaves an empty list; that is what a collect over absent values answers. The
          // loop ends when the position passes the end of the cell, after the last number, which
          // has no comma behind it.
          for (std::size_t at = 0; cell != "NULL" && at <= cell.size();) {
            const auto comma = std::min(cell.find(',', at), cell.size());
            numbers.push_back(std::stod(cell.substr(at, comma - at)));
            at = comma + 1;
          }
          // group_concat promises no order, so the numbers are sorted, and as numbers rather than
          // text. The answer is compared as it stands, so the collected lists must come back in
          // ascending order.
          std::ranges::sort(numbers);
          for (const double number : numbers) values.push_back({{"type", "float"}, {"value", number}});
          row.push_back({{"elementType", {{"kind", "float"}}}, {"type", "list"}, {"values", values}});
        } else if (cell == "NULL") {
          row.push_back({{"type", "null"}});
        } else if (kind == 'i') {
          row.push_back({{"type", "integer"}, {"value", cell}});
        } else if (kind == 'f') {
          row.push_back({{"type", "float"}, {"value", std::stod(cell)}});
        } else {
          row.push_back(text(cell));
        }
      }
      out.push_back(std::move(row));
    }
    return out.dump();
  }

  std::shared_ptr<DodovadSearchIndex> index_;
};

// The memberships, layers and navigations of project 7 in SQLite; each
// query names its columns and conditions after these.
const std::string members =
    " FROM layer_nodes ln JOIN layers l ON l.id = ln.layer_id JOIN nodes n ON n.id = ln.node_id"
    " LEFT JOIN layer_placements p ON p.layer_id = ln.layer_id AND p.node_id = ln.node_id"
    " WHERE l.project_id = 7 AND l.state = 'accepted'";
const std::string layers = " FROM layers WHERE project_id = 7 AND state = 'accepted'";
std::string navigations(std::string_view relation) {
  return fmt::format(
      " FROM actions WHERE project_id = 7 AND state = 'accepted' AND kind = 'navigate' AND relation = '{}'", relation);
}
// An empty icon or description in the store counts as absent in the search, hence the NULLIF.
// Joining 'layer:' to a NULL gives NULL in SQL, so an action without a source layer reads as null
// and not as a bare prefix.
const std::string navigation_columns =
    "SELECT label, NULLIF(icon, ''), NULLIF(description, ''), 'layer:' || source_layer_id";

TEST_F(GuardedProperties, ReadAsTheGraphStoreHoldsThemOverManyRows) {
  const std::string membership = "MATCH (l:Layer)-[m:CONTAINS]->(c:Content) ";
  struct Case {
    std::string name;
    std::string query;
    json parameters;
    std::string sql;
    std::string kinds;
  };
  // Without ORDER BY the program orders rows by every column, absent
  // values first; the SQL orders the same way.
  const std::vector<Case> cases = {
      {"coordinates beside the order", membership + "RETURN m.order AS o, m.x AS x, m.y AS y", json::object(),
       "SELECT ln.position, p.x, p.y" + members + " ORDER BY 1, 2, 3", "iff"},
      {"coordinates of every member", membership + "RETURN c.title AS t, m.x AS x, m.y AS y, l.layout_version AS v",
       json::object(), "SELECT n.title, p.x, p.y, l.layout_schema_version" + members + " ORDER BY 1, 2, 3, 4", "sffi"},
      {"one member in two layers, ordered",
       membership + "WHERE c.title = $t RETURN m.order AS o, m.x AS x, m.y AS y ORDER BY o",
       {{"t", text("Leaf one")}},
       "SELECT ln.position, p.x, p.y" + members + " AND n.title = 'Leaf one' ORDER BY 1, 2, 3",
       "iff"},
      {"ordered by a coordinate, absent ones last", membership + "RETURN c.title AS t, m.x AS x ORDER BY x DESC, t",
       json::object(), "SELECT n.title, p.x" + members + " ORDER BY 2 DESC NULLS LAST, 1, 2", "sf"},
      {"ordered by the other", membership + "RETURN m.y AS y, c.title AS t ORDER BY y, t", json::object(),
       "SELECT p.y, n.title" + members + " ORDER BY 1 NULLS LAST, 2", "fs"},
      {"ordered by layout version", membership + "RETURN l.layout_version AS v, c.title AS t ORDER BY v DESC, t",
       json::object(), "SELECT l.layout_schema_version, n.title" + members + " ORDER BY 1 DESC NULLS LAST, 2", "is"},
      {"distinct coordinates", membership + "RETURN DISTINCT m.y AS y", json::object(),
       "SELECT DISTINCT p.y" + members + " ORDER BY 1", "f"},
      {"distinct coordinates beside a layout version", membership + "RETURN DISTINCT l.layout_version AS v, m.y AS y",
       json::object(), "SELECT DISTINCT l.layout_schema_version, p.y" + members + " ORDER BY 1, 2", "if"},
      {"aggregates over coordinates",
       membership + "RETURN count(m.x) AS n, sum(m.x) AS s, avg(m.y) AS a, min(m.x) AS lo, max(m.y) AS hi, "
                    "collect(m.x) AS xs",
       json::object(), "SELECT count(p.x), sum(p.x), avg(p.y), min(p.x), max(p.y), group_concat(p.x)" + members,
       "iffffl"},
      {"a distinct count beside others", membership + "RETURN count(DISTINCT m.y) AS n, collect(m.y) AS ys",
       json::object(), "SELECT count(DISTINCT p.y), group_concat(p.y)" + members, "il"},
      {"grouped by member", membership + "RETURN c.title AS t, count(m.x) AS placed, min(m.x) AS lo, max(m.y) AS hi",
       json::object(), "SELECT n.title, count(p.x), min(p.x), max(p.y)" + members + " GROUP BY 1 ORDER BY 1", "siff"},
      {"grouped by layout version",
       membership + "RETURN l.layout_version AS v, count(m.x) AS placed, count(*) AS n, max(m.y) AS hi", json::object(),
       "SELECT l.layout_schema_version, count(p.x), count(*), max(p.y)" + members + " GROUP BY 1 ORDER BY 1", "iiif"},
      {"absent coordinates", membership + "WHERE m.x IS ABSENT RETURN c.title AS t", json::object(),
       "SELECT n.title" + members + " AND p.x IS NULL ORDER BY 1", "s"},
      {"a coordinate compared",
       membership + "WHERE m.x < $x RETURN c.title AS t, m.x AS x",
       {{"x", {{"type", "float"}, {"value", 0.5}}}},
       "SELECT n.title, p.x" + members + " AND p.x < 0.5 ORDER BY 1, 2",
       "sf"},
      {"layout versions", "MATCH (l:Layer) RETURN l.state AS s, l.layout_version AS v", json::object(),
       "SELECT state, layout_schema_version" + layers + " ORDER BY 1, 2", "si"},
      {"layers without a layout", "MATCH (l:Layer) WHERE l.layout_version IS ABSENT RETURN l.state AS s",
       json::object(), "SELECT state" + layers + " AND layout_schema_version IS NULL", "s"},
      {"expansions",
       "MATCH (c:Content)-[e:EXPANDS]->(d:Layer) RETURN e.label AS label, e.icon AS icon, "
       "e.description AS description, e.source_layer_id AS source",
       json::object(), navigation_columns + navigations("expand") + " ORDER BY 1, 2, 3, 4", "ssss"},
      {"references",
       "MATCH (c:Content)-[e:REFERENCES]->(d:Layer) RETURN e.label AS label, e.icon AS icon, "
       "e.description AS description, e.source_layer_id AS source",
       json::object(), navigation_columns + navigations("reference") + " ORDER BY 1, 2, 3, 4", "ssss"},
      {"navigations from a member, ordered by icon",
       "MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) RETURN e.icon AS icon, c.title AS t, "
       "e.description AS description ORDER BY icon DESC, t",
       json::object(),
       "SELECT NULLIF(a.icon, ''), n.title, NULLIF(a.description, '') FROM actions a JOIN nodes n ON n.id = "
       "a.source_node_id JOIN layer_nodes ln ON ln.node_id = n.id JOIN layers l ON l.id = ln.layer_id WHERE "
       "a.project_id = 7 AND a.state = 'accepted' AND a.kind = 'navigate' AND a.relation = 'expand' AND "
       "l.state = 'accepted' AND a.source_layer_id = l.id ORDER BY 1 DESC NULLS LAST, 2, 3",
       "sss"},
      {"distinct sources and descriptions",
       "MATCH (c:Content)-[e:EXPANDS]->(d:Layer) RETURN DISTINCT e.source_layer_id AS source, "
       "e.description AS description",
       json::object(),
       "SELECT DISTINCT 'layer:' || source_layer_id, NULLIF(description, '')" + navigations("expand") +
           " ORDER BY 1, 2",
       "ss"},
      {"counted navigation values",
       "MATCH (c:Content)-[e:EXPANDS]->(d:Layer) RETURN count(e.icon) AS icons, count(e.description) AS described, "
       "count(e.source_layer_id) AS sourced, min(e.icon) AS first",
       json::object(),
       "SELECT count(NULLIF(icon, '')), count(NULLIF(description, '')), count(source_layer_id), "
       "min(NULLIF(icon, ''))" +
           navigations("expand"),
       "iiis"},
      {"navigations without an icon",
       "MATCH (c:Content)-[e:REFERENCES]->(d:Layer) WHERE e.icon IS ABSENT RETURN e.label AS label", json::object(),
       "SELECT label" + navigations("reference") + " AND NULLIF(icon, '') IS NULL", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compact JSON text, so types, nulls and row order are compared together. The
    // expected side is read from SQLite at the time of the comparison, so the cases contain SQL
    // and no copied values.
    EXPECT_EQ(rows(c.query, c.parameters), expected(c.sql, c.kinds)) << c.query;
  }
}

}  // namespace search_index_query_execute_test
}  // namespace vostrek::graph_server::search_index::query
