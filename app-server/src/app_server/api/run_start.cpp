/*
 * Builds the handle for starting runs, together with the function that puts a run error into
 * words. Run code gets that function as a pointer and so can report failures in the API's wording
 * without building a response.
 */
#include "app_server/api/run_start.h"

#include "app_server/api/error.h"
#include "app_server/runs/run_error.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::api {

runs::RunErrorAnswer run_error_answer(const runs::RunError& error) {
  // One conversion feeds both texts, so the line for standard error and the sentence for the user
  // describe the same answer.
  const ApiError answer = ApiError::from(error);
  return runs::RunErrorAnswer{.diagnostic = answer.internal_diagnostic(), .message = answer.message()};
}

runs::RunStart run_start(const state::ApiState& state) {
  return runs::RunStart{
      .road = runs::RunRoad{.product = state.product,
                            .runtime = state.runtime_client,
                            .permission_catalog = &state.permission_catalog,
                            .allow_harness_override = state.allow_harness_override,
                            .workspaces_dir = state.workspaces_dir},
      .capacity = state.run_capacity,
      .execution = state.execution,
      .node_queue = state.node_run_queue,
      .child_providers = state.running_child_providers,
      .answer = &run_error_answer,
  };
}

}  // namespace vostrek::app_server::api
