#include "app_server/api/child_providers.h"

#include "app_server/runs/children/running_child_providers.h"
#include "app_server/state/api_state.h"

namespace vostrek::app_server::api {

product::ChildProviderChecks child_provider_checks(const state::ApiState& state) {
  if (!state.running_child_providers) return {};
  auto providers = state.running_child_providers;
  return {.in_thread = [providers](product::ThreadId thread) { return providers->in_thread(thread); },
          .running = [providers](product::InteractionId interaction) { return providers->contains(interaction); }};
}

}  // namespace vostrek::app_server::api
