/*
 * Carries a message from the request to a started run. send_message reads the thread and its
 * composer draft, applies the operator, selection and context checks, resolves the context
 * snapshots, then stores the interaction and starts its run. Checks made before the storing step
 * can refuse without leaving anything to discard; a start that fails after it goes through
 * send_discard when the message has an input id. Helpers hand back RunError values, and for sends
 * with contexts several paths narrow these to the preserved-draft answer after logging the cause.
 */
#include "app_server/runs/message_send.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/composer/composer_occurrences.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/interaction_sends.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/co_try.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runs {

namespace {

namespace asio = boost::asio;
using product::Interaction;
using product::ProductError;

constexpr std::string_view send_imported = "imported conversations are immutable";
constexpr std::string_view send_operator_overreach =
    "input operator Send may submit only its scoped committed input draft";
constexpr std::string_view send_operator_outside = "input draft contains values outside this operator session";
constexpr std::string_view send_revision_without_identity = "inputDraftRevision requires inputId";
constexpr std::string_view send_confirmations_without_contexts = "contextConfirmationIds require at least one context";
constexpr std::string_view send_runtime_unavailable = "Pellinorvaste runtime is unavailable";
constexpr std::string_view send_snapshot_mismatch =
    "canonical context occurrence returned a different or non-accepted target snapshot";

// Carries no cause, so each path that answers with it writes the real failure to the log first; a
// new caller has to do the same or the reason is lost.
RunError send_preserved() { return RunError::internal(draft_preserved); }

bool send_in(const std::vector<graph::PresentingInputOccurrence>& occurrences,
             const graph::PresentingInputOccurrence& occurrence) {
  return std::ranges::find(occurrences, occurrence) != occurrences.end();
}

// Whether the creation's refusal keeps its own answer for a send with
// contexts: the catalog's, a refused input value and the draft conflicts.
bool send_keeps_answer(const ProductError& error) {
  // These two alternatives are tested first because they are not storage errors; the test below
  // would otherwise turn them into the preserved-draft answer.
  if (error.get_if<ProductError::Catalog>() || error.get_if<ProductError::InputValidation>()) return true;
  const auto* stored = error.get_if<ProductError::Storage>();
  if (stored == nullptr) return false;
  using Kind = storage::StorageError::Kind;
  const auto kind = stored->error.kind();
  // A catalog refusal can also arrive wrapped as a storage error, so the kind is tested here as
  // well as the alternative above.
  return kind == Kind::catalog || kind == Kind::context_draft_conflict || kind == Kind::action_input_draft_conflict;
}

// The visible thread's row, once for the whole send: its imported flag,
// harness and project, never its messages.
asio::awaitable<RunResult<product::Thread>> send_thread(const RunStart& start, product::ThreadId thread_id) {
  // The macro awaits the read and leaves this coroutine on failure, with RunError::from converting
  // the error; past this line `read` holds a value and may be dereferenced.
  VOSTREK_CO_TRY(read, product::visible_thread(*start.road.product, thread_id), RunError::from);
  co_return std::move(*read);
}

// Whether the run may go without a model selection.
asio::awaitable<RunResult<bool>> send_selection_may_be_omitted(const RunStart& start, const product::Thread& thread) {
  // Settled from cheapest to dearest: without the override permission the answer is false and
  // nothing is read. With it, a thread that has no selection gives true, and a thread that has one
  // gives whatever its harness says about using the configuration's model.
  if (!start.road.allow_harness_override) co_return false;
  VOSTREK_CO_TRY(selected, product::thread_has_model_selection(*start.road.product, thread.id), RunError::from);
  if (!*selected) co_return true;
  VOSTREK_CO_TRY(uses,
                 product::harness_uses_configuration_model(*start.road.product, thread.harness_configuration_name),
                 RunError::from);
  co_return *uses;
}

// The identified creation's refusal as the send answers it.
RunError send_creation_error(ProductError error, bool with_contexts) {
  // Without contexts the creation's error keeps its own answer; only a send with contexts has the
  // unexpected ones replaced.
  if (with_contexts && !send_keeps_answer(error)) {
    write_line("context-bearing interaction was rejected before graph preparation: " + error.display());
    return send_preserved();
  }
  return RunError::from(std::move(error));
}

// After a failed start of an identified send: the message goes again while
// it is unbound, when the client may correct it or it consumed
// confirmations.
asio::awaitable<void> send_discard(const RunStart& start, const Interaction& interaction, const RunError& error,
                                   bool consumed_confirmations) {
  const auto answer = error.answer();
  write_line("identified interaction " + interaction.id.to_string() +
             " failed before graph binding: " + answer.diagnostic);
  // Logging comes before this test, so the failure is on record even when the interaction stays.
  // An error that is no client refusal, on a send without confirmations, leaves the stored
  // interaction in place.
  if (!error.client_refusal() && !consumed_confirmations) co_return;
  auto discarding = product::discard_unbound_interaction_input(*start.road.product, interaction.id);
  auto discarded = co_await std::move(discarding);
  // A failed discard is only logged: the function returns nothing, and the caller still answers
  // for the failed start.
  if (!discarded) {
    write_line("could not discard invalid identified interaction " + interaction.id.to_string() + ": " +
               discarded.error().display());
  }
}

}  // namespace

