/*
 * Prepares a submitted interaction on the graph server and binds the result to its product row.
 * The path runs from the claim on the row, through the values collected in Gathered, to one
 * request that is sent to the graph server, then to a binding written back to the store. The row
 * arbitrates between competing starts: a binding that does not apply is settled by reading the row
 * again, and a prepared result that will not be used is discarded. Interactions with an invocation
 * source or stored input can be prepared again, so their failures are retried or left submitted,
 * while failures of others go back to the caller as errors. Claiming and activating the prepared
 * interaction comes last and is skipped when the caller wants preparation alone.
 */
#include "app_server/runs/interaction_preparation.h"

#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runs/prepared_claim.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/personal_presentation.h"
#include "app_server/storage/sqlite/runs/run_claims.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::RunStatus;
using runtime::PreparedInteraction;
using runtime::RuntimeError;

namespace {

// Counts the first try, so a binding that keeps failing is repeated at most twice.
constexpr int binding_attempts = 3;
constexpr std::chrono::milliseconds binding_pause{25};

using Outcome = RunResult<PreparationOutcome>;

PreparationOutcome not_preparable() { return {PreparationOutcome::NotPreparable{}}; }
// Unlike NotPreparable, this answer is given where a submitted interaction is deliberately left as
// it is, so that its preparation can be taken up again.
PreparationOutcome preserved() { return {PreparationOutcome::Preserved{}}; }

// A first graph preparation whose answer leaves unclear whether the graph
// interaction exists.
bool ambiguous(const RuntimeError& error) {
  // With a timeout, an undecodable body or an HTTP error the server may already have acted on the
  // request. Other kinds of failure count as definite, and prepare_interaction returns them as
  // errors on the first attempt.
  return error.is_timeout() || error.get_if<RuntimeError::ResponseDecode>() != nullptr ||
         error.get_if<RuntimeError::Http>() != nullptr;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  // The timer runs on the coroutine's own executor, so waiting suspends this coroutine without
  // blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The receipt is parsed back from its text so that it can be stored and compared as JSON rather
// than as characters. Text that is not valid JSON would make parse throw.
nlohmann::json receipt_value(const PreparedInteraction& prepared) {
  return nlohmann::json::parse(runtime::effective_permission_receipt_text(prepared.effective_permission_receipt));
}

// Step 2: the claim, or whether an interaction another start claimed may
// still be prepared. None to go on (`claimed` says which), else the
// outcome.
asio::awaitable<RunResult<std::optional<PreparationOutcome>>> claim_or_resume(const product::ProductService& service,
                                                                              product::InteractionId id,
                                                                              bool& claimed) {
  auto moved = co_await storage::sqlite::interaction_moves::claim_interaction_preparing(service.store(), id);
  if (!moved) co_return std::unexpected(RunError::from(std::move(moved.error())));
  // Set before the early return because the caller needs it later: after_unapplied_binding
  // rewrites receipts only for a start that holds the claim.
  claimed = *moved;
  if (*moved) co_return std::nullopt;
  // The claim did not apply, so the row is read afresh instead of relying on the caller's copy,
  // whose status may be out of date.
  auto fresh = co_await product::get_interaction(service, id);
  if (!fresh) co_return std::unexpected(RunError::from(std::move(fresh.error())));
  if (fresh->completion_status != RunStatus::submitted) co_return not_preparable();
  // An unclaimed interaction may go on only with an invocation source or a stored input, the two
  // things that make its preparation repeatable. With neither, it is left to whoever claimed it.
  auto source = co_await product::invocation_graph_source(service, id);
  if (!source) co_return std::unexpected(RunError::from(std::move(source.error())));
  if (*source) co_return std::nullopt;
  auto input = co_await product::interaction_input(service, id);
  if (!input) co_return std::unexpected(RunError::from(std::move(input.error())));
  if (*input) co_return std::nullopt;
  co_return not_preparable();
}

// What one preparation gathered before it talks to the graph server.
struct Gathered {
  std::optional<product::ExecutionModelSelection> model_selection;
  std::optional<product::ExecutionHarnessPolicy> harness_policy;
  std::string working_directory;
  // Not owned here: the permission catalog hands out the pointer, and the profile must stay valid
  // until the last preparation attempt has ended.
  const permissions::PermissionProfile* profile = nullptr;
  std::optional<product::InvocationGraphSource> source;
  std::optional<product::DurableInteractionInput> input;
  std::optional<runtime::PersonalPresentationExecution> pin;
  std::optional<std::int64_t> prepared_node;
};

// Step 3: the model route and the harness policy.
asio::awaitable<RunResult<void>> model_route(const RunRoad& road, const product::Thread& thread,
                                             const product::Interaction& interaction, Gathered& out) {
  const product::ProductService& service = *road.product;
  // The selection and the policy are filled together or not at all. Without a selection both stay
  // empty and reach the request as null pointers.
  if (interaction.model_selection) {
    auto plan = co_await product::resolve_execution_model_plan(service, thread.harness_configuration_name,
                                                               *interaction.model_selection);
    if (!plan) co_return std::unexpected(RunError::from(std::move(plan.error())));
    out.model_selection = std::move(plan->second);
    auto policy = co_await product::execution_harness_policy(service, thread.harness_configuration_name);
    if (!policy) co_return std::unexpected(RunError::from(std::move(policy.error())));
    out.harness_policy = std::move(*policy);
    co_return RunResult<void>{};
  }
  // No model selection is acceptable in two cases: the road allows a harness override, or the
  // store says that the invocation needs no model. The override is tested first and saves the
  // store query.
  if (road.allow_harness_override) co_return RunResult<void>{};
  auto model_free = co_await storage::sqlite::run_claims::is_model_free_invocation(service.store(), interaction.id);
  if (!model_free) co_return std::unexpected(RunError::from(std::move(model_free.error())));
  if (!*model_free) co_return std::unexpected(RunError::invalid("The interaction has no model selection."));
  co_return RunResult<void>{};
}

// Steps 4 to 8 and 10.
asio::awaitable<RunResult<void>> gather(const RunRoad& road, const product::Thread& thread,
                                        const product::Interaction& interaction, Gathered& out) {
  const product::ProductService& service = *road.product;
  auto directory = co_await thread_working_directory(road, thread);
  if (!directory) co_return std::unexpected(RunError::from(std::move(directory.error())));
  out.working_directory = std::move(*directory);
  auto profile = road.permission_catalog->profile(thread.permission_profile_id);
  if (!profile) co_return std::unexpected(RunError::from(std::move(profile.error())));
  out.profile = *profile;
  auto source = co_await product::invocation_graph_source(service, interaction.id);
  if (!source) co_return std::unexpected(RunError::from(std::move(source.error())));
  out.source = std::move(*source);
  auto input = co_await product::interaction_input(service, interaction.id);
  if (!input) co_return std::unexpected(RunError::from(std::move(input.error())));
  out.input = std::move(*input);
  // The pin stays empty when the runtime does not support personal presentation, and also when the
  // store has none to give for this interaction.
  if (road.runtime->personal_presentation_supported) {
    // Committed before anything is sent to the graph server.
    auto pin = co_await storage::sqlite::personal_presentation::prepare_personal_presentation_pin(
        service.store(), interaction.id, std::nullopt, product::now());
    if (!pin) co_return std::unexpected(RunError::from(std::move(pin.error())));
    if (*pin) out.pin = runtime::PersonalPresentationExecution::from(**pin);
  }
  auto prepared_node = co_await product::prepared_invocation_node(service, interaction.id);
  if (!prepared_node) co_return std::unexpected(RunError::from(std::move(prepared_node.error())));
  out.prepared_node = *prepared_node;
  co_return RunResult<void>{};
}

runtime::InteractionPreparationRequest request_of(const product::Thread& thread,
                                                  const product::Interaction& interaction, const Gathered& gathered) {
  runtime::InteractionPreparationRequest request{
      .project_id = thread.project_id,
      .thread_id = thread.id,
      .text = interaction.text,
      .harness_configuration_name = thread.harness_configuration_name,
      .permission_profile = gathered.profile,
  };
  // Source and input are independent: either, both or neither may be present, and the matching
  // request fields keep their defaults when one is missing.
  if (gathered.source) {
    request.prepared_invocation =
        runtime::PreparedInvocation{gathered.source->graph_node_id, gathered.source->action_id};
  }
  if (gathered.input) {
    request.contexts = gathered.input->contexts;
    request.submitted_inputs = gathered.input->submitted_inputs;
    request.input_identity = gathered.input->input_identity;
    request.input_digest = gathered.input->input_digest;
  }
  // These point into the optionals of `gathered` rather than copying them, so a temporary Gathered
  // must not be passed here.
  request.model_selection = gathered.model_selection ? &*gathered.model_selection : nullptr;
  request.harness_policy = gathered.harness_policy ? &*gathered.harness_policy : nullptr;
  request.personal_presentation = gathered.pin;
  request.working_directory = gathered.working_directory;
  request.product_interaction_id = interaction.id.value;
  return request;
}

// Step 16: the binding did not apply; the fresh row decides.
asio::awaitable<Outcome> after_unapplied_binding(const RunRoad& road, const product::Interaction& interaction,
                                                 PreparedInteraction prepared, bool recoverable, bool reused,
                                                 bool claimed, const Gathered& gathered) {
  const product::ProductService& service = *road.product;
  auto fresh = co_await product::get_interaction(service, interaction.id);
  if (!fresh) co_return std::unexpected(RunError::from(std::move(fresh.error())));
  const bool submitted = fresh->completion_status == RunStatus::submitted;
  // The row's node is optional, and an empty one compares unequal, so a row that was never bound
  // fails both tests below.
  const bool same_node = fresh->graph_node_id == prepared.graph_node_id.value();
  // The row already carries exactly this preparation, for instance from an earlier binding, so the
  // result is usable although nothing was written now. Node, configuration, digests and receipt
  // must all agree; a single difference means the row describes another preparation.
  if ((recoverable || reused) && submitted && same_node &&
      fresh->harness_configuration_name == prepared.harness_configuration_name &&
      fresh->harness_configuration_digest == prepared.harness_configuration_digest &&
      fresh->effective_execution_digest == prepared.effective_execution_digest && fresh->effective_permission_receipt &&
      same_json_value(fresh->effective_permission_receipt->value(), receipt_value(prepared))) {
    co_return PreparationOutcome{
        PreparationOutcome::Prepared{std::move(prepared), gathered.source.has_value(), gathered.input.has_value()}};
  }
  // Same node, but some receipt differs, such as a changed configuration digest. The start that
  // holds the claim may then overwrite the receipts with its own; an interaction with an
  // invocation source is excluded and falls through to the discard.
  if (claimed && !gathered.source && (gathered.input || reused) && submitted && same_node) {
    auto rebound = co_await rebind_message_receipts(service, interaction.id, prepared);
    if (!rebound) co_return std::unexpected(RunError::from(std::move(rebound.error())));
    if (*rebound) {
      co_return PreparationOutcome{
          PreparationOutcome::Prepared{std::move(prepared), false, gathered.input.has_value()}};
    }
  }
  // Nobody will activate this result, so it is given up before answering. The status read above
  // then separates an interaction that is still submitted from one that has moved on.
  VOSTREK_CO_TRY(discarded, runtime::discard_prepared(*road.runtime, std::move(prepared)), RunError::from);
  co_return submitted ? preserved() : not_preparable();
}

}  // namespace

// Compares more strictly than the library's own equality, which treats 1 and 1.0 as equal: here an
// integer never equals a floating-point number. Member order in objects does not matter, while
// element order in arrays does.
bool same_json_value(const nlohmann::json& left, const nlohmann::json& right) {
  const bool left_integer = left.is_number_integer();
  const bool right_integer = right.is_number_integer();
  // Must come before the type check. The library stores signed and unsigned integers as different
  // types, so a 5 parsed from text and a 5 built from an int would otherwise be reported as
  // different.
  if (left.is_number() && right.is_number()) {
    if (left_integer != right_integer) return false;
    return left == right;
  }
  if (left.type() != right.type()) return false;
  if (left.is_object()) {
    // With equal sizes and unique keys, finding each left member on the right proves that the key
    // sets match, so no second pass from the right is needed.
    if (left.size() != right.size()) return false;
    for (auto member = left.begin(); member != left.end(); ++member) {
      const auto other = right.find(member.key());
      if (other == right.end() || !same_json_value(member.value(), *other)) return false;
    }
    return true;
  }
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (!same_json_value(left[i], right[i])) return false;
    }
    return true;
  }
  return left == right;
}

