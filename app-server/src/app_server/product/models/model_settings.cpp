/*
 * Reads the model settings view and changes its defaults, and picks a model for a harness from the
 * default family. A change of defaults is first compared with a freshly loaded view, so that a bad
 * name gets a precise refusal, and then written in one closure that returns the stored defaults.
 * Choosing a model writes nothing: it walks the family's members and asks the store about one
 * candidate at a time.
 */
#include "app_server/product/models/model_settings.h"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/storage/sqlite/catalog/defaults.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<ModelSettings>> model_settings(const ProductService& service) {
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  co_return std::move(*view);
}

boost::asio::awaitable<ProductResult<std::vector<ProviderDefinition>>> provider_definitions(
    const ProductService& service) {
  auto definitions = co_await service.store().load_provider_definitions();
  if (!definitions) co_return std::unexpected(ProductError::from(std::move(definitions.error())));
  co_return std::move(*definitions);
}

namespace {

ProductError settings_refused(std::string_view code, std::string_view message) {
  return ProductError::catalog(CatalogError::invalid(code, message));
}

// The service's own look at the view; the write repeats both checks.
ProductResult<void> check_named_defaults(const ModelSettings& view, const UpdateDefaultsCommand& command) {
  // An absent field means that this default is not being changed, so it is not looked up. A
  // command naming neither harness nor provider passes without a search.
  if (command.harness) {
    auto harness = std::find_if(view.harnesses.begin(), view.harnesses.end(),
                                [&](const ProductHarness& entry) { return entry.id == *command.harness; });
    if (harness == view.harnesses.end())
      return std::unexpected(settings_refused("harness_unknown", "Unknown product harness."));
    // Must follow the test for end(), since only a found entry can be dereferenced. The order also
    // gives unknown and unavailable harnesses their own codes.
    if (!harness->available) {
      return std::unexpected(settings_refused("harness_unavailable", "The selected harness is unavailable."));
    }
  }
  if (command.provider) {
    // The command names the provider as plain text, so the typed id is compared through its text
    // form, exactly and with case.
    auto provider = std::find_if(view.providers.begin(), view.providers.end(),
                                 [&](const Provider& entry) { return entry.id.text() == *command.provider; });
    if (provider == view.providers.end())
      return std::unexpected(settings_refused("provider_unknown", "Unknown provider."));
    if (!provider->connected) {
      return std::unexpected(settings_refused("provider_disconnected", "The selected provider is not connected."));
    }
  }
  return {};
}

}  // namespace

boost::asio::awaitable<ProductResult<ModelSettingsDefaults>> update_model_settings_defaults(
    const ProductService& service, UpdateDefaultsCommand command) {
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  if (auto checked = check_named_defaults(*view, command); !checked) co_return std::unexpected(checked.error());
  // The command's texts are moved out only now, after the check has read them; `command` should
  // not be used below this point.
  storage::sqlite::catalog::DefaultsChange change{
      .harness = std::move(command.harness),
      .provider = std::move(command.provider),
      .family = command.family,
      .application_default_harness = std::move(command.application_default_harness),
      .permission_available = std::move(command.permission_available)};
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::update_model_settings_defaults_on(session, change);
  };
  // The answer is what the write itself returns, so no second read is needed and no other request
  // can slip in between.
  auto stored = co_await service.store().write<ModelSettingsDefaults>(work);
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  co_return std::move(*stored);
}

// An empty optional is a success that means there is nothing to offer: no default family, a
// disabled one, or no member that passes. Only a failed load of the settings makes this an error.
boost::asio::awaitable<ProductResult<std::optional<ModelSelection>>> first_available_model(
    const ProductService& service, std::string harness) {
  auto view = co_await service.store().load_model_settings();
  if (!view) co_return std::unexpected(ProductError::from(std::move(view.error())));
  if (!view->defaults.family_id) co_return std::nullopt;
  const ModelFamilyId family_id = *view->defaults.family_id;
  // `enabled` is part of the search, so a disabled default family is treated just like one missing
  // from the view.
  auto family = std::find_if(view->families.begin(), view->families.end(),
                             [&](const ModelFamily& entry) { return entry.id == family_id && entry.enabled; });
  if (family == view->families.end()) co_return std::nullopt;
  // The members' order decides. If the first lacks the orchestrator role, the second fails
  // validation and the third passes, the third is returned after two store reads.
  for (const ModelFamilyMember& member : family->members) {
    if (!carries_orchestrator_role(member.roles)) continue;
    // `harness` is copied and not moved, because a later turn of the loop may need it for the next
    // candidate.
    ModelSelection candidate{
        .harness_id = harness, .family_id = family_id, .provider_id = member.provider_id, .model_id = member.model_id};
    // The closure refers to this turn's `candidate`, which is still alive because the read is
    // awaited before the turn ends.
    auto check = [&](vostrek::sqlite::Session& session) {
      return storage::sqlite::catalog::validate_model_selection_on(session, candidate);
    };
    // A member that cannot run here, for whatever reason, is passed over.
    auto passed = co_await service.store().read<void>(check);
    if (passed) co_return candidate;
  }
  co_return std::nullopt;
}

}  // namespace vostrek::app_server::product
