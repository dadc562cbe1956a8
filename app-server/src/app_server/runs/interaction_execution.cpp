/*
 * Takes one prepared interaction from its last checks to a recorded end. The run gathers its
 * launch data, has a run with a model selection admitted and its attempt begun, starts the harness
 * call, and then polls for stops and approval events until the call ends. The wait hands its
 * outcome to one of two settlements, for an answer or for an error, which write the product store
 * and then release the attempt's execution lease. The attempt id goes back to the entry coroutine
 * through an out parameter, and the native wait is ended last. An outcome that can't be
 * established is left as pending reconciliation.
 */
#include "app_server/runs/interaction_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runs/approval_snapshots.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runs/settlement.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/harness/approval_events.h"
#include "app_server/runtime/harness/harness_completion.h"
#include "app_server/runtime/harness/harness_execution.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "app_server/storage/sqlite/runs/attempt_records.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "support/async/co_try.h"
#include "support/json/value.h"
#include "support/text/random_token.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace approval_records = storage::sqlite::approval_records;
namespace attempt_records = storage::sqlite::attempt_records;
namespace attempts = storage::sqlite::attempts;
namespace interaction_moves = storage::sqlite::interaction_moves;

namespace {

// What a stop the run could not carry out leaves on the stop request.
constexpr std::string_view stop_not_confirmed = "Stop could not be confirmed. Try Stop again.";

using ExecutionClock = std::chrono::steady_clock;
using HarnessOutcome = runtime::InFlightCompletion::Result;

// The first text is for an interaction that carries a model selection and goes back to unsent; the
// next one is for an interaction without a selection, which is recorded as failed.
inline constexpr std::string_view execution_route_changed =
    "The model family changed during preparation. Send again to prepare its current orchestrator.";
inline constexpr std::string_view execution_route_lost = "Prepared model route no longer matches the interaction";
inline constexpr std::string_view execution_abort_rationale =
    "Approval request was aborted because the harness completion ended without a terminal approval event.";

// Line and newline are joined first so that they go out in a single write, and the flush puts the
// line out at once even where the stream is buffered.
void execution_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Suspends this coroutine without blocking its thread. With use_awaitable a failed wait, such as a
// cancelled timer, is thrown to the caller.
asio::awaitable<void> execution_pause(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// A failed read counts as no stop.
bool execution_stop_pending(const product::ProductResult<product::Interaction>& read) {
  // A request that already carries an error doesn't count, so a stop that failed and was recorded
  // isn't dispatched again at the next tick.
  return read && read->stop_requested && !read->stop_error;
}

// Reads the interaction afresh, because the copy the run was started with can be older than the
// user's stop.
asio::awaitable<bool> execution_stop_is_pending(const InteractionExecutionService& service, product::InteractionId id) {
  auto reading = product::get_interaction(service.product, id);
  auto read = co_await std::move(reading);
  co_return execution_stop_pending(read);
}

// What the launch gathers for the request and the later phases; the
// request borrows from it.
struct ExecutionLaunch {
  std::string working_directory;
  // Null until the catalog lookup succeeds; the steps before that lookup build no request.
  const permissions::PermissionProfile* profile = nullptr;
  std::optional<product::InvocationGraphSource> source;
  std::optional<storage::sqlite::catalog::ResolvedExecutionModelPlan> plan;
  std::optional<product::ExecutionHarnessPolicy> policy;
  std::optional<product::DurableInteractionInput> input;
  std::vector<product::ThreadHistoryEntry> history;
  // Set before the admission request is built, and only for a run with a plan. The admission below
  // follows once the runtime has granted it, so the two can differ: an id without an admission
  // means it is still being asked for or was refused.
  std::optional<std::string> admission_id;
  std::optional<runtime::RuntimeExecutionAdmission> admission;

  // Used twice: the request tells the runtime which invocation is prepared, and the settlement
  // checks the canonical output against the same pair. Without a source both sides get none.
  std::optional<runtime::PreparedInvocation> expected_invocation() const {
    if (!source) return std::nullopt;
    return runtime::PreparedInvocation{source->graph_node_id, source->action_id};
  }
  // Points into this launch, so it holds for as long as the launch lives and its plan isn't
  // replaced.
  const product::ExecutionModelSelection* plan_selection() const { return plan ? &plan->second : nullptr; }
};

// Called once for the admission and again for the launch. The second build is needed because the
// history is replaced in between, and the span in a request refers to the storage the vector had
// when the request was built.
runtime::InteractionPreparationRequest execution_request(const product::Thread& thread,
                                                         const product::Interaction& interaction,
                                                         const ExecutionLaunch& launch) {
  runtime::InteractionPreparationRequest request{
      .project_id = thread.project_id,
      .thread_id = thread.id,
      .text = interaction.text,
      .harness_configuration_name = thread.harness_configuration_name,
      .permission_profile = launch.profile,
  };
  request.prepared_invocation = launch.expected_invocation();
  // Input is optional here; without it the request keeps its own defaults for the contexts, the
  // submitted inputs and both identity values.
  if (launch.input) {
    request.contexts = launch.input->contexts;
    request.submitted_inputs = launch.input->submitted_inputs;
    request.input_identity = launch.input->input_identity;
    request.input_digest = launch.input->input_digest;
  }
  request.model_selection = launch.plan_selection();
  // Null tells the callee that there is no policy. The pointer refers to the launch, as do the two
  // plan pointers beside it.
  request.harness_policy = launch.policy ? &*launch.policy : nullptr;
  request.model_plan = launch.plan ? &launch.plan->first : nullptr;
  if (launch.admission_id) request.attempt_admission_id = *launch.admission_id;
  request.working_directory = launch.working_directory;
  request.thread_history = std::span<const product::ThreadHistoryEntry>(launch.history);
  request.product_interaction_id = interaction.id.value;
  request.interaction_id = interaction.id.value;
  // A thread that already has an icon isn't offered the choice again, even if it is still marked
  // eligible.
  request.thread_icon_selection_eligible = thread.icon_selection_eligible && !thread.icon;
  return request;
}

// Steps 2 to 4.
asio::awaitable<void> execution_discard_and_fail(const InteractionExecutionService& service,
                                                 const product::Thread& thread, const product::Interaction& interaction,
                                                 runtime::PreparedInteraction prepared, std::string failure) {
  auto discarding = runtime::discard_prepared(service.runtime, std::move(prepared));
  auto discarded = co_await std::move(discarding);
  // The interaction is recorded as failed whether or not the cleanup worked; a failed cleanup only
  // lengthens the text, as in "no directory; capability cleanup also failed: timeout".
  if (!discarded) failure += "; capability cleanup also failed: " + discarded.error().to_string();
  co_await record_background_failure(service.product, thread, interaction, std::move(failure));
}

// Ends a run whose model couldn't be used before the harness started. The preparation has to be
// discarded first: the message goes back to unsent only after that worked, since sending it again
// would otherwise meet a preparation that still stands. A failed discard turns the end into
// pending reconciliation, and the message and details are dropped in favour of the discard's
// error.
asio::awaitable<void> execution_model_failure(const InteractionExecutionService& service, const product::Thread& thread,
                                              const product::Interaction& interaction,
                                              const runtime::PreparedInteraction& prepared, std::string message,
                                              PreExecutionModelFailureDetails details) {
  auto discarding = discard_model_preparation(service.runtime, prepared);
  auto discarded = co_await std::move(discarding);
  if (!discarded) {
    co_await record_reconciliation_pending(service, thread, interaction, std::move(discarded.error()));
    co_return;
  }
  co_await record_pre_execution_model_failure_to_unsent(service, thread, interaction, std::move(message),
                                                        std::move(details));
}

// Ends a run whose preparation was made for another model route than the one resolved now. It
// discards first, as execution_model_failure does, and then chooses by the interaction: with a
// model selection the message goes back to unsent, without one it is recorded as failed.
asio::awaitable<void> execution_route_mismatch(const InteractionExecutionService& service,
                                               const product::Thread& thread, const product::Interaction& interaction,
                                               const runtime::PreparedInteraction& prepared,
                                               const ExecutionLaunch& launch) {
  auto discarding = discard_model_preparation(service.runtime, prepared);
  auto discarded = co_await std::move(discarding);
  if (!discarded) {
    co_await record_reconciliation_pending(service, thread, interaction, std::move(discarded.error()));
    co_return;
  }
  if (interaction.model_selection) {
    // A resolved plan speaks for both selections; the selection stored on the interaction stands
    // in when there is no plan.
    PreExecutionModelFailureDetails details{
        .failure_category = "model_unavailable",
        .model_selection = launch.plan ? launch.plan->second.interaction_selection() : *interaction.model_selection,
        .execution_selection = launch.plan ? std::optional(launch.plan->second) : std::nullopt,
    };
    co_await record_pre_execution_model_failure_to_unsent(service, thread, interaction,
                                                          std::string(execution_route_changed), std::move(details));
    co_return;
  }
  co_await record_background_failure(service.product, thread, interaction, std::string(execution_route_lost));
}

// Needs the admission id, the admission and the plan to be set, as it dereferences all three
// unchecked; callers use it after a granted admission. The same record serves the begin and the
// two receipts of a failed begin, so they name the same lease. The receipts pass no epoch.
attempts::BeginInteractionAttempt execution_attempt_admission(const product::Thread& thread,
                                                              const product::Interaction& interaction,
                                                              const ExecutionLaunch& launch,
                                                              std::optional<std::uint64_t> epoch) {
  return attempts::BeginInteractionAttempt{
      .interaction_id = interaction.id,
      .attempt_admission_id = *launch.admission_id,
      .execution_lease_id = launch.admission->execution_lease_id,
      .harness_configuration_name = thread.harness_configuration_name,
      .execution_model_plan = launch.plan->first,
      .selection = launch.plan->second,
      .admitted_plan = launch.admission->admitted_plan,
      .harness_policy = launch.policy,
      .adapter_implementation_version = launch.admission->adapter_implementation_version,
      .live_answer_authority_epoch = epoch,
  };
}

// ---- Settlement of the harness's answer.

struct ExecutionSettling {
  // The references point at the arguments of run_prepared_interaction, so a settlement must be
  // awaited inside that coroutine and not be detached from it.
  const InteractionExecutionService& service;
  const product::Thread& thread;
  const product::Interaction& interaction;
  // Kept by value, because the preparation it came from has been moved into the harness call by
  // then.
  graph::NodeId node;
  std::optional<runtime::PreparedInvocation> expected_invocation;
  // None for a run without a model selection. Each settlement branches on it: with an attempt, the
  // interaction and the attempt are closed in one store call; without one, the interaction is
  // written alone.
  std::optional<std::int64_t> attempt;
};

asio::awaitable<void> execution_settle_pending(const ExecutionSettling& s, std::string failure) {
  co_await record_reconciliation_pending(s.service, s.thread, s.interaction, std::move(failure));
}

// Step 3 of a completion, and of an answer lost after the work was done.
asio::awaitable<void> execution_settle_acceptance(const ExecutionSettling& s,
                                                  interaction_moves::AcceptedCompletion identity,
                                                  const nlohmann::json& receipt, const nlohmann::json& output,
                                                  bool lost_answer) {
  product::ProductResult<void> accepted;
  // With an attempt the store call gets both ids and settles them together. Without one, the check
  // for an imported conversation is made here first, and its refusal takes the same road as a
  // failed write.
  if (s.attempt) {
    attempt_records::AttemptAcceptance completion{
        .interaction_id = s.interaction.id,
        .attempt_id = *s.attempt,
        .graph_node_id = identity.graph_node_id,
        .harness_configuration_name = std::move(identity.harness_configuration_name),
        .harness_configuration_digest = std::move(identity.harness_configuration_digest),
        .effective_execution_digest = std::move(identity.effective_execution_digest),
    };
    auto accepting = attempt_records::accept_interaction_completion_with_attempt(
        s.service.product.store(), std::move(completion), receipt, output);
    auto done = co_await std::move(accepting);
    accepted = product::product_result(std::move(done));
  } else {
    auto checking = ensure_interaction_mutable(s.service.product, s.interaction.id);
    accepted = co_await std::move(checking);
    if (accepted) {
      auto accepting = interaction_moves::accept_interaction_completion(s.service.product.store(), s.interaction.id,
                                                                        std::move(identity), receipt, output);
      auto done = co_await std::move(accepting);
      accepted = product::product_result(std::move(done));
    }
  }
  if (!accepted) {
    std::string failure = accepted.error().display();
    // The prefix tells a failed write after a normal answer from one after a lost answer, where
    // the store's text stands alone.
    if (!lost_answer) failure = "could not persist accepted interaction: " + failure;
    // The work was done but isn't recorded, so the run is left pending and not marked failed. The
    // lease isn't released on this path.
    co_await execution_settle_pending(s, std::move(failure));
    co_return;
  }
  // Comes after the stored acceptance, since the release is meant for an attempt that has reached
  // its end.
  co_await release_terminal_admission(s.service, s.attempt);
}

// Settles an answer the harness gave. The output is checked against the graph first, then the
// permission profile against the thread, and only an answer that passes both is accepted.
asio::awaitable<void> execution_settle_completion(const ExecutionSettling& s, runtime::RuntimeCompletion completion) {
  // A reference into `completion`. The moves further down take other members, so it stays valid up
  // to the acceptance.
  const nlohmann::json& output = completion.output.value();
  auto verifying = verify_canonical_interaction(s.expected_invocation, s.service.runtime, output, s.node);
  auto verified = co_await std::move(verifying);
  if (!verified) {
    // An answer that doesn't match the graph proves neither success nor failure, so it is left
    // pending.
    co_await execution_settle_pending(s, std::move(verified.error()));
    co_return;
  }
  // Work done under another profile than the thread's is refused even though its output was
  // verified. For a thread pinned to "a" and a completion that reports "b", the text names b first
  // and then a.
  if (completion.permission_profile_id != s.thread.permission_profile_id) {
    std::string text = fmt::format("runtime returned permission profile {} for thread pinned to {}",
                                   completion.permission_profile_id, s.thread.permission_profile_id);
    if (!s.attempt) {
      co_await record_background_failure(s.service.product, s.thread, s.interaction, std::move(text));
      co_return;
    }
    attempt_records::AttemptFailure failure{
        .interaction_id = s.interaction.id,
        .attempt_id = *s.attempt,
        .harness_configuration_name = s.thread.harness_configuration_name,
        .error = std::move(text),
        .outcome = std::string(product::attempt_outcome::execution_failed),
        .failure_category = "permission_receipt_mismatch",
        .effect_boundary = "unknown",
    };
    auto failing =
        attempt_records::fail_interaction_completion_with_attempt(s.service.product.store(), std::move(failure));
    auto failed = co_await std::move(failing);
    if (!failed) {
      // Interaction and attempt are both left as they were; the line is the only trace here, and
      // the lease isn't released for an attempt that isn't closed.
      execution_line(fmt::format("could not atomically reject attempt {} with a mismatched permission receipt: {}",
                                 *s.attempt, failed.error().display()));
      co_return;
    }
    co_await release_terminal_admission(s.service, s.attempt);
    co_return;
  }
  const nlohmann::json receipt = json::to_value(completion.permission_receipt);
  interaction_moves::AcceptedCompletion identity{
      .graph_node_id = completion.graph_node_id.value(),
      .harness_configuration_name = std::move(completion.harness_configuration_name),
      .harness_configuration_digest = std::move(completion.harness_configuration_digest),
      .effective_execution_digest = std::move(completion.effective_execution_digest),
  };
  co_await execution_settle_acceptance(s, std::move(identity), receipt, output, false);
}

// `bound_passed`: the harness confirmed a stop and then stayed silent past
// the bound; that counts as the cancellation settled.
asio::awaitable<void> execution_settle_error(const ExecutionSettling& s, const runtime::RuntimeError& error,
                                             bool bound_passed) {
  // The full text goes into log lines and pending reasons; the failure stored for the user is the
  // shorter message taken further down.
  const std::string e = error.to_string();
  // Done before anything is concluded about the node: while its capabilities may still be in use,
  // its outcome isn't final, and the run is left pending.
  auto invalidating = runtime::invalidate_node_capabilities(s.service.runtime, s.node);
  auto invalidated = co_await std::move(invalidating);
  if (!invalidated) {
    co_await execution_settle_pending(s, fmt::format("runtime failed ({}); node capability invalidation failed: {}", e,
                                                     invalidated.error().to_string()));
    co_return;
  }
  // An error of the call can mean that just the answer was lost. Output found in the graph makes
  // this run a completion, not a failure.
  auto reading = wait_for_completion_output(s.service.runtime, s.node, s.interaction.id);
  auto output = co_await std::move(reading);
  if (!output) {
    co_await execution_settle_pending(
        s, fmt::format("runtime failed ({}); canonical output read failed: {}", e, output.error().to_string()));
    co_return;
  }
  // Two layers: the read succeeded above, and here the inner optional says whether there is any
  // output.
  if (*output) {
    auto verifying = verify_canonical_interaction(s.expected_invocation, s.service.runtime, **output, s.node);
    auto verified = co_await std::move(verifying);
    if (!verified) {
      co_await execution_settle_pending(s, fmt::format("runtime failed ({}); {}", e, verified.error()));
      co_return;
    }
    // The lost answer would have carried the configuration, the digests and the permission
    // receipt. They are read from the stored interaction instead, and afresh, because the run's
    // own copy dates from before the launch.
    auto rereading = product::get_interaction(s.service.product, s.interaction.id);
    auto stored = co_await std::move(rereading);
    if (!stored) {
      execution_line(fmt::format("could not read interaction {} after runtime response loss: {}",
                                 s.interaction.id.to_string(), stored.error().display()));
      co_return;
    }
    // An acceptance needs all four values. If one is missing, the line is written and the
    // interaction stays as it is, without an acceptance or a failure.
    if (!stored->harness_configuration_name || !stored->harness_configuration_digest ||
        !stored->effective_execution_digest || !stored->effective_permission_receipt) {
      execution_line(
          fmt::format("bound interaction {} lost its prepared execution receipt", s.interaction.id.to_string()));
      co_return;
    }
    interaction_moves::AcceptedCompletion identity{
        .graph_node_id = s.node.value(),
        .harness_configuration_name = *stored->harness_configuration_name,
        .harness_configuration_digest = *stored->harness_configuration_digest,
        .effective_execution_digest = *stored->effective_execution_digest,
    };
    const nlohmann::json receipt = stored->effective_permission_receipt->value();
    // The last argument marks the lost answer, which keeps the persistence prefix out of a failure
    // text.
    co_await execution_settle_acceptance(s, std::move(identity), receipt, **output, true);
    co_return;
  }
  auto current_reading = runtime::completion_current(s.service.runtime, s.node);
  auto current = co_await std::move(current_reading);
  // A failed read counts as not stopped, so a stop is settled only on the graph's own word.
  const bool stopped = current && current->lifecycle == graph::CompletionLifecycle::stopped;
  // Two witnesses are needed: the graph says stopped, and the harness has ended its work or has
  // outlived the bound. With the default bound, a harness that confirmed at 0 s and is still
  // silent at 10 s passes here on the second ground. A graph stop with some other error goes on to
  // the failure below.
  if (stopped && (error.cancellation_settled() || bound_passed)) {
    auto stopping = interaction_moves::finish_interaction_stopped(s.service.product.store(), s.interaction.id);
    auto finished = co_await std::move(stopping);
    if (!finished) {
      co_await execution_settle_pending(s, finished.error().display());
      co_return;
    }
    co_await release_terminal_admission(s.service, s.attempt);
    co_return;
  }
  const runtime::AttemptFailure failure = error.attempt_failure();
  const std::string message(error.safe_failure_message());
  // With this feature on, the failure is committed to the graph before the product store hears of
  // it. If that commit fails, the run stays pending, so the store can't show a failure the graph
  // doesn't have.
  const bool root_current_write = s.service.runtime.temporal_features.root_current_write;
  if (root_current_write && !stopped) {
    // Built from ids alone, so the same attempt gives the same key each time: attempt 42 gives
    // "root-provider-failure:42". A run without an attempt uses its interaction id.
    const std::string key =
        "root-provider-failure:" + (s.attempt ? std::to_string(*s.attempt) : s.interaction.id.to_string());
    auto failing =
        runtime::fail_graph_completion(s.service.runtime, s.node, key, std::string(failure.failure_category));
    auto failed = co_await std::move(failing);
    if (!failed) {
      co_await execution_settle_pending(
          s, fmt::format("runtime failed ({}); graph completion failure could not be committed: {}", e,
                         failed.error().to_string()));
      co_return;
    }
  }
  // Going back to unsent needs a model failure and a graph completion that neither was stopped nor
  // has just been failed above. In the other cases the graph side has already ended, and the
  // message is closed as failed.
  const bool return_to_unsent = failure.model_failure && !root_current_write && !stopped;
  if (!s.attempt) {
    if (return_to_unsent) {
      co_await return_model_failure_to_unsent(s.service, s.thread, s.interaction, message);
    } else {
      co_await record_background_failure(s.service.product, s.thread, s.interaction, message);
    }
    co_return;
  }
  attempt_records::AttemptFailure closing{
      .interaction_id = s.interaction.id,
      .attempt_id = *s.attempt,
      .graph_node_id = error.graph_node_id(),
      .harness_configuration_name = s.thread.harness_configuration_name,
      .error = message,
      .outcome = std::string(failure.model_failure ? product::attempt_outcome::model_failed
                                                   : product::attempt_outcome::execution_failed),
      .failure_category = std::string(failure.failure_category),
      .effect_boundary = std::string(failure.effect_boundary),
      .return_to_unsent = return_to_unsent,
  };
  auto failing =
      attempt_records::fail_interaction_completion_with_attempt(s.service.product.store(), std::move(closing));
  auto failed = co_await std::move(failing);
  // Losing to another closer isn't an error here: the attempt is at its end either way, so this
  // path goes on to the release.
  if (!failed && attempt_records::attempt_already_closed(failed.error())) {
    // A stop or an approval abort settled the run first; its lease is still
    // checked below.
    execution_line(fmt::format("attempt {} was already closed; its failure was not recorded: {}", *s.attempt, message));
  } else if (!failed) {
    // For any other store error the attempt may still be open, so the lease is left alone.
    execution_line(
        fmt::format("could not atomically finalize failed attempt {}: {}", *s.attempt, failed.error().display()));
    co_return;
  }
  co_await release_terminal_admission(s.service, s.attempt);
}

// ---- The wait.

bool execution_quiet_poll_failure(const runtime::RuntimeError& error, const ApprovalState& approvals) {
  // A 404 before a session is known just means that there are no approval events to ask for yet.
  // Once a session has been seen, the same status is reported.
  return error.remote_status() == 404 && !approvals.session;
}

// What the wait hands the settlement; none when the run ended at the abort.
struct HarnessWaitEnd {
  HarnessOutcome outcome;
  // Lets the settlement treat the silence as a settled cancellation, even if a later step of the
  // wait replaced the outcome with another error.
  bool bound_passed = false;
};

// Waits for the harness call while serving the user. Each round looks for a stop, stores new
// approval events, checks the stop bound and then waits for the call until the next tick. After
// the loop come a last approval pass and the abort of approvals still open; both can replace the
// outcome, even a successful one.
asio::awaitable<std::optional<HarnessWaitEnd>> execution_wait(const InteractionExecutionService& service,
                                                              const product::Thread& thread,
                                                              const product::Interaction& interaction,
                                                              graph::NodeId node,
                                                              const runtime::InFlightCompletion& call) {
  const ExecutionWaits& waits = service.waits;
  // Carried through every round: its cursor says where the next poll starts, and each snapshot is
  // stored against it.
  ApprovalState approvals{.thread_id = thread.id, .interaction_id = interaction.id.value};
  bool stop_dispatched = false;
  // Set when the harness confirms the cancellation, and the start of the silence bound. A stop
  // that is merely requested doesn't start the clock.
  std::optional<ExecutionClock::time_point> stop_confirmed;
  std::optional<HarnessOutcome> outcome;
  bool bound_passed = false;
  bool abandoned = false;
  auto next_tick = ExecutionClock::now();

  while (!outcome) {
    // Once a stop is confirmed there is nothing more to dispatch, so the interaction is no longer
    // read in each round.
    if (!stop_dispatched) {
      auto reading = product::get_interaction(service.product, interaction.id);
      auto read = co_await std::move(reading);
      // The line is all that happens; the failed read counts as no stop, and the next round reads
      // again.
      if (!read) execution_line("could not read stop request: " + read.error().display());
      if (execution_stop_pending(read)) {
        auto dispatching = dispatch_product_stop(service, thread.id, interaction.id, node);
        auto dispatched = co_await std::move(dispatching);
        if (dispatched) {
          // False means that the harness didn't confirm. No error is stored then, so the stop
          // stays pending and the next round dispatches it again.
          stop_dispatched = *dispatched;
          if (stop_dispatched) stop_confirmed = ExecutionClock::now();
        } else {
          execution_line(fmt::format("stop for interaction {} failed: {}", interaction.id.to_string(),
                                     dispatched.error().to_string()));
          // The stored error ends the retries, because a stop with an error is no longer pending.
          // It also shows the user that Stop has to be pressed again.
          auto recording = approval_records::record_stop_error(service.product.store(), interaction.id,
                                                               std::string(stop_not_confirmed));
          auto recorded = co_await std::move(recording);
          if (!recorded) execution_line("could not persist stop failure: " + recorded.error().display());
        }
      }
    }
    // Goes on after a stop as well, since the harness can still report approval events until its
    // call ends.
    auto polling = runtime::approval_events(service.runtime, thread.id, interaction.id.value, approvals.cursor);
    auto polled = co_await std::move(polling);
    if (!polled) {
      // A failed poll doesn't end the run; the cursor is unchanged and the next round asks from
      // the same place.
      if (!execution_quiet_poll_failure(polled.error(), approvals)) {
        execution_line(
            fmt::format("could not poll approval events for thread {}: {}", thread.id, polled.error().to_string()));
      }
    } else {
      auto persisting =
          persist_approval_snapshot(std::move(*polled), service.product, service.approval_decisions, approvals);
      auto persisted = co_await std::move(persisting);
      // Approvals that can't be stored can't be answered by the user either, so the run is given
      // up: the harness is told to cancel and gets the abandon time, two seconds by default, to
      // finish.
      if (!persisted) {
        auto cancelling = runtime::cancel_invoked_completion(service.runtime, thread.id, node.value());
        auto cancelled = co_await std::move(cancelling);
        auto waiting = call.wait_for(waits.abandon);
        // Looked at just to learn whether the call ended in time. An answer that arrives here is
        // dropped, and the outcome is the reconciliation error.
        auto late = co_await std::move(waiting);
        std::string text =
            fmt::format("could not reconcile approval events for thread {}: {}", thread.id, persisted.error());
        if (!cancelled) text += "; cancellation failed: " + cancelled.error().to_string();
        if (!late) text += "; runtime cleanup timed out";
        outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(std::move(text))));
        // Skips the last approval pass, which would go through the same storing again; the abort
        // of open approvals still runs.
        abandoned = true;
        break;
      }
    }
    // A harness that confirmed the stop ends its call; one that stays silent
    // is settled as stopped after the bound.
    if (stop_confirmed && ExecutionClock::now() - *stop_confirmed >= waits.after_confirmed_stop) {
      outcome.emplace(std::unexpected(runtime::RuntimeError::timeout("harness completion after a confirmed stop")));
      bound_passed = true;
      break;
    }
    // Rounds keep a steady beat, because the time the work took comes off the wait. With a tick of
    // 100 ms, a round that took 30 ms waits 70. One that took 250 ms waits 0, and the beat starts
    // anew from now, so missed ticks aren't made up in a burst.
    next_tick += waits.tick;
    const auto now = ExecutionClock::now();
    if (next_tick < now) next_tick = now;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    if (stop_confirmed) {
      const auto bound =
          std::chrono::duration_cast<std::chrono::milliseconds>(*stop_confirmed + waits.after_confirmed_stop - now);
      // Wakes at the bound and not a whole tick later: 40 ms before it, a remaining wait of 100 ms
      // becomes 40. The upper limit can't be below zero, as std::clamp requires, because next_tick
      // was raised to now above.
      left = std::clamp(bound, std::chrono::milliseconds(0), left);
    }
    auto waiting = call.wait_for(left);
    auto ended = co_await std::move(waiting);
    // Nothing comes back when the time runs out first, and the loop goes on.
    if (ended) outcome.emplace(std::move(*ended));
  }

