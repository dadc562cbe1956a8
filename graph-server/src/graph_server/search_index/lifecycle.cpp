/*
 * Runs the steps of a search index rebuild, each against an absolute deadline. Coroutine steps are
 * spawned on the caller's executor and blocking ones go to the graph store's pool; either way the
 * answer comes back through a one-slot mailbox that is awaited together with a timer. On top of
 * that a generation is opened, bulk loaded, compared with the snapshot, closed, reopened and
 * compared again. Checking the active pointer, recording the receipt and removing a generation are
 * separate steps whose order the caller decides. A step that misses its deadline is not stopped,
 * so steps own or share what they use.
 */
#include "graph_server/search_index/lifecycle.h"

#include <charconv>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "support/async/first_of.h"
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "graph_server/search_index/inventory.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/writes.h"
#include "support/async/blocking_pool.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using graph::GraphError;
using graph::GraphResult;

constexpr std::string_view failed_validation = "rebuilt search store failed revision validation";
constexpr std::string_view pointer_changed = "active Dodovad generation changed during canonical rebuild";

// Where a step's answer waits for whoever still awaits it; a late answer
// stays in the mailbox and goes with it.
template <class T>
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code, GraphResult<T>)>;

// The executor is the one the waiting coroutine runs on.
template <class T>
std::shared_ptr<Mailbox<T>> new_mailbox(const asio::any_io_executor& executor) {
  // One slot lets the answer be stored even when nobody is receiving, so the sender never has to
  // wait.
  return std::make_shared<Mailbox<T>>(executor, 1);
}

// Does not suspend, and drops the answer if the slot cannot take it. A mailbox gets at most one
// answer, so one slot is enough.
template <class T>
void post_answer(Mailbox<T>& mailbox, GraphResult<T> answer) {
  (void)mailbox.try_send(boost::system::error_code{}, std::move(answer));
}

// Takes the mailbox by shared pointer, so the channel outlives the wait even if the sender has
// already let go of its own copy.
template <class T>
asio::awaitable<GraphResult<T>> answer_until(std::shared_ptr<Mailbox<T>> mailbox, Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An absolute time rather than a duration: steps given the same deadline share one budget. If
  // the first takes 20 of 60 seconds, the next has 40 left.
  timer.expires_at(deadline);
  auto receive = mailbox->async_receive(asio::use_awaitable);
  auto expire = timer.async_wait(asio::use_awaitable);
  // The order of the arguments matters: index 0 below means the mailbox answered, and anything
  // else means the timer ran out.
  auto race = async::first_of(std::move(receive), std::move(expire));
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(rebuild_timeout());
}

// Turns a caught exception into text for an error message. The pointer must not be null, since
// rethrowing a null one is undefined; the callers pass std::current_exception() from inside a
// catch block.
std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs `work` on the graph store's blocking pool; `fault_prefix` names a
// fault of the work itself. The answer goes into the mailbox on the
// caller's executor, kept busy until then: the mailbox belongs to that
// executor's context, so its last owner must not let go of it on a pool
// thread, perhaps after the context has ended. Nor does the task own the
// database: its last copy would end the pool on one of the pool's threads.
template <class T, class Work>
asio::awaitable<GraphResult<T>> blocking_race(graph::GraphDatabase database, Deadline deadline,
                                              std::string_view fault_prefix, Work work) {
  // With the deadline already past, the work is never posted, so it has no side effects.
  if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(rebuild_timeout());
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = new_mailbox<T>(executor);
  // Tracked outstanding work keeps the caller's context from running out of work while the pool
  // thread is still busy, so there is something left to post the answer to.
  auto home = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto& pool = database.store().blocking();
  auto task = [mailbox, home = std::move(home), work = std::move(work), prefix = std::string(fault_prefix)]() mutable {
    // Starts as an error because a result needs some state before the work has run; each path
    // below replaces it.
    GraphResult<T> answer = std::unexpected(GraphError::internal(prefix));
    try {
      auto done = work();
      if (done) {
        // A void result carries no value to move out, so success is written separately.
        if constexpr (std::is_void_v<T>) {
          answer = {};
        } else {
          answer = std::move(*done);
        }
      } else {
        // An error the work returns is converted without the fault prefix; only a thrown exception
        // gets it.
        answer = std::unexpected(internal(done.error()));
      }
    } catch (...) {
      answer = std::unexpected(GraphError::internal(prefix + fault_text(std::current_exception())));
    }
    // Moves the mailbox out of the task, so the pool thread holds no reference to it once this is
    // posted.
    auto deliver = [mailbox = std::move(mailbox), answer = std::move(answer)]() mutable {
      post_answer<T>(*mailbox, std::move(answer));
    };
    asio::post(home, std::move(deliver));
  };
  asio::post(pool.get_executor(), std::move(task));
  // On a timeout this returns while the task may still be running on the pool, so whatever the
  // work touches must be owned by the work itself.
  co_return co_await answer_until<T>(std::move(mailbox), deadline);
}

