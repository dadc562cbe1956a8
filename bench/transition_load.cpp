// Transitions that hold the write transaction while the search index
// answers, under load: N completions advance and return in a loop (each
// round a new interaction in its own thread) while N clients create
// interactions. The index is a stand-in whose every call answers after a
// delay (--index slow), or the server's own index on disk, opened and
// reconciled as start-up does (--index real; --delay-ms is then unused).
// Prints the p50, p99 and maximum latency of each kind and the failures by
// kind; a storage error ("database is locked", a pool time-out) counts as a
// failure and makes the exit status 1. TMPDIR chooses the disk.
//
//   transition_load [--clients 16] [--seconds 20] [--index slow|real] [--delay-ms 50] [--threads 4]
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/completion/authority.h"
#include "graph/completion/current.h"
#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/interaction_handle.h"
#include "graph/query/candidates.h"
#include "graph/writer/actions.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/reconcile.h"
#include "graph_server/search_index/search_index.h"
#include "testing/temp_dir.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using Clock = std::chrono::steady_clock;

// Suspends the coroutine on a timer instead of sleeping, so the I/O thread goes on serving other
// clients and many writes can wait at once on a few threads.
asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Answers every call after the delay, committing the revision it was begun
// with, like the do-nothing index.
class SlowWrite final : public SearchIndexWrite {
 public:
  // With the default delay of 50 ms, a write that begins, applies once and commits waits 3 x 50 =
  // 150 ms; each further apply adds another 50 ms.
  SlowWrite(SearchIndexRevision revision, std::chrono::milliseconds delay) : revision_(revision), delay_(delay) {}
  // The publication and its targets are dropped unread, so the time measured is waiting and not
  // indexing work.
  asio::awaitable<GraphResult<void>> apply(AcceptedGraphPublication&&, std::vector<SearchTarget>) override {
    co_await pause_for(delay_);
    co_return GraphResult<void>{};
  }
  asio::awaitable<GraphResult<void>> remove(AcceptedGraphPublication&&) override {
    co_await pause_for(delay_);
    co_return GraphResult<void>{};
  }
  asio::awaitable<GraphResult<SearchIndexRevision>> commit() override {
    co_await pause_for(delay_);
    co_return revision_;
  }
  asio::awaitable<GraphResult<void>> rollback() override {
    co_await pause_for(delay_);
    co_return GraphResult<void>{};
  }

 private:
  SearchIndexRevision revision_;
  std::chrono::milliseconds delay_;
};

// Keeps nothing but its delay, so no write changes what a later call answers. Its coroutines read
// delay_ after they may have been suspended, so the index must outlive the calls made on it.
class SlowIndex final : public SearchIndex {
 public:
  explicit SlowIndex(std::chrono::milliseconds delay) : delay_(delay) {}
  asio::awaitable<GraphResult<SearchIndexPass>> wait_until_available(SearchTarget) override {
    co_await pause_for(delay_);
    co_return SearchIndexPass{};
  }
  asio::awaitable<GraphResult<std::optional<SearchIndexRevision>>> revision(SearchTarget) override {
    co_await pause_for(delay_);
    // The answer is empty whatever was committed before. A caller that takes the larger of this
    // and the revision recorded in SQLite therefore goes on from the recorded one: 4 recorded and
    // nothing here makes 5 the next.
    co_return std::optional<SearchIndexRevision>{};
  }
  asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin(SearchTarget target,
                                                                        SearchIndexRevision revision) override {
    // This is a plain function that forwards, so the five-second deadline is fixed when begin is
    // called, not when its result is awaited. begin_until ignores the deadline, and the delay
    // alone decides how long it takes.
    return begin_until(target, revision, Clock::now() + std::chrono::seconds(5));
  }
  asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin_until(SearchTarget,
                                                                              SearchIndexRevision revision,
                                                                              SearchDeadline) override {
    co_await pause_for(delay_);
    co_return std::make_unique<SlowWrite>(revision, delay_);
  }
  asio::awaitable<GraphResult<std::vector<TextCandidate>>> discover_candidates(ResidentCandidates,
                                                                               std::vector<TextCandidate> candidates,
                                                                               std::string, std::uint64_t) override {
    // Hands the candidates back as they came, without the delay.
    co_return candidates;
  }
  // No mark is kept of a commit in doubt, so the question below answers false each time, and a
  // check such as canonical_publication_matches stops there without asking for a revision.
  GraphResult<void> canonical_commit_unknown(SearchTarget, std::string_view) override { return {}; }
  bool canonical_commit_is_unknown(SearchTarget) override { return false; }
  void canonical_commit_confirmed(SearchTarget) override {}

 private:
  std::chrono::milliseconds delay_;
};