  // Events can arrive between the last poll of the loop and the end of the call, so one more poll
  // is needed before the outcome counts.
  if (!abandoned) {
    // The final approval reconciliation.
    auto polling = runtime::approval_events(service.runtime, thread.id, interaction.id.value, approvals.cursor);
    auto polled = co_await std::move(polling);
    if (!polled) {
      if (!execution_quiet_poll_failure(polled.error(), approvals)) {
        // The outcome is overwritten even if the harness succeeded: a run whose approvals can't be
        // accounted for isn't accepted.
        outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(
            "could not perform final approval reconciliation: " + polled.error().to_string())));
      }
    } else {
      auto persisting =
          persist_approval_snapshot(std::move(*polled), service.product, service.approval_decisions, approvals);
      auto persisted = co_await std::move(persisting);
      if (!persisted) {
        outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(std::move(persisted.error()))));
      } else {
        // The second poll sends the cursor reached by the snapshot just stored, which acknowledges
        // those events to the harness.
        auto acknowledging =
            runtime::approval_events(service.runtime, thread.id, interaction.id.value, approvals.cursor);
        auto acknowledgement = co_await std::move(acknowledging);
        if (!acknowledgement) {
          outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(
              "could not acknowledge final approval event cursor: " + acknowledgement.error().to_string())));
        } else {
          auto exact = final_approval_acknowledgement(approvals.cursor, *acknowledgement);
          if (!exact) {
            outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(std::move(exact.error()))));
          } else if (*exact) {
            auto confirming = persist_approval_snapshot(std::move(*acknowledgement), service.product,
                                                        service.approval_decisions, approvals);
            auto confirmed = co_await std::move(confirming);
            if (!confirmed) {
              outcome.emplace(std::unexpected(runtime::RuntimeError::protocol(std::move(confirmed.error()))));
            }
          }
        }
      }
    }
  }

  // Reached on every way out of the loop, the abandoned one included. The harness call has been
  // given up or has ended, so nobody is left to act on an approval that is still open.
  auto aborting = approval_records::abort_pending_approvals(
      service.product.store(), interaction.id, std::string(execution_abort_rationale), false, product::service::now());
  auto aborted = co_await std::move(aborting);
  if (!aborted) {
    co_await record_background_failure(service.product, thread, interaction, aborted.error().display());
    // The failure has been recorded here, and none tells the caller to skip the settlement.
    co_return std::nullopt;
  }
  // A success with one approval still open becomes an error and is settled as such. The bound flag
  // is kept, so a stop that passed its bound can still be settled as stopped.
  if (*aborted > 0) {
    outcome.emplace(
        std::unexpected(runtime::RuntimeError::protocol("harness completion ended with unresolved approval requests")));
  }
  // The outcome is set on every path: the loop ends when it has one, and each break comes after an
  // emplace.
  co_return HarnessWaitEnd{std::move(*outcome), bound_passed};
}