// Put before the text of an exception thrown by a step, as in "search lifecycle worker failed:
// disk full". Errors that a step returns stay as they are.
constexpr std::string_view lifecycle_fault = "search lifecycle worker failed: ";

}  // namespace

// The first two entries are asked of the engine at each call; the other three are literals that
// change only by an edit here.
graph::SearchIndexVersions expected_versions() {
  using graph::SearchIndexComponent;
  return {
      {SearchIndexComponent::engine, engine_version()},
      {SearchIndexComponent::storage_format, engine_storage_version()},
      {SearchIndexComponent::vostrek_schema, "1"},
      {SearchIndexComponent::query_contract, "vostrek.graph-query 1"},
      {SearchIndexComponent::derived_index, "1"},
  };
}

// Reads "project:42" or "thread:7" into a target, and gives nullopt for any other kind, a missing
// colon, or a number that is not positive or does not fit 64 bits. A leading plus and leading
// zeros are accepted, so "thread:+007" is thread 7.
std::optional<graph::SearchTarget> parse_target(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto kind = text.substr(0, colon);
  auto digits = text.substr(colon + 1);
  bool negative = false;
  // std::from_chars takes a minus but no plus, so one sign is stripped by hand. A second one does
  // not get through: "+-5" leaves "-5", which parses as -5 and fails the range check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole rest must be digits: "project:4:2" splits at the first colon, parsing stops after 4,
  // and the text is refused.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || value <= 0) return std::nullopt;
  if (kind == "project") return graph::SearchTarget::project(graph::ProjectId::unchecked(value));
  if (kind == "thread") return graph::SearchTarget::thread(graph::ThreadId::unchecked(value));
  return std::nullopt;
}

// The one error for a missed deadline in these helpers. Its text is fixed and not computed from
// the deadline passed in, so a change to the limit has to be made here too.
GraphError rebuild_timeout() {
  return GraphError::internal("Dodovad canonical rebuild exceeded its 60 second deadline");
}

// Runs a coroutine step in a coroutine of its own, so that the caller can stop waiting at the
// deadline. The step is not cancelled then: it may still finish, and take effect, after the caller
// has seen the timeout.
template <class T>
asio::awaitable<GraphResult<T>> until(Deadline deadline, Step<T> step) {
  if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(rebuild_timeout());
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = new_mailbox<T>(executor);
  auto runner = [mailbox, step = std::move(step)]() mutable -> asio::awaitable<void> {
    GraphResult<T> answer = std::unexpected(GraphError::internal(std::string(lifecycle_fault)));
    try {
      // The step and what it holds (an index, its store) go before the
      // answer: once it has the answer, the waiting side may close that
      // store and publish its files, which must not race a late close here.
      auto work = std::move(step);
      answer = co_await work();
    } catch (...) {
      answer =
          std::unexpected(GraphError::internal(std::string(lifecycle_fault) + fault_text(std::current_exception())));
    }
    post_answer<T>(*mailbox, std::move(answer));
  };
  // The lambda itself is handed over, not the awaitable from calling it: its captures live in the
  // closure, which co_spawn keeps until the coroutine ends.
  asio::co_spawn(executor, std::move(runner), asio::detached);
  co_return co_await answer_until<T>(std::move(mailbox), deadline);
}

// The template's body is in this source file, so other files can link only against the result
// types instantiated here. A step with a new type needs a new line.
template asio::awaitable<GraphResult<void>> until(Deadline, Step<void>);
template asio::awaitable<GraphResult<bool>> until(Deadline, Step<bool>);
template asio::awaitable<GraphResult<std::uint64_t>> until(Deadline, Step<std::uint64_t>);
template asio::awaitable<GraphResult<std::optional<std::string>>> until(Deadline, Step<std::optional<std::string>>);
template asio::awaitable<GraphResult<std::optional<graph::SearchIndexRevision>>> until(
    Deadline, Step<std::optional<graph::SearchIndexRevision>>);
