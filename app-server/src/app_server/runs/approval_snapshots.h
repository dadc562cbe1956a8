#pragma once
// The approval log of a run as the harness reports it, checked to continue
// exactly what the run stored before (one approval session, no gap in the
// sequence, the run's thread, interaction, session and completion call)
// and stored event by event, each in its own write. Errors are the texts
// the run's failure carries.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app_server/product/product_error.h"
#include "app_server/records/approval/approval_request.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/runs/execution_service.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {
struct ApprovalEventSnapshot;
}

namespace vostrek::app_server::runs {

// What one run has seen of its approval log; only its own task touches it.
struct ApprovalState {
  std::uint64_t cursor = 0;  // the last event stored completely
  std::optional<std::string> session;
  std::optional<std::string> completion_call;
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
};

// The stored request `request_id` with its resolution; NotFound "approval
// request <id>" when no request has the id.
async::Awaitable<product::ProductResult<approval::ApprovalReceipt>> read_approval(
    const product::ProductService& service, std::string request_id);

// Every event after the cursor and the pending requests, stored; the
// cursor stays at the last event stored when one fails.
async::Awaitable<std::expected<void, std::string>> persist_approval_snapshot(
    runtime::ApprovalEventSnapshot snapshot, const product::ProductService& service,
    const std::shared_ptr<ApprovalDecisionsInFlight>& decisions, ApprovalState& state);

// A resolution the user made is accepted only when it answers the
// decision relayed for it (or was stored already by the decision route).
async::Awaitable<std::expected<void, std::string>> validate_event_resolution_authority(
    const product::ProductService& service, const std::shared_ptr<ApprovalDecisionsInFlight>& decisions,
    const approval::ApprovalResolution& resolution);

// May set the completion call, from the first correlation tested.
std::expected<void, std::string> validate_approval_correlation(std::int64_t thread_id, std::int64_t interaction_id,
                                                               std::string_view snapshot_session,
                                                               std::optional<std::string>& completion_call,
                                                               const approval::ApprovalCorrelation& correlation);

std::expected<void, std::string> validate_decision_resolution(const approval::ApprovalRequest& request,
                                                              approval::ApprovalDecision decision,
                                                              const approval::ApprovalResolution& resolution);

// True when the harness acknowledged exactly the cursor; false when it
// answers a fresh log (0) for a cursor that moved.
std::expected<bool, std::string> final_approval_acknowledgement(std::uint64_t cursor,
                                                                const runtime::ApprovalEventSnapshot& snapshot);

}  // namespace vostrek::app_server::runs