// ---- The end of the native wait.

asio::awaitable<void> execution_end_wait_in_background(InteractionExecutionService service, std::int64_t attempt_id) {
  auto pause = service.waits.background_first_pause;
  while (true) {
    co_await execution_pause(pause);
    auto ending =
        approval_records::end_attempt_native_wait(service.product.store(), attempt_id, product::service::now());
    auto ended = co_await std::move(ending);
    if (!ended) {
      execution_line(fmt::format("could not end the native wait of attempt {}: {}; retrying", attempt_id,
                                 ended.error().display()));
      // With the defaults the pauses run 250, 500, 1000 ms and so on up to 16 s, then 30 s, where
      // the next doubling to 32 s meets the cap.
      pause = std::min(pause * 2, service.waits.background_pause_cap);
      continue;
    }
    // False means that this call ended no wait, so there is no lease to settle on its behalf.
    if (!*ended) co_return;
    auto reconciling = reconcile_terminal_execution_lease(service.product, service.runtime, attempt_id);
    const bool settled = co_await std::move(reconciling);
    // A lease that isn't settled yet goes to the reconciler; without one the task ends all the
    // same.
    if (!settled && service.reconciler) service.reconciler->schedule();
    co_return;
  }
}

}  // namespace

// Owns its arguments by value, since the coroutine may run on after its caller has gone; the
// functions below borrow them by reference from this frame.
asio::awaitable<void> execute_prepared_interaction(InteractionExecutionService service, product::Thread thread,
                                                   product::Interaction interaction,
                                                   runtime::PreparedInteraction prepared) {
  // Filled by the run as soon as the attempt has begun. That way the native wait is ended after
  // whichever return the run takes, and skipped if no attempt came into being.
  std::optional<std::int64_t> attempt_slot;
  co_await run_prepared_interaction(service, thread, interaction, std::move(prepared), attempt_slot);
  if (!attempt_slot) co_return;
  co_await end_native_wait(service, attempt_slot);
}

