/*
 * Gathers and checks everything a retry depends on, then hands the store a single claim as the
 * last step, so a refusal on the way leaves the interaction unchanged. The interaction leads to
 * its thread, the thread to its draft and project, and these together with the retry's own content
 * go into the input digest.
 */
#include "app_server/runs/control/retry_claim.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/records/interaction_input.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

using product::ProductError;
using product::ProductResult;
using product::ProductService;
using product::Thread;
using product::ThreadId;

namespace {

namespace attempts = storage::sqlite::attempts;

// The claim's two refusals of what the client sent are the client's to
// correct, not a fault of the store.
ProductError retry_claim_error(storage::StorageError error) {
  if (const auto* broken = error.get_if<storage::StorageError::IncompatibleSchema>()) {
    // Both refusals arrive under the same error kind as other schema errors, so the text alone
    // tells them apart. It has to stay equal to the store's constants, or the client's mistake is
    // reported as a store error.
    if (broken->text == attempts::retry_confirmation_ids_invalid ||
        broken->text == attempts::retry_confirmations_reused) {
      return ProductError::invalid_input(broken->text);
    }
  }
  return ProductError::from(std::move(error));
}

}  // namespace

async::Awaitable<ProductResult<bool>> claim_interaction_retry(const ProductService& service, const Thread& thread,
                                                              InteractionRetry retry) {
  auto identity = product::required(retry.input_id, "inputId");
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  VOSTREK_CO_TRY(interaction, product::get_interaction(service, retry.interaction_id));
  // The draft and project follow the interaction's own thread; the `thread` argument supplies only
  // the harness configuration name.
  const ThreadId thread_id = interaction->thread_id;

  VOSTREK_CO_TRY(draft, product::action_input_draft(service, thread_id));
  // One shared occurrence is enough to refuse. With draft attachments A and B, a composer offering
  // B and C is refused, while one offering only C passes; an empty list on either side passes too.
  const bool carries_committed =
      std::ranges::any_of(draft->attachments, [&](const product::ActionInputAttachment& attachment) {
        return std::ranges::find(retry.composer_occurrences, attachment.occurrence) != retry.composer_occurrences.end();
      });
  if (carries_committed) {
    co_return std::unexpected(ProductError::catalog(
        product::CatalogError::invalid(retry_committed_inputs_code, retry_committed_inputs_message)));
  }
  auto inputs = product::submitted_inputs_from_attachments(draft->attachments, retry.composer_occurrences);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // Serves as a check only: a failure refuses the retry, but the revision it yields is not put
  // into the claim.
  auto reservation =
      product::input_draft_reservation_revision(retry.input_draft_revision, draft->revision, !inputs->empty());
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));

  VOSTREK_CO_TRY(project, product::thread_project_path(service, thread_id));
  // A view into `project`, which must outlive the digest call; it stays empty for a thread without
  // a project path.
  std::optional<std::string_view> project_path;
  if (*project) project_path = **project;
  // Computed before the claim is built, because the text and contexts it reads are moved out of
  // `retry` there. The snapshots reach the claim only through this digest.
  auto digest = product::validated_interaction_input_digest(retry.text, retry.contexts, retry.context_snapshots,
                                                            *inputs, project_path);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  attempts::InteractionRetryClaim claim{.interaction_id = retry.interaction_id,
                                        .attempt_id = retry.attempt_id,
                                        .text = std::move(retry.text),
                                        .input_identity = std::move(*identity),
                                        .input_digest = std::move(*digest),
                                        .contexts = std::move(retry.contexts),
                                        .context_confirmation_ids = std::move(retry.context_confirmation_ids),
                                        .model_selection = std::move(retry.model_selection),
                                        .harness_configuration_name = thread.harness_configuration_name};
  VOSTREK_CO_TRY(claimed, attempts::claim_interaction_retry(service.store(), std::move(claim)), retry_claim_error);
  co_return *claimed;
}

}  // namespace vostrek::app_server::runs
