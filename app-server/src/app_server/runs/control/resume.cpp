/*
 * Starts again the runs that a restart left waiting, chain by chain. The entry points check the
 * thread, gather the chains and hand them to a spawned task whose result they await. For each
 * chain the task takes snapshots, joins the node's queue, claims the runs in the store and starts
 * them in order. The first run that fails goes back to its snapshot together with those after it,
 * while runs already started stay started. A partly resumed chain is therefore answered as a
 * success, and its failure goes to the log.
 */
#include "app_server/runs/control/resume.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/actions/action_invocation.h"
#include "app_server/runs/actions/node_dispatch.h"
#include "app_server/runs/actions/node_run_queue.h"
#include "app_server/runs/run_lines.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/runs/paused_runs.h"
#include "support/async/co_try.h"
#include "support/async/watch.h"

namespace vostrek::app_server::runs {

namespace {

namespace asio = boost::asio;
namespace node_runs = storage::sqlite::node_runs;
namespace paused_runs = storage::sqlite::paused_runs;
using product::Interaction;
using product::InteractionId;
using product::RunStatus;
using product::Thread;
using Runs = std::vector<Interaction>;
using Chain = std::vector<InteractionId>;

constexpr std::string_view resume_runtime_unavailable = "Pellinorvaste runtime is unavailable";
constexpr std::string_view resume_unfinished = "Vostrek could not resume these runs.";

RunError resume_conflict(std::string_view code, std::string_view message) { return RunError::conflict(code, message); }

// Used twice: to decide whether a run may resume, and whether a snapshot holds a state worth
// restoring.
bool resumable(RunStatus status) { return status == RunStatus::paused || status == RunStatus::interrupted; }

asio::awaitable<RunResult<Interaction>> resume_read(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

// Separates a repeated resume from a run that cannot resume, so that the repeat is answered with
// the run and not with a conflict.
asio::awaitable<RunResult<bool>> resume_was_resumed(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(resumed, node_runs::was_resumed(start.road.product->store(), id), RunError::from);
  co_return *resumed;
}

// The run's chain: its node's paused runs, or the run alone.
asio::awaitable<RunResult<Chain>> resume_chain(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(chain, node_runs::restart_chain(start.road.product->store(), id), RunError::from);
  // No stored chain makes the run a chain of one. A chain that is present but empty is passed on,
  // and the callers cope with it.
  if (!*chain) co_return Chain{id};
  co_return std::move(**chain);
}

// Claimed runs from one whose start failed on go back to how the restart
// left them, each on its own.
asio::awaitable<void> resume_return(const RunStart& start, const std::map<InteractionId, Interaction>& snapshot,
                                    std::span<const InteractionId> runs) {
  for (const auto id : runs) {
    const auto found = snapshot.find(id);
    // A run with no snapshot, or one that was not paused or interrupted before the claim, has no
    // restart state to go back to and is left alone.
    if (found == snapshot.end() || !resumable(found->second.completion_status)) continue;
    const auto& before = found->second;
    auto restoring = paused_runs::restore_restart_run(start.road.product->store(), id, before.completion_status,
                                                      before.completion_error);
    auto restored = co_await std::move(restoring);
    // A failed restore is logged and the loop goes on, so one bad write does not keep the runs
    // behind it from being returned.
    if (!restored) {
      write_line("could not return run " + id.to_string() + " to " +
                 std::string(product::run_status_text(before.completion_status)) +
                 " after its resume failed: " + restored.error().display());
    }
  }
}

asio::awaitable<RunResult<Runs>> resume_runs(RunStart start, Thread thread, Chain chain) {
  // The key lookup below takes the chain's front, which an empty chain does not have.
  if (chain.empty()) co_return Runs{};
  const auto& product = *start.road.product;
  // Filled before the claim, because a failed start must put back the status and error from before
  // it. The map finds a run by id, while ordered keeps the chain's order for the queue.
  std::map<InteractionId, Interaction> snapshot;
  Runs ordered;
  for (const auto id : chain) {
    VOSTREK_CO_TRY(read, resume_read(start, id));
    ordered.push_back(*read);
    snapshot.emplace(id, std::move(*read));
  }
  // The first run's key serves for the whole chain, since runs share a chain only when they share
  // a node.
  VOSTREK_CO_TRY(key, node_runs::node_run_key(product.store(), chain.front()), RunError::from);

  // The node's runs arrive together, before anything is written, so no
  // other arrival comes between them; dropped unstarted, each departs.
  std::vector<NodeArrival> arrivals;
  // Without a key or a queue, arrivals stays empty, and that later selects the start that goes
  // through admission instead.
  if (*key && start.node_queue) {
    std::vector<std::pair<InteractionId, std::int64_t>> places;
    for (const auto& run : ordered) places.emplace_back(run.id, run.sequence);
    auto arriving = start.node_queue->arrive_all(**key, std::move(places));
    const auto arrived = co_await std::move(arriving);
    const auto executor = co_await asio::this_coro::executor;
    arrivals = join_all(start, executor, **key, ordered, arrived);
  }

  // The statuses were checked earlier, without a lock, so the claim is what decides which runs
  // this request may start.
  VOSTREK_CO_TRY(claim, paused_runs::claim_restart_runs(product.store(), thread.id, chain), RunError::from);
  // An empty claim has two meanings. If the first run was already resumed, this is a repeat and is
  // answered with that run as it stands; otherwise the run changed in the meantime and the request
  // is a conflict.
  if (claim->claimed.empty()) {
    if (!claim->first_resumed) {
      co_return std::unexpected(
          resume_conflict("run_changed", "This run changed before it could resume. Refresh to see it."));
    }
    VOSTREK_CO_TRY(read, resume_read(start, chain.front()));
    co_return Runs{std::move(*read)};
  }

  Runs started;
  const auto& claimed = claim->claimed;
  // Walks the claimed runs and not the chain, so a run the claim left out is neither started nor
  // restored.
  for (std::size_t at = 0; at < claimed.size(); ++at) {
    const auto id = claimed[at];
    std::optional<RunError> failure;
    // Read again, because the snapshot dates from before the claim and the start must work from
    // the claimed state.
    auto reading = resume_read(start, id);
    auto read = co_await std::move(reading);
    if (!read) {
      failure.emplace(std::move(read.error()));
    } else {
      std::optional<RunResult<Interaction>> outcome;
      if (!arrivals.empty()) {
        std::optional<NodeArrival> arrival;
        // Moves out the arrival that belongs to this run. Those of later runs stay in the vector,
        // and if a start fails they are dropped with it and depart.
        for (auto& kept : arrivals) {
          if (kept.run() == id && !arrival) arrival.emplace(std::move(kept));
        }
        // Reading the key without a test is sound here, because arrivals is filled only when the
        // key is present.
        auto starting = claim_and_start_action_interaction(start, thread, *read, (*key)->node_id, std::move(arrival));
        outcome.emplace(co_await std::move(starting));
      } else {
        // Not every failure is recorded: a refused start leaves the run
        // resumable, as the return below needs.
        auto starting = admit_and_start_interaction(start, thread, *read, false, true);
        outcome.emplace(co_await std::move(starting));
      }
      if (!*outcome) {
        // An answer without an error is still no proof of a start: a run that remains submitted
        // with no stop asked for counts as failed in the next branch. With a stop requested it is
        // accepted as it is, so the restore does not touch it.
        failure.emplace(std::move(outcome->error()));
      } else if ((*outcome)->completion_status == RunStatus::submitted && !(*outcome)->stop_requested) {
        failure.emplace(
            resume_conflict("resume_not_started", "This run could not start. It is waiting for you again."));
      } else {
        started.push_back(std::move(**outcome));
      }
    }
    if (failure) {
      // With claimed runs 4, 5 and 6 and a failed start of 5, at is 1: the span covers 5 and 6,
      // which are restored, and 4 is answered as started.
      auto returning = resume_return(start, snapshot, std::span<const InteractionId>(claimed).subspan(at));
      co_await std::move(returning);
      if (!started.empty())
        write_line("resumed " + std::to_string(started.size()) +
                   " run(s); a later run could not start: " + failure->answer().message);
      co_return partial_resume(std::move(started), std::move(*failure));
    }
  }
  co_return started;
}

asio::awaitable<RunResult<Runs>> resume_chains(RunStart start, Thread thread, std::vector<Chain> chains) {
  Runs answered;
  std::optional<RunError> first_failure;
  for (auto& chain : chains) {
    // Each chain is tried whatever happened to the one before it.
    auto resuming = resume_runs(start, thread, chain);
    auto resumed = co_await std::move(resuming);
    if (resumed) {
      for (auto& run : *resumed) answered.push_back(std::move(run));
      continue;
    }
    write_line("could not resume runs " + chain_text(chain) + ": " + resumed.error().answer().message);
    // Only the first error is kept, and it is used only if no chain gave a run. If one chain fails
    // and the next gives two runs, the answer is those two runs.
    if (!first_failure) first_failure.emplace(std::move(resumed.error()));
  }
  // With no chains at all there is no error either, and the answer is an empty list.
  if (answered.empty() && first_failure) co_return std::unexpected(std::move(*first_failure));
  co_return answered;
}

}  // namespace

// Text for the log: ids that print as 3 and 4 give "[InteractionId(3), InteractionId(4)]", and an
// empty chain gives "[]".
std::string chain_text(const std::vector<InteractionId>& chain) {
  std::string out = "[";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ", ";
    out += "InteractionId(" + chain[i].to_string() + ")";
  }
  return out + "]";
}

// The error is dropped as soon as one run has started; resume_runs has logged it by then.
RunResult<Runs> partial_resume(Runs started, RunError error) {
  if (started.empty()) return std::unexpected(std::move(error));
  return started;
}

// The gate for both resume and discard. The id's range is checked before the read. An imported
// thread is refused as invalid, an archived one as a conflict.
asio::awaitable<RunResult<Thread>> thread_open_for_restart_runs(const RunStart& start, std::int64_t thread_id) {
  if (thread_id < 1) co_return std::unexpected(RunError::invalid("thread id must be a positive integer"));
  VOSTREK_CO_TRY(thread, product::read_thread(*start.road.product, thread_id), RunError::from);
  if (thread->imported) co_return std::unexpected(RunError::invalid("imported conversations are immutable"));
  if (thread->archived_at) co_return std::unexpected(resume_conflict("thread_archived", restart_runs_archived));
  co_return std::move(*thread);
}

// Returns the thread along with the run, so that a resume need not read either of them a second
// time before it spawns its task.
asio::awaitable<RunResult<RestartRunOfThread>> restart_run_of_thread(const RunStart& start, std::int64_t thread_id,
                                                                     std::int64_t interaction_id) {
  VOSTREK_CO_TRY(thread, thread_open_for_restart_runs(start, thread_id));
  if (interaction_id < 1) co_return std::unexpected(RunError::invalid("interaction id must be a positive integer"));
  VOSTREK_CO_TRY(run, resume_read(start, InteractionId{interaction_id}));
  if (run->thread_id != thread_id) {
    co_return std::unexpected(RunError::invalid("Interaction does not belong to this thread"));
  }
  co_return RestartRunOfThread{std::move(*thread), std::move(*run)};
}

asio::awaitable<RunResult<Runs>> resume_interaction(RunStart start, std::int64_t thread_id,
                                                    std::int64_t interaction_id) {
  const auto& product = *start.road.product;
  VOSTREK_CO_TRY(named, restart_run_of_thread(start, thread_id, interaction_id));
  Interaction& run = named->run;
  const InteractionId id{interaction_id};
  // Comes before the runtime check, so a repeated resume is still answered when no runtime is
  // there.
  if (!resumable(run.completion_status)) {
    VOSTREK_CO_TRY(resumed, resume_was_resumed(start, id));
    if (*resumed) co_return Runs{std::move(run)};
    co_return std::unexpected(
        resume_conflict("run_not_resumable", "Only a run that a restart paused or interrupted can resume."));
  }
  VOSTREK_CO_TRY(child, product::is_agent_invoked_child(product, id), RunError::from);
  if (*child) {
    co_return std::unexpected(
        resume_conflict("run_not_resumable", "Only the agent that launched this child can run it."));
  }
  if (!start.road.runtime) co_return std::unexpected(RunError::invalid(resume_runtime_unavailable));
  VOSTREK_CO_TRY(chain, resume_chain(start, id));
  // Only the head may resume: with a chain of 4 and 5, asking for 5 is refused. But another
  // request may have resumed this run since its status was checked, and then its current state is
  // the answer.
  if (chain->empty() || chain->front() != id) {
    VOSTREK_CO_TRY(resumed, resume_was_resumed(start, id));
    if (!*resumed) {
      co_return std::unexpected(
          resume_conflict("resume_not_queue_head",
                          "Only the first paused run on a node resumes. Discard the runs ahead of it to skip them."));
    }
    VOSTREK_CO_TRY(current, resume_read(start, id));
    co_return Runs{std::move(*current)};
  }
  // The whole chain goes along, not just the named run: resuming 4 in a chain of 4 and 5 also
  // tries to start 5 after it.
  auto resuming = spawn_resume(std::move(start), std::move(named->thread), {std::move(*chain)});
  co_return co_await std::move(resuming);
}

asio::awaitable<RunResult<Runs>> resume_all(RunStart start, std::int64_t thread_id) {
  if (!start.road.runtime) co_return std::unexpected(RunError::invalid(resume_runtime_unavailable));
  VOSTREK_CO_TRY(thread, thread_open_for_restart_runs(start, thread_id));
  VOSTREK_CO_TRY(heads, paused_runs::restart_heads(start.road.product->store(), thread->id), RunError::from);
  std::vector<Chain> chains;
  // Every chain is read before the task is spawned, so a failed read here returns with nothing
  // claimed or started.
  for (const auto head : *heads) {
    VOSTREK_CO_TRY(chain, resume_chain(start, head));
    chains.push_back(std::move(*chain));
  }
  auto resuming = spawn_resume(std::move(start), std::move(*thread), std::move(chains));
  co_return co_await std::move(resuming);
}

// The work has a task of its own because a chain cut off between claim and start would leave runs
// claimed but neither started nor restored.
asio::awaitable<RunResult<Runs>> spawn_resume(RunStart start, Thread thread, std::vector<Chain> chains) {
  using Outcome = std::optional<RunResult<Runs>>;
  auto outcome = std::make_shared<async::WatchSender<Outcome>>(std::nullopt);
  auto receiver = outcome->subscribe();
  // The task's handler owns the sending end: a task dropped without a
  // result closes the channel.
  auto finish = [outcome](std::exception_ptr fault, RunResult<Runs> result) mutable {
    // After an exception the result argument carries no answer, so it is ignored: the cause goes
    // to the log and the user gets the fixed sentence.
    if (fault) {
      std::string what = "unknown fault";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& error) {
        what = error.what();
      } catch (...) {
      }
      write_line("resume did not finish: " + what);
      outcome->send(RunResult<Runs>(std::unexpected(RunError::internal(resume_unfinished))));
    } else {
      outcome->send(std::move(result));
    }
    outcome.reset();
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, resume_chains(std::move(start), std::move(thread), std::move(chains)), std::move(finish));
  while (true) {
    // Looked at before each wait, so a task that has already finished is answered without waiting.
    Outcome answered = receiver.borrow_and_mark();
    if (answered) co_return std::move(*answered);
    // A wait that reaches its hour does not give up on the resume; the loop simply starts another.
    auto waiting = receiver.changed_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    const async::WatchWake wake = co_await std::move(waiting);
    if (wake == async::WatchWake::closed && !receiver.has_changed()) {
      write_line("resume did not finish: the task ended without a result");
      co_return std::unexpected(RunError::internal(resume_unfinished));
    }
  }
}

}  // namespace vostrek::app_server::runs
