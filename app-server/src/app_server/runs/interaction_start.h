#pragma once
// Carries one interaction from unsent (or submitted) to a running
// execution: the claim for preparation, the admission to the run capacity,
// the preparation with its claim and activation, and the hand-off to a
// detached supervisor task that holds the run's slot until the execution
// task has ended. A run that must wait for capacity is answered at once as
// queued and continued by a detached waiter once its slot comes.
//
//   auto started = co_await runs::start_interaction(start, thread, interaction, !identified);
//   if (!started) ...  // recorded on the interaction unless a client's refusal went unrecorded
//
// Every failure of the start is recorded on the interaction (as failed)
// unless `record_every_failure` is false and the failure is a client's
// refusal (`RunError::client_refusal`), which is only answered so the
// sender can correct and resend.
#include <chrono>
#include <memory>

#include "app_server/records/product_records.h"
#include "app_server/runs/run_error.h"
#include "app_server/runs/run_road.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

class RunCapacity;
class NodeRunQueue;
class RunningChildProviders;
struct InteractionExecutionService;

// What a start takes of the server state; every part is shared with it.
struct RunStart {
  RunRoad road;
  std::shared_ptr<const RunCapacity> capacity;
  // Present whenever the runtime client is.
  std::shared_ptr<const InteractionExecutionService> execution;
  // The runs of graph nodes one at a time; none only in tests of plain
  // sends.
  std::shared_ptr<const NodeRunQueue> node_queue;
  // The child completions whose provider runs, as an invocation's answer
  // shows them; none, no child provider runs.
  std::shared_ptr<const RunningChildProviders> child_providers;
  // The pauses after the first three failed admissions (50, 100, 200 ms).
  std::chrono::milliseconds admission_pause{50};
};

inline constexpr int admission_tries = 4;

// The admission and start described above; the interaction to
// answer (normally as read back "running", or the acknowledgement of a
// queued run), or the error, recorded where the rule says so.
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> admit_and_start_interaction(
    RunStart start, product::Thread thread, product::Interaction interaction, bool record_every_failure,
    bool already_submitted);

// The start of a run that holds its slot (or, with `slot_released`, one
// that was not admitted and owes nothing).
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> start_admitted_interaction(
    RunStart start, product::Thread thread, product::Interaction interaction, bool already_claimed, bool slot_released,
    bool record_every_failure);

// Without a runtime client the interaction as it is; otherwise the
// admission and start in a task of its own, awaited, which runs on when
// the awaiting request goes away. A task that ends without a result is
// the internal failure "Vostrek could not start this run.".
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> start_interaction(RunStart start,
                                                                                  product::Thread thread,
                                                                                  product::Interaction interaction,
                                                                                  bool record_every_failure);

}  // namespace vostrek::app_server::runs
