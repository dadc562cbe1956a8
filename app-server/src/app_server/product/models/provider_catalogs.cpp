/*
 * Checks what the publishers hand over, then stores it. Syncing validates the whole list of
 * definitions before one write. Creating a provider and publishing a catalog share a longer path:
 * refuse an inconsistent request, derive the managed family into the snapshot, validate the
 * snapshot as changed, and write it together with the policy used. The derivation reads the
 * harness policies in a store read of its own, before the write begins.
 */
#include "app_server/product/models/provider_catalogs.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/records/catalog/model_policy.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/snapshot_validation.h"
#include "app_server/storage/sqlite/catalog/onboarding_rules.h"
#include "app_server/storage/sqlite/catalog/providers.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "support/sqlite/session.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

ProductError catalog_refused(std::string_view code, std::string_view message) {
  return ProductError::catalog(CatalogError::invalid(code, message));
}

constexpr std::string_view sync_invalid_message = "Provider definitions require unique ids and non-empty labels.";

bool blank_label(std::string_view text) { return vostrek::text::is_blank(text); }

// Joins id and version, so policy "p" at version 2 gives "p@2". Besides the log line, this text is
// the key of the derived system family, so changing the format changes what is stored.
std::string policy_text(const FamilyPolicyReference& policy) {
  return policy.id + "@" + std::to_string(policy.version);
}