// The steps are ordered so that nothing is held longer than needed: reads and checks come first,
// then the admission with its lease, then the attempt, then the harness. Each failing step undoes
// what exists by then, which is why the early ones only discard the preparation and the later ones
// deal with a lease or an attempt too.
asio::awaitable<void> run_prepared_interaction(const InteractionExecutionService& service,
                                               const product::Thread& thread, const product::Interaction& interaction,
                                               runtime::PreparedInteraction prepared,
                                               std::optional<std::int64_t>& attempt_slot) {
  // 1. A stop that came before anything ran.
  if (co_await execution_stop_is_pending(service, interaction.id)) {
    // No attempt exists yet, so there is nothing but the preparation to undo.
    co_await stop_before_native_execution(service, thread, interaction, prepared, std::nullopt);
    co_return;
  }
  // Must live to the end of this coroutine, because the requests built from it hold pointers into
  // it.
  ExecutionLaunch launch;
  // 2 to 4.
  auto directory_reading = product::thread_directory(service.product, thread, service.workspaces_dir);
  auto directory = co_await std::move(directory_reading);
  if (!directory) {
    // A missing directory, profile or source isn't the model's fault, so these three record a
    // failure and don't return the message to unsent.
    co_await execution_discard_and_fail(service, thread, interaction, std::move(prepared), directory.error().display());
    co_return;
  }
  launch.working_directory = std::move(*directory);
  auto profile = service.permission_catalog.profile(thread.permission_profile_id);
  if (!profile) {
    co_await execution_discard_and_fail(service, thread, interaction, std::move(prepared), profile.error().to_string());
    co_return;
  }
  launch.profile = *profile;
  auto source_reading = product::invocation_graph_source(service.product, interaction.id);
  auto source = co_await std::move(source_reading);
  if (!source) {
    co_await execution_discard_and_fail(service, thread, interaction, std::move(prepared), source.error().display());
    co_return;
  }
  launch.source = std::move(*source);

  // 5 and 6: the model route and the harness policy.
  if (interaction.model_selection) {
    auto resolving = product::resolve_execution_model_plan(service.product, thread.harness_configuration_name,
                                                           *interaction.model_selection);
    auto plan = co_await std::move(resolving);
    if (!plan) {
      // No execution selection is given here, because the plan that would hold it wasn't found.
      PreExecutionModelFailureDetails details{.failure_category = "model_unavailable",
                                              .model_selection = *interaction.model_selection};
      co_await execution_model_failure(service, thread, interaction, prepared, plan.error().display(),
                                       std::move(details));
      co_return;
    }
    launch.plan = std::move(*plan);
  }
  std::optional<product::ExecutionModelSelection> plan_selection;
  if (launch.plan) plan_selection = launch.plan->second;
  // Also asked without a plan, with an empty selection, so a preparation that doesn't fit a run
  // without a model is caught too.
  if (!prepared.matches_model_selection(plan_selection)) {
    co_await execution_route_mismatch(service, thread, interaction, prepared, launch);
    co_return;
  }
  if (launch.plan) {
    // Loaded only for a plan. From here on a failure can name the resolved selection as well as
    // the one the user made.
    auto loading = product::execution_harness_policy(service.product, thread.harness_configuration_name);
    auto policy = co_await std::move(loading);
    if (!policy) {
      PreExecutionModelFailureDetails details{.failure_category = "model_unavailable",
                                              .model_selection = *interaction.model_selection,
                                              .execution_selection = plan_selection};
      co_await execution_model_failure(service, thread, interaction, prepared, policy.error().display(),
                                       std::move(details));
      co_return;
    }
    launch.policy = std::move(*policy);
  }

  // 7 and 8.
  auto input_reading = product::interaction_input(service.product, interaction.id);
  auto input = co_await std::move(input_reading);
  if (!input) {
    // This and the history failure below still come before the admission, so no lease has to be
    // given back.
    co_await fail_prepared_before_launch(service, thread, interaction, prepared, input.error().display());
    co_return;
  }
  launch.input = std::move(*input);
  auto history_reading = product::accepted_thread_history(service.product, thread.id, interaction.id);
  auto history = co_await std::move(history_reading);
  if (!history) {
    co_await fail_prepared_before_launch(service, thread, interaction, prepared, history.error().display());
    co_return;
  }
  launch.history = std::move(*history);

  // 9 to 11: only a run with a model selection is admitted and recorded.
  if (launch.plan) {
    // A new id for each run, set before the request is built because the request takes it from the
    // launch. The attempt is later recorded under the same id.
    launch.admission_id = text::random_uuid_v4();
    // Lives in this block only. It carries no execution lease id, since the lease comes from the
    // admission it asks for.
    const runtime::InteractionPreparationRequest request = execution_request(thread, interaction, launch);
    auto admitting = runtime::admit_provider_execution(service.runtime, request);
    auto admitted = co_await std::move(admitting);
    if (!admitted) {
      // A stop may have come in while the admission was under way. It is looked for first, so the
      // user sees the stop they asked for and not a model failure.
      if (co_await execution_stop_is_pending(service, interaction.id)) {
        co_await stop_before_native_execution(service, thread, interaction, prepared, std::nullopt);
        co_return;
      }
      const runtime::AttemptFailure failure = admitted.error().attempt_failure();
      PreExecutionModelFailureDetails details{.failure_category = std::string(failure.failure_category),
                                              .model_selection = *interaction.model_selection,
                                              .execution_selection = plan_selection,
                                              .harness_policy = launch.policy};
      co_await execution_model_failure(service, thread, interaction, prepared,
                                       std::string(admitted.error().safe_failure_message()), std::move(details));
      co_return;
    }
    launch.admission = std::move(*admitted);

    // Zero stands for no epoch and is passed as none; an epoch of 7 is passed as 7.
    const std::uint64_t epoch = prepared.activated_authority_epoch();
    auto beginning = attempts::begin_interaction_attempt(
        service.product.store(),
        execution_attempt_admission(thread, interaction, launch, epoch == 0 ? std::nullopt : std::optional(epoch)),
        product::service::now());
    auto begun = co_await std::move(beginning);
    // The runtime has granted a lease but no attempt owns it. The lease is released and the
    // preparation discarded, both tried whatever the other gives; the steps below go by which of
    // the two worked, and all of them leave the attempt slot empty.
    if (!begun) {
      auto releasing =
          runtime::release_provider_execution(service.runtime, thread.id, launch.admission->execution_lease_id);
      // Just the success is kept; the error text of a failed release isn't used further.
      const bool released = static_cast<bool>(co_await std::move(releasing));
      auto discarding = discard_model_preparation(service.runtime, prepared);
      auto discarded = co_await std::move(discarding);
      if (!discarded && !released) {
        // Quarantined, the run still owes the lease it holds: its receipt
        // records the debt for the reconciler.
        auto quarantining = attempt_records::record_quarantined_admission_failure(
            service.product.store(), execution_attempt_admission(thread, interaction, launch, std::nullopt),
            "model_unavailable", reconciliation_pending_text(discarded.error()));
        auto quarantined = co_await std::move(quarantining);
        if (quarantined) {
          co_await release_terminal_admission(service, *quarantined);
          co_return;
        }
        // Falls through to the next branch, which still leaves the interaction pending because the
        // discard failed too.
        execution_line(fmt::format("could not record the unreleased execution lease of interaction {}: {}",
                                   interaction.id.to_string(), quarantined.error().display()));
      }
      // The lease was released, or its debt couldn't be recorded; either way the preparation still
      // stands, so the message can't go back to unsent.
      if (!discarded) {
        co_await record_reconciliation_pending(service, thread, interaction, std::move(discarded.error()));
        co_return;
      }
      // The preparation is gone, so the failed admission can be recorded. The receipt also says
      // whether the lease was released.
      auto recording = attempt_records::record_model_attempt_admission_failure(
          service.product.store(), execution_attempt_admission(thread, interaction, launch, std::nullopt),
          "model_unavailable", released);
      auto recorded = co_await std::move(recording);
      if (!recorded) {
        co_await record_background_failure(
            service.product, thread, interaction,
            fmt::format("attempt admission failed ({}); failed receipt persistence also failed: {}",
                        begun.error().display(), recorded.error().display()));
        co_return;
      }
      // A lease that wasn't released gets another try, now under the attempt id of the receipt.
      if (!released) co_await release_terminal_admission(service, *recorded);
      co_return;
    }
    // From here on each return leaves the slot filled, so the entry coroutine ends the native
    // wait.
    attempt_slot = *begun;
  }

  // 12. The last look for a stop, and a fresh history.
  if (co_await execution_stop_is_pending(service, interaction.id)) {
    // This time the attempt goes along, since it has begun and has to be closed with the stop.
    co_await stop_before_native_execution(service, thread, interaction, prepared, attempt_slot);
    co_return;
  }
  auto rereading = product::accepted_thread_history(service.product, thread.id, interaction.id);
  auto fresh_history = co_await std::move(rereading);
  // Other messages may have been accepted since the first read. If this read fails, the earlier
  // history is used and the run goes on.
  if (fresh_history) launch.history = std::move(*fresh_history);
  runtime::InteractionPreparationRequest request = execution_request(thread, interaction, launch);
  // Ties the launch to the admitted lease; a run without a plan has none and leaves the field as
  // it is.
  if (launch.admission) request.execution_lease_id = launch.admission->execution_lease_id;

  // 13. The completion broker, held until the run ends.
  std::optional<CompletionBrokerLease> broker_lease;
  std::optional<runtime::CompletionBroker> broker;
  // Refers into the preparation, which is moved into the call below, so it may be used only before
  // that.
  const auto& complete = prepared.harness_configuration.complete;
  // Needs the runtime feature and a completion written by an agent. Without a broker URL the run
  // still starts, just without a broker.
  if (service.runtime.temporal_features.provider_recursion && complete && complete->agent_authored) {
    if (auto url = service.completion_broker.url()) {
      broker_lease.emplace(service.completion_broker.issue({.thread_id = thread.id,
                                                            .interaction_id = interaction.id.value,
                                                            .interaction_node_id = prepared.graph_node_id.value()}));
      broker = runtime::CompletionBroker{.url = std::move(*url), .token = broker_lease->token()};
    }
  }

  // 14. The completion call, then the wait and the settlement.
  const graph::NodeId node = prepared.graph_node_id;
  auto starting = runtime::InFlightCompletion::start(service.runtime, std::move(prepared), request, std::move(broker));
  // Outlives the wait, which only borrows it.
  const runtime::InFlightCompletion call = co_await std::move(starting);
  auto waiting = execution_wait(service, thread, interaction, node, call);
  auto end = co_await std::move(waiting);
  // The wait has already recorded the failure to abort, so settling here would write a second end.
  if (!end) co_return;
  const ExecutionSettling settling{.service = service,
                                   .thread = thread,
                                   .interaction = interaction,
                                   .node = node,
                                   .expected_invocation = launch.expected_invocation(),
                                   .attempt = attempt_slot};
  if (end->outcome) {
    co_await execution_settle_completion(settling, std::move(*end->outcome));
  } else {
    co_await execution_settle_error(settling, end->outcome.error(), end->bound_passed);
  }
}

