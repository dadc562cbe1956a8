#pragma once
// The run of one prepared interaction, from the start of its execution task
// to its settlement: the launch (what the harness needs, its admission, the
// attempt row, a last look for a stop, the completion call), the wait (stops
// and approval events polled on a tick) and the settlement of the harness's
// answer. Nothing is returned: every ending is written to the product store
// by a settlement step or logged on standard error.
//
//   co_await runs::execute_prepared_interaction(*state.execution, thread, interaction, std::move(prepared));
#include <cstdint>
#include <expected>
#include <optional>

#include "app_server/records/product_records.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// The body of the execution task: the run, then the end of the native wait
// of the attempt it began. The service is the task's own clone.
async::Awaitable<void> execute_prepared_interaction(InteractionExecutionService service, product::Thread thread,
                                                    product::Interaction interaction,
                                                    runtime::PreparedInteraction prepared);

// The three phases; `attempt_slot` (empty on entry) receives the attempt id
// as soon as its row exists.
async::Awaitable<void> run_prepared_interaction(const InteractionExecutionService& service,
                                                const product::Thread& thread, const product::Interaction& interaction,
                                                runtime::PreparedInteraction prepared,
                                                std::optional<std::int64_t>& attempt_slot);

// Ends the native wait of the attempt in the slot and gives its lease back:
// four tries, then a detached task that tries until one succeeds. Nothing
// for an empty slot.
async::Awaitable<void> end_native_wait(const InteractionExecutionService& service,
                                       std::optional<std::int64_t> attempt_slot);

}  // namespace vostrek::app_server::runs

namespace vostrek::app_server::runs {

// Stops the graph completion of the interaction when it is still active,
// then asks the harness to cancel; whether the harness reports it
// cancelled (an unknown completion counts as not).
async::Awaitable<std::expected<bool, runtime::RuntimeError>> dispatch_product_stop(
    const InteractionExecutionService& service, std::int64_t thread_id, product::InteractionId interaction_id,
    graph::NodeId graph_interaction);

}  // namespace vostrek::app_server::runs
