#pragma once
// The statements start-up runs over the work a stopped process left
// behind: the interactions it cut off, the mark of agents' children, the
// recovery of invocation results and of ordinary runs, the quarantine of a
// message whose submitted inputs are still open, the completions that
// waited on an approval, and the stop of a message its graph already
// stopped. Every status write is guarded on the statuses it may leave, so
// a second start finds nothing more to move.
//
// The `_on` functions run on the session their caller passes and never
// begin or commit; the store forms run them as one write (or read) of the
// store's road.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct Interaction;
}

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::interrupted_work {

// Every interaction in "not_started", "running", "submitted",
// "waiting_for_approval" or "interrupted", whatever its thread, by
// ascending id.
[[nodiscard]] std::expected<std::vector<product::Interaction>, StorageError> interrupted_interactions_on(
    vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::vector<product::Interaction>, StorageError>> interrupted_interactions(
    const SqliteProductStore& store);

// Marks as agents' children the authoritative leased invocations whose
// unsettled result an agent started: the source is not accepted, or it
// settled (or accepted an attempt, without any execution row) after the
// invocation was made. The number of rows marked.
[[nodiscard]] std::expected<std::int64_t, StorageError> mark_agent_children_on(vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> mark_agent_children(
    const SqliteProductStore& store);

// The results of authoritative invocations in "not_started", "queued",
// "running" or "submitted", each moved by the kind of its invocation: an
// unprepared keyed one back to "not_started", an agent's child or a
// recoverable user preparation to "submitted", another leased one to
// "interrupted", the rest to "failed". The number of rows changed.
struct InvocationRecoveryTexts {
  std::string invocation;  // prepare again
  std::string resume;      // offered for Resume
  std::string delegated;   // an agent's child
  std::string legacy;      // stays unresolved
};
[[nodiscard]] std::expected<std::int64_t, StorageError> recover_interrupted_action_invocations_on(
    vostrek::sqlite::Session& session, const InvocationRecoveryTexts& texts);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> recover_interrupted_action_invocations(
    const SqliteProductStore& store, InvocationRecoveryTexts texts);

// In one transaction: closes the running attempts as "execution_failed" /
// "application_restart" / "unknown" (but those of a settled child and of a
// quarantined message whose submitted inputs are open, whose native wait
// only ends), marks the ordinary runs without invocation, submitted input
// or stop request "interrupted" with `resume`, and fails with `follow_up`
// the "running" or "submitted" ones left that are no authoritative
// invocation's result (with a runtime, only those without an input
// identity). Imported threads are left alone. The number of interactions
// changed.
struct OrdinaryRecovery {
  std::string resume;
  std::string follow_up;
  bool with_runtime = false;
  std::string now;
};
[[nodiscard]] std::expected<std::int64_t, StorageError> recover_interrupted_interactions_on(
    vostrek::sqlite::Session& session, const OrdinaryRecovery& recovery);
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StorageError>> recover_interrupted_interactions(
    const SqliteProductStore& store, OrdinaryRecovery recovery);

// Quarantines an unsettled message whose submitted-input attempt is still
// open: "failed" with `error`, its harness name filled only when none is
// stored; its attempts stay as they are. True when it moved; a message that
// does not qualify is no error.
[[nodiscard]] std::expected<bool, StorageError> quarantine_interrupted_submitted_input_on(
    vostrek::sqlite::Session& session, product::InteractionId id, std::string_view harness_configuration_name,
    std::string_view error);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> quarantine_interrupted_submitted_input(
    const SqliteProductStore& store, product::InteractionId id, std::string harness_configuration_name,
    std::string error);

// A pair (thread, graph completion) of an agent's child that waits on an
// unresolved approval request.
struct ApprovalBlockedCompletion {
  std::int64_t thread_id = 0;
  std::int64_t graph_completion_id = 0;

  friend bool operator==(const ApprovalBlockedCompletion&, const ApprovalBlockedCompletion&) = default;
};
// Distinct pairs, by ascending graph completion id.
[[nodiscard]] std::expected<std::vector<ApprovalBlockedCompletion>, StorageError> approval_blocked_completions_on(
    vostrek::sqlite::Session& session);
[[nodiscard]] async::Awaitable<std::expected<std::vector<ApprovalBlockedCompletion>, StorageError>>
approval_blocked_completions(const SqliteProductStore& store);

// Every unresolved approval request aborted by the host with `rationale`,
// the interactions that waited moved as a restart moves them (an
// authoritative leased invocation's result back to "submitted"). The number
// of requests aborted.
[[nodiscard]] async::Awaitable<std::expected<std::uint64_t, StorageError>>
abort_pending_approvals_with_restart_recovery(const SqliteProductStore& store, std::string rationale, std::string now);

// A message its graph already stopped: "stopped" with the stopped text
// while "submitted", "running", "waiting_for_approval" or "interrupted",
// its running attempts "cancelled" / "cancelled_by_user" / "unknown",
// finished at `now`. True when the message moved; a message in any other
// status writes nothing and is no error.
[[nodiscard]] std::expected<bool, StorageError> finish_restart_stopped_on(vostrek::sqlite::Session& session,
                                                                          product::InteractionId id,
                                                                          std::string_view now);
[[nodiscard]] async::Awaitable<std::expected<bool, StorageError>> finish_restart_stopped(
    const SqliteProductStore& store, product::InteractionId id, std::string now);

}  // namespace vostrek::app_server::storage::sqlite::interrupted_work