// Tries four times in the foreground, with pauses of 25, 50 and 75 ms by default, so a store that
// is briefly busy costs at most 150 ms of waiting. After that a detached task takes over and the
// caller isn't held up.
asio::awaitable<void> end_native_wait(const InteractionExecutionService& service,
                                      std::optional<std::int64_t> attempt_slot) {
  if (!attempt_slot) co_return;
  const std::int64_t attempt_id = *attempt_slot;
  for (int n = 1; n <= 4; ++n) {
    auto ending =
        approval_records::end_attempt_native_wait(service.product.store(), attempt_id, product::service::now());
    auto ended = co_await std::move(ending);
    if (ended) {
      // The lease is looked at after the wait has ended, and only if this call was the one that
      // ended it.
      if (*ended) co_await release_terminal_admission(service, attempt_id);
      co_return;
    }
    if (n < 4) {
      execution_line(fmt::format("could not end the native wait of attempt {}: {}; retrying", attempt_id,
                                 ended.error().display()));
      co_await execution_pause(service.waits.native_wait_pause * n);
      continue;
    }
    execution_line(
        fmt::format("could not end the native wait of attempt {} after bounded retries: {}; retrying in the background",
                    attempt_id, ended.error().display()));
    auto executor = co_await asio::this_coro::executor;
    // The task gets its own copy of the service, because this coroutine's reference may be gone
    // before it finishes. This is the fourth round, so the loop ends after it.
    asio::co_spawn(executor, execution_end_wait_in_background(service, attempt_id), asio::detached);
  }
}