// The family is checked before the provider, so a request wrong in both gets the family's refusal.
// A request left at its default familyId of 0 is refused here, while modelId passes through
// unexamined.
RunResult<product::InteractionModelSelection> interaction_model_selection_try_from(
    const ModelSelectionRequest& request) {
  auto family = product::ModelFamilyId::try_from_value(request.family_id);
  if (!family) return std::unexpected(RunError::from(ProductError::catalog(std::move(family.error()))));
  if (auto stable = product::validate_stable_id(request.provider_id, "providerId"); !stable) {
    return std::unexpected(RunError::from(ProductError::catalog(std::move(stable.error()))));
  }
  return product::InteractionModelSelection{
      .family_id = *family, .provider_id = product::ProviderId(request.provider_id), .model_id = request.model_id};
}

// Uses the unchecked id constructors, so it must run after canonical_context_snapshots has
// accepted the same contexts; send_message keeps that order.
std::vector<product::InteractionContextIntent> context_intents(const std::vector<ContextIntentRequest>& contexts) {
  std::vector<product::InteractionContextIntent> intents;
  intents.reserve(contexts.size());
  for (const auto& context : contexts) {
    intents.push_back(
        {.target = {.node_id = graph::NodeId::unchecked(context.target.node_id),
                    .source_interaction_node_id = graph::NodeId::unchecked(context.target.source_interaction_node_id),
                    .source_layer_id = graph::LayerId::unchecked(context.target.source_layer_id)},
         .annotations = context.annotations});
  }
  return intents;
}

// Works strictly one context after another and stops at the first failure, dropping the snapshots
// gathered so far. With two contexts of which the second has nodeId 0, the first snapshot is still
// fetched before the second is refused.
asio::awaitable<RunResult<std::vector<graph::InteractionInputNode>>> canonical_context_snapshots(
    const RunStart& start, std::span<const ContextIntentRequest> contexts) {
  std::vector<graph::InteractionInputNode> snapshots;
  // Returns before the runtime test, so a message without contexts is not refused here when there
  // is no runtime.
  if (contexts.empty()) co_return snapshots;
  if (!start.road.runtime) co_return std::unexpected(RunError::invalid(send_runtime_unavailable));
  for (const auto& context : contexts) {
    const auto& sent = context.target;
    if (sent.node_id < 1) co_return std::unexpected(RunError::invalid("context target nodeId must be positive"));
    if (sent.source_interaction_node_id < 1) {
      co_return std::unexpected(RunError::invalid("context sourceInteractionNodeId must be positive"));
    }
    if (sent.source_layer_id < 1) {
      co_return std::unexpected(RunError::invalid("context sourceLayerId must be positive"));
    }
    // The unchecked constructors are fine at this point because the three tests above have just
    // ruled out ids below 1.
    const graph::InteractionContextTarget target{
        .node_id = graph::NodeId::unchecked(sent.node_id),
        .source_interaction_node_id = graph::NodeId::unchecked(sent.source_interaction_node_id),
        .source_layer_id = graph::LayerId::unchecked(sent.source_layer_id)};
    VOSTREK_CO_TRY(snapshot, runtime::canonical_context_occurrence(*start.road.runtime, target), RunError::from);
    // The reply is compared with the request rather than taken as it comes: a snapshot of another
    // node, or one in a state other than accepted, would otherwise be stored as this message's
    // context.
    if (snapshot->id != target.node_id || snapshot->state != graph::RecordState::accepted) {
      co_return std::unexpected(RunError::from(runtime::RuntimeError::protocol(std::string(send_snapshot_mismatch))));
    }
    // Appending in loop order keeps snapshot i matched to context i, and the creation receives
    // both lists.
    snapshots.push_back(std::move(*snapshot));
  }
  co_return snapshots;
}

