/*
 * Takes a prepared run through the mutability check, the claim and the activation, in that order.
 * Once a runtime is known to be present, each way out either returns the activated run or has
 * first tried to revoke the capability. An empty result means there is nothing to run now and is
 * not an error. When the revocation fails too, its text is joined to the first failure's, so
 * neither is lost.
 */
#include "app_server/runs/prepared_claim.h"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/runs/run_claims.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using runtime::PreparedInteraction;

namespace {

using Claimed = RunResult<std::optional<PreparedInteraction>>;

// A claim that did not take, or failed with `claim_error`: the capability
// is revoked first.
asio::awaitable<Claimed> discard_unclaimed(const runtime::RuntimeClient& client, PreparedInteraction prepared,
                                           std::optional<product::ProductError> claim_error) {
  // The revocation runs first because its outcome shapes the answer. A claim error is returned
  // alone if the revocation worked and as an internal error naming both if it did not; without a
  // claim error, only a failed revocation is an error, and otherwise the result is empty.
  auto discarding = runtime::discard_prepared(client, std::move(prepared));
  auto discarded = co_await std::move(discarding);
  if (claim_error) {
    if (discarded) co_return std::unexpected(RunError::from(std::move(*claim_error)));
    co_return std::unexpected(RunError::internal("could not claim prepared interaction: " + claim_error->display() +
                                                 "; capability cleanup also failed: " + discarded.error().to_string()));
  }
  if (!discarded) co_return std::unexpected(RunError::from(std::move(discarded.error())));
  co_return std::nullopt;
}

}  // namespace

async::Awaitable<product::ProductResult<bool>> claim_interaction_running(const product::ProductService& service,
                                                                         product::InteractionId id,
                                                                         std::string harness_configuration_name) {
  auto claimed = co_await storage::sqlite::run_claims::claim_interaction_running(service.store(), id,
                                                                                 std::move(harness_configuration_name));
  co_return product::product_result(std::move(claimed));
}

async::Awaitable<Claimed> claim_and_activate_prepared_interaction(const RunRoad& road, const product::Thread& thread,
                                                                  PreparedInteraction prepared,
                                                                  const product::Interaction& interaction,
                                                                  bool from_invocation, bool has_input_identity) {
  if (!road.runtime) co_return std::unexpected(RunError::invalid("Pellinorvaste runtime is unavailable"));
  const runtime::RuntimeClient& client = *road.runtime;
  const product::ProductService& service = *road.product;

  // An imported conversation's message is refused as a claim error.
  auto mutability = co_await ensure_interaction_mutable(service, interaction.id);
  // Checked before the claim, so a refused interaction is never moved to \"running\" by this
  // function.
  if (!mutability) co_return co_await discard_unclaimed(client, std::move(prepared), std::move(mutability.error()));
  auto claimed = co_await claim_interaction_running(service, interaction.id, thread.harness_configuration_name);
  if (!claimed) co_return co_await discard_unclaimed(client, std::move(prepared), std::move(claimed.error()));
  // The claim went through without error but moved nothing, so no claim error is passed and a
  // clean revocation ends in an empty result.
  if (!*claimed) co_return co_await discard_unclaimed(client, std::move(prepared), std::nullopt);

  // `prepared` is not moved here, because it is needed on both outcomes: returned on success,
  // revoked on failure.
  auto activating = runtime::activate_prepared(client, prepared);
  auto activated = co_await std::move(activating);
  if (activated) co_return std::optional<PreparedInteraction>(std::move(prepared));

  const runtime::RuntimeError& failure = activated.error();
  // Taken from the activation failure alone; how the revocation below turns out does not affect
  // it.
  const bool retryable = failure.is_retryable_startup_failure();
  auto discarding = runtime::discard_prepared(client, std::move(prepared));
  auto discarded = co_await std::move(discarding);
  std::string text = "Graph capability activation failed before execution: " + failure.to_string();
  if (!discarded) text += "; capability cleanup also failed: " + discarded.error().to_string();

  // Stays 0 for a run that is neither an invocation nor identified, so such a run always ends in
  // an error below. When both flags are set, the invocation kind wins.
  std::int64_t preserved = 0;
  if (from_invocation || has_input_identity) {
    const auto kind = from_invocation ? storage::sqlite::run_claims::PreservedKind::invocation
                                      : storage::sqlite::run_claims::PreservedKind::identified;
    auto moved =
        co_await storage::sqlite::run_claims::preserve_failed_activation(service.store(), interaction.id, kind, text);
    if (!moved) co_return std::unexpected(RunError::from(std::move(moved.error())));
    preserved = *moved;
  }
  // Both conditions are needed for the quiet empty result: a transient cause, and a count of
  // exactly 1 from the store. A transient failure with a count of 0 is still reported as an error.
  if (retryable && preserved == 1) {
    write_line("preserving submitted invoke interaction " + interaction.id.to_string() +
               " after retryable capability activation failure: " + text);
    co_return std::nullopt;
  }
  // With the capability revoked, the activation failure is the whole answer. Otherwise the text
  // starts with the quarantine prefix and names both failures.
  if (discarded) co_return std::unexpected(RunError::from(failure));
  co_return std::unexpected(RunError::internal(std::string(product::quarantine_prefix) +
                                               " could not activate prepared interaction: " + failure.to_string() +
                                               "; capability cleanup also failed: " + discarded.error().to_string()));
}

}  // namespace vostrek::app_server::runs