template asio::awaitable<GraphResult<SearchInventory>> until(Deadline, Step<SearchInventory>);
template asio::awaitable<GraphResult<graph::SearchIndexRebuildSnapshot>> until(Deadline,
                                                                               Step<graph::SearchIndexRebuildSnapshot>);
template asio::awaitable<GraphResult<std::vector<std::string>>> until(Deadline, Step<std::vector<std::string>>);

// The counterpart of until for synchronous work: it occupies a pool thread instead of the caller's
// executor, and its chained error becomes a GraphError.
template <class T>
asio::awaitable<GraphResult<T>> blocking_until(graph::GraphDatabase database, Deadline deadline, BlockingWork<T> work) {
  return blocking_race<T>(std::move(database), deadline, lifecycle_fault, std::move(work));
}

template asio::awaitable<GraphResult<fs::path>> blocking_until(graph::GraphDatabase, Deadline, BlockingWork<fs::path>);
template asio::awaitable<GraphResult<std::optional<fs::path>>> blocking_until(graph::GraphDatabase, Deadline,
                                                                              BlockingWork<std::optional<fs::path>>);
template asio::awaitable<GraphResult<void>> blocking_until(graph::GraphDatabase, Deadline, BlockingWork<void>);
template asio::awaitable<GraphResult<ActiveReading>> blocking_until(graph::GraphDatabase, Deadline,
                                                                    BlockingWork<ActiveReading>);
template asio::awaitable<GraphResult<SearchInventory>> blocking_until(graph::GraphDatabase, Deadline,
                                                                      BlockingWork<SearchInventory>);
template asio::awaitable<GraphResult<CanonicalInventory>> blocking_until(graph::GraphDatabase, Deadline,
                                                                         BlockingWork<CanonicalInventory>);

// Goes to blocking_race directly in order to name faults with a prefix of its own.
asio::awaitable<GraphResult<std::shared_ptr<DodovadStore>>> open_store_until(graph::GraphDatabase database,
                                                                             Deadline deadline, StoreLayout layout,
                                                                             fs::path generation,
                                                                             std::chrono::milliseconds query_timeout) {
  auto open = [layout = std::move(layout), generation = std::move(generation), query_timeout] {
    return DodovadStore::open_path(layout, generation, query_timeout);
  };
  return blocking_race<std::shared_ptr<DodovadStore>>(std::move(database), deadline,
                                                      "search index worker failed: ", std::move(open));
}

