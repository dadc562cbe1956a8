#pragma once
// The process's running child providers (the run road's registry in the
// API state) as the thread and state reads ask them; no registry, no child
// provider runs.
#include "app_server/product/threads/read_projections.h"

namespace vostrek::app_server::state {
struct ApiState;
}  // namespace vostrek::app_server::state

namespace vostrek::app_server::api {

product::ChildProviderChecks child_provider_checks(const state::ApiState& state);

}  // namespace vostrek::app_server::api
