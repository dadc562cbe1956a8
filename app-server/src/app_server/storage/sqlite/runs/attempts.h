#pragma once
// The two writes that open a message's next run: recording the attempt the
// harness service admitted, and claiming a model-failed message for a retry
// in place. Each re-checks, under the write lock, everything its caller
// resolved before it, so that a catalog change between the caller's
// resolution and the write refuses the write instead of recording a route
// that no longer holds.
//
// The `_on` bodies run on the session their caller passes (inside a write
// transaction) and never begin or commit; a refusal may leave statements of
// its own behind, which the caller's savepoint undoes. The store forms run
// the body as one write of the store's write road.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::attempts {

// What the harness service admitted for one running interaction.
struct BeginInteractionAttempt {
  product::InteractionId interaction_id;
  std::string attempt_admission_id;  // never empty; unique among attempts
  std::string execution_lease_id;    // never empty
  std::string harness_configuration_name;
  product::ExecutionModelPlan execution_model_plan;  // as the caller resolved it
  product::ExecutionModelSelection selection;        // as the caller resolved it
  product::AdmittedExecutionModelPlan admitted_plan;
  // Only its revision and digest are compared; none compares nothing.
  std::optional<product::ExecutionHarnessPolicy> harness_policy;
  std::uint32_t adapter_implementation_version = 0;
  std::optional<std::uint64_t> live_answer_authority_epoch;
};

// A model-failed message sent again in place.
struct InteractionRetryClaim {
  product::InteractionId interaction_id;
  std::int64_t attempt_id = 0;  // the failed attempt the user saw; must be the latest
  std::string text;
  std::string input_identity;
  std::string input_digest;
  std::vector<product::InteractionContextIntent> contexts;
  // `draft_id`s of the node-context confirmations the send consumes.
  std::vector<std::string> context_confirmation_ids;
  product::InteractionModelSelection model_selection;
  std::string harness_configuration_name;
};

// Refusal texts (IncompatibleSchema unless noted).
inline constexpr std::string_view attempt_requires_running_interaction =
    "a new execution attempt requires one running interaction with no active attempt";
inline constexpr std::string_view attempt_requires_admission_id =
    "an execution attempt requires a non-empty admission id";
inline constexpr std::string_view attempt_requires_lease_id =
    "an execution attempt requires a non-empty execution lease id";
inline constexpr std::string_view attempt_plan_changed =
    "the model family plan changed between resolution and atomic attempt admission";
inline constexpr std::string_view attempt_route_changed =
    "the execution route changed between resolution and atomic attempt admission";
inline constexpr std::string_view attempt_admitted_plan_differs =
    "the provider broker admitted a different model family plan";
inline constexpr std::string_view attempt_admitted_plan_digest_invalid = "invalid admitted model-plan digest";
inline constexpr std::string_view attempt_harness_policy_changed =
    "the harness model policy changed between resolution and atomic attempt admission";
inline constexpr std::string_view attempt_epoch_out_of_range = "live-answer authority epoch is out of range";
// What a recorded failed admission must carry (the interaction execution's
// check, kept beside the others).
inline constexpr std::string_view failed_admission_requires_policy =
    "failed attempt admission requires its expected harness policy snapshot";
// Catalog Invalid, with the message below.
inline constexpr std::string_view provider_not_authorized_code = "execution_provider_not_authorized";
inline constexpr std::string_view provider_not_authorized_message =
    "This task requires the Codex subscription; API spending is not authorized.";

inline constexpr std::string_view retry_confirmation_ids_invalid =
    "context confirmation IDs must be non-empty and unique";
inline constexpr std::string_view retry_confirmations_reused =
    "interaction retry identity was reused with different context confirmations";
// Catalog Invalid codes and messages of the claim.
inline constexpr std::string_view retry_submitted_inputs_code = "submitted_input_retry_requires_new_send";
inline constexpr std::string_view retry_submitted_inputs_message =
    "Send the restored committed inputs again to create a new immutable root and attempt.";
inline constexpr std::string_view retry_not_recoverable_code = "interaction_retry_not_recoverable";
inline constexpr std::string_view retry_not_recoverable_message = "Only a model failure can be retried in place.";
inline constexpr std::string_view retry_stale_code = "interaction_retry_stale";
inline constexpr std::string_view retry_changed_message =
    "This draft has already changed. Refresh it before sending again.";
inline constexpr std::string_view retry_newer_attempt_message =
    "This draft has a newer attempt. Refresh it before sending again.";
inline constexpr std::string_view retry_not_latest_message =
    "This draft is no longer the latest interaction. Refresh it before sending again.";
// ContextDraftConflict codes and messages of the claim.
inline constexpr std::string_view confirmation_not_pending_code = "context_confirmation_not_pending";
inline constexpr std::string_view confirmation_not_pending_message =
    "A submitted context confirmation is no longer pending.";
inline constexpr std::string_view confirmation_mismatch_code = "context_confirmation_payload_mismatch";
inline constexpr std::string_view confirmation_mismatch_message =
    "A submitted context confirmation does not match the interaction contexts.";

// Records the admitted attempt with outcome "running" (effect boundary
// "unknown", started at `started_at`) after re-checking, in this order: the
// interaction runs with no running attempt; the admission and lease ids are
// not empty; the conversation may continue on the route (skipped for an
// action invocation's result); the plan resolves again for the harness; the
// thread's provider constraint holds; the plan and the route are the ones
// resolved; the admitted plan is the one asked for and carries its own
// digest; the harness is visible and available with the expected policy.
// The interaction takes the selection's provider, model and family. The new
// attempt's row id. A missing interaction or harness is Database.
[[nodiscard]] std::expected<std::int64_t, StorageError> begin_interaction_attempt_on(
    vostrek::sqlite::Session& session, const BeginInteractionAttempt& admission, std::string_view started_at);

// True when the message was claimed: its text, input identity and digest,
// route and harness name replaced, its contexts replaced, its confirmations
// consumed and its status moved from "not_started" to "submitted". False,
// writing nothing, when this very retry was claimed before (the stored
// identity, digest, family, harness and consumed confirmations all equal
// the claim's). The failed attempt is left as it is.
[[nodiscard]] std::expected<bool, StorageError> claim_interaction_retry_on(vostrek::sqlite::Session& session,
                                                                           const InteractionRetryClaim& claim);

// The same as single writes of the store, answered after their commit.
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> begin_interaction_attempt(
    const SqliteProductStore& store, BeginInteractionAttempt admission, std::string started_at);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> claim_interaction_retry(
    const SqliteProductStore& store, InteractionRetryClaim claim);

// The live-answer authority epoch stored with attempt `attempt_id` of the
// interaction, as it is stored (a negative one too); none without the row
// or without an epoch.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StorageError> live_answer_authority_epoch_on(
    vostrek::sqlite::Session& session, std::int64_t attempt_id, product::InteractionId interaction_id);

}  // namespace vostrek::app_server::storage::sqlite::attempts
