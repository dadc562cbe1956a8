#pragma once
// The handles the routes hand the run road and the thread and state reads,
// built from the server state: the run road's own handle, assembled here
// once, and every other handle over it and the state's registries. Every
// part is shared with the state, never copied.
#include "app_server/product/threads/read_projections.h"
#include "app_server/runs/children/child_road.h"
#include "app_server/runs/interaction_start.h"
#include "app_server/runs/run_road.h"

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

// What a preparation, a claim and an activation read of the state.
runs::RunRoad run_road(const state::ApiState& state);

// The start, send and control steps' handle.
runs::RunStart run_start(const state::ApiState& state);

// The child completion steps' handle.
runs::ChildRoad child_road(const state::ApiState& state);

// The process's running child providers as the thread and state reads ask
// them; no registry, no child provider runs.
product::ChildProviderChecks child_provider_checks(const state::ApiState& state);

// Run control's settlement of quarantined interactions as the thread and
// state reads are handed it, over the run road's product service and
// runtime client and the state's lease reconciler; unset without the
// runtime client.
product::QuarantineSettlement quarantine_settlement(const state::ApiState& state);

}  // namespace vostrek::app_server::api
