#pragma once
// The writes that close a message's attempt records, or write one born
// closed, together with the message's run status: a model failure found
// before any attempt opened, an admitted execution that could not be
// recorded, the failure or acceptance of a running attempt, and the return
// of a running message to unsent that keeps what it wrote.
//
// A record is closed only while it is "running", so of two closings of
// one record the second is refused with `attempt_not_running`. Every time
// stamp a closing writes is the caller's clock reading (Unix milliseconds),
// raised to the record's start when the clock stands before it, so a
// finish never precedes its start.
//
// The `_on` bodies run on the session their caller passes (inside a write
// transaction) and never begin or commit; a refusal may leave statements
// of its own behind, which the caller's savepoint undoes (the store's
// write road gives every write one). The store forms run the body as one
// write of the road.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::attempt_records {

// A model failure found before the harness admitted anything.
struct PreExecutionModelFailure {
  product::InteractionId interaction_id;
  product::InteractionModelSelection model_selection;
  // The route when it was resolved; its adapter and access contract are
  // then the record's, else the provider row's.
  std::optional<product::ExecutionModelSelection> execution_selection;
  std::optional<std::uint32_t> adapter_implementation_version;  // 0 when none
  std::string harness_configuration_name;
  // Its revision and digest, else the harness row's.
  std::optional<product::ExecutionHarnessPolicy> harness_policy;
  std::string failure_category;
  std::string error;
};

// How a running attempt ended without acceptance.
struct AttemptFailure {
  product::InteractionId interaction_id;
  std::int64_t attempt_id = 0;
  std::optional<std::int64_t> graph_node_id;  // stored unless returned to unsent
  std::string harness_configuration_name;
  std::string error;
  std::string outcome;  // "model_failed", "execution_failed" or "cancelled"
  std::string failure_category;
  std::string effect_boundary;
  bool return_to_unsent = false;
};

// A running attempt's accepted run, its JSON already written.
struct AttemptAcceptance {
  product::InteractionId interaction_id;
  std::int64_t attempt_id = 0;
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
  std::string effective_permission_receipt_json;
  std::string completion_output_json;
};

// Refusal texts (IncompatibleSchema).
inline constexpr std::string_view pre_execution_requires_submitted =
    "pre-execution model failure requires one submitted or running interaction with no active attempt";
inline constexpr std::string_view pre_execution_changed =
    "interaction changed while recording its pre-execution model failure";
inline constexpr std::string_view admission_failure_requires_running =
    "a failed attempt admission requires one running interaction with no active attempt";
inline constexpr std::string_view admission_failure_changed =
    "interaction changed while recording its failed attempt admission";
inline constexpr std::string_view attempt_not_running =
    "interaction attempt was already terminal, missing, or owned by another interaction";
// The refusal of a failure or acceptance whose attempt another road had
// already closed: nothing was written, and nothing is wrong with the store.
bool attempt_already_closed(const StorageError& error);
inline constexpr std::string_view finalize_requires_running =
    "interaction was not running while finalizing its attempt";
inline constexpr std::string_view accept_requires_running = "interaction was not running while accepting its attempt";
inline constexpr std::string_view return_requires_running =
    "interaction was not running while returning its draft to unsent";

// Writes a "model_failed" record started and finished at `now` (effect
// boundary "none", no admission or lease) while the message is "submitted"
// or "running" with no running record; then fails the message with the
// error when it has an open submitted input, else deletes its stop request
// and returns it to unsent; then the restoration steps. The record's id.
[[nodiscard]] std::expected<std::int64_t, StorageError> record_pre_execution_model_failure_on(
    vostrek::sqlite::Session& session, const PreExecutionModelFailure& failure, std::string_view now);

// Writes a "model_failed" record of an admitted execution (with its
// admission and lease; given back at `now` when `lease_released`) while
// the message runs with no running record, deletes its stop request,
// returns it to unsent and runs the restoration steps. The record's id.
[[nodiscard]] std::expected<std::int64_t, StorageError> record_model_attempt_admission_failure_on(
    vostrek::sqlite::Session& session, const attempts::BeginInteractionAttempt& admission,
    std::string_view failure_category, bool lease_released, std::string_view now);
// The same record while the run's capability could not be revoked: its
// lease, not given back, stays owed, and the running message fails with
// `quarantine` on its graph node instead of returning to unsent. The
// record's id.
[[nodiscard]] std::expected<std::int64_t, StorageError> record_quarantined_admission_failure_on(
    vostrek::sqlite::Session& session, const attempts::BeginInteractionAttempt& admission,
    std::string_view failure_category, std::string_view quarantine, std::string_view now);

// Closes the running record with the failure and fails the running
// message, or (`return_to_unsent`) returns it to unsent unless it has an
// open submitted input, which fails it; the restoration steps follow a
// return.
[[nodiscard]] std::expected<void, StorageError> fail_interaction_completion_with_attempt_on(
    vostrek::sqlite::Session& session, const AttemptFailure& failure, std::string_view now);

// Closes the running record as "accepted" / "graph_write", accepts the
// running message with the given node and identity, and adopts the
// output's thread icon proposal.
[[nodiscard]] std::expected<void, StorageError> accept_interaction_completion_with_attempt_on(
    vostrek::sqlite::Session& session, const AttemptAcceptance& acceptance, const nlohmann::json& completion_output,
    std::string_view now);

// A running message back to unsent after its model failed, keeping its
// graph node; then the restoration steps.
[[nodiscard]] std::expected<void, StorageError> return_interaction_to_unsent_on(
    vostrek::sqlite::Session& session, product::InteractionId id, std::string_view harness_configuration_name);

// The store forms: one write of the road each, stamped with the clock.
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> record_pre_execution_model_failure(
    const SqliteProductStore& store, PreExecutionModelFailure failure);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> record_model_attempt_admission_failure(
    const SqliteProductStore& store, attempts::BeginInteractionAttempt admission, std::string failure_category,
    bool lease_released);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> record_quarantined_admission_failure(
    const SqliteProductStore& store, attempts::BeginInteractionAttempt admission, std::string failure_category,
    std::string quarantine);
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> fail_interaction_completion_with_attempt(
    const SqliteProductStore& store, AttemptFailure failure);
// Serialization with the writer's message for a receipt or output without
// JSON text.
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> accept_interaction_completion_with_attempt(
    const SqliteProductStore& store, AttemptAcceptance acceptance, const nlohmann::json& effective_permission_receipt,
    const nlohmann::json& completion_output);
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> return_interaction_to_unsent(
    const SqliteProductStore& store, product::InteractionId id, std::string harness_configuration_name);

}  // namespace vostrek::app_server::storage::sqlite::attempt_records