// The provider id is checked first, so when both ids are invalid the refusal names `providerId`.
ProductResult<void> check_identity_ids(const ProviderDefinition& definition) {
  if (auto valid = validate_stable_id(definition.id.text(), "providerId"); !valid) {
    return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  if (auto valid = validate_stable_id(definition.adapter_id, "adapterId"); !valid) {
    return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<ProductResult<void>> sync_provider_definitions(const ProductService& service,
                                                                      std::vector<ProviderDefinition> definitions) {
  std::set<std::string, std::less<>> seen;
  for (const ProviderDefinition& definition : definitions) {
    if (auto ids = check_identity_ids(definition); !ids) co_return ids;
    // `insert` reports false for an id already seen, so the ids a, b, a are refused at the third
    // entry. The loop ends before the write starts, which means one bad entry refuses the whole
    // list.
    if (blank_label(definition.label) || !seen.insert(definition.id.text()).second) {
      co_return std::unexpected(catalog_refused("provider_definition_invalid", sync_invalid_message));
    }
  }
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::sync_provider_definitions_on(session, definitions);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<std::optional<FamilyPolicyReference>>> apply_default_harness_family_policy(
    const ProductService& service, const ProviderDefinition& definition, ProviderCatalogSnapshot& snapshot) {
  // Cleared before any return, so a family supplied by the publisher survives neither a
  // disconnected snapshot, nor a missing policy, nor a failure.
  snapshot.system_family.reset();
  if (!snapshot.connected) co_return std::nullopt;
  // The policies of the view's harnesses, in its order, are all this step
  // reads of it; the whole view would cost a publication every catalog
  // table.
  using Policies = std::vector<std::optional<FamilyPolicyReference>>;
  auto read = [](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::load_harness_family_policies(session);
  };
  auto harness_policies = co_await service.store().read<Policies>(std::move(read));
  if (!harness_policies) co_return std::unexpected(ProductError::from(std::move(harness_policies.error())));
  std::optional<FamilyPolicyReference> policy;
  // The first policy that fits the adapter wins, so the order of the list matters. Harnesses
  // without a policy are skipped: for none, a policy of another adapter, then a fitting one, the
  // third is used.
  for (const auto& harness_policy : *harness_policies) {
    if (harness_policy && applies_to_adapter(harness_policy->id, definition.adapter_id)) {
      policy = harness_policy;
      break;
    }
  }
  if (!policy) {
    // Reached only when no harness policy fits. The fallback has to pass the same adapter test,
    // and without one the answer is an empty policy, which is a success and not an error.
    policy = fallback_for_adapter(definition.adapter_id);
    if (!policy || !applies_to_adapter(policy->id, definition.adapter_id)) co_return std::nullopt;
  }
  auto members = derive_managed_family_members(*policy, snapshot);
  if (!members) {
    // The log line can promise that the prior state remains because both callers in this file
    // return on this error before their write.
    std::cerr << "managed family policy " << policy_text(*policy) << " for provider " << snapshot.provider_id.text()
              << " could not be applied; the prior family/default remains and the next refresh will retry: "
              << members.error().display() << std::endl;
    co_return std::unexpected(ProductError::catalog(std::move(members.error())));
  }
  // Having no eligible model is not a failure: the policy is still returned, the system family
  // stays empty, and the reason set here replaces any the snapshot already had.
  if (members->empty()) {
    snapshot.unavailable_reason = UnavailableReason{
        .code = "provider_no_eligible_execution_models",
        .message =
            "This provider is connected but has no models eligible for agent execution. Refresh its catalog "
            "or update the provider connection."};
    co_return policy;
  }
  // Model ids keep the order in which the members were derived. With policy "p" at version 2 and
  // the label "Local", the key is "p@2" and the name "Local defaults".
  SystemFamilySnapshot family{.key = policy_text(*policy), .name = snapshot.label + " defaults"};
  for (const ModelFamilyMember& member : *members) family.model_ids.push_back(member.model_id);
  snapshot.system_family = std::move(family);
  co_return policy;
}

boost::asio::awaitable<ProductResult<void>> create_provider_with_catalog(const ProductService& service,
                                                                         ProviderDefinition definition,
                                                                         ProviderCatalogSnapshot catalog) {
  if (definition.id != catalog.provider_id || definition.lifecycle_state != "active") {
    co_return std::unexpected(catalog_refused("provider_definition_invalid",
                                              "Staged provider identity must match its catalog and be active."));
  }
  if (auto ids = check_identity_ids(definition); !ids) co_return ids;
  // The stored row shows the definition's label: a blank_label one would leave
  // the provider nameless.
  if (blank_label(definition.label))
    co_return std::unexpected(catalog_refused("provider_definition_invalid", sync_invalid_message));
  if (!catalog.connected) {
    co_return std::unexpected(
        catalog_refused("provider_disconnected", "A provider must be connected before it can be created."));
  }
  // Changes `catalog` in place, so it has to come before the validation and the write; both must
  // see the derived family and not the publisher's.
  auto policy = co_await apply_default_harness_family_policy(service, definition, catalog);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  // `policy` has two layers: the outer result was checked above, while `*policy` may still be
  // empty when no policy applies to the adapter. The empty value is passed on as it is.
  if (auto valid = validate_provider_snapshot(catalog, *policy); !valid) {
    co_return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  const std::string refreshed_at = now();
  // Checked ahead of the write, so a definition with a bad lifecycle shape is refused without
  // starting one.
  if (auto shape = storage::sqlite::catalog::validate_provider_lifecycle_shape(definition); !shape) {
    co_return std::unexpected(ProductError::from(std::move(shape.error())));
  }
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::create_provider_with_catalog_on(session, definition, catalog, refreshed_at,
                                                                     *policy);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<void>> publish_provider_catalog(const ProductService& service,
                                                                     ProviderCatalogPublication publication) {
  // An alias into the publication held by this coroutine, so the reason and the family filled in
  // below are what the write stores.
  ProviderCatalogSnapshot& snapshot = publication.snapshot;
  const auto event = publication.connection_event;
  // A publication without an event passes this check and the next, since an empty optional never
  // equals an event value.
  if (event == ProviderConnectionEvent::reconnected && !snapshot.connected) {
    co_return std::unexpected(catalog_refused("provider_connection_event_invalid",
                                              "A completed reconnect must publish a connected catalog."));
  }
  if (event == ProviderConnectionEvent::signed_out && snapshot.connected) {
    co_return std::unexpected(
        catalog_refused("provider_connection_event_invalid", "A sign-out must publish a disconnected catalog."));
  }
  // Supplies a reason only where a disconnected publisher gave none; a more specific one is kept.
  // It is set before validation, which therefore sees the completed snapshot.
  if (!snapshot.connected && !snapshot.unavailable_reason) {
    snapshot.unavailable_reason =
        UnavailableReason{.code = "provider_disconnected", .message = "The provider is not connected."};
  }
  // The definition comes from the store and not from the publisher, so its lifecycle state and
  // adapter id are the stored ones. `definition` points into this list, which must outlive the
  // policy step.
  auto definitions = co_await service.store().load_provider_definitions();
  if (!definitions) co_return std::unexpected(ProductError::from(std::move(definitions.error())));
  auto definition = std::find_if(definitions->begin(), definitions->end(),
                                 [&](const ProviderDefinition& entry) { return entry.id == snapshot.provider_id; });
  if (definition == definitions->end()) {
    co_return std::unexpected(ProductError::not_found("provider " + snapshot.provider_id.text()));
  }
  if (definition->lifecycle_state != "active") {
    co_return std::unexpected(
        catalog_refused("provider_not_active", "Only active provider definitions can publish model catalogs."));
  }
  auto policy = co_await apply_default_harness_family_policy(service, *definition, snapshot);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  if (auto valid = validate_provider_snapshot(snapshot, *policy); !valid) {
    co_return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  const std::string refreshed_at = now();
  auto work = [&](vostrek::sqlite::Session& session) {
    // The store learns only that some event occurred, not which one; the kind was already matched
    // against the connected flag above.
    return storage::sqlite::catalog::publish_provider_catalog_on(session, snapshot, publication.connection_generation,
                                                                 event.has_value(), refreshed_at, *policy);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) {
    // A superseded connection is still returned to the caller as an error, but it is left out of
    // the log, whose text announces a failed reconciliation.
    if (!storage::sqlite::catalog::is_connection_superseded(done.error())) {
      std::cerr << "managed catalog reconciliation for provider " << snapshot.provider_id.text()
                << " failed; the prior family/default transaction was retained and the next refresh will retry: "
                << done.error().display() << std::endl;
    }
    co_return std::unexpected(ProductError::from(std::move(done.error())));
  }
  co_return ProductResult<void>{};
}

}  // namespace vostrek::app_server::product
