/*
 * Adapts the registry held in the API state to the checks that product reads accept.
 */
#include "app_server/api/child_providers.h"

#include "app_server/runs/children/running_child_providers.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::api {

product::ChildProviderChecks child_provider_checks(const state::ApiState& state) {
  return runs::child_provider_checks(state.running_child_providers);
}

}  // namespace vostrek::app_server::api
