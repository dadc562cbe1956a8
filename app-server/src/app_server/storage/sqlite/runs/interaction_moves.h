#pragma once
// The guarded moves of a message's `completion_status` that are not attempt
// admissions: claiming an unsent message for preparation, binding it to its
// graph interaction node, failing it, and the moves start-up recovery makes
// for runs a stopped process cut off. Each move names the states it may
// leave, so a lost race or a repeated call changes no row and answers
// false instead of overwriting.
//
// The `_on` functions run on the session their caller passes (inside the
// caller's transaction, or on a bare connection); a move that must undo its
// own earlier statements does so in a savepoint of its own, and never
// begins or commits the caller's transaction. The store forms run the same
// body as one write of the store's write road, answered after the commit
// that holds it; JSON is written to text before the write is queued, so the
// write lock is never held while serializing.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::interaction_moves {

// "not_started" without a graph node to "submitted", clearing the error; the
// schema then moves a reserved submitted-input attempt to "preparing".
// True when the row moved.
[[nodiscard]] std::expected<bool, StorageError> claim_interaction_preparing_on(vostrek::sqlite::Session& session,
                                                                               product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> claim_interaction_preparing(
    const SqliteProductStore& store, product::InteractionId id);

// What the graph server prepared for a claimed message.
struct PreparedBinding {
  graph::NodeId graph_node_id;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
  // The submitted inputs the graph stored under the node, in its order.
  std::vector<graph::InteractionInputChild> input_children;
};

// A binding with its two JSON columns already written.
struct EncodedBinding {
  PreparedBinding binding;
  std::string effective_permission_receipt_json;
  std::string input_children_json;  // one array of the children, in order
};

// Serialization with the writer's message for a receipt that has no JSON
// text.
[[nodiscard]] std::expected<EncodedBinding, StorageError> encode_binding(
    PreparedBinding binding, const nlohmann::json& effective_permission_receipt);

// Checks the children against the message's reserved submitted-input
// snapshot (count, then occurrence, action and value in occurrence order,
// then parent node, source node, attempt key and the two digests), then
// binds a "submitted" message that has no graph node yet and moves its
// submitted-input attempt from "preparing" to "bound". False, writing
// nothing, when the message is not "submitted" or already bound. A refused
// check or an attempt that is not "preparing" is IncompatibleSchema with
// its text (`binding_text`), and nothing of the bind remains.
[[nodiscard]] std::expected<bool, StorageError> bind_prepared_interaction_on(vostrek::sqlite::Session& session,
                                                                             product::InteractionId id,
                                                                             const EncodedBinding& encoded);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> bind_prepared_interaction(
    const SqliteProductStore& store, product::InteractionId id, PreparedBinding binding,
    const nlohmann::json& effective_permission_receipt);

// Fails a message of a conversation that was not imported while it is
// "not_started", "running", "submitted", "waiting_for_approval" or
// "interrupted", keeping a stored harness configuration name and filling it
// only when none is. True when it moved; false when it was already "failed"
// or "accepted"; IncompatibleSchema naming the id when it is gone
// ("interaction <id> disappeared before failure transition") or in any other
// state ("interaction <id> has unexpected failure-transition state
// <status>"), an imported conversation's message included.
[[nodiscard]] std::expected<bool, StorageError> fail_interaction_completion_on(
    vostrek::sqlite::Session& session, product::InteractionId id, std::string_view harness_configuration_name,
    std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> fail_interaction_completion(
    const SqliteProductStore& store, product::InteractionId id, std::string harness_configuration_name,
    std::string error);

// Start-up recovery of a run that carried submitted inputs: closes its
// running attempts as "execution_failed" / "application_restart" /
// "unknown" and fails the message while it is "not_started", "running",
// "submitted" or "waiting_for_approval" with an unfinished submitted-input
// attempt in a conversation that was not imported (the schema then gives
// the inputs back to the draft). False, with the attempts left running,
// when the message does not qualify.
[[nodiscard]] std::expected<bool, StorageError> fail_interrupted_submitted_input_on(
    vostrek::sqlite::Session& session, product::InteractionId id, std::string_view harness_configuration_name,
    std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> fail_interrupted_submitted_input(
    const SqliteProductStore& store, product::InteractionId id, std::string harness_configuration_name,
    std::string error);

// To "interrupted" (offered for Resume) with `error`. A message sent before
// input identities: "running", "submitted" or "waiting_for_approval", no
// identity or digest, not an invocation's result, no submitted-input
// attempt, no stop request, not imported.
[[nodiscard]] std::expected<bool, StorageError> interrupt_unidentified_message_on(vostrek::sqlite::Session& session,
                                                                                  product::InteractionId id,
                                                                                  std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> interrupt_unidentified_message(
    const SqliteProductStore& store, product::InteractionId id, std::string error);
// A message with identity and digest: "not_started", "running", "submitted"
// or "waiting_for_approval".
[[nodiscard]] std::expected<bool, StorageError> interrupt_identified_interaction_on(vostrek::sqlite::Session& session,
                                                                                    product::InteractionId id,
                                                                                    std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> interrupt_identified_interaction(
    const SqliteProductStore& store, product::InteractionId id, std::string error);

// Accepts a message bound with its full execution identity while it is
// unsettled or provisionally failed ("Canonical reconciliation pending:"),
// storing `completion_output` (whose text is `completion_output_json`),
// closes its running attempt as "accepted" / "graph_write" and adopts the
// output's thread icon proposal. False, writing nothing, otherwise.
[[nodiscard]] std::expected<bool, StorageError> recover_interaction_accepted_on(
    vostrek::sqlite::Session& session, product::InteractionId id, const nlohmann::json& completion_output,
    std::string_view completion_output_json);
// Serialization with the writer's message for an output without JSON text.
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> recover_interaction_accepted(
    const SqliteProductStore& store, product::InteractionId id, const nlohmann::json& completion_output);

// A quarantined failure (its error beginning "Canonical reconciliation
// pending:") with an unfinished submitted-input attempt, in a conversation
// that was not imported, back to "not_started" with `error`; its running
// attempts close as "execution_failed" / "application_restart" / "unknown".
// False, with nothing written, when it does not qualify.
[[nodiscard]] std::expected<bool, StorageError> finalize_quarantined_submitted_input_failure_on(
    vostrek::sqlite::Session& session, product::InteractionId id, std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> finalize_quarantined_submitted_input_failure(
    const SqliteProductStore& store, product::InteractionId id, std::string error);

// A quarantined failure that is the result of an authoritative invocation
// made before graph leases keeps "failed" with `legacy_invocation_unresolved`,
// no longer quarantined. True when the row changed.
[[nodiscard]] std::expected<bool, StorageError> mark_legacy_invocation_unresolved_on(vostrek::sqlite::Session& session,
                                                                                     product::InteractionId id);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> mark_legacy_invocation_unresolved(
    const SqliteProductStore& store, product::InteractionId id);

// The user's Stop of an active run: a "submitted", "running" or
// "waiting_for_approval" message becomes "stopped" with
// `stopped_interaction_error`, and its running attempts "cancelled" /
// "cancelled_by_user" / "unknown", finished at `now` (never before their
// start). Any other status is CompletionExecutionConflict
// `stop_requires_active`, with nothing written.
[[nodiscard]] std::expected<void, StorageError> finish_interaction_stopped_on(vostrek::sqlite::Session& session,
                                                                              product::InteractionId id,
                                                                              std::string_view now);
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> finish_interaction_stopped(
    const SqliteProductStore& store, product::InteractionId id);

// What a run that holds no attempt record hands to its acceptance, the JSON
// already written (the receipt as preparation wrote it).
struct AcceptedCompletion {
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
  std::string effective_permission_receipt_json;
  std::string completion_output_json;
};

// Accepts a "running" message whose stored graph node, harness
// configuration, execution digest and receipt text are the given ones
// (a stored null never matches), storing the output and adopting its
// thread icon proposal. Nothing, writing nothing, for a message of an
// imported conversation; IncompatibleSchema `acceptance_identity_changed`
// otherwise.
[[nodiscard]] std::expected<void, StorageError> accept_interaction_completion_on(
    vostrek::sqlite::Session& session, product::InteractionId id, const AcceptedCompletion& accepted,
    const nlohmann::json& completion_output);
// Serialization with the writer's message for a receipt or output without
// JSON text.
[[nodiscard]] async::Awaitable<std::expected<void, StorageError>> accept_interaction_completion(
    const SqliteProductStore& store, product::InteractionId id, AcceptedCompletion accepted,
    const nlohmann::json& effective_permission_receipt, const nlohmann::json& completion_output);

inline constexpr std::string_view stopped_interaction_error = "Stopped. Send a follow-up to continue.";
inline constexpr std::string_view stop_requires_active = "Interaction is no longer active while settling Stop.";
inline constexpr std::string_view acceptance_identity_changed =
    "prepared interaction identity changed before acceptance";

inline constexpr std::string_view legacy_invocation_unresolved =
    "Legacy action invocation ended without canonical graph acceptance. Its action remains unresolved.";
inline constexpr std::string_view submitted_input_restored =
    "Submitted interaction input was interrupted before graph acceptance. The input draft was restored; send it "
    "again to create a new attempt.";

// The refusals of a bind.
namespace binding_text {
inline constexpr std::string_view children_without_snapshot =
    "graph returned submitted input children for an interaction without a reserved snapshot";
inline constexpr std::string_view count_mismatch =
    "graph child receipt does not match the reserved submitted input snapshot";
inline constexpr std::string_view snapshot_changed =
    "graph child receipt changed the reserved occurrence, action, or value snapshot";
inline constexpr std::string_view binding_changed =
    "graph child receipt changed the reserved root, source, attempt, or digest binding";
inline constexpr std::string_view attempt_not_preparing =
    "submitted input attempt was not preparing while binding its graph receipt";
}  // namespace binding_text

// Fails the messages of the thread of `interaction_id` that a model failure
// returned to "not_started" (or that never got an attempt) once a later
// ordinary message exists. Runs inside the caller's write transaction. A
// missing interaction is Database.
[[nodiscard]] std::expected<void, StorageError> fail_stale_returned_messages_beside(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);

// The same update for a whole thread.
[[nodiscard]] std::expected<void, StorageError> fail_stale_returned_messages(vostrek::sqlite::Session& session,
                                                                             product::ThreadId thread_id);

// The completion error of a message failed by the update above.
inline constexpr std::string_view stale_returned_message_error =
    "This message could not run, and a later message was sent before it was retried. Send it again to run it.";

// A replayed creation's first message (its thread's root interaction) back
// to unsent, only while it failed before anything ran; true when it moved.
[[nodiscard]] std::expected<bool, StorageError> reset_failed_first_message_on(vostrek::sqlite::Session& session,
                                                                              product::InteractionId first);

// A published personal presentation version's profile interaction, from
// "profile_pending" to "accepted" on the version's graph node; runs inside
// the publication's write.
[[nodiscard]] std::expected<void, StorageError> settle_personal_presentation_profile_on(
    vostrek::sqlite::Session& session, std::int64_t graph_node_id, std::string_view execution_digest,
    std::string_view completion_output_json, std::int64_t profile_interaction_id);

// The interactions of the retired harness configuration `retired` that can
// still run, moved to `replacement` to start their preparation again; runs
// inside start-up's catalog write.
[[nodiscard]] std::expected<void, StorageError> retire_harness_configuration_on(vostrek::sqlite::Session& session,
                                                                                std::string_view retired,
                                                                                std::string_view replacement);

}  // namespace vostrek::app_server::storage::sqlite::interaction_moves
