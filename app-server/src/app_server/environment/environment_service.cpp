/*
 * Answers a request for a folder's environment snapshot under one deadline, running the blocking
 * work on a thread pool while the calling coroutine waits. A request takes an admission permit,
 * then the folder's lock, then passes the stored-path check and looks in the cache; only a miss
 * takes a Git permit and runs the inspection. The permits and the lock travel together in one Held
 * value, into the pool task and back with its result. When the coroutine gives up at the deadline,
 * a task still running keeps them, so its work goes on counting against the limits.
 */
#include "app_server/environment/environment_service.h"

#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

#include "app_server/environment/folder_survey.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/async/semaphore.h"

namespace vostrek::app_server::environment {

namespace {

constexpr std::size_t admission_permits = 32;
constexpr std::size_t git_permits = 4;
// Checks and inspections share the pool's eight threads; since an inspection needs one of these
// four permits, inspections alone cannot fill the pool.
constexpr std::size_t inspection_threads = 8;
constexpr auto longest_permit_wait = std::chrono::milliseconds(100);

// What a blocking task holds while it runs and gives back with its result.
struct Held {
  std::shared_ptr<async::AsyncMutex> folder_mutex;  // outlives its guard
  std::optional<async::SemaphoreGuard> admission;
  std::optional<async::SemaphoreGuard> git;
  std::optional<async::MutexGuard> folder;

  Held() = default;
  Held(Held&&) = default;
  // Releases first because memberwise assignment would replace folder_mutex while the old guard
  // still locks it.
  Held& operator=(Held&& other) {
    release();
    folder_mutex = std::move(other.folder_mutex);
    admission = std::move(other.admission);
    git = std::move(other.git);
    folder = std::move(other.folder);
    return *this;
  }
  ~Held() { release(); }

  // The guard goes before folder_mutex, which may be the last owner of the mutex it unlocks.
  void release() {
    folder.reset();
    git.reset();
    admission.reset();
    folder_mutex.reset();
  }
};

// The semaphores outlive every task that holds one of their permits.
struct Gates {
  async::AsyncSemaphore admission{admission_permits};
  async::AsyncSemaphore git{git_permits};
};

template <typename R>
struct TaskState {
  async::AsyncMutex done;  // held by the task until it ends
  std::mutex mutex;
  std::optional<R> result;
  std::optional<Held> held;
  bool abandoned = false;
};

enum class TaskEnd { finished, failed, timed_out };

template <typename R>
struct Joined {
  TaskEnd end = TaskEnd::failed;
  std::optional<R> result;
  Held held;
};

struct CachedSnapshot {
  EnvironmentSnapshot snapshot;
  Clock::time_point stored;
};

}  // namespace

struct EnvironmentInspector::Inner {
  Inspection inspection;
  StoredPathCheck check;
  Clock::duration budget;
  Clock::duration cache_life;
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::mutex key_mutex;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>> key_locks;
  std::mutex cache_mutex;
  std::map<std::string, CachedSnapshot> cache;
  // Declared last, so it is destroyed before the gates and maps above it.
  async::BlockingPool pool{inspection_threads};

  std::optional<EnvironmentSnapshot> cached(const std::string& key) {
    std::lock_guard lock(cache_mutex);
    const auto now = Clock::now();
    // Every lookup sweeps all expired entries, not just the one asked for; an entry exactly
    // cache_life old is still served.
    std::erase_if(cache, [&](const auto& entry) { return now - entry.second.stored > cache_life; });
    const auto found = cache.find(key);
    if (found == cache.end()) return std::nullopt;
    return found->second.snapshot;
  }

  void store(const std::string& key, const EnvironmentSnapshot& snapshot) {
    std::lock_guard lock(cache_mutex);
    cache.insert_or_assign(key, CachedSnapshot{snapshot, Clock::now()});
  }

  std::shared_ptr<async::AsyncMutex> folder_lock(const std::string& key) {
    std::lock_guard lock(key_mutex);
    // The map holds mutexes weakly: one lives only while some request holds or awaits it, and dead
    // slots are dropped here.
    std::erase_if(key_locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = key_locks[key];
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<async::AsyncMutex>();
      slot = mutex;
    }
    return mutex;
  }

  // Runs `job` on the pool owning `held`; waits for it until the deadline.
  template <typename R, typename Job>
  boost::asio::awaitable<Joined<R>> join_before(Job job, Held held, Clock::time_point deadline) {
    auto state = std::make_shared<TaskState<R>>();
    // Locked before the task is posted, so the wait below cannot succeed until the task has ended
    // and dropped this guard.
    auto running = state->done.try_lock();
    auto task = [state, job = std::move(job), held = std::move(held), running = std::move(running)]() mutable {
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        // A fault of the task is answered as a task that ended without a result.
      }
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      if (!state->abandoned) state->held = std::move(held);
      // `held` (when abandoned) and `running` are released as the task ends.
    };
    boost::asio::post(pool.get_executor(), std::move(task));