// Shared by the client coroutines, which run on several threads, so they change both maps only
// under the mutex. main reads the maps without it, which holds because it has joined the threads
// by then.
struct Samples {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> latencies_ms;
  std::map<std::string, std::map<std::string, int>> failures;

  void add(const std::string& kind, Clock::duration took) {
    std::lock_guard lock(mutex);
    latencies_ms[kind].push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  void fail(const std::string& kind, const GraphError& error) {
    std::lock_guard lock(mutex);
    // Failures are grouped by their displayed text, so the same error from many clients becomes
    // one line with a count. A new text starts at zero.
    ++failures[kind][error.display()];
  }
};

// Files a finished call as a latency or as a failure and returns whether it succeeded, so that the
// caller can skip what depends on it. A failed call leaves no latency: the percentiles cover
// successes alone.
template <class T>
bool timed(Samples& samples, const std::string& kind, Clock::time_point started, const GraphResult<T>& result) {
  if (!result) {
    samples.fail(kind, result.error());
    return false;
  }
  // The elapsed time is worked out before add takes the lock, so waiting for the mutex is not
  // counted as latency.
  samples.add(kind, Clock::now() - started);
  return true;
}

// The source layer stays empty because the action starts from the interaction node itself, not
// from a node shown in a layer.
ActionDraft root_expand(NodeId interaction, LayerId target) {
  return ActionDraft{.client_key = "answer",
                     .source_node_id = interaction,
                     .source_layer_id = std::nullopt,
                     .kind = ActionKind::navigate,
                     .relation = NavigateRelation::expand,
                     .label = "Answer",
                     .target_layer_id = target};
}

// Authors a one-node response and moves its current twice, round after round.
asio::awaitable<void> transition_client(GraphDatabase db, std::int64_t thread_base, Clock::time_point until,
                                        Samples& samples) {
  // The time is tested only between rounds, so a round begun before the deadline runs to its end
  // and the program lasts a little longer than --seconds. A `continue` still raises the round, so
  // a failed one is not tried again on the same thread id.
  for (std::int64_t round = 0; Clock::now() < until; ++round) {
    const std::int64_t thread = thread_base + round;
    // Arguments are named first: g++ 12 mishandles temporaries of co_await.
    ContextInteractionRequest request{
        .project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = "explain", .contexts = {}};
    auto created = co_await create_interaction_with_context(db, std::move(request));
    if (!created) {
      // Authoring steps are counted when they fail but never timed, so "authoring" can appear
      // among the failures and not among the latencies.
      samples.fail("authoring", created.error());
      continue;
    }
    const NodeId interaction = created->node.id;
    auto epoch = co_await activate_completion_authority(db, interaction);
    if (!epoch) {
      samples.fail("authoring", epoch.error());
      continue;
    }
    CompletionAuthority authority{.interaction = interaction, .epoch = *epoch};
    auto writer = co_await writer_for_completion_authority(db, authority);
    if (!writer) {
      samples.fail("authoring", writer.error());
      continue;
    }
    NodeDraft node_draft{.client_key = "n", .kind = "concept", .icon = "box", .title = "Answer", .detail = "Detail."};
    auto node = co_await writer::submit_node_with_artifact(*writer, std::move(node_draft), AuthoredDetailChange::keep(),
                                                           std::nullopt, std::nullopt, std::nullopt);
    if (!node) {
      samples.fail("authoring", node.error());
      continue;
    }
    LayerDraft draft{.default_node_id = std::nullopt,
                     .client_key = "response",
                     .nodes = {node->id},
                     .edges = {},
                     .layout = LayerLayout{},
                     .size_justification = std::nullopt,
                     .renderer = std::nullopt};
    draft.layout->edge_shape = "straight";
    draft.layout->placements.push_back({.node_id = node->id, .x = 0.5, .y = 0.5});
    auto layer = co_await writer::submit_layer_with_renderer(*writer, std::nullopt, std::move(draft));
    if (!layer) {
      samples.fail("authoring", layer.error());
      continue;
    }
    ActionDraft root_draft = root_expand(interaction, layer->id);
    auto root = co_await writer::add_action_with_prepared_icon(*writer, std::move(root_draft), std::nullopt);
    if (!root) {
      samples.fail("authoring", root.error());
      continue;
    }
    // The clock starts after authoring, so the latency is that of the transition alone, with its
    // wait for the write transaction and the index.
    auto started = Clock::now();
    CurrentTransition advance = current_transition::Advance{layer->id};
    auto advanced = co_await completion::transition_current(*writer, "advance", 0, std::move(advance));
    // The return needs the state the advance leaves, so a failed advance ends the round.
    if (!timed(samples, "advance", started, advanced)) continue;
    started = Clock::now();
    CurrentTransition back = current_transition::Return{layer->id};
    // The same keys and the numbers 0 and 1 serve every round because each round has its own
    // interaction.
    auto returned = co_await completion::transition_current(*writer, "return", 1, std::move(back));
    timed(samples, "return", started, returned);
  }
}

// Sends the next creation only when the last one was answered, all in one thread id. Each client
// thus has at most one creation in flight, and slower answers mean fewer samples.
asio::awaitable<void> creation_client(GraphDatabase db, std::int64_t thread, Clock::time_point until,
                                      Samples& samples) {
  while (Clock::now() < until) {
    const auto started = Clock::now();
    ContextInteractionRequest request{
        .project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = "next", .contexts = {}};
    auto created = co_await create_interaction_with_context(db, std::move(request));
    timed(samples, "create", started, created);
  }
}

// Rounds to the nearest rank in a sorted copy: for 200 values and p = 0.99, 0.99 x 199 + 0.5 =
// 197.51 gives index 197. p = 1.0 gives the last value, and no values give 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"transitions that await the search index, under creation load"};
  int clients = 16;
  int seconds = 20;
  int delay_ms = 50;
  int threads = 4;
  std::string index_kind = "slow";
  app.add_option("--clients", clients, "transitioning and creating clients, each");
  app.add_option("--seconds", seconds, "duration");
  app.add_option("--index", index_kind, "a stand-in answering after --delay-ms, or the real index on disk")
      ->check(CLI::IsMember({"slow", "real"}));
  app.add_option("--delay-ms", delay_ms, "answer time of every index call of the stand-in");
  app.add_option("--threads", threads, "I/O threads");
  CLI11_PARSE(app, argc, argv);

