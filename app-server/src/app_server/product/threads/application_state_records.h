#pragma once
// The answer of GET /api/state: members in this order, every one always
// written (an absent value as null).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/product/threads/thread_records.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "graph/model/current.h"

namespace vostrek::app_server::product {

struct ApplicationStateResponse {
  std::optional<storage::sqlite::conversation_compatibility::ConversationCompatibility> conversation_compatibility;
  std::vector<ProjectResponse> projects;
  std::vector<ThreadViewResponse> threads;
  std::vector<InteractionResponse> interactions;
  std::vector<ActionInvocationResponse> action_invocations;
  std::vector<ImportedInvocationHistoryResponse> imported_invocation_history;
  std::vector<approval::ApprovalReceipt> approvals;
  CapabilitiesResponse capabilities;
  std::optional<graph::CurrentProjectionPage> current_projection;
  std::optional<std::int64_t> input_draft_revision;
  bool invocation_inventory_available = true;

  // Each record converted, the approvals kept, the six flags copied
  // ("annotations" and "stopRuns" false); no compatibility, projection or
  // draft revision, no imported history, the inventory available.
  static ApplicationStateResponse from(product::ApplicationState state);
  // The record with that list replaced.
  ApplicationStateResponse with_interactions(std::vector<InteractionResponse> interactions) &&;
  ApplicationStateResponse with_action_invocations(std::vector<ActionInvocationResponse> invocations) &&;
};

// Compact, members in the record's order.
std::string write_json(const ApplicationStateResponse& response);

}  // namespace vostrek::app_server::product
