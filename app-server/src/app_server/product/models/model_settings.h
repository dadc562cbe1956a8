#pragma once
// The model settings page's operations: the whole view, the provider
// definitions the publishers read, the defaults and the two selection
// helpers. Refusals of the catalog rules are Catalog when the service
// finds them and Storage holding the catalog error when the store does.
//
//   auto view = co_await product::model_settings(service);
//   if (!view) co_return api::ApiError::from(view.error()).response();
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"

namespace vostrek::app_server::product {

class ProductService;

async::Awaitable<ProductResult<ModelSettings>> model_settings(const ProductService& service);
async::Awaitable<ProductResult<std::vector<ProviderDefinition>>> provider_definitions(const ProductService& service);

struct UpdateDefaultsCommand {
  std::optional<std::string> harness;
  std::optional<std::string> provider;
  std::optional<ModelFamilyId> family;
  std::string application_default_harness;
  // Harnesses the user could run with some permission profile; only these
  // are picked for the user.
  std::set<std::string, std::less<>> permission_available;
};

// Checks the named harness and provider against the view, then changes the
// defaults in one write; answers the stored defaults after it.
async::Awaitable<ProductResult<ModelSettingsDefaults>> update_model_settings_defaults(const ProductService& service,
                                                                                      UpdateDefaultsCommand command);

// The default family's first orchestrator that the harness can run, or none.
async::Awaitable<ProductResult<std::optional<ModelSelection>>> first_available_model(const ProductService& service,
                                                                                     std::string harness);

}  // namespace vostrek::app_server::product
