/*
 * Stores user messages, with or without an input identity, and keeps a repeated identified send
 * from being taken for a new one. An identified send first looks its identity up: if a message is
 * found, its content is compared with the stored one and the insert is repeated with the stored
 * digest. Otherwise the draft answers are converted, the draft revision is settled, the digest is
 * computed and the message is inserted. The lookup has to come first, because the later checks
 * judge the draft as passed in and not as it was at the first send. The remaining functions mostly
 * pass single questions or changes to the store.
 */
#include "app_server/product/interactions/interaction_sends.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/interaction_sends.h"
#include "app_server/storage/sqlite/runs/stops.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::product {

namespace {

namespace sends = storage::sqlite::interaction_sends;
namespace contexts_store = storage::sqlite::interaction_contexts;

constexpr std::string_view imported_immutable = "imported conversations are immutable";
constexpr std::string_view reused_content = "interaction input identity was reused with different content";
constexpr std::string_view lost_input = "existing identified interaction lost its durable input";
// A requested provider with this text counts as not named and matches whichever provider is
// stored.
constexpr std::string_view placeholder_provider = "family-selection";

// The stored selection is the catalog's resolution of the one sent: the
// family decides, and a provider or model left at its default names no
// other, so a repeated send of the same request still matches.
bool sends_same_selection(const InteractionModelSelection& requested, const InteractionModelSelection& stored) {
  if (requested.family_id != stored.family_id) return false;
  // Within one family, a request with the placeholder provider and an empty model matches any
  // stored pair. Once it names a model, the stored model must be that one, even if the provider is
  // still the placeholder.
  const bool provider =
      requested.provider_id.text() == placeholder_provider || requested.provider_id == stored.provider_id;
  const bool model = requested.model_id.empty() || requested.model_id == stored.model_id;
  return provider && model;
}

bool sends_occurrence_in(const std::vector<graph::PresentingInputOccurrence>& occurrences,
                         const graph::PresentingInputOccurrence& occurrence) {
  return std::ranges::find(occurrences, occurrence) != occurrences.end();
}

// The stored message of the identity, none when there is none to see.
boost::asio::awaitable<ProductResult<std::optional<Interaction>>> sends_existing(const ProductService& service,
                                                                                 ThreadId thread_id,
                                                                                 std::string identity) {
  VOSTREK_CO_TRY(found, sends::interaction_id_by_input_identity(service.store(), thread_id, std::move(identity)),
                 ProductError::from);
  if (!*found) co_return std::optional<Interaction>();
  auto reading = get_interaction(service, **found);
  auto read = co_await std::move(reading);
  if (!read) {
    // An interaction that cannot be seen counts as no stored message, so the caller goes on as for
    // a first send. Other read errors are passed on, since treating them as absence would hide a
    // failed lookup.
    if (read.error().kind() == ProductError::Kind::not_found) co_return std::optional<Interaction>();
    co_return std::unexpected(std::move(read.error()));
  }
  co_return std::optional<Interaction>(std::move(*read));
}

// Both paths build their record here and differ in what they pass: a replay gives the stored
// digest and no revision, a first send the digest just computed and a revision only if it reserves
// one. The send's own fields are copied, as it is held by const reference.
contexts_store::InteractionInputInsert sends_insert(const IdentifiedSend& send, std::string identity,
                                                    std::string digest, std::optional<std::int64_t> revision) {
  return {.thread_id = send.thread.id,
          .text = send.text,
          .input_identity = std::move(identity),
          .input_digest = std::move(digest),
          .contexts = send.contexts,
          .context_confirmation_ids = send.context_confirmation_ids,
          .submitted_input_scope = send.composer_occurrences,
          .input_draft_revision = revision,
          .model_selection = send.model_selection,
          .require_model_selection = send.require_model_selection};
}

boost::asio::awaitable<ProductResult<Interaction>> sends_store(const ProductService& service,
                                                               contexts_store::InteractionInputInsert insert) {
  VOSTREK_CO_TRY(inserted, contexts_store::insert_interaction_input(service.store(), std::move(insert)),
                 ProductError::from);
  co_return std::move(inserted->interaction);
}

// A repeated send: the same content as stored, then the store decides.
boost::asio::awaitable<ProductResult<Interaction>> sends_replay(const ProductService& service,
                                                                const IdentifiedSend& send, std::string identity,
                                                                const Interaction& existing) {
  VOSTREK_CO_TRY(stored, interaction_input(service, existing.id));
  // Without the stored input there is nothing to compare contexts or revision with, so the replay
  // fails instead of assuming a match.
  if (!*stored) co_return std::unexpected(ProductError::invalid_input(lost_input));
  bool draft_matches = false;
  // A named revision must equal the stored one: a first send with 4 repeated with 4 matches, with
  // 5 it does not. When none is named, the draft passed in must hold no answer at the send's
  // occurrences, because such an answer would be content this send adds.
  if (send.input_draft_revision) {
    draft_matches = (*stored)->input_draft_revision == send.input_draft_revision;
  } else {
    draft_matches = std::ranges::none_of(send.draft.attachments, [&send](const ActionInputAttachment& attachment) {
      return sends_occurrence_in(send.composer_occurrences, attachment.occurrence);
    });
  }
  // A repeat that names no model selection accepts whatever is stored. One that names a selection
  // fails if the stored message has none.
  const bool same_selection =
      !send.model_selection ||
      (existing.model_selection && sends_same_selection(*send.model_selection, *existing.model_selection));
  // Context snapshots and confirmation ids are not part of this comparison, so a repeat that
  // differs only in those gets past it.
  if (existing.text != send.text || (*stored)->contexts != send.contexts || !same_selection || !draft_matches) {
    co_return std::unexpected(ProductError::invalid_input(reused_content));
  }
  // The stored digest is reused, so conversion, limits and hashing are not run again for a repeat.
  // The empty revision means that the repeat asks for no draft reservation of its own.
  auto storing = sends_store(service, sends_insert(send, std::move(identity), (*stored)->input_digest, std::nullopt));
  co_return co_await std::move(storing);
}

}  // namespace

