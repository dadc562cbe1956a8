#pragma once
// A held run: a run that holds (or is about to hold) its graph node while it
// is admitted to the run capacity, prepared and handed to its execution.
// `start_held_action_interaction` counts the preparation and claims the
// run, admits it, and `continue_held_admission` acts on the admission;
// `run_held_action_interaction` prepares and claims it under its node's
// preparing count and hands it to a detached supervisor, which gives back
// the capacity slot and then the node once the execution has ended. Every
// path that ends the run early gives the node back.
//
// The answer of each is the run's interaction (the invoke route sends it;
// a background start drops it) or the error.
#include <optional>

#include "app_server/records/product_records.h"
#include "app_server/runs/actions/node_run_queue.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> start_held_action_interaction(
    RunStart start, product::Thread thread, product::Interaction interaction, NodeRunKey key, bool already_claimed);

// Repeats the admission from 100 ms, doubling up to 30 s, until it answers.
[[nodiscard]] async::Awaitable<CapacityAdmission> admit_until_admitted(const RunStart& start,
                                                                       product::InteractionId run);

[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> continue_held_admission(
    RunStart start, product::Thread thread, product::Interaction interaction, CapacityAdmission admission,
    PreparingHold hold, NodeRunKey key, bool already_claimed);

[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> run_held_action_interaction(
    RunStart start, product::Thread thread, product::Interaction interaction, PreparingHold hold, NodeRunKey key,
    bool already_claimed, bool slot_released);

// The preparation and claim under the run's preparing count (the incoming
// hold dropped once that count is taken); abandoned, it hands over to
// `settle_abandoned_node_preparation`.
[[nodiscard]] async::Awaitable<RunResult<std::optional<runtime::PreparedInteraction>>> prepare_held_run(
    const RunStart& start, const product::Thread& thread, const product::Interaction& interaction, NodeRunKey key,
    PreparingHold hold, bool already_claimed);

}  // namespace vostrek::app_server::runs
