/*
 * Brings an interaction to a recorded end when its run fails, is stopped early or needs its output
 * checked. The usual path first cleans up on the runtime side and then writes the outcome to the
 * store; if the cleanup cannot be confirmed, the row gets a quarantine text instead of a plain
 * failure. Runtime reads and the quarantine write are retried a bounded number of times, while the
 * other store writes are tried once and their errors go to standard error. The coroutines keep
 * their reference parameters across suspensions, so callers must keep those objects alive until
 * the await ends.
 */
#include "app_server/runs/settlement.h"

#include <cstdio>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/storage/sqlite/runs/attempt_records.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;

namespace {

void settlement_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The pause grows linearly with the number of the failed try: one settlement_retry_pause after the
// first, two after the second. Callers therefore count their tries from 1, as a zero would mean no
// pause.
asio::awaitable<void> settlement_pause(int failed_try) {
  asio::steady_timer timer(co_await asio::this_coro::executor, settlement_retry_pause * failed_try);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string interaction_text(const product::Interaction& interaction) { return interaction.id.to_string(); }

// "None", or "Some(" and the error's debug form and ")"; never a token.
std::string optional_error_text(const std::optional<runtime::RuntimeError>& error) {
  if (!error) return "None";
  return "Some(" + error->debug_string() + ")";
}

}  // namespace

// The quarantine in record_reconciliation_pending and the one for an early Stop with an attempt
// both build their text here, so their rows begin with the same prefix.
std::string reconciliation_pending_text(std::string_view failure) {
  return std::string(product::quarantine_prefix) + " " + std::string(failure);
}

// Succeeds when either step does: the node's capabilities are invalidated only if the discard
// fails, and that alone is then enough. The error appears only when both fail and names both
// causes, so a caller that gets it must assume the preparation may still be live.
asio::awaitable<std::expected<void, std::string>> discard_model_preparation(
    const runtime::RuntimeClient& client, const runtime::PreparedInteraction& prepared) {
  auto discarding = runtime::discard_prepared(client, prepared);
  auto discarded = co_await std::move(discarding);
  if (discarded) co_return std::expected<void, std::string>{};
  auto invalidating = runtime::invalidate_node_capabilities(client, prepared.graph_node_id);
  auto invalidated = co_await std::move(invalidating);
  if (invalidated) co_return std::expected<void, std::string>{};
  co_return std::unexpected("model preparation cleanup failed (" + discarded.error().to_string() +
                            "); node capability invalidation also failed: " + invalidated.error().to_string());
}

asio::awaitable<void> record_background_failure(const product::ProductService& product, const product::Thread& thread,
                                                const product::Interaction& interaction, std::string failure) {
  // Written before the store is touched, so the cause is on standard error even if the write below
  // fails.
  settlement_line("interaction " + interaction_text(interaction) + " completion failed in the backend: " + failure);
  auto failing = fail_interaction_completion(product, interaction.id, thread.harness_configuration_name, failure);
  auto failed = co_await std::move(failing);
  if (!failed) {
    // The original failure is repeated because the row could not take it, which leaves this line
    // as its record.
    settlement_line("could not persist failed interaction " + interaction_text(interaction) + ": " +
                    failed.error().display() + "; original failure: " + failure);
  } else if (!*failed) {
    // A false result is no error: the interaction had already reached a terminal state, and that
    // outcome stands.
    settlement_line("interaction " + interaction_text(interaction) +
                    " became terminal before its failure could be recorded");
  }
}

// Without an attempt there is no lease to reconcile and nothing happens. When the lease does not
// settle at once, the work passes to the reconciler, if the service has one; the caller is told
// nothing either way.
asio::awaitable<void> release_terminal_admission(const InteractionExecutionService& service,
                                                 std::optional<std::int64_t> attempt_id) {
  if (!attempt_id) co_return;
  auto reconciling = reconcile_terminal_execution_lease(service.product, service.runtime, *attempt_id);
  const bool settled = co_await std::move(reconciling);
  if (!settled && service.reconciler) service.reconciler->schedule();
}

asio::awaitable<runtime::RuntimeResult<std::optional<nlohmann::json>>> wait_for_completion_output(
    const runtime::RuntimeClient& client, graph::NodeId graph_interaction, product::InteractionId interaction) {
  for (int attempt = 1;; ++attempt) {
    auto reading = runtime::completion_output(client, graph_interaction);
    auto output = co_await std::move(reading);
    // Only errors are retried. A read that succeeds with an empty optional is returned at once, so
    // callers must tell "no output" from a failed read. The last try returns its error before any
    // pause: with a limit of 3 there would be three reads and two pauses.
    if (output || attempt == settlement_tries) co_return output;
    settlement_line("canonical output read failed for product interaction " + interaction.to_string() + ": " +
                    output.error().to_string() + "; retrying");
    co_await settlement_pause(attempt);
  }
}

asio::awaitable<void> fail_prepared_before_launch(const InteractionExecutionService& service,
                                                  const product::Thread& thread,
                                                  const product::Interaction& interaction,
                                                  const runtime::PreparedInteraction& prepared, std::string failure) {
  // The discard comes before any write because its result decides what the row says: a plain
  // failure when the preparation is gone, a quarantine carrying both causes when it may remain.
  auto discarding = discard_model_preparation(service.runtime, prepared);
  auto discarded = co_await std::move(discarding);
  if (discarded) {
    auto pending_record_background_failure =
        record_background_failure(service.product, thread, interaction, std::move(failure));
    co_await std::move(pending_record_background_failure);
  } else {
    // `failure` is still whole here, since only the other branch moves it.
    auto pending_record_reconciliation_pending =
        record_reconciliation_pending(service, thread, interaction, failure + "; " + discarded.error());
    co_await std::move(pending_record_reconciliation_pending);
  }
}

asio::awaitable<void> stop_before_native_execution(const InteractionExecutionService& service,
                                                   const product::Thread& thread,
                                                   const product::Interaction& interaction,
                                                   const runtime::PreparedInteraction& prepared,
                                                   std::optional<std::int64_t> attempt_id) {
  // Stops the graph completion and discards the preparation, and marks the interaction stopped
  // only when both succeeded. The discard runs even after a failed stop, so that one fault does
  // not leave the other half undone, and both results are kept for the failure text.
  auto stopping = runtime::stop_graph_completion(service.runtime, prepared.graph_node_id,
                                                 "product-stop:" + interaction_text(interaction));
  auto stopped = co_await std::move(stopping);
  auto discarding = runtime::discard_prepared(service.runtime, prepared);
  auto discarded = co_await std::move(discarding);
  std::optional<std::string> failure;
  if (!stopped || !discarded) {
    std::optional<runtime::RuntimeError> graph_error;
    std::optional<runtime::RuntimeError> cleanup_error;
    if (!stopped) graph_error = stopped.error();
    if (!discarded) cleanup_error = discarded.error();
    // Both halves are always named, so a stop that worked beside a failed discard reads
    // "graph=None; cleanup=Some(...)".
    failure = "Could not confirm Stop before execution: graph=" + optional_error_text(graph_error) +
              "; cleanup=" + optional_error_text(cleanup_error);
  } else {
    auto finishing =
        storage::sqlite::interaction_moves::finish_interaction_stopped(service.product.store(), interaction.id);
    auto finished = co_await std::move(finishing);
    // A failed store write joins the same path as a failed runtime step, so it too ends in a
    // quarantine.
    if (!finished) failure = finished.error().display();
  }
  // With an attempt, the interaction and the attempt are failed through one store call, tried
  // once. Without one, only the interaction is quarantined, with retries.
  if (failure && attempt_id) {
    // The text carries the quarantine prefix, and return_to_unsent stays false so that an
    // unconfirmed stop is not offered as unsent. The effect boundary is "none" because this path
    // ends before native execution.
    storage::sqlite::attempt_records::AttemptFailure quarantined{
        .interaction_id = interaction.id,
        .attempt_id = *attempt_id,
        .graph_node_id = prepared.graph_node_id.value(),
        .harness_configuration_name = thread.harness_configuration_name,
        .error = reconciliation_pending_text(*failure),
        .outcome = "execution_failed",
        .failure_category = "execution_failed",
        .effect_boundary = "none",
        .return_to_unsent = false,
    };
    auto failing = storage::sqlite::attempt_records::fail_interaction_completion_with_attempt(service.product.store(),
                                                                                              std::move(quarantined));
    auto failed = co_await std::move(failing);
    if (!failed) {
      settlement_line("could not finalize early Stop attempt " + std::to_string(*attempt_id) + ": " +
                      failed.error().display());
    }
  } else if (failure) {
    auto pending_record_reconciliation_pending =
        record_reconciliation_pending(service, thread, interaction, std::move(*failure));
    co_await std::move(pending_record_reconciliation_pending);
  }
  // Runs on every path, after the outcome has been written or its write has failed, because the
  // lease is reconciled as that of a terminal attempt.
  auto pending_release_terminal_admission = release_terminal_admission(service, attempt_id);
  co_await std::move(pending_release_terminal_admission);
}

// Makes two checks: the output must name the prepared node, and the graph's metadata must show
// that node with the expected invocation. The first needs no read, so a wrong output is refused
// before the runtime is asked.
asio::awaitable<std::expected<void, std::string>> verify_canonical_interaction(
    std::optional<runtime::PreparedInvocation> expected_invocation, const runtime::RuntimeClient& client,
    const nlohmann::json& completion_output, graph::NodeId graph_interaction) {
  const std::int64_t node = graph_interaction.value();
  // For anything but an object the end iterator stands in for "not found", so a null or an array
  // is refused like a missing nodeId.
  const auto named = completion_output.is_object() ? completion_output.find("nodeId") : completion_output.end();
  // The order of the tests matters. JSON integers may be stored unsigned, and one above INT64_MAX
  // would turn negative when read as signed: 18446744073709551615 would pass for -1. Strings and
  // fractions such as 7.0 are refused too.
  const bool names_node = named != completion_output.end() && named->is_number_integer() &&
                          !(named->is_number_unsigned() && named->get<std::uint64_t>() > INT64_MAX) &&
                          named->get<std::int64_t>() == node;
  if (!names_node) {
    co_return std::unexpected(std::string("completion output nodeId does not match the prepared graph interaction"));
  }
  for (int attempt = 1;; ++attempt) {
    auto reading = runtime::interaction_metadata(client, graph_interaction);
    auto metadata = co_await std::move(reading);
    if (metadata) {
      // A mismatch is a definite answer and is returned without a retry; only failed reads go
      // round again. An empty expected invocation matches only metadata that has none.
      if (metadata->node_id != node || metadata->invocation != expected_invocation) {
        co_return std::unexpected(std::string("graph interaction lease provenance does not match product history"));
      }
      co_return std::expected<void, std::string>{};
    }
    if (attempt == settlement_tries) co_return std::unexpected(metadata.error().to_string());
    settlement_line("canonical metadata read failed for graph interaction " + std::to_string(node) + ": " +
                    metadata.error().to_string() + "; retrying");
    co_await settlement_pause(attempt);
  }
}

// Unlike record_background_failure this write is retried, as it is what marks an interaction whose
// cleanup is unconfirmed. The text is built once, so each try writes the same row content.
asio::awaitable<void> record_reconciliation_pending(const InteractionExecutionService& service,
                                                    const product::Thread& thread,
                                                    const product::Interaction& interaction, std::string failure) {
  const std::string quarantine = reconciliation_pending_text(failure);
  for (int attempt = 1;; ++attempt) {
    auto failing =
        fail_interaction_completion(service.product, interaction.id, thread.harness_configuration_name, quarantine);
    auto failed = co_await std::move(failing);
    // Success of the call is enough, even when it reports that the interaction was already
    // terminal.
    if (failed) co_return;
    if (attempt == settlement_tries) {
      // After the last try nothing is returned to the caller: this line is all that tells of the
      // missing quarantine.
      settlement_line("could not quarantine interaction " + interaction_text(interaction) +
                      " after bounded retries: " + failed.error().display() + "; original failure: " + quarantine);
      co_return;
    }
    settlement_line("could not quarantine interaction " + interaction_text(interaction) + ": " +
                    failed.error().display() + "; retrying");
    co_await settlement_pause(attempt);
  }
}

// The failure text goes only to standard error; the store call is not given it. The call is tried
// once, and if it fails the interaction is left as the store has it.
asio::awaitable<void> return_model_failure_to_unsent(const InteractionExecutionService& service,
                                                     const product::Thread& thread,
                                                     const product::Interaction& interaction, std::string failure) {
  settlement_line("interaction " + interaction_text(interaction) +
                  " model execution failed; returning it to unsent while preserving any durable effects: " + failure);
  auto returning = storage::sqlite::attempt_records::return_interaction_to_unsent(
      service.product.store(), interaction.id, thread.harness_configuration_name);
  auto returned = co_await std::move(returning);
  if (!returned) {
    settlement_line("could not return interaction " + interaction_text(interaction) +
                    " to unsent: " + returned.error().display() + "; original failure: " + failure);
  }
}

asio::awaitable<void> record_pre_execution_model_failure_to_unsent(const InteractionExecutionService& service,
                                                                   const product::Thread& thread,
                                                                   const product::Interaction& interaction,
                                                                   std::string failure,
                                                                   PreExecutionModelFailureDetails details) {
  settlement_line("interaction " + interaction_text(interaction) +
                  " failed before model execution; preserving its immutable attempt receipt and returning it to "
                  "unsent: " +
                  failure);
  // `failure` is copied into the receipt, not moved, because the fallback below quotes it again.
  // The parts of `details` are moved, so they are spent after this.
  storage::sqlite::attempt_records::PreExecutionModelFailure receipt{
      .interaction_id = interaction.id,
      .model_selection = std::move(details.model_selection),
      .execution_selection = std::move(details.execution_selection),
      .adapter_implementation_version = details.adapter_implementation_version,
      .harness_configuration_name = thread.harness_configuration_name,
      .harness_policy = std::move(details.harness_policy),
      .failure_category = std::move(details.failure_category),
      .error = failure,
  };
  auto recording =
      storage::sqlite::attempt_records::record_pre_execution_model_failure(service.product.store(), std::move(receipt));
  auto recorded = co_await std::move(recording);
  if (!recorded) {
    // Without a stored receipt the interaction is recorded as failed instead, with a text that
    // joins the model failure and the store error, so neither cause is lost.
    auto pending_record_background_failure =
        record_background_failure(service.product, thread, interaction,
                                  "pre-execution model failure (" + failure +
                                      "); attempt receipt persistence failed: " + recorded.error().display());
    co_await std::move(pending_record_background_failure);
  }
}

}  // namespace vostrek::app_server::runs