// The answer stays wrapped in a result, so a caller can tell a failed query from a plain false.
boost::asio::awaitable<ProductResult<bool>> thread_has_model_selection(const ProductService& service,
                                                                       ThreadId thread_id) {
  auto asking = sends::thread_has_model_selection(service.store(), thread_id);
  auto selected = co_await std::move(asking);
  co_return product_result(std::move(selected));
}

boost::asio::awaitable<ProductResult<Interaction>> create_interaction(
    const ProductService& service, const Thread& thread, std::string text,
    std::optional<InteractionModelSelection> selection, bool require_model_selection) {
  auto trimmed = required(text, "text");
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  // Tested before the store is touched, so an imported thread gets no insert attempt.
  if (thread.imported) co_return std::unexpected(ProductError::invalid_input(imported_immutable));
  auto inserting =
      contexts_store::insert_interaction(service.store(), {.thread_id = thread.id,
                                                           .text = std::move(*trimmed),
                                                           .model_selection = std::move(selection),
                                                           .require_model_selection = require_model_selection});
  VOSTREK_CO_TRY(inserted, std::move(inserting), ProductError::from);
  co_return std::move(*inserted);
}

boost::asio::awaitable<ProductResult<Interaction>> create_identified_interaction(const ProductService& service,
                                                                                 IdentifiedSend send) {
  // Only the identity goes through `required`. The text may be blank when submitted inputs or
  // annotations carry the message, which the digest validation decides further down.
  auto identity = required(send.input_id, "inputId");
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (send.thread.imported) co_return std::unexpected(ProductError::invalid_input(imported_immutable));

  // The identity is copied into the lookup because both paths below still move from it. If the
  // first send named revision 4 and the draft is now at 5, the replay compares 4 with the stored
  // 4, while the reservation check below would refuse it.
  VOSTREK_CO_TRY(existing, sends_existing(service, send.thread.id, *identity));
  if (*existing) {
    auto replaying = sends_replay(service, send, std::move(*identity), **existing);
    co_return co_await std::move(replaying);
  }

  // The occurrence list becomes a scope that is set even when it is empty, so a send without
  // occurrences carries no submitted inputs, whatever the draft holds.
  auto inputs = submitted_inputs_from_attachments(send.draft.attachments, send.composer_occurrences);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto reservation = input_draft_reservation_revision(send.input_draft_revision, send.draft.revision, !inputs->empty());
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  VOSTREK_CO_TRY(project, thread_project_path(service, send.thread));
  std::optional<std::string_view> project_path;
  // The view borrows from `project`, which has to stay alive until the digest call has returned.
  if (*project) project_path = **project;
  auto digest =
      validated_interaction_input_digest(send.text, send.contexts, send.context_snapshots, *inputs, project_path);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  std::optional<std::int64_t> revision;
  // The reservation reports the current revision even when nothing is reserved. Only the flag lets
  // it into the record, so a plain text send that names no revision stores none.
  if (reservation->reserve) revision = reservation->revision;
  auto storing = sends_store(service, sends_insert(send, std::move(*identity), std::move(*digest), revision));
  co_return co_await std::move(storing);
}

boost::asio::awaitable<ProductResult<bool>> discard_unbound_interaction_input(const ProductService& service,
                                                                              InteractionId id) {
  auto discarding = sends::discard_unbound_interaction_input(service.store(), id);
  auto done = co_await std::move(discarding);
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<bool>> interaction_consumed_confirmations(const ProductService& service,
                                                                               InteractionId id) {
  auto reading = sends::consumed_context_confirmations(service.store(), id);
  auto done = co_await std::move(reading);
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<bool>> stop_unstarted_run(const ProductService& service, InteractionId id) {
  auto stopping = storage::sqlite::stops::stop_unstarted_run(service.store(), id);
  auto done = co_await std::move(stopping);
  co_return product_result(std::move(done));
}

// Compares by canonical JSON without regard to order, but with regard to repetition: a, a, b
// matches a, b, a and does not match a, b, b.
bool submitted_input_semantic_multisets_match(std::span<const graph::SubmittedInput> left,
                                              std::span<const graph::SubmittedInput> right) {
  if (left.size() != right.size()) return false;
  const auto encoded = [](std::span<const graph::SubmittedInput> inputs) {
    std::vector<std::string> out;
    out.reserve(inputs.size());
    for (const auto& input : inputs) out.push_back(graph::canonical_json(input));
    // Sorting gives equal multisets the same sequence, so the vector comparison below can go
    // position by position.
    std::ranges::sort(out);
    return out;
  };
  return encoded(left) == encoded(right);
}

}  // namespace vostrek::app_server::product