    Joined<R> joined;
    bool finished = false;
    // With the deadline already past, the posted job still runs but nobody waits for it.
    if (Clock::now() < deadline) {
      auto waited = co_await state->done.lock_until(deadline);
      finished = waited.has_value();
    }
    std::lock_guard lock(state->mutex);
    if (!finished) {
      // Flag and hand-over share one mutex. A task still running sees the flag and keeps its
      // permits until it ends; one that ended just before has already handed them over, so they
      // are freed here and its result is dropped.
      state->abandoned = true;
      state->held.reset();
      joined.end = TaskEnd::timed_out;
      co_return joined;
    }
    if (state->held) joined.held = std::move(*state->held);
    joined.result = std::move(state->result);
    joined.end = joined.result ? TaskEnd::finished : TaskEnd::failed;
    co_return joined;
  }
};

namespace {

boost::asio::awaitable<std::optional<async::SemaphoreGuard>> acquire_before(async::AsyncSemaphore& semaphore,
                                                                            Clock::time_point deadline) {
  const auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) co_return std::nullopt;
  // The wait is the shorter of the two: with 30 ms left it is 30 ms, with 5 s left it is 100 ms.
  auto permit = co_await semaphore.acquire_for(std::min<Clock::duration>(remaining, longest_permit_wait));
  if (!permit) co_return std::nullopt;
  co_return std::move(*permit);
}

EnvironmentSnapshot inspection_failed(const std::string& label) {
  return EnvironmentSnapshot::unavailable(label, "inspection_failed", "Environment inspection could not finish.");
}

// A missing permit reads as a timeout once the deadline has passed, otherwise as lack of capacity.
EnvironmentSnapshot without_permit(const std::string& label, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return EnvironmentSnapshot::inspection_timeout(label);
  return EnvironmentSnapshot::inspection_capacity(label);
}

}  // namespace

// Normalizes by text alone: "/a//b/./c/" gives "/a/b/c". Symbolic links and ".." are left as they
// are, so two spellings through them get separate locks and cache entries.
std::string folder_key(std::string_view folder) {
  std::string key;
  if (folder.starts_with('/')) key = "/";
  bool first = true;
  std::size_t at = 0;
  while (at <= folder.size()) {
    auto end = folder.find('/', at);
    if (end == std::string_view::npos) end = folder.size();
    const auto segment = folder.substr(at, end - at);
    at = end + 1;
    // A leading "." of a relative path stays: "././a" gives "./a", while "a/./b" gives "a/b".
    if (segment.empty() || (segment == "." && !(first && !folder.starts_with('/')))) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += segment;
    first = false;
  }
  return key;
}

EnvironmentInspector::EnvironmentInspector() : EnvironmentInspector(Options{}) {}

EnvironmentInspector::EnvironmentInspector(Options options) : inner_(std::make_shared<Inner>()) {
  inner_->inspection = options.inspection ? std::move(options.inspection) : Inspection(inspect_folder);
  inner_->check = options.check ? std::move(options.check) : StoredPathCheck(validate_stored_path);
  inner_->budget = options.budget;
  inner_->cache_life = options.cache_life;
}

boost::asio::awaitable<EnvironmentSnapshot> EnvironmentInspector::inspect(std::string folder, std::string label) const {
  // Keeps the shared state alive across the suspensions below, even if the inspector itself goes
  // away.
  std::shared_ptr<Inner> inner = inner_;
  const auto deadline = Clock::now() + inner->budget;
  std::shared_ptr<Gates> gates = inner->gates;

  Held held;
  held.admission = co_await acquire_before(gates->admission, deadline);
  if (!held.admission) co_return without_permit(label, deadline);

  const std::string key = folder_key(folder);
  held.folder_mutex = inner->folder_lock(key);
  if (Clock::now() >= deadline) co_return EnvironmentSnapshot::inspection_timeout(label);
  {
    auto guard = co_await held.folder_mutex->lock_until(deadline);
    if (!guard) co_return EnvironmentSnapshot::inspection_timeout(label);
    held.folder = std::move(*guard);
  }

  // Captures copies, since after a timeout the job can outlive this coroutine's frame.
  auto check_job = [check = inner->check, folder, label] { return check(folder, label); };
  auto checked =
      co_await inner->join_before<std::optional<EnvironmentSnapshot>>(std::move(check_job), std::move(held), deadline);
  if (checked.end == TaskEnd::timed_out) co_return EnvironmentSnapshot::inspection_timeout(label);
  if (checked.end == TaskEnd::failed) co_return inspection_failed(label);
  // The outer optional says the check ran to its end; a value in the inner one is the snapshot
  // that refuses the folder.
  if (*checked.result) co_return std::move(**checked.result);
  held = std::move(checked.held);

  // Looked up after the check, so a refused folder is never answered from the cache, and before
  // the Git permit, so a hit does not use one up.
  if (auto hit = inner->cached(key)) co_return std::move(*hit);

  held.git = co_await acquire_before(gates->git, deadline);
  if (!held.git) co_return without_permit(label, deadline);

  auto inspection_job = [inspection = inner->inspection, folder, label, deadline] {
    return inspection(folder, label, deadline);
  };
  auto inspected =
      co_await inner->join_before<EnvironmentSnapshot>(std::move(inspection_job), std::move(held), deadline);
  if (inspected.end == TaskEnd::timed_out) co_return EnvironmentSnapshot::inspection_timeout(label);
  if (inspected.end == TaskEnd::failed) co_return inspection_failed(label);
  // Stored before the folder lock goes, so a request waiting for the lock
  // finds the result instead of running Git again.
  inner->store(key, *inspected.result);
  inspected.held.release();
  co_return std::move(*inspected.result);
}

}  // namespace vostrek::app_server::environment