// Returns the index still open, and only if its contents matched the snapshot. On failure the
// generation's files are left in place; removing them is up to the caller.
asio::awaitable<GraphResult<std::shared_ptr<DodovadSearchIndex>>> build_generation(
    graph::GraphDatabase database, std::chrono::milliseconds query_timeout, Deadline deadline, StoreLayout layout,
    fs::path generation, std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot) {
  auto opened = co_await open_store_until(database, deadline, std::move(layout), std::move(generation), query_timeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto index = DodovadSearchIndex::from_store(std::move(*opened));

  // The new store is empty and nobody else writes to it: it is loaded in
  // one job, each table by a bulk copy, instead of target by target. What
  // it holds is checked against SQLite below, as a build applied closure by
  // closure would be.
  auto load = [snapshot](lbug::main::Connection& connection) -> std::expected<void, ChainedError> {
    return load_snapshot(prepared_statements(connection), *snapshot);
  };
  // The load shares ownership of the snapshot, so the data stays valid for the job even if this
  // coroutine gives up first.
  auto loaded = co_await index->current_store()->run_until(std::move(load), deadline);
  if (!loaded) co_return std::unexpected(internal(loaded.error()));

  auto matches = co_await revisions_match(index, snapshot, deadline);
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (!*matches) co_return std::unexpected(GraphError::internal(failed_validation));
  co_return index;
}

// Checks the generation twice: through the store that wrote it, then through a freshly opened one,
// which shows that the contents can be read back from the files. Success leaves no index with the
// caller.
asio::awaitable<GraphResult<void>> build_and_verify(graph::GraphDatabase database,
                                                    std::chrono::milliseconds query_timeout, Deadline deadline,
                                                    StoreLayout layout, fs::path generation,
                                                    std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot) {
  auto built = co_await build_generation(database, query_timeout, deadline, layout, generation, snapshot);
  if (!built) co_return std::unexpected(std::move(built.error()));
  built->reset();  // closes the store it wrote with before it is opened again

  auto reopened = co_await open_store_until(database, deadline, layout, generation, query_timeout);
  if (!reopened) co_return std::unexpected(std::move(reopened.error()));
  auto verification = DodovadSearchIndex::from_store(std::move(*reopened));
  auto matches = co_await revisions_match(verification, snapshot, deadline);
  // Lets go of the index before looking at the result, so the error paths release it as well.
  verification.reset();
  if (!matches) co_return std::unexpected(std::move(matches.error()));
  if (!*matches) co_return std::unexpected(GraphError::internal("rebuilt search store failed reopen validation"));
  co_return GraphResult<void>{};
}

// False means the index was read but differs from the snapshot; an error means it could not be
// read in time or at all. The cheap checks come first and the full inventory last.
asio::awaitable<GraphResult<bool>> revisions_match(std::shared_ptr<DodovadSearchIndex> index,
                                                   std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot,
                                                   Deadline deadline) {
  Step<std::uint64_t> count_step = [index] { return index->revision_count(); };
  auto count = co_await until<std::uint64_t>(deadline, std::move(count_step));
  if (!count) co_return std::unexpected(std::move(count.error()));
  // The loop below asks only for the snapshot's targets, so a target stored in excess would go
  // unnoticed without this count: three stored against two expected ends here.
  if (*count != snapshot->revisions.size()) co_return false;

  for (const auto& [target, revision] : snapshot->revisions) {
    // Captures copies of the index pointer and the target, since the step may outlast this loop
    // after a timeout.
    Step<std::optional<graph::SearchIndexRevision>> read = [index, target] { return index->revision(target); };
    auto stored = co_await until<std::optional<graph::SearchIndexRevision>>(deadline, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // The outer optional is empty when the index has no revision for the target, which counts as a
    // mismatch, not as an error.
    if (!*stored || **stored != revision) co_return false;
  }

  Step<SearchInventory> read_inventory = [index] { return index->inventory(); };
  auto physical = co_await until<SearchInventory>(deadline, std::move(read_inventory));
  if (!physical) co_return std::unexpected(std::move(physical.error()));
  // Matching revisions say nothing about the elements themselves, so every entry is compared too.
  // Both sides are sorted, which makes plain equality enough.
  co_return *physical == canonical_inventory(snapshot->closures);
}

// Fails if the active generation is no longer the expected one. Two empty values are equal, so
// "none active before, none now" passes. Doubled separators do not matter ("gen//a" equals
// "gen/a"), but a trailing one does.
asio::awaitable<GraphResult<void>> require_unchanged_pointer(graph::GraphDatabase database, Deadline deadline,
                                                             StoreLayout layout, std::optional<fs::path> expected) {
  BlockingWork<std::optional<fs::path>> read = [layout = std::move(layout)] { return layout.active_generation(); };
  auto active = co_await blocking_until(std::move(database), deadline, std::move(read));
  if (!active) co_return std::unexpected(std::move(active.error()));
  // fs::path compares component by component.
  if (*active == expected) co_return GraphResult<void>{};
  co_return std::unexpected(GraphError::internal(pointer_changed));
}

// Not a coroutine itself: it moves its arguments into the step and returns the awaitable, and
// nothing is written until that is awaited. A timeout does not prove that no receipt was recorded,
// as the step may still complete.
asio::awaitable<GraphResult<void>> record_receipt_until(graph::GraphDatabase database, Deadline deadline,
                                                        graph::SearchIndexRevisions revisions,
                                                        graph::SearchIndexVersions versions) {
  Step<void> receipt = [database = std::move(database), revisions = std::move(revisions),
                        versions = std::move(versions)] {
    return graph::record_search_index_rebuild_receipt(database, revisions, versions);
  };
  return until<void>(deadline, std::move(receipt));
}

asio::awaitable<GraphResult<void>> remove_generation(graph::GraphDatabase database, Deadline deadline,
                                                     fs::path generation) {
  BlockingWork<void> remove = [generation = std::move(generation)]() -> std::expected<void, ChainedError> {
    std::error_code ec;
    // A path that does not exist is no error to remove_all, so removing a generation twice
    // succeeds. The error_code form reports file system failures without throwing, so that the
    // path can be added to the message.
    fs::remove_all(generation, ec);
    if (ec) {
      return std::unexpected(
          ChainedError(ec.message()).context(fmt::format("remove Dodovad generation {}", generation.string())));
    }
    return {};
  };
  return blocking_until(std::move(database), deadline, std::move(remove));
}

}  // namespace vostrek::graph_server::search_index
