#pragma once
// Run control's settlement of quarantined interactions as the thread and
// state reads are handed it: over the server state's product service,
// runtime client and lease reconciler. Unset without the runtime client.
#include "app_server/product/threads/read_projections.h"

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

product::QuarantineSettlement quarantine_settlement(const state::ApiState& state);

}  // namespace vostrek::app_server::api