  // Declared before the database and the indexes, so it is destroyed after them and their files
  // outlast their use.
  vostrek::testing::TempDir dir{"vostrek-transition-load"};
  const auto graph_store = dir / "graph.sqlite3";
  std::shared_ptr<SearchIndex> stand_in = std::make_shared<SlowIndex>(std::chrono::milliseconds(delay_ms));
  // The real index is opened from an open database, so the do-nothing index fills its place until
  // the swap below.
  if (index_kind == "real") stand_in = std::make_shared<NoSearchIndex>();
  auto opened = GraphDatabase::open_with_index(graph_store, stand_in);
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().display());
    return 2;
  }
  GraphDatabase db = std::move(*opened);
  asio::io_context io;
  std::shared_ptr<vostrek::graph_server::search_index::DodovadSearchIndex> real_index;
  if (index_kind == "real") {
    namespace si = vostrek::graph_server::search_index;
    // As start-up opens it: a fresh folder builds an empty generation.
    auto reconciling = asio::co_spawn(
        io, si::open_reconciled(graph_store, db, si::store_query_timeout, si::rebuild_time_limit), asio::use_future);
    // Runs the opening alone on this thread until no work is left, so get() below does not block.
    // A context that ran out of work is stopped, and without restart() the later run() calls would
    // return at once.
    io.run();
    io.restart();
    auto reconciled = reconciling.get();
    if (!reconciled) {
      fmt::print(stderr, "{}\n", reconciled.error().display());
      return 2;
    }
    real_index = std::move(*reconciled);
    // Must come before the clients are spawned, as each takes its own copy of the database handle.
    db = std::move(db).with_search_index(real_index);
  }
  Samples samples;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) {
    // Thread ids are kept apart: with 16 clients the transitions start at 1,000,000 to 16,000,000
    // and count up by round, while the creations use 100 to 115. Spawning before any run() gives
    // the threads work to find, so they do not return early.
    asio::co_spawn(io, transition_client(db, 1'000'000 * (i + 1), until, samples), asio::detached);
    asio::co_spawn(io, creation_client(db, 100 + i, until, samples), asio::detached);
  }
  std::vector<std::thread> pool;
  // The main thread is one of the I/O threads, so --threads 4 starts three more.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();

  int failed = 0;
  for (auto& [kind, values] : samples.latencies_ms) {
    fmt::print("{:<8} {:>6} ok   p50 {:>8.1f} ms   p99 {:>8.1f} ms   max {:>8.1f} ms\n", kind, values.size(),
               percentile(values, 0.50), percentile(values, 0.99), percentile(values, 1.0));
  }
  for (auto& [kind, errors] : samples.failures) {
    for (auto& [text, count] : errors) {
      fmt::print("{:<8} {:>6} failed: {}\n", kind, count, text);
      failed += count;
    }
  }
  // Status 2 is kept for a store or index that did not open, so 1 means that the load ran and some
  // call failed, authoring included.
  return failed == 0 ? 0 : 1;
}
