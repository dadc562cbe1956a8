#pragma once
// The model settings view: what the settings answer shows of the catalog
// (harness configurations, providers with their models, families and the
// stored defaults). The catalog store fills these records; they are only
// written, never read.
//
// Written form (json::write_text, or json::append into a plain buffer):
// compact, members in table order, nested records by their own codecs,
// lists in the order the builder filled them. A member that is absent is
// written as null; no member of these records is ever left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

// The one preferences row: default harness configuration, provider and
// family.
struct ModelSettingsDefaults {
  std::string harness_id;
  ProviderId provider_id;
  std::optional<ModelFamilyId> family_id;
  // Whether the user changed the defaults; kept for the store, never written.
  bool defaults_modified = false;

  friend bool operator==(const ModelSettingsDefaults&, const ModelSettingsDefaults&) = default;
};

// A managed family that cannot run until its provider's models are set up.
struct FamilyModelSetup {
  ModelFamilyId family_id;
  std::string family_name;
  ProviderId provider_id;
  UnavailableReason reason;

  friend bool operator==(const FamilyModelSetup&, const FamilyModelSetup&) = default;
};

struct ProviderModel {
  std::string id;
  std::string label;
  bool visible = false;
  bool available = false;
  std::optional<UnavailableReason> unavailable_reason;
  bool provider_default = false;
  std::optional<std::string> replacement_model_id;

  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

// An active provider with its models.
struct Provider {
  ProviderId id;
  std::string adapter_id;
  std::string label;
  bool connected = false;
  std::optional<UnavailableReason> unavailable_reason;
  std::vector<ProviderModel> models;

  friend bool operator==(const Provider&, const Provider&) = default;
};

// One product-visible harness configuration. The store reads the first ten
// members from its rows; the view derives `usable_now` and the three id
// lists from its route checks; the settings route fills
// `permission_available`.
struct ProductHarness {
  std::string id;
  std::string label;
  bool available = false;
  std::optional<UnavailableReason> unavailable_reason;
  std::vector<ProviderId> compatible_provider_ids;
  std::vector<HarnessModelCompatibility> model_compatibility;
  std::uint32_t configuration_revision = 0;
  std::optional<HarnessModelRules> model_rules;
  std::vector<std::string> execution_access_contracts;
  std::optional<FamilyPolicyReference> family_policy;
  bool usable_now = false;
  std::vector<ProviderId> usable_provider_ids;
  std::vector<ProviderId> repair_provider_ids;
  std::vector<ModelFamilyId> usable_family_ids;
  bool permission_available = false;

  friend bool operator==(const ProductHarness&, const ProductHarness&) = default;
};

// The whole view.
struct ModelSettings {
  ModelSettingsDefaults defaults;
  std::vector<ProductHarness> harnesses;
  std::vector<Provider> providers;
  std::vector<ModelFamily> families;
  // The default family's entry of `families_needing_model_setup`, if any.
  std::optional<FamilyModelSetup> default_family_recovery;
  std::vector<FamilyModelSetup> families_needing_model_setup;

  friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ModelSettingsDefaults> {
  using T = app_server::product::ModelSettingsDefaults;
  static constexpr std::string_view name = "ModelSettingsDefaults";
  static constexpr auto members =
      json::members(json::required("harnessId", &T::harness_id), json::required("providerId", &T::provider_id),
                    json::optional("familyId", &T::family_id));
};

template <>
struct Shape<app_server::product::FamilyModelSetup> {
  using T = app_server::product::FamilyModelSetup;
  static constexpr std::string_view name = "FamilyModelSetup";
  static constexpr auto members =
      json::members(json::required("familyId", &T::family_id), json::required("familyName", &T::family_name),
                    json::required("providerId", &T::provider_id), json::required("reason", &T::reason));
};

template <>
struct Shape<app_server::product::ProviderModel> {
  using T = app_server::product::ProviderModel;
  static constexpr std::string_view name = "ProviderModel";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label), json::required("visible", &T::visible),
      json::required("available", &T::available), json::optional("unavailableReason", &T::unavailable_reason),
      json::required("providerDefault", &T::provider_default),
      json::optional("replacementModelId", &T::replacement_model_id));
};

template <>
struct Shape<app_server::product::Provider> {
  using T = app_server::product::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("adapterId", &T::adapter_id),
                    json::required("label", &T::label), json::required("connected", &T::connected),
                    json::optional("unavailableReason", &T::unavailable_reason), json::required("models", &T::models));
};

template <>
struct Shape<app_server::product::ProductHarness> {
  using T = app_server::product::ProductHarness;
  static constexpr std::string_view name = "ProductHarness";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label), json::required("available", &T::available),
      json::optional("unavailableReason", &T::unavailable_reason),
      json::required("compatibleProviderIds", &T::compatible_provider_ids),
      json::required("modelCompatibility", &T::model_compatibility),
      json::required("configurationRevision", &T::configuration_revision),
      json::optional("modelRules", &T::model_rules),
      json::required("executionAccessContracts", &T::execution_access_contracts),
      json::optional("familyPolicy", &T::family_policy), json::required("usableNow", &T::usable_now),
      json::required("usableProviderIds", &T::usable_provider_ids),
      json::required("repairProviderIds", &T::repair_provider_ids),
      json::required("usableFamilyIds", &T::usable_family_ids),
      json::required("permissionAvailable", &T::permission_available));
};

template <>
struct Shape<app_server::product::ModelSettings> {
  using T = app_server::product::ModelSettings;
  static constexpr std::string_view name = "ModelSettings";
  static constexpr auto members =
      json::members(json::required("defaults", &T::defaults), json::required("harnesses", &T::harnesses),
                    json::required("providers", &T::providers), json::required("families", &T::families),
                    json::optional("defaultFamilyRecovery", &T::default_family_recovery),
                    json::required("familiesNeedingModelSetup", &T::families_needing_model_setup));
};

}  // namespace vostrek::json
