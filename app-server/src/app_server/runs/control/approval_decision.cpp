/*
 * Carries one decision on an approval request through the checks, to the harness and into the
 * product store. The request must belong to the named interaction and thread and be unresolved; a
 * reservation then refuses other decisions on the same request id while the harness is asked. The
 * answer is matched against the request and the decision before it is recorded. A second table
 * keeps a decision whose effect is unknown, so a later call may repeat it but not contradict it.
 */
#include "app_server/runs/control/approval_decision.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/approval_snapshots.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runtime/harness/approval_decisions.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/runs/approval_records.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs::control {

namespace asio = boost::asio;
using approval::ApprovalReceipt;

namespace {

// The reservation's take: nothing when the request id is now in flight
// with this decision, else the refusal. `prior` tells whether an equal
// decision was retained before.
std::optional<RunError> decision_reserve(ApprovalDecisionsInFlight& decisions, const std::string& request_id,
                                         approval::ApprovalDecision decision, bool& prior) {
  // The two locks are taken in the same order as in the reservation's destructor; reversing one of
  // them could deadlock. Holding both makes the checks and the inserts one step, so two calls
  // cannot both reserve an id.
  std::lock_guard in_flight(decisions.mutex);
  if (decisions.decisions.contains(request_id)) {
    return RunError::conflict("approval_decision_in_flight", "approval request already has a decision in flight");
  }
  std::lock_guard retained(decisions.retained_mutex);
  const auto kept = decisions.retained.find(request_id);
  // If decision A was retained, a different decision B is refused, while A again passes and sets
  // prior.
  if (kept != decisions.retained.end() && kept->second != decision) {
    return RunError::conflict("approval_decision_retained",
                              "an earlier decision on this approval request may already have resolved it");
  }
  prior = kept != decisions.retained.end();
  decisions.decisions.insert_or_assign(request_id, decision);
  decisions.retained.insert_or_assign(request_id, decision);
  return std::nullopt;
}

}  // namespace

// The in-flight entry goes in either case, so the next call is not blocked by it; the retained
// entry goes only when the flag is off.
ApprovalDecisionReservation::~ApprovalDecisionReservation() {
  std::lock_guard in_flight(decisions_->mutex);
  if (!retain) {
    std::lock_guard retained(decisions_->retained_mutex);
    decisions_->retained.erase(request_id_);
  }
  decisions_->decisions.erase(request_id_);
}

asio::awaitable<RunResult<ApprovalReceipt>> decide_approval(std::shared_ptr<ApprovalDecisionsInFlight> decisions,
                                                            const product::ProductService& product,
                                                            const runtime::RuntimeClient* runtime,
                                                            ApprovalDecisionRequest request) {
  VOSTREK_CO_TRY(interaction, product::get_interaction(product, request.interaction_id), RunError::from);
  if (interaction->thread_id != request.thread_id) {
    co_return std::unexpected(RunError::invalid(decision_foreign_interaction));
  }
  VOSTREK_CO_TRY(receipt, read_approval(product, request.request_id), RunError::from);
  // Tested before the resolution, so a request of another interaction is reported as not found
  // rather than as resolved.
  if (receipt->request.correlation.thread_id != request.thread_id ||
      receipt->request.correlation.interaction_id != request.interaction_id.value) {
    co_return std::unexpected(RunError::not_found("approval request does not belong to this interaction"));
  }
  if (receipt->resolution) {
    co_return std::unexpected(
        RunError::conflict("approval_already_resolved", "approval request already has a terminal resolution"));
  }
  // An agent-invoked child may be decided in another status too; the extra lookup runs only when
  // the interaction is not waiting for approval.
  if (interaction->completion_status != product::RunStatus::waiting_for_approval) {
    VOSTREK_CO_TRY(child, product::is_agent_invoked_child(product, request.interaction_id), RunError::from);
    if (!*child) {
      co_return std::unexpected(
          RunError::conflict("approval_not_actionable", "interaction is not waiting for approval"));
    }
  }
  // Checked before reserving, so a missing runtime leaves both tables untouched.
  if (runtime == nullptr) co_return std::unexpected(RunError::invalid("Pellinorvaste runtime is unavailable"));

  const auto decision = request.submission.decision;
  bool prior = false;
  if (auto refused = decision_reserve(*decisions, request.request_id, decision, prior)) {
    co_return std::unexpected(std::move(*refused));
  }
  // Released however this coroutine ends; until a step settles the
  // outcome, the decision stays retained.
  ApprovalDecisionReservation reservation(request.request_id, decisions);

  auto relaying = runtime::decide_approval(*runtime, request.thread_id, request.request_id, request.submission,
                                           decisions->harness_timeout);
  auto resolution = co_await std::move(relaying);
  if (!resolution) {
    // A refusal of the harness resolved nothing; a lost or unreadable
    // answer may have.
    reservation.retain = prior || !resolution.error().remote_status().has_value();
    co_return std::unexpected(RunError::from(std::move(resolution.error())));
  }
  if (auto matched = validate_decision_resolution(receipt->request, decision, *resolution); !matched) {
    // An answer that does not match is not recorded, and the decision stays retained only if it
    // was before this call.
    reservation.retain = prior;
    co_return std::unexpected(RunError::internal(matched.error()));
  }
  VOSTREK_CO_TRY(recorded,
                 storage::sqlite::approval_records::record_approval_resolution(product.store(), std::move(*resolution)),
                 RunError::from);
  // Reached only once the resolution is recorded. A failed record returns earlier with the
  // decision still retained, so the same decision can be sent again and a different one is
  // refused.
  reservation.retain = false;
  co_return std::move(*recorded);
}

}  // namespace vostrek::app_server::runs::control