async::Awaitable<product::ProductResult<std::string>> thread_working_directory(const RunRoad& road,
                                                                               const product::Thread& thread) {
  co_return co_await product::thread_directory(*road.product, thread, road.workspaces_dir);
}

// Replaces the receipts on a row and answers whether the store applied the change. False is not an
// error: after_unapplied_binding then discards the preparation.
async::Awaitable<product::ProductResult<bool>> rebind_message_receipts(const product::ProductService& service,
                                                                       product::InteractionId id,
                                                                       const PreparedInteraction& prepared) {
  storage::sqlite::run_claims::MessageReceipts receipts{
      .graph_node_id = prepared.graph_node_id.value(),
      .harness_configuration_name = prepared.harness_configuration_name,
      .harness_configuration_digest = prepared.harness_configuration_digest,
      .effective_execution_digest = prepared.effective_execution_digest,
      .effective_permission_receipt_json =
          runtime::effective_permission_receipt_text(prepared.effective_permission_receipt),
  };
  auto rebound =
      co_await storage::sqlite::run_claims::rebind_message_receipts(service.store(), id, std::move(receipts));
  co_return product::product_result(std::move(rebound));
}

// Passing already_claimed as true skips the claim step and is taken at its word, so the caller
// must really hold the claim. The result is Prepared, NotPreparable or Preserved; an error means
// that the preparation failed.
async::Awaitable<Outcome> prepare_interaction(const RunRoad& road, const product::Thread& thread,
                                              const product::Interaction& interaction, bool already_claimed) {
  // Tested before the claim, so that without a runtime the row is not moved.
  if (!road.runtime) co_return not_preparable();
  const product::ProductService& service = *road.product;
  const runtime::RuntimeClient& client = *road.runtime;

  bool claimed = already_claimed;
  if (!already_claimed) {
    auto claim = co_await claim_or_resume(service, interaction.id, claimed);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    if (*claim) co_return std::move(**claim);
  }

  Gathered gathered;
  if (auto routed = co_await model_route(road, thread, interaction, gathered); !routed) {
    co_return std::unexpected(std::move(routed.error()));
  }
  if (auto done = co_await gather(road, thread, interaction, gathered); !done) {
    co_return std::unexpected(std::move(done.error()));
  }
  // Decides how failures below are treated: a recoverable interaction is retried or preserved, any
  // other returns its error at once.
  const bool recoverable = gathered.source || gathered.input;
  // Prepares again on the node the interaction already has. Because this requires that there is
  // neither source nor input, reused and recoverable are never both true, and the loop never comes
  // round a second time for a reused node.
  const bool reused = interaction.graph_node_id && !gathered.source && !gathered.input && !gathered.prepared_node;
  // Built once, outside the loop, so each retry sends the same identity, digest and product
  // interaction id, which is what lets a repeat be recognised as the same preparation.
  const runtime::InteractionPreparationRequest request = request_of(thread, interaction, gathered);
  std::optional<graph::NodeId> prepared_node;
  if (gathered.prepared_node) prepared_node = graph::NodeId::unchecked(*gathered.prepared_node);

  for (int attempt = 1;; ++attempt) {
    // Placeholder error; both branches below overwrite it.
    RunResult<PreparedInteraction> made = std::unexpected(RunError::internal(""));
    if (reused) {
      auto preparing = runtime::prepare_existing(client, request, graph::NodeId::unchecked(*interaction.graph_node_id));
      auto prepared = co_await std::move(preparing);
      if (!prepared) {
        made = std::unexpected(RunError::from(std::move(prepared.error())));
      } else {
        made = std::move(*prepared);
      }
    } else {
      auto preparing = runtime::prepare_bound(client, request, prepared_node);
      auto prepared = co_await std::move(preparing);
      if (!prepared) {
        made = std::unexpected(RunError::from(std::move(prepared.error())));
      } else {
        made = std::move(*prepared);
      }
    }
    if (!made) {
      // A reference into `made`, so it must not be read after the error has been moved out. The
      // dereference relies on the error holding a runtime error, as both branches above wrap one.
      const RuntimeError& failure = *made.error().runtime_error();
      if (!recoverable) co_return std::unexpected(std::move(made.error()));
      // On the first attempt a definite refusal is returned as an error. A later attempt follows a
      // preparation that succeeded, so whatever the failure says, the interaction is preserved.
      if (attempt == 1) {
        if (!ambiguous(failure)) co_return std::unexpected(std::move(made.error()));
        write_line("preserving submitted invoke interaction " + interaction.id.to_string() +
                   " after graph preparation ended ambiguously: " + failure.to_string());
        co_return preserved();
      }
      write_line("preserving submitted invoke interaction " + interaction.id.to_string() +
                 " after idempotent graph preparation retry failed: " + failure.to_string());
      co_return preserved();
    }

    PreparedInteraction prepared = std::move(*made);
    // The fields are copied, since `prepared` is still needed afterwards, either for the outcome
    // or for the discard.
    storage::sqlite::interaction_moves::PreparedBinding binding{
        .graph_node_id = prepared.graph_node_id,
        .harness_configuration_name = prepared.harness_configuration_name,
        .harness_configuration_digest = prepared.harness_configuration_digest,
        .effective_execution_digest = prepared.effective_execution_digest,
        .input_children = prepared.input_children,
    };
    auto bound = co_await storage::sqlite::interaction_moves::bind_prepared_interaction(
        service.store(), interaction.id, std::move(binding), receipt_value(prepared));
    // Three results are possible: true means bound, false means that the row did not accept the
    // binding, and an error means that the store failed. Only the error leads to a retry.
    if (bound && *bound) {
      co_return PreparationOutcome{
          PreparationOutcome::Prepared{std::move(prepared), gathered.source.has_value(), gathered.input.has_value()}};
    }
    if (bound) {
      co_return co_await after_unapplied_binding(road, interaction, std::move(prepared), recoverable, reused, claimed,
                                                 gathered);
    }

    const product::ProductError refusal = product::ProductError::from(std::move(bound.error()));
    // Discarding consumes `prepared`, so a retry has to prepare again on the graph server and
    // cannot just repeat the store write.
    auto discarding = runtime::discard_prepared(client, std::move(prepared));
    auto discarded = co_await std::move(discarding);
    // The binding error is the one to report. When the cleanup fails as well, both are joined in
    // one internal error so that neither is lost.
    if (!recoverable) {
      if (discarded) co_return std::unexpected(RunError::from(refusal));
      co_return std::unexpected(
          RunError::internal("could not bind prepared interaction: " + refusal.display() +
                             "; capability cleanup also failed: " + discarded.error().to_string()));
    }
    if (attempt == binding_attempts) {
      const std::string cleanup =
          discarded ? std::string() : "; capability cleanup also failed: " + discarded.error().to_string();
      write_line("preserving submitted invoke interaction " + interaction.id.to_string() +
                 " for idempotent source-pair recovery after product binding failed: " + refusal.display() + cleanup);
      co_return preserved();
    }
    // A failed cleanup is logged and does not stop the retry.
    if (!discarded) {
      write_line("could not revoke an unactivated invoke capability before binding retry: " +
                 discarded.error().to_string());
    }
    // The pause grows with the attempt: 25 ms after the first and 50 ms after the second. The
    // third returns above, so the pauses add up to at most 75 ms.
    co_await pause(binding_pause * attempt);
  }
}

async::Awaitable<RunResult<std::optional<PreparedInteraction>>> prepare_and_claim_interaction(
    const RunRoad& road, const product::Thread& thread, const product::Interaction& interaction, bool already_claimed,
    bool prepare_only) {
  auto outcome = co_await prepare_interaction(road, thread, interaction, already_claimed);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  auto* ready = std::get_if<PreparationOutcome::Prepared>(&outcome->outcome);
  // NotPreparable and Preserved both become an empty result, so a caller that must tell them apart
  // has to use prepare_interaction.
  if (ready == nullptr) co_return std::nullopt;
  // Returned neither claimed for the run nor activated; both are then left to the caller.
  if (prepare_only) co_return std::optional<PreparedInteraction>(std::move(ready->prepared));
  co_return co_await claim_and_activate_prepared_interaction(road, thread, std::move(ready->prepared), interaction,
                                                             ready->from_invocation, ready->has_input_identity);
}

}  // namespace vostrek::app_server::runs
