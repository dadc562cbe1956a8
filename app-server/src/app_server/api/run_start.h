#pragma once
// What the routes that start runs hand the run road: the handle of the
// server state's run parts, with the edge's texts of a run error (the
// road sits below the HTTP edge, so it asks how the client was answered).
#include "app_server/runs/interaction_start.h"

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

// The one-line diagnostic and the message of the error's answer.
runs::RunErrorAnswer run_error_answer(const runs::RunError& error);

// The run road's handle over the state; its parts are shared with it.
runs::RunStart run_start(const state::ApiState& state);

}  // namespace vostrek::app_server::api
