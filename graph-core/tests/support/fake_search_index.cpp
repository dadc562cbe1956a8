/*
 * Imitates a search index without indexing anything. Scripted calls are logged under a lock, which
 * also fetches their script, and then perform plays the script's wait and failure with the lock
 * released. A successful begin hands out a FakeWrite that shares the index's state, and committing
 * it records the target's revision. The canonical-commit marks are kept separately, answer at once
 * and follow no script. Tests can inspect the state from their own thread while coroutines run on
 * another.
 */
#include "fake_search_index.h"

#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "query/candidates.h"

namespace vostrek::graph::testing {

// Held by shared_ptr so that writes and suspended calls can outlive the index object. The mutex
// guards all the other fields.
struct FakeSearchIndex::State {
  mutable std::mutex mutex;
  std::map<Call, Script> scripts;
  std::map<SearchTarget, SearchIndexRevision> revisions;
  std::map<SearchTarget, std::string> unknown;
  std::optional<GraphError> refused_mark;
  std::vector<std::string> log;
  // Counts writes from construction until they are committed, rolled back or destroyed.
  int open_writes = 0;
  int dropped_writes = 0;

  // Logs the call before its scripted wait begins, so a call that never answers or fails still
  // appears in the log. The script is returned as a copy, which lets the lock go before anyone
  // waits. It stays in place for later calls of the same kind, and a call without one gets the
  // default: no delay, no failure.
  Script note(Call call, std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    auto found = scripts.find(call);
    return found == scripts.end() ? Script{} : found->second;
  }
};

namespace {

using State = FakeSearchIndex::State;
using Call = FakeSearchIndex::Call;

// Waits as scripted; a cancelled wait throws out of the call like any
// cancelled Asio operation.
boost::asio::awaitable<GraphResult<void>> perform(FakeSearchIndex::Script script) {
  if (script.never_answers || script.delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (script.never_answers) {
      // This timer does not fire in practice, so the wait ends by cancellation.
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(script.delay);
    }
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // Checked after the wait, so the two combine: a delay of 50 ms with a failure returns the error
  // after 50 ms.
  if (script.failure) co_return std::unexpected(*script.failure);
  co_return GraphResult<void>{};
}

// One open write on a target. It ends in one of three ways: a successful commit, a rollback, or
// destruction without either, which counts as dropped. Payloads given to apply and remove are
// ignored; just the call is logged.
class FakeWrite final : public SearchIndexWrite {
 public:
  FakeWrite(std::shared_ptr<State> state, SearchTarget target, SearchIndexRevision revision)
      : state_(std::move(state)), target_(target), revision_(revision) {
    std::lock_guard lock(state_->mutex);
    ++state_->open_writes;
  }
  ~FakeWrite() override {
    std::lock_guard lock(state_->mutex);
    // A write whose commit failed, or whose commit or rollback was cancelled while waiting, is
    // still unfinished here and counts as dropped unless a later call finished it.
    if (!finished_) ++state_->dropped_writes;
    if (!finished_) --state_->open_writes;
  }

  boost::asio::awaitable<GraphResult<void>> apply(AcceptedGraphPublication&&, std::vector<SearchTarget>) override {
    co_return co_await perform(state_->note(Call::apply, entry("apply")));
  }
  boost::asio::awaitable<GraphResult<void>> remove(AcceptedGraphPublication&&) override {
    co_return co_await perform(state_->note(Call::remove, entry("remove")));
  }
  boost::asio::awaitable<GraphResult<SearchIndexRevision>> commit() override {
    auto done = co_await perform(state_->note(Call::commit, entry("commit")));
    // A failed commit leaves the revision untouched and the write open, so the caller can still
    // roll it back.
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Locked after the wait, not before: holding the mutex across a suspension would block each
    // test or coroutine that touches the state.
    std::lock_guard lock(state_->mutex);
    state_->revisions[target_] = revision_;
    finish_locked();
    co_return revision_;
  }
  boost::asio::awaitable<GraphResult<void>> rollback() override {
    auto done = co_await perform(state_->note(Call::rollback, entry("rollback")));
    std::lock_guard lock(state_->mutex);
    // The write is finished even when the script makes rollback fail. The error still reaches the
    // caller, but open_writes goes down and the write is not counted as dropped.
    finish_locked();
    co_return done;
  }

 private:
  std::string entry(std::string_view what) const { return fmt::format("{} {} @{}", what, target_.to_string(), revision_); }
  // The caller must already hold the mutex, which is not recursive. The flag makes a second call
  // harmless: a commit followed by a rollback lowers open_writes once.
  void finish_locked() {
    if (!finished_) --state_->open_writes;
    finished_ = true;
  }

  std::shared_ptr<State> state_;
  SearchTarget target_;
  SearchIndexRevision revision_;
  bool finished_ = false;
};

}  // namespace

FakeSearchIndex::FakeSearchIndex() : state_(std::make_shared<State>()) {}

void FakeSearchIndex::script(Call call, Script script) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[call] = std::move(script);
}

void FakeSearchIndex::set_revision(SearchTarget target, SearchIndexRevision revision) {
  std::lock_guard lock(state_->mutex);
  // Sets the starting point without a log entry, so the log holds nothing but calls made through
  // the index interface.
  state_->revisions[target] = revision;
}

void FakeSearchIndex::refuse_canonical_mark(GraphError error) {
  std::lock_guard lock(state_->mutex);
  state_->refused_mark = std::move(error);
}

std::optional<SearchIndexRevision> FakeSearchIndex::committed_revision(SearchTarget target) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->revisions.find(target);
  if (found == state_->revisions.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FakeSearchIndex::unknown_identity(SearchTarget target) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->unknown.find(target);
  if (found == state_->unknown.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeSearchIndex::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

int FakeSearchIndex::open_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_writes;
}

int FakeSearchIndex::dropped_writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped_writes;
}

boost::asio::awaitable<GraphResult<void>> FakeSearchIndex::wait_until_available(SearchTarget target) {
  // The local copy keeps the state alive if the index is destroyed while the call is suspended.
  auto state = state_;
  co_return co_await perform(state->note(Call::wait_until_available, "available " + target.to_string()));
}

boost::asio::awaitable<GraphResult<std::optional<SearchIndexRevision>>> FakeSearchIndex::revision(
    SearchTarget target) {
  auto state = state_;
  auto done = co_await perform(state->note(Call::revision, "revision " + target.to_string()));
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::lock_guard lock(state->mutex);
  auto found = state->revisions.find(target);
  // A target that was never set or committed is a success with an empty optional, which callers
  // can tell apart from a scripted failure.
  if (found == state->revisions.end()) co_return std::optional<SearchIndexRevision>{};
  co_return std::optional<SearchIndexRevision>(found->second);
}

boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> FakeSearchIndex::begin(
    SearchTarget target, SearchIndexRevision revision) {
  auto state = state_;
  auto done = co_await perform(state->note(Call::begin, fmt::format("begin {} @{}", target.to_string(), revision)));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Created after the scripted wait has succeeded, so a failed or cancelled begin never raises
  // open_writes.
  co_return std::make_unique<FakeWrite>(state, target, revision);
}

boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> FakeSearchIndex::begin_until(
    SearchTarget target, SearchIndexRevision revision, SearchDeadline) {
  // The deadline is not enforced. The call follows the script for begin and is logged as begin, so
  // one that never answers has to be cancelled by the caller.
  return begin(target, revision);
}

GraphResult<void> FakeSearchIndex::canonical_commit_unknown(SearchTarget target,
                                                            std::string_view publication_identity) {
  std::lock_guard lock(state_->mutex);
  state_->log.push_back(fmt::format("unknown {} {}", target.to_string(), publication_identity));
  // The exchange clears the refusal as it is returned, so it applies to one call. That call is
  // already in the log, but the target's mark is left as it was.
  if (state_->refused_mark) return std::unexpected(*std::exchange(state_->refused_mark, std::nullopt));
  state_->unknown[target] = std::string(publication_identity);
  return {};
}

bool FakeSearchIndex::canonical_commit_is_unknown(SearchTarget target) {
  std::lock_guard lock(state_->mutex);
  return state_->unknown.contains(target);
}

void FakeSearchIndex::canonical_commit_confirmed(SearchTarget target) {
  std::lock_guard lock(state_->mutex);
  state_->log.push_back("confirmed " + target.to_string());
  // Erasing a target that has no mark does nothing, though the confirmation is logged either way.
  state_->unknown.erase(target);
}

boost::asio::awaitable<GraphResult<std::vector<TextCandidate>>> FakeSearchIndex::discover_candidates(
    std::vector<TextCandidate> candidates, std::string, std::uint64_t limit) {
  // Keeps the given order and ignores the phrase: five candidates with a limit of 3 return the
  // first three. The call is neither scripted nor logged.
  if (candidates.size() > limit) candidates.resize(limit);
  co_return candidates;
}

}  // namespace vostrek::graph::testing
