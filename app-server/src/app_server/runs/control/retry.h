#pragma once
// A message whose model failed before it produced anything, run again in
// place: the request is checked and the interaction claimed (rewritten and
// "submitted") inside the request, which answers at once; a detached task
// then waits for run capacity, prepares and executes the run, and gives
// its slot back however the execution ends.
//
//   auto retried = co_await runs::retry_interaction(start, thread_id, interaction_id, std::move(request));
//   // the interaction as read back after the claim; the run goes on alone
//
// A failure before execution is never lost: a retry that carried context
// confirmations records one more "model_failed" attempt and returns the
// message to unsent with its confirmations free, any other is failed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/message_send.h"
#include "app_server/runs/run_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// The body of a retry.
struct RetryInteractionRequest {
  std::int64_t attempt_id = 0;
  std::string text;
  std::string input_id;
  std::vector<ContextIntentRequest> contexts;
  std::vector<std::string> context_confirmation_ids;
  std::optional<std::int64_t> input_draft_revision;
  ModelSelectionRequest model_selection;

  friend bool operator==(const RetryInteractionRequest&, const RetryInteractionRequest&) = default;
};

// The checks and the claim; the interaction as read back after it. Only a
// claim made by this call starts the run.
[[nodiscard]] async::Awaitable<RunResult<product::Interaction>> retry_interaction(RunStart start,
                                                                                  std::int64_t thread_id,
                                                                                  std::int64_t interaction_id,
                                                                                  RetryInteractionRequest request);

// How an admission ended for the run that asked.
enum class CapacityOutcome : std::uint8_t {
  admitted,        // the run holds a slot; one release is owed
  nothing_to_run,  // another task waits for it, or its wait was withdrawn
  without_slot,    // it may go on without a slot (for example a pending stop)
};

// The admission with up to four tries, pausing `start.admission_pause`,
// then twice, then four times that between them (each failure one line);
// a queued run waits, without limit, for its slot. The last try's error.
[[nodiscard]] async::Awaitable<product::ProductResult<CapacityOutcome>> wait_for_capacity(const RunStart& start,
                                                                                          product::InteractionId id);

// The detached body: capacity, then the admitted run in a task of its own,
// then the slot back.
[[nodiscard]] async::Awaitable<void> retry_task(RunStart start, product::Thread thread,
                                                product::Interaction interaction, bool return_to_unsent);

// Preparation and execution of an admitted retry.
[[nodiscard]] async::Awaitable<void> retry_admitted_interaction(RunStart start, product::Thread thread,
                                                                product::Interaction interaction,
                                                                bool return_to_unsent);

// A failure before execution: with `return_to_unsent` an unsent
// "configuration" model failure (falling back to the terminal failure when
// that cannot be written), otherwise the terminal failure.
[[nodiscard]] async::Awaitable<void> record_retry_failure(const RunStart& start, const product::Thread& thread,
                                                          const product::Interaction& interaction,
                                                          const RunError& error, bool return_to_unsent);

}  // namespace vostrek::app_server::runs
