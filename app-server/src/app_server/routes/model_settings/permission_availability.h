#pragma once
// Which harnesses the user could run with at least one permission profile:
// the runtime's catalog must know the harness and the permission catalog
// must offer an available base profile over its bindings. Built per
// request, never stored; empty without the runtime.
#include <expected>
#include <set>
#include <span>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/error.h"

namespace vostrek::app_server::product {
class ProductService;
struct ProductHarness;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::state {
struct ApiState;
}

namespace vostrek::app_server::routes::model_settings {

using HarnessNames = std::set<std::string, std::less<>>;

HarnessNames permission_available_in(const state::ApiState& state, std::span<const product::ProductHarness> harnesses);

// Over the harnesses of a fresh read of the model settings view.
async::Awaitable<std::expected<HarnessNames, api::ApiError>> permission_available_harnesses(
    const state::ApiState& state, const product::ProductService& service);

}  // namespace vostrek::app_server::routes::model_settings