// Stops the graph completion first and then cancels the harness call. True means the cancellation
// was confirmed, false that it wasn't; an error means the stop couldn't be carried out. The wait
// repeats a false answer at its next tick, so a repeated call has to get through.
asio::awaitable<std::expected<bool, runtime::RuntimeError>> dispatch_product_stop(
    const InteractionExecutionService& service, std::int64_t thread_id, product::InteractionId interaction_id,
    graph::NodeId graph_interaction) {
  VOSTREK_CO_TRY(current, runtime::completion_current(service.runtime, graph_interaction));
  // A completion that has already ended, perhaps through an earlier call of this function, skips
  // the graph write and goes straight to the cancellation.
  if (current->lifecycle == graph::CompletionLifecycle::active) {
    // The key depends on the interaction alone, so repeated stops of one interaction carry the
    // same key.
    auto stopping = runtime::stop_graph_completion(service.runtime, graph_interaction,
                                                   "product-stop:" + interaction_id.to_string());
    auto stopped = co_await std::move(stopping);
    if (!stopped) {
      // The failed stop may have lost to the completion's own end. The second read decides: still
      // active returns the stop's error, anything else makes that error moot.
      VOSTREK_CO_TRY(again, runtime::completion_current(service.runtime, graph_interaction));
      if (again->lifecycle == graph::CompletionLifecycle::active) co_return std::unexpected(std::move(stopped.error()));
    }
  }
  auto cancelling = runtime::cancel_invoked_completion(service.runtime, thread_id, graph_interaction.value());
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    // The harness doesn't know the call, which isn't a failure to stop. False keeps the stop
    // pending, without an error stored on it.
    if (cancelled.error().remote_status() == 404) co_return false;
    co_return std::unexpected(std::move(cancelled.error()));
  }
  co_return *cancelled;
}

}  // namespace vostrek::app_server::runs
