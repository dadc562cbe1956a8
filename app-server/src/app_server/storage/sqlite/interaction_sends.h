#pragma once
// The rows a send touches besides its insert: the message stored under an
// input identity, whether the thread already has a message with a model
// selection, the discard of an identified message whose start failed
// before it was bound to a graph node (its consumed confirmations go back
// to the composer). The stop of a run that never reached the graph server
// is the run road's (runs/stops.h). The `_on` functions run on the caller's session and never begin
// or commit; the store forms are one read or one write of the store.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::interaction_sends {

// The message of the thread stored under the identity, or none.
[[nodiscard]] std::expected<std::optional<product::InteractionId>, StorageError> interaction_id_by_input_identity_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, const std::string& input_identity);
[[nodiscard]] async::Awaitable<std::expected<std::optional<product::InteractionId>, StorageError>>
interaction_id_by_input_identity(const SqliteProductStore& store, product::ThreadId thread_id,
                                 std::string input_identity);

// Whether any message of the thread carries a model selection: provider,
// model and a positive family all stored, as the interaction read takes
// one. One indexed EXISTS that stops at the first such message.
[[nodiscard]] std::expected<bool, StorageError> thread_has_model_selection_on(vostrek::sqlite::Session& session,
                                                                              product::ThreadId thread_id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> thread_has_model_selection(
    const SqliteProductStore& store, product::ThreadId thread_id);

// Deletes the message when it is unbound (no graph node), identified,
// "not_started", "submitted" or "failed" and has no submitted-input
// attempt, after ensure_context_confirmation_restore_safe; the thread's
// `updated_at` falls back to its newest remaining message, or to its own
// creation. True when it deleted the row; false changes nothing.
[[nodiscard]] std::expected<bool, StorageError> discard_unbound_interaction_input_on(vostrek::sqlite::Session& session,
                                                                                     product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> discard_unbound_interaction_input(
    const SqliteProductStore& store, product::InteractionId id);

// Whether the message consumed a node context confirmation.
[[nodiscard]] std::expected<bool, StorageError> consumed_context_confirmations_on(vostrek::sqlite::Session& session,
                                                                                  product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> consumed_context_confirmations(
    const SqliteProductStore& store, product::InteractionId id);

}  // namespace vostrek::app_server::storage::sqlite::interaction_sends
