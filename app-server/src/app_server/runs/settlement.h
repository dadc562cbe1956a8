#pragma once
// The ways a run of a prepared interaction ends before or beside its
// harness result, each settled by one step: it records one outcome through
// the status and attempt moves, cleans up what the graph server and the
// harness service still hold, and writes its own lines on standard error.
// Three steps answer the run (a cleanup's failure text, the completion
// output, a verification); the others never fail: what they cannot record
// is logged, and a lease they cannot give back is left to the lease
// reconciler, which they wake.
//
// Cleanup failures never hide the first failure: they are appended to it,
// and the interaction is quarantined ("Canonical reconciliation pending:"
// and the text) for run control to settle against the graph server.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_error.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// The pause after failed try n of a bounded retry is n times this; four
// tries at most.
inline constexpr std::chrono::milliseconds settlement_retry_pause{25};
inline constexpr int settlement_tries = 4;

// The quarantine text of `failure`.
std::string reconciliation_pending_text(std::string_view failure);

// Gives back the graph capability of a preparation that will not run:
// revokes its token, else every capability of its node; the failure text
// of both when both fail. Logs nothing.
async::Awaitable<std::expected<void, std::string>> discard_model_preparation(
    const runtime::RuntimeClient& client, const runtime::PreparedInteraction& prepared);

// Fails an interaction whose work broke in the background.
async::Awaitable<void> record_background_failure(const product::ProductService& product, const product::Thread& thread,
                                                 const product::Interaction& interaction, std::string failure);

// Gives the attempt's execution lease back (the lease reconciliation),
// waking the reconciler when it stays owed. Nothing without an attempt.
async::Awaitable<void> release_terminal_admission(const InteractionExecutionService& service,
                                                  std::optional<std::int64_t> attempt_id);

// The interaction's completion output from the graph server; none at once
// on "completion_not_found"; the fourth failure of any other kind.
async::Awaitable<runtime::RuntimeResult<std::optional<nlohmann::json>>> wait_for_completion_output(
    const runtime::RuntimeClient& client, graph::NodeId graph_interaction, product::InteractionId interaction);

// Fails an interaction whose preparation was made but whose run cannot
// start, quarantining it when the capability cannot be given back.
async::Awaitable<void> fail_prepared_before_launch(const InteractionExecutionService& service,
                                                   const product::Thread& thread,
                                                   const product::Interaction& interaction,
                                                   const runtime::PreparedInteraction& prepared, std::string failure);

// Settles a Stop requested before the harness started the run: stops the
// graph completion and revokes the token, then "stopped"; quarantined when
// either runtime step failed or the move was refused. The lease last.
async::Awaitable<void> stop_before_native_execution(const InteractionExecutionService& service,
                                                    const product::Thread& thread,
                                                    const product::Interaction& interaction,
                                                    const runtime::PreparedInteraction& prepared,
                                                    std::optional<std::int64_t> attempt_id);

// The output names the prepared node, and the graph server's metadata
// names it and the expected invocation provenance; else the failure text.
async::Awaitable<std::expected<void, std::string>> verify_canonical_interaction(
    std::optional<runtime::PreparedInvocation> expected_invocation, const runtime::RuntimeClient& client,
    const nlohmann::json& completion_output, graph::NodeId graph_interaction);

// Quarantines an interaction whose canonical state cannot be confirmed now.
async::Awaitable<void> record_reconciliation_pending(const InteractionExecutionService& service,
                                                     const product::Thread& thread,
                                                     const product::Interaction& interaction, std::string failure);

// Gives a running interaction whose model failed back to unsent, keeping
// its graph node.
async::Awaitable<void> return_model_failure_to_unsent(const InteractionExecutionService& service,
                                                      const product::Thread& thread,
                                                      const product::Interaction& interaction, std::string failure);

// What a failed model admission knew, as the run hands it in.
struct PreExecutionModelFailureDetails {
  std::string failure_category;
  product::InteractionModelSelection model_selection;
  std::optional<product::ExecutionModelSelection> execution_selection;
  std::optional<std::uint32_t> adapter_implementation_version;
  std::optional<product::ExecutionHarnessPolicy> harness_policy;
};

// Records a model failure from before the model ran and returns the
// interaction to unsent (or fails it, as the receipt decides); a plain
// background failure when the receipt cannot be written.
async::Awaitable<void> record_pre_execution_model_failure_to_unsent(const InteractionExecutionService& service,
                                                                    const product::Thread& thread,
                                                                    const product::Interaction& interaction,
                                                                    std::string failure,
                                                                    PreExecutionModelFailureDetails details);

}  // namespace vostrek::app_server::runs
