/*
 * Runs searches and admits publications on a store that can be replaced while the index is in use.
 * Each call copies the current store's pointer and works on that copy; searches, revision reads
 * and writes also hold the publication gate shared. A per-target readiness state decides who may
 * go on, and it is tested before and after the wait for the gate because a rebuild can mark the
 * target in between. A publication first takes a pass from wait_until_available, then begin opens
 * the transaction and hands it to a write object. Ranking against resident candidates uses a
 * separate store in memory, and background tasks are listed so that a stop can wait for them.
 */
#include "graph_server/search_index/search_index.h"

#include <future>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "graph/query/candidates.h"
#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/query/candidates.h"
#include "graph_server/search_index/query/execute.h"
#include "graph_server/search_index/schema.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/write.h"
#include "graph_server/search_index/writes.h"
#include "support/async/co_try.h"
#include "support/async/first_of.h"

namespace vostrek::graph_server::search_index {

// Each task's end is one message on its own channel, which the stop waits
// for; the channels live on the executor the tasks run on.
struct BackgroundWork {
  using Ended = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Guards the list and makes the test of `stopping` and the adding of a task one step.
  std::mutex lock;
  // Set under the lock, but atomic because background_stopping reads it without the lock.
  std::atomic<bool> stopping{false};
  // An entry stays after its task has ended, with the end message waiting in the channel, until
  // stop_background takes the list.
  std::vector<std::shared_ptr<Ended>> tasks;
};

namespace {

// Drawn once per process; the initialisation of a local static is thread-safe. Hashes differ from
// run to run, so neither a hash nor the iteration order of a map using it may be stored or relied
// on.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// fmt::runtime turns off the compile-time check of the format, so callers must pass a text with
// one {} for the target; a malformed one would throw.
graph::GraphError refusal(std::string_view format, graph::SearchTarget target) {
  return graph::GraphError::internal(fmt::format(fmt::runtime(format), target.to_string()));
}

// What a search job answers: a store failure, or the query's own answer.
using QueryAnswer = std::expected<std::expected<query::QueryOutcome, graph::QueryError>, ChainedError>;

// The job's answer, with a programming fault of the job kept aside instead
// of thrown: a race takes only an answer as its winner.
boost::asio::awaitable<QueryAnswer> answer_of(boost::asio::awaitable<QueryAnswer> job,
                                              std::shared_ptr<std::exception_ptr> fault) {
  try {
    co_return co_await std::move(job);
  } catch (...) {
    *fault = std::current_exception();
  }
  co_return QueryAnswer(std::unexpect, "the search job failed");
}

// Fires at the deadline; a cancelled wait throws and so never wins a race.
boost::asio::awaitable<void> expiry(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What a publication holds from its availability wait to its end; the
// semaphore goes last.
struct PublicationPass {
  explicit PublicationPass(std::shared_ptr<async::AsyncSemaphore> in_flight) : semaphore(std::move(in_flight)) {}
  // Members are destroyed in reverse order of declaration: the upkeep hold, the permit, then this
  // pointer. The permit can thus give its slot back while the semaphore still exists; declaring
  // the pointer later would break that.
  std::shared_ptr<async::AsyncSemaphore> semaphore;
  async::SemaphoreGuard permit;
  UpkeepHold upkeep;
};

}  // namespace

StoreOptions scoring_store_options() {
  // The pool is 64 shifted by 20 bits, 67,108,864 bytes or 64 MiB, and the store runs on one
  // thread.
  return StoreOptions{.query_timeout = std::chrono::milliseconds(5000 * budget_stretch),
                      .buffer_pool_bytes = std::uint64_t{64} << 20,
                      .max_threads = 1};
}

std::size_t DodovadSearchIndex::TargetHash::operator()(const graph::SearchTarget& target) const noexcept {
  // splitmix64 of the target's plain hash and the seed.
  std::uint64_t x = std::hash<graph::SearchTarget>{}(target) ^ process_seed();
  // Adding a constant, xoring with a right shift and multiplying by an odd number can each be
  // undone, so different inputs stay different through all 64 bits. Values can merge only in the
  // final cast, where size_t is narrower.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

// Members are initialised in the order the class declares them, so layout_ must be declared ahead
// of store_; otherwise store would already be moved from when its layout is read.
DodovadSearchIndex::DodovadSearchIndex(std::shared_ptr<DodovadStore> store)
    : layout_(store->layout()),
      publication_gate_(std::make_shared<async::AsyncRwLock>()),
      publications_in_flight_(std::make_shared<async::AsyncSemaphore>(max_publications_in_flight)),
      store_(std::move(store)),
      background_(std::make_shared<BackgroundWork>()) {}

// Several methods call shared_from_this, which needs the object to be owned by a shared_ptr, so
// instances are to be made this way. The store is taken as it is; creating the schema is up to the
// caller.
std::shared_ptr<DodovadSearchIndex> DodovadSearchIndex::from_store(std::shared_ptr<DodovadStore> store) {
  return std::make_shared<DodovadSearchIndex>(std::move(store));
}

std::expected<std::shared_ptr<DodovadSearchIndex>, ChainedError> DodovadSearchIndex::open_in_memory(
    StoreOptions options) {
  auto store = DodovadStore::open(std::string(in_memory), options);
  if (!store) return std::unexpected(std::move(store.error()));
  // A store in memory starts empty; it gets the schema before anything can
  // publish into it.
  std::promise<std::expected<void, ChainedError>> created;
  auto done = created.get_future();
  // Owned by the job: a job dropped unrun breaks the promise.
  auto job = [created = std::move(created)](lbug::main::Connection* connection) mutable {
    // Every way out of the job has to set the promise, so an exception becomes an error with the
    // same context that schema::create adds to its own failures.
    try {
      created.set_value(schema::create(*connection));
    } catch (const std::exception& error) {
      created.set_value(std::unexpected(ChainedError(error.what()).context("create the Dodovad search schema")));
    }
  };
  if (auto submitted = (*store)->submit(std::move(job)); !submitted) return std::unexpected(submitted.error());
  std::expected<void, ChainedError> outcome;
  try {
    // Blocks the calling thread until the job has run or been dropped, unlike the coroutine
    // methods below.
    outcome = done.get();
  } catch (const std::future_error&) {
    // A job destroyed without running takes its promise with it, and get() then throws
    // broken_promise, reported here as a dropped job.
    return std::unexpected(ChainedError(std::string(detail::job_dropped)));
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return from_store(std::move(*store));
}

// The lock covers only the copying of the pointer. The copy keeps that store open for its user
// even if install_store puts another in its place.
std::shared_ptr<DodovadStore> DodovadSearchIndex::current_store() const {
  std::shared_lock lock(store_lock_);
  return store_;
}

// Calls that already copied the old pointer finish on the old store; current_store gives the new
// one from here on.
void DodovadSearchIndex::install_store(std::shared_ptr<DodovadStore> store) {
  std::shared_ptr<DodovadStore> old;
  {
    std::unique_lock lock(store_lock_);
    old = std::exchange(store_, std::move(store));
  }
  // The old store closes (and joins its worker) outside the lock, once its
  // last user lets go.
}

void DodovadSearchIndex::mark_rebuilding(const std::set<graph::SearchTarget>& targets) noexcept {
  {
    std::unique_lock pending(pending_lock_);
    // Forgets the unsettled publication of each marked target. A target awaiting reconciliation
    // for "p1" becomes rebuilding with no entry left, and targets outside the set keep theirs.
    std::erase_if(pending_publications_, [&](const auto& entry) { return targets.contains(entry.first); });
  }
  std::unique_lock lock(readiness_lock_);
  for (const auto& target : targets) readiness_[target] = SearchTargetReadiness::rebuilding;
  // Changed under the readiness lock, together with the states it sums up. It is set even when the
  // set of targets is empty.
  rebuilding_.store(true, std::memory_order_release);
}

// Settles all targets marked rebuilding at once and leaves other states alone. A target in
// rebuild_failed is not lifted by a later success unless mark_rebuilding has marked it again
// first.
void DodovadSearchIndex::finish_rebuild(bool success) noexcept {
  std::unique_lock lock(readiness_lock_);
  for (auto& [target, readiness] : readiness_) {
    if (readiness == SearchTargetReadiness::rebuilding) {
      readiness = success ? SearchTargetReadiness::ready : SearchTargetReadiness::rebuild_failed;
    }
  }
  rebuilding_.store(false, std::memory_order_release);
  // Comes after the states are changed, so a waiter woken by it finds the outcome when it reads
  // the readiness again.
  readiness_changed_.notify_all();
}

SearchTargetReadiness DodovadSearchIndex::target_readiness(graph::SearchTarget target) const noexcept {
  std::shared_lock lock(readiness_lock_);
  const auto found = readiness_.find(target);
  // A target without an entry is ready, so the map needs to hold only targets whose state was
  // changed at some point.
  return found == readiness_.end() ? SearchTargetReadiness::ready : found->second;
}

std::optional<graph::GraphError> DodovadSearchIndex::unusable(graph::SearchTarget target) const {
  switch (target_readiness(target)) {
    case SearchTargetReadiness::rebuilding:
      return refusal("search target {} is rebuilding", target);
    case SearchTargetReadiness::rebuild_failed:
      return refusal("search target {} rebuild failed", target);
    case SearchTargetReadiness::ready:
    // A target awaiting reconciliation is let through here, so revision and begin still work for
    // it, while execute_prepared asks for ready and turns it away.
    case SearchTargetReadiness::awaiting_canonical_reconciliation:
      break;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> DodovadSearchIndex::start_background(boost::asio::awaitable<void> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Room for one message lets the task report its end before anybody waits; without it, try_send
  // would fail when no receiver is there and the stop would wait forever.
  auto ended = std::make_shared<BackgroundWork::Ended>(executor, 1);
  {
    // Testing the flag and adding the channel under one lock leaves no gap in which a stop could
    // take the list and miss this task.
    std::lock_guard lock(background_->lock);
    // A stop that came first leaves the task unstarted.
    if (background_->stopping) co_return;
    background_->tasks.push_back(ended);
  }
  // The channel is told once the task's frame, and what it held, is gone.
  // A fault of the task goes no further, as a detached task's would not.
  auto done = [ended](const std::exception_ptr&) { (void)ended->try_send(boost::system::error_code{}); };
  boost::asio::co_spawn(executor, std::move(task), std::move(done));
}

boost::asio::awaitable<void> DodovadSearchIndex::stop_background() {
  std::vector<std::shared_ptr<BackgroundWork::Ended>> tasks;
  {
    std::lock_guard lock(background_->lock);
    // Nothing is cancelled: running tasks see this flag through background_stopping, and the stop
    // lasts as long as they take to end.
    background_->stopping = true;
    // The list is taken out so that the lock is not held across the waits below.
    tasks = std::move(background_->tasks);
    background_->tasks.clear();
  }
  // The tasks go on side by side while their ends are collected in turn, so the whole wait is
  // about that of the slowest task, not the sum.
  for (const auto& ended : tasks) {
    auto wait = ended->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await std::move(wait);
  }
}

bool DodovadSearchIndex::background_stopping() const noexcept {
  return background_->stopping.load(std::memory_order_acquire);
}

boost::asio::awaitable<graph::GraphResult<SearchInventory>> DodovadSearchIndex::inventory() {
  // The local copy keeps the store open until the job has answered, even if it is replaced
  // meanwhile. The publication gate is not taken, here or in the two methods below.
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) { return physical_inventory(connection); };
  auto read = co_await store->run(std::move(work));
  if (!read) co_return std::unexpected(internal(read.error()));
  co_return std::move(*read);
}

boost::asio::awaitable<graph::GraphResult<std::uint64_t>> DodovadSearchIndex::revision_count() {
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) {
    // The namespace is spelled out because the method of the same name hides the free function.
    return search_index::revision_count(prepared_statements(connection));
  };
  auto count = co_await store->run(std::move(work));
  if (!count) co_return std::unexpected(internal(count.error()));
  co_return *count;
}

boost::asio::awaitable<graph::GraphResult<std::vector<std::string>>> DodovadSearchIndex::revision_targets() {
  const auto store = current_store();
  auto work = [](lbug::main::Connection& connection) {
    return search_index::revision_targets(prepared_statements(connection));
  };
  auto targets = co_await store->run(std::move(work));
  if (!targets) co_return std::unexpected(internal(targets.error()));
  co_return std::move(*targets);
}

boost::asio::awaitable<std::expected<DodovadSearchIndex::Scoring, ChainedError>> DodovadSearchIndex::scoring_for(
    graph::ResidentCandidates resident) {
  // Keeps the index alive while the coroutine is suspended, since the caller may let go of its
  // last reference in the meantime.
  const auto self = shared_from_this();
  auto kept = scoring();
  if (!kept.store) {
    // Opened without the lock: two first calls may each open one, and the
    // later to finish closes its own.
    auto opened = DodovadStore::open(std::string(in_memory), scoring_store_options());
    if (!opened) co_return std::unexpected(opened.error().context("open the scoring store"));
    auto load = [resident](lbug::main::Connection& connection) {
      return load_resident_candidates(connection, resident);
    };
    // A failed load ends the call before anything is installed, so the next call starts again with
    // a new store.
    VOSTREK_CO_TRY(table, (*opened)->run(std::move(load)));
    // The result may be the pair another call installed first, which is why the check below
    // applies to new and kept stores alike.
    kept = install_scoring(Scoring{.store = std::move(*opened), .table = std::move(*table)});
  }
  // The first pair installed fixes the resident candidates for the life of the index; a call with
  // others is refused, not reloaded.
  if (kept.table->candidates != resident) {
    co_return std::unexpected(ChainedError("the scoring store holds other resident candidates"));
  }
  co_return kept;
}

// Store and table are copied under one lock, so the two belong together.
DodovadSearchIndex::Scoring DodovadSearchIndex::scoring() const noexcept {
  std::lock_guard lock(scoring_lock_);
  return scoring_;
}

// The first store to arrive stays, and both callers get that one. A rejected `made` is destroyed
// after the lock is released, because parameters outlive the function's locals.
DodovadSearchIndex::Scoring DodovadSearchIndex::install_scoring(Scoring made) noexcept {
  std::lock_guard lock(scoring_lock_);
  if (!scoring_.store) scoring_ = std::move(made);
  return scoring_;
}

boost::asio::awaitable<graph::GraphResult<std::vector<graph::TextCandidate>>> DodovadSearchIndex::discover_candidates(
    graph::ResidentCandidates resident, std::vector<graph::TextCandidate> candidates, std::string phrase,
    std::uint64_t limit) {
  using Ranked = std::vector<graph::TextCandidate>;
  const std::size_t resident_count = resident ? resident->size() : 0;
  // The subtraction is reached only when resident_count is within the maximum, so it cannot wrap,
  // whereas a sum of the two sizes might. With a maximum of 100 and 60 residents, up to 40 further
  // candidates would pass.
  if (resident_count > max_candidates || candidates.size() > max_candidates - resident_count ||
      phrase.size() > max_phrase_bytes || limit < 1 || limit > max_candidate_limit) {
    co_return std::unexpected(graph::GraphError::internal("catalog retrieval budget exceeded"));
  }
  // Taking in the resident candidates opens the scoring store; it is not
  // the work of the call that happens to come first.
  std::optional<Scoring> scoring;
  if (resident_count != 0) {
    auto found = co_await scoring_for(std::move(resident));
    if (!found) co_return std::unexpected(internal(found.error()));
    scoring = std::move(*found);
  }

  // One deadline covers both the wait for the gate and the ranking job, so time spent waiting is
  // taken from the ranking.
  const Deadline deadline = std::chrono::steady_clock::now() + discovery_deadline;
  auto permit = co_await publication_gate_->lock_shared_until(deadline);
  if (!permit) co_return std::unexpected(graph::GraphError::internal("catalog retrieval deadline exceeded"));

  // With residents the job runs on the scoring store that holds their table; without them it runs
  // on the current store with a null table.
  const auto store = scoring ? scoring->store : current_store();
  // The job keeps the table, never the store it runs on.
  auto work = [table = scoring ? scoring->table : nullptr, candidates = std::move(candidates),
               phrase = std::move(phrase),
               limit](lbug::main::Connection& connection) -> std::expected<Ranked, ChainedError> {
    return search_index::discover_candidates(connection, table.get(), candidates, phrase, limit);
  };
  auto ranked = co_await store->run_until(std::move(work), deadline);
  if (!ranked) co_return std::unexpected(internal(ranked.error()));
  co_return std::move(*ranked);
}

boost::asio::awaitable<std::expected<query::GraphQueryResult, query::GraphQueryFailure>>
DodovadSearchIndex::execute_prepared(graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                     query::QueryCancellation cancellation) {
  using Failure = query::GraphQueryFailure;
  const auto self = shared_from_this();

  // A request that names no target searches the permit's current thread. Either way the choice
  // still goes through authorize, and only the target it returns is used below.
  const auto requested = prepared.request.target.value_or(
      graph::RequestTarget{.id = permit.current_thread.value(), .scope = graph::TargetScope::thread});
  const auto authorized = permit.authorize(requested.id, requested.scope);
  if (!authorized) co_return std::unexpected(Failure::query(authorized.error()));
  const graph::SearchTarget target = *authorized;
  // A thread of a project is published, and rebuilt, with its project.
  const graph::SearchTarget readiness_target = target.kind() == graph::SearchTarget::Kind::thread && permit.project
                                                   ? graph::SearchTarget::project(*permit.project)
                                                   : target;

  // Tested before the gate so that a search of a target being rebuilt fails at once and does not
  // wait behind the rebuild.
  if (const auto readiness = target_readiness(readiness_target); readiness != SearchTargetReadiness::ready) {
    co_return std::unexpected(Failure::unavailable(readiness));
  }
  // A rebuild holding the gate makes the search wait, without a limit.
  auto gate = co_await publication_gate_->lock_shared();
  if (const auto readiness = target_readiness(readiness_target); readiness != SearchTargetReadiness::ready) {
    co_return std::unexpected(Failure::unavailable(readiness));
  }
  // Read after the wait for the gate, so a store installed during that wait is the one searched.
  auto store = current_store();
  // The wall time starts after the waits for the gate and the store; a
  // sanitized build stretches it as it does every engine budget.
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<Deadline::duration>(prepared.limits.wall_time) * query_wall_time_stretch;
  // The number is drawn before the job is submitted, so interrupt_job can name the job even while
  // it is still queued.
  const std::uint64_t job = store->next_job();

  // The job owns copies of all it reads; only the cancellation is shared.
  auto work = [plan = std::move(prepared.plan), parameters = std::move(prepared.request.parameters), target,
               limits = prepared.limits, cancellation](lbug::main::Connection& connection) -> QueryAnswer {
    return query::execute(connection, plan, parameters, target, limits, cancellation);
  };
  auto fault = std::make_shared<std::exception_ptr>();
  auto submitted = store->run_interruptible_until(job, deadline, std::move(work));
  auto answer = answer_of(std::move(submitted), fault);
  auto cancelled = cancellation.cancelled();
  auto expired = expiry(deadline);
  // Listed first, the cancellation also wins when it comes with the answer.
  auto race = async::first_of(std::move(cancelled), std::move(answer), std::move(expired));
  // The index of the winner follows the argument order: 0 for cancellation, 1 for the answer, 2
  // for the deadline.
  auto first = co_await std::move(race);
  // Comes before the winner is looked at, so a programming fault reaches the caller as an
  // exception whichever branch finished first.
  if (*fault) std::rethrow_exception(*fault);

  // An answer that did win is still dropped if the cancellation has arrived by now, so a cancelled
  // query does not return a result from this point.
  if (first.index() != 1 || cancellation.is_cancelled()) {
    // The job, queued or running, stops at its next check or statement.
    if (auto interrupted = store->interrupt_job(job); !interrupted) {
      // A failed interrupt is reported in place of the cancellation or the timeout.
      co_return std::unexpected(Failure::query(query::engine_failure(interrupted.error())));
    }
    // Cancellation outranks the deadline: when both have happened, the caller is told
    // query_cancelled.
    if (first.index() == 2 && !cancellation.is_cancelled()) {
      co_return std::unexpected(Failure::query(graph::QueryError::make(
          graph::QueryCode::wall_time_exceeded, "budget.wall_time_ms", "the query exceeded its wall-time budget")));
    }
    co_return std::unexpected(Failure::query(
        graph::QueryError::make(graph::QueryCode::query_cancelled, "budget.cancellation", "the query was cancelled")));
  }

  // Index 1 is certain here, so the get cannot throw. The outer expected holds a store failure and
  // the inner one an error of the query itself; they are tested in that order.
  auto& answered = std::get<1>(first);
  if (!answered) co_return std::unexpected(Failure::query(query::engine_failure(answered.error())));
  if (!*answered) co_return std::unexpected(Failure::query(std::move(answered->error())));
  // The outcome is already in hand, so neither the gate nor the store is kept from others during
  // the last check.
  gate.release();
  store.reset();
  // A rebuild may have marked the target while the query ran.
  if (const auto readiness = target_readiness(readiness_target); readiness != SearchTargetReadiness::ready) {
    co_return std::unexpected(Failure::unavailable(readiness));
  }
  co_return query::GraphQueryResult{.target = target, .outcome = std::move(**answered)};
}

boost::asio::awaitable<graph::GraphResult<graph::SearchIndexPass>> DodovadSearchIndex::wait_until_available(
    graph::SearchTarget target) {
  const auto self = shared_from_this();
  for (;;) {
    // The ticket first: a rebuild that finishes after it wakes the wait.
    const auto ticket = readiness_changed_.listen();
    // Every state but rebuilding leaves the loop: rebuild_failed is refused by unusable, while
    // ready and awaiting reconciliation go on to take a slot.
    if (target_readiness(target) != SearchTargetReadiness::rebuilding) {
      if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
      // Made before the slot is acquired, so each thing obtained goes straight into it and an
      // early return gives back whatever it holds. The target may change state during these waits,
      // which is why begin_until tests it again.
      auto pass = std::make_shared<PublicationPass>(publications_in_flight_);
      auto turn =
          publications_in_flight_->async_acquire(std::nullopt, boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [refused, permit] = co_await std::move(turn);
      if (refused) co_return std::unexpected(refusal("the wait for search target {} was cancelled", target));
      pass->permit = std::move(permit);
      // Upkeep that is due runs before this publication takes the graph
      // store's write, not while it holds it.
      auto clear = hold_upkeep_when_clear(current_store()->upkeep());
      auto held = co_await std::move(clear);
      if (!held) co_return std::unexpected(refusal("the wait for search target {} was cancelled", target));
      pass->upkeep = std::move(*held);
      // The slot and the upkeep hold last until the caller drops the pass, so it has to be kept
      // for the whole publication.
      co_return graph::SearchIndexPass(std::move(pass));
    }
    // After a wake the loop reads the state afresh, since the target may have been marked again or
    // another target's rebuild may be what ended.
    auto wait = readiness_changed_.async_wait(ticket, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(wait);
    if (error) co_return std::unexpected(refusal("search target {} is rebuilding", target));
  }
}

boost::asio::awaitable<graph::GraphResult<std::optional<graph::SearchIndexRevision>>> DodovadSearchIndex::revision(
    graph::SearchTarget target) {
  const auto self = shared_from_this();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  auto permit = co_await publication_gate_->lock_shared();
  // A rebuild may have marked the target while this waited for the gate.
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  const auto store = current_store();
  auto work = [target](lbug::main::Connection& connection) {
    return read_revision(prepared_statements(connection), target);
  };
  auto read = co_await store->run(std::move(work));
  // The revision has been read, so the gate is let go before the answer is passed on.
  permit.release();
  if (!read) co_return std::unexpected(internal(read.error()));
  co_return *read;
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin(
    graph::SearchTarget target, graph::SearchIndexRevision revision) {
  // The time limit starts at this call, not when the transaction begins.
  return begin_until(target, revision, std::chrono::steady_clock::now() + default_write_deadline);
}

boost::asio::awaitable<graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>> DodovadSearchIndex::begin_until(
    graph::SearchTarget target, graph::SearchIndexRevision revision, graph::SearchDeadline deadline) {
  using Begun = std::unique_ptr<graph::SearchIndexWrite>;
  auto self = shared_from_this();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  // This wait has no limit of its own, but the deadline keeps running, so a long wait leaves the
  // write less time.
  auto permit = co_await publication_gate_->lock_shared();
  if (auto refused = unusable(target)) co_return std::unexpected(std::move(*refused));
  auto store = current_store();
  // Taken before BEGIN and handed on to the write, so that the hold spans the transaction from its
  // start.
  auto upkeep = store->hold_upkeep();
  // A deadline already past queues nothing ("the Dodovad operation
  // deadline expired"); one that passes while queued still begins, and
  // then the worker rolls back what nobody waits for.
  auto work = [](lbug::main::Connection& connection) { return exec(connection, "BEGIN TRANSACTION"); };
  auto undo = [](lbug::main::Connection& connection, std::expected<void, ChainedError> began) {
    // Rolls back only a transaction that did begin; after a failed BEGIN there is none to undo.
    if (began) (void)exec(connection, "ROLLBACK");
  };
  auto began = co_await store->run_undoable_until(std::move(work), std::move(undo), deadline);
  if (!began) co_return std::unexpected(internal(began.error()));
  // From here the write object carries the store, the index, the gate permit and the upkeep hold.
  // An early return above gives them back through their destructors.
  co_return Begun(std::make_unique<DodovadWrite>(target, deadline, std::move(store), std::move(self), std::move(permit),
                                                 std::move(upkeep), revision));
}

// A ready target given "p1" becomes awaiting and remembers "p1". Reporting "p1" again succeeds
// without change, while "p2" is refused until the first is confirmed or a rebuild clears it.
graph::GraphResult<void> DodovadSearchIndex::canonical_commit_unknown(graph::SearchTarget target,
                                                                      std::string_view publication_identity) noexcept {
  const SearchTargetReadiness readiness = target_readiness(target);
  // Where both locks are held, this one is taken first and the readiness lock second. The other
  // methods here hold them one after the other; nesting them the opposite way round could
  // deadlock.
  std::unique_lock pending(pending_lock_);
  switch (readiness) {
    case SearchTargetReadiness::ready: {
      // Identity and state change while the pending lock is held, so a later call that finds the
      // target awaiting has an identity to compare with.
      pending_publications_.insert_or_assign(target, std::string(publication_identity));
      std::unique_lock lock(readiness_lock_);
      readiness_[target] = SearchTargetReadiness::awaiting_canonical_reconciliation;
      return {};
    }
    case SearchTargetReadiness::awaiting_canonical_reconciliation: {
      const auto found = pending_publications_.find(target);
      if (found != pending_publications_.end() && found->second == publication_identity) return {};
      return std::unexpected(refusal("search target {} is awaiting canonical reconciliation", target));
    }
    case SearchTargetReadiness::rebuilding:
    case SearchTargetReadiness::rebuild_failed:
      break;
  }
  return std::unexpected(refusal("search target {} is not ready for publication", target));
}

bool DodovadSearchIndex::canonical_commit_is_unknown(graph::SearchTarget target) noexcept {
  return target_readiness(target) == SearchTargetReadiness::awaiting_canonical_reconciliation;
}

void DodovadSearchIndex::canonical_commit_confirmed(graph::SearchTarget target) noexcept {
  {
    std::unique_lock pending(pending_lock_);
    pending_publications_.erase(target);
  }
  std::unique_lock lock(readiness_lock_);
  const auto found = readiness_.find(target);
  // Only an awaiting target becomes ready. A confirmation that comes after a rebuild has marked
  // the target, or after that rebuild failed, leaves the state as it is.
  if (found != readiness_.end() && found->second == SearchTargetReadiness::awaiting_canonical_reconciliation) {
    found->second = SearchTargetReadiness::ready;
  }
}

}  // namespace vostrek::graph_server::search_index
