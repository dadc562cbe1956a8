#pragma once
// The user's way back to the runs a restart left "paused" or
// "interrupted": Resume of one run (with every paused run behind it on its
// graph node) or of a whole thread, and the thread gate Discard shares. A
// resumed run is claimed back to "submitted" and handed to the start paths
// of a fresh run: the run capacity, and for a node's run its node queue.
//
//   auto resumed = co_await runs::resume_interaction(start, thread_id, interaction_id);
//   // the runs as their start paths left them, in the order they started
//
// Resume is repeatable: a run a Resume claimed before is answered as it
// stands and nothing starts. The work runs in a task of its own that the
// request awaits, so a client that goes away does not cut it short.
#include <cstdint>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

inline constexpr std::string_view restart_runs_archived =
    "Open this archived chat again before resuming or discarding its runs.";

// The thread, unless its id is not positive, it is missing, imported or
// archived.
[[nodiscard]] async::Awaitable<RunResult<product::Thread>> thread_open_for_restart_runs(const RunStart& start,
                                                                                        std::int64_t thread_id);

// A run a Resume or Discard names, with its thread: the thread open for
// them, the id positive, the run read and of that thread.
struct RestartRunOfThread {
  product::Thread thread;
  product::Interaction run;
};
[[nodiscard]] async::Awaitable<RunResult<RestartRunOfThread>> restart_run_of_thread(const RunStart& start,
                                                                                    std::int64_t thread_id,
                                                                                    std::int64_t interaction_id);

[[nodiscard]] async::Awaitable<RunResult<std::vector<product::Interaction>>> resume_interaction(
    RunStart start, std::int64_t thread_id, std::int64_t interaction_id);

[[nodiscard]] async::Awaitable<RunResult<std::vector<product::Interaction>>> resume_all(RunStart start,
                                                                                        std::int64_t thread_id);

// The chains resumed one after the other in a task of its own, awaited. A
// chain that fails is logged; its error is the answer only when nothing of
// any chain was started or answered.
[[nodiscard]] async::Awaitable<RunResult<std::vector<product::Interaction>>> spawn_resume(
    RunStart start, product::Thread thread, std::vector<std::vector<product::InteractionId>> chains);

// Runs started before a later one of their chain failed: the error logged
// and dropped when there are any.
RunResult<std::vector<product::Interaction>> partial_resume(std::vector<product::Interaction> started, RunError error);

// "[InteractionId(12), InteractionId(13)]".
std::string chain_text(const std::vector<product::InteractionId>& chain);

}  // namespace vostrek::app_server::runs
