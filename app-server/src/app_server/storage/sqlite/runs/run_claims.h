#pragma once
// The moves of a prepared run between "submitted" and "running": the claim
// for execution, which checks the binding; the return to "submitted" of a
// run whose capability activation failed and whose kind allows a later
// recovery; and the rebinding of an unidentified or interrupted message's
// receipts. Beside them, whether a run without a model selection is the
// result of a model-free invocation. Each move is one guarded statement, as
// one write of the store's write road; a lost race changes no row.
#include <cstdint>
#include <expected>
#include <string>

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::run_claims {

// "submitted" to "running", clearing the error, while the run is bound to a
// graph node under `harness_configuration_name` with its harness digest,
// execution digest and permission receipt. True when it moved.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> claim_interaction_running(
    const SqliteProductStore& store, product::InteractionId id, std::string harness_configuration_name);

// Which runs a failed activation may put back.
enum class PreservedKind {
  // The result of an authoritative invocation that needs a graph lease.
  invocation,
  // A message with an input identity and digest.
  identified,
};

// "running" back to "submitted" with `error`, for a run of `kind`. The
// number of rows changed.
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> preserve_failed_activation(
    const SqliteProductStore& store, product::InteractionId id, PreservedKind kind, std::string error);

// What a repeated preparation bound a message to.
struct MessageReceipts {
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
  std::string effective_permission_receipt_json;
};

// Sets the four receipts of a "submitted" message bound to the same node,
// unless it is an invocation's result or has a submitted-input attempt.
// True when it changed the row.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> rebind_message_receipts(
    const SqliteProductStore& store, product::InteractionId id, MessageReceipts receipts);

// True when the run is the result of an authoritative invocation in its own
// thread whose source is accepted with a graph node, and neither names a
// model provider, provider model or model family.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> is_model_free_invocation(
    const SqliteProductStore& store, product::InteractionId id);

}  // namespace vostrek::app_server::storage::sqlite::run_claims