RunError context_snapshot_api_error(RunError error) {
  if (error.client_refusal()) return error;
  write_line("context-bearing interaction snapshot resolution failed: " + error.answer().diagnostic);
  return send_preserved();
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions; the references and moves below rely on that.
asio::awaitable<RunResult<Interaction>> send_message(RunStart start, MessageSender sender, product::ThreadId thread_id,
                                                     MessageSend request) {
  const auto& product = *start.road.product;
  if (thread_id < 1) co_return std::unexpected(RunError::invalid("thread id must be a positive integer"));

  // The thread, its composer draft and the answers still open to it.
  VOSTREK_CO_TRY(thread, send_thread(start, thread_id));
  if (thread->imported) co_return std::unexpected(RunError::invalid(send_imported));
  VOSTREK_CO_TRY(draft, product::action_input_draft(product, thread_id), RunError::from);
  // The runtime pointer may be null here. That is not refused up front; the error reports it
  // through runtime_missing(), which gets its own message below.
  auto offering = product::composer_occurrences(start.road.runtime.get(), *thread, *draft);
  auto offered = co_await std::move(offering);
  if (!offered) {
    if (offered.error().runtime_missing()) {
      co_return std::unexpected(RunError::internal(product::input_scope_runtime_unavailable_message));
    }
    // Dereferences product_error() without a test, relying on it being set whenever
    // runtime_missing() is false.
    co_return std::unexpected(RunError::from(*offered.error().product_error()));
  }
  const std::vector<graph::PresentingInputOccurrence> occurrences = std::move(*offered);

  // An operator sends exactly its scoped committed draft.
  if (sender.operator_scope) {
    // An operator may add nothing of its own: text of white space alone passes, \"ok\" does not,
    // and both inputId and inputDraftRevision must be present to name the committed draft.
    if (!text::trim_white_space(request.text).empty() || request.model_selection || !request.contexts.empty() ||
        !request.context_confirmation_ids.empty() || !request.input_id || !request.input_draft_revision) {
      co_return std::unexpected(RunError::invalid(send_operator_overreach));
    }
    // The empty case needs its own test, because any_of over no elements is false and would let
    // the operator through. With a scope of A and B, occurrences of A alone pass, while A and C
    // are refused for C.
    const bool outside = occurrences.empty() || std::ranges::any_of(occurrences, [&](const auto& occurrence) {
                           return !send_in(*sender.operator_scope, occurrence);
                         });
    if (outside) co_return std::unexpected(RunError::not_found(send_operator_outside));
  }
  // Only a desktop send can still fail here, since the operator branch has already required
  // inputId.
  if (request.input_draft_revision && !request.input_id) {
    co_return std::unexpected(RunError::invalid(send_revision_without_identity));
  }

  // The model selection.
  std::optional<product::InteractionModelSelection> selection;
  if (request.model_selection) {
    auto converted = interaction_model_selection_try_from(*request.model_selection);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    selection = std::move(*converted);
  }
  // Asked even when a selection was sent; the result only matters for the requirement computed
  // below.
  VOSTREK_CO_TRY(may_omit, send_selection_may_be_omitted(start, *thread));
  if (selection) {
    auto validating =
        product::validate_interaction_model_selection(product, thread->harness_configuration_name, *selection);
    VOSTREK_CO_TRY(valid, std::move(validating), RunError::from);
  }
  // When the product requires a selection, a thread that may omit it still yields false here; when
  // the product does not, the result is false whatever the thread says.
  const bool selection_required = product.model_selection_required() && !*may_omit;

  // The contexts and their canonical snapshots.
  if (!request.context_confirmation_ids.empty() && request.contexts.empty()) {
    co_return std::unexpected(RunError::invalid(send_confirmations_without_contexts));
  }
  const bool with_contexts = !request.contexts.empty();
  // From here on a send with contexts always has an inputId, so the branch that creates without
  // identity below has no contexts to lose.
  if (with_contexts && !request.input_id) {
    write_line("rejected context-bearing interaction without a stable inputId");
    co_return std::unexpected(send_preserved());
  }
  VOSTREK_CO_TRY(snapshots, canonical_context_snapshots(start, request.contexts), context_snapshot_api_error);

  // The interaction.
  const bool identified = request.input_id.has_value();
  // Read before the confirmation ids are moved into the identified send; afterwards the vector
  // could no longer tell whether there were any.
  const bool consumed_confirmations = !request.context_confirmation_ids.empty();
  std::optional<Interaction> created;
  if (!identified) {
    VOSTREK_CO_TRY(stored, product::create_interaction(product, *thread, request.text, selection, selection_required),
                   RunError::from);
    created = std::move(*stored);
  } else {
    // The draft, confirmation ids and snapshots are moved out here and must not be read again. The
    // occurrences were derived from this same draft, so the two are handed over as a matching
    // pair.
    product::IdentifiedSend send{.thread = *thread,
                                 .draft = std::move(*draft),
                                 .text = request.text,
                                 .input_id = *request.input_id,
                                 .contexts = context_intents(request.contexts),
                                 .context_confirmation_ids = std::move(request.context_confirmation_ids),
                                 .input_draft_revision = request.input_draft_revision,
                                 .model_selection = selection,
                                 .require_model_selection = selection_required,
                                 .composer_occurrences = occurrences,
                                 .context_snapshots = std::move(*snapshots)};
    auto creating = product::create_identified_interaction(product, std::move(send));
    auto stored = co_await std::move(creating);
    if (!stored) co_return std::unexpected(send_creation_error(std::move(stored.error()), with_contexts));
    created = std::move(*stored);
  }

  // Its run.
  auto starting = start_interaction(start, *thread, *created, !identified);
  auto started = co_await std::move(starting);
  // A message without an inputId returns its start error as it is, with no discard.
  if (started || !identified) co_return started;
  auto discarding = send_discard(start, *created, started.error(), consumed_confirmations);
  co_await std::move(discarding);
  // Replaces even a client refusal from the start with the preserved-draft answer; send_discard
  // has already logged the original diagnostic.
  if (with_contexts) co_return std::unexpected(send_preserved());
  co_return started;
}

}  // namespace vostrek::app_server::runs
