#pragma once
// Provider onboarding: the projection of one provider's setup, whether the
// saved defaults form a complete setup, and finishing it with an explicit
// or the projection's default choice. `permitted` names the harnesses
// with an available permission profile; `default_harness` is the
// application's default harness configuration.
#include <optional>
#include <set>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/onboarding_completion.h"

namespace vostrek::app_server::product {

class ProductService;

using PermittedHarnesses = std::set<std::string, std::less<>>;

async::Awaitable<ProductResult<ProviderOnboardingProjection>> provider_onboarding_projection(
    const ProductService& service, std::string provider_id, PermittedHarnesses permitted, std::string default_harness);

async::Awaitable<ProductResult<ProviderOnboardingStatus>> provider_onboarding_status(const ProductService& service,
                                                                                     PermittedHarnesses permitted);

async::Awaitable<ProductResult<ProviderOnboardingCompletion>> complete_provider_onboarding(
    const ProductService& service, CompleteProviderOnboardingCommand command, PermittedHarnesses permitted,
    std::string default_harness);

// None when no selectable harness previews a managed family, or when the
// previews are of different policies.
async::Awaitable<ProductResult<std::optional<ProviderOnboardingCompletion>>> complete_default_provider_onboarding(
    const ProductService& service, std::string provider_id, PermittedHarnesses permitted, std::string default_harness);

}  // namespace vostrek::app_server::product
