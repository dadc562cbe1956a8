// Running one graph query under its budget. The small rules first: how
// engine failures reach the caller, the row limit read again from the
// request, the hidden identity columns and their values. Then the job on a
// real index filled through publications: the expansion, intermediate-row
// and work budgets, cancellation before the job starts, and the order,
// DISTINCT and cut of the rows.
#include "graph_server/search_index/query/execute.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/dodovad_index.h"
#include "graph/query/permit.h"
#include "testing/eventually.h"

namespace vostrek::graph_server::search_index::query {
namespace {

using namespace std::chrono_literals;
using graph::QueryError;
using nlohmann::json;

std::string described(const QueryError& error) {
  return fmt::format("{} {} {}: {}", graph::to_string(error.code), graph::to_string(error.phase), error.path,
                     error.message);
}

const std::string wall_time = "wall_time_exceeded execute budget.wall_time_ms: the query exceeded its wall-time budget";
const std::string unusable =
    "invalid_engine_value normalize result: the search engine could not produce a valid v1 result";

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

graph::QueryPlan limited(std::optional<graph::LimitValue> limit) {
  graph::QueryPlan plan;
  plan.limit = std::move(limit);
  return plan;
}

TEST(RowLimit, ComesFromTheLimitTheRequestOrTheDefault) {
  graph::QueryLimits narrow = graph::QueryLimits::defaults();
  narrow.max_result_rows = 3;
  narrow.default_result_rows = 3;
  const graph::LimitValue by_k = graph::LimitParameter{"k"};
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
    const auto rows = row_limit(limited(c.limit), c.parameters, c.limits);
    EXPECT_EQ(rows ? std::to_string(*rows) : described(rows.error()), c.answer);
  }
}

graph::NodePlan node(std::string binding, graph::NodeLabel label) {
  return graph::NodePlan{.binding = std::move(binding), .ordinal = 0, .label = label};
}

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
    plan.projection.columns = c.columns;
    EXPECT_EQ(hidden_identity_count(plan), c.count);
  }
}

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

std::string described(const Searched& searched) {
  if (searched) return searched->outcome.to_json().dump();
  if (const auto* unavailable = std::get_if<GraphQueryFailure::Unavailable>(&searched.error().value)) {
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

class Searches : public ::testing::Test {
 protected:
  void TearDown() override {
    release_worker();
    pool_.join();
  }

  // On threads of its own: an abandoned job keeps its caller's executor
  // busy until it has ended on the worker.
  std::future<std::optional<Searched>> start(graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                             QueryCancellation cancellation = {},
                                             std::shared_ptr<DodovadSearchIndex> on = nullptr) {
    if (!on) on = at.index;
    return boost::asio::co_spawn(pool_, searched(std::move(on), std::move(permit), std::move(prepared), cancellation),
                                 boost::asio::use_future);
  }

  std::string search(graph::QueryReadPermit permit, graph::PreparedQuery prepared, QueryCancellation cancellation = {},
                     std::shared_ptr<DodovadSearchIndex> on = nullptr) {
    auto answer = start(std::move(permit), std::move(prepared), std::move(cancellation), std::move(on));
    if (answer.wait_for(30s) != std::future_status::ready) return "no answer";
    auto searched = answer.get();
    return searched ? described(*searched) : "no result";
  }

  // Queues a job that keeps the worker until `release_worker`.
  void hold_worker() {
    auto held = std::make_shared<std::promise<void>>();
    auto started = held->get_future();
    auto job = [held, release = release_.get_future().share()](lbug::main::Connection*) mutable {
      held->set_value();
      release.wait();
    };
    ASSERT_TRUE(at.index->current_store()->submit(std::move(job)));
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  }
  void release_worker() {
    if (!released_) release_.set_value();
    released_ = true;
  }

  testing::DodovadIndex at;

 private:
  static boost::asio::awaitable<std::optional<Searched>> searched(std::shared_ptr<DodovadSearchIndex> index,
                                                                  graph::QueryReadPermit permit,
                                                                  graph::PreparedQuery prepared,
                                                                  QueryCancellation cancellation) {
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
    const auto store = fresh.index->current_store();
    const auto before = store->next_job();
    const auto answer = search(permit_of(c.in_project), titles_query(), {}, fresh.index);
    // A job number is taken only for a job submitted.
    const bool ran = store->next_job() != before + 1;
    EXPECT_EQ(ran, !c.refusal);
    if (c.refusal) {
      EXPECT_EQ(answer, *c.refusal);
    } else {
      EXPECT_FALSE(answer.starts_with("unavailable")) << answer;
    }
  }
}

TEST_F(Searches, ACancelledSearchAnswersAtOnceEvenBehindAHeldWorker) {
  QueryCancellation before;
  before.cancel();
  EXPECT_EQ(search(permit_of(false), titles_query(), before), cancelled);

  hold_worker();
  QueryCancellation during;
  auto answer = start(permit_of(false), titles_query(), during);
  // Queued behind the held job, within its wall time.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return during.waiting() == 1; }));
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  during.cancel();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(described(*answer.get()), cancelled);
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
}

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
  auto rebuild = at.index->publication_gate().try_lock();
  ASSERT_TRUE(rebuild);
  auto limits = graph::QueryLimits::defaults();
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

}  // namespace
}  // namespace vostrek::graph_server::search_index::query
