#pragma once
// The harness configuration catalog: the file the desktop host names with
// "harness-configurations", read and checked once at start-up, and the
// lookups the rest of the app server makes in it. Every available
// configuration comes with its definition and a digest; configurations that
// exist but cannot run come with a reason only.
//
// Reading: members not in a record's table are skipped, except inside
// `GraphCapabilityProfile`, `HarnessCompleteConfiguration` and
// `AppServerReadiness`, which refuse them. "Or null" members read null as
// absent.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/records/catalog/runtime_product_harness.h"
#include "support/json/codec.h"
#include "support/json/enum.h"
#include "support/json/shape.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::runtime {

class RuntimeError;
struct RuntimeClient;

// A JSON value the app server hands on without reading much of it
// (permission bindings, settings, diagnostics).
using CatalogJsonValue = json::SharedValue;

enum class GraphSearchCapability { disabled, query_v1 };
enum class GraphPreviewCapability { disabled, enabled };

// What the graph token of a run with the configuration may do; the graph
// server enforces it. Written as {"search"} alone while preview is disabled.
struct GraphCapabilityProfile {
  GraphSearchCapability search = GraphSearchCapability::query_v1;
  GraphPreviewCapability preview = GraphPreviewCapability::disabled;

  friend bool operator==(const GraphCapabilityProfile&, const GraphCapabilityProfile&) = default;
};

struct HarnessCompleteConfiguration {
  bool agent_authored = false;

  friend bool operator==(const HarnessCompleteConfiguration&, const HarnessCompleteConfiguration&) = default;
};

struct HarnessModelDefaults {
  product::FamilyPolicyReference family_policy;

  friend bool operator==(const HarnessModelDefaults&, const HarnessModelDefaults&) = default;
};

// One configuration, members in the order they are written to the harness
// service.
struct HarnessConfiguration {
  std::uint32_t schema_version = 0;
  std::string name;            // the catalog key, exactly as written
  std::string implementation;  // "test" marks a test harness
  std::uint32_t implementation_version = 0;
  std::uint32_t revision = 1;
  // An object; one member per supported permission profile id.
  CatalogJsonValue permission_bindings;
  std::vector<product::HarnessModelCompatibility> model_compatibility;
  std::optional<product::HarnessModelRules> model_rules;
  std::vector<std::string> execution_access_contracts;  // "name@version"
  std::optional<HarnessModelDefaults> model_defaults;
  std::optional<HarnessCompleteConfiguration> complete;
  GraphCapabilityProfile graph_capability_profile;
  // The harness's own settings; of its members the app server reads only
  // "personalPresentationVersion".
  CatalogJsonValue settings;

  friend bool operator==(const HarnessConfiguration&, const HarnessConfiguration&) = default;
};

// How the desktop host found the configuration's runtime files. When an
// entry has it, `runtime_files_valid` alone decides availability.
struct AppServerReadiness {
  bool runtime_files_valid = false;
  std::optional<std::string> runtime_recipe;
  bool runtime_updated = false;

  friend bool operator==(const AppServerReadiness&, const AppServerReadiness&) = default;
};

// One available configuration.
struct CatalogEntry {
  HarnessConfiguration configuration;
  std::string digest;  // begins with "sha256:"; never recomputed
  std::optional<product::UnavailableReason> unavailable_reason;
  bool runtime_available = true;
  std::optional<AppServerReadiness> app_server_readiness;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// A configuration that exists but cannot run here.
struct UnavailableCatalogEntry {
  std::string name;  // a machine identifier
  product::UnavailableReason reason;
  CatalogJsonValue diagnostics;  // kept, never read

  friend bool operator==(const UnavailableCatalogEntry&, const UnavailableCatalogEntry&) = default;
};

// The whole file as read, before any check.
struct ConfigurationCatalog {
  std::uint32_t schema_version = 0;
  std::vector<CatalogEntry> configurations;
  std::vector<UnavailableCatalogEntry> unavailable_configurations;
};

// The checked catalog, keyed by configuration name (byte for byte). No name
// is in both maps.
struct HarnessCatalog {
  std::map<std::string, CatalogEntry, std::less<>> configurations;
  std::map<std::string, UnavailableCatalogEntry, std::less<>> unavailable_configurations;

  friend bool operator==(const HarnessCatalog&, const HarnessCatalog&) = default;
};

// Parses and checks the file's bytes; the first failure ends the reading
// (Json for what does not read, Configuration for refused contents).
std::expected<HarnessCatalog, RuntimeError> read_harness_catalog(std::string_view bytes);

// Non-empty, first an ASCII letter or digit, then ASCII letters, digits,
// "-", "." and "_".
bool machine_identifier(std::string_view text);

// The checks of one available entry, in order; the first failure.
std::expected<void, RuntimeError> validate_configuration(const CatalogEntry& entry);
std::expected<void, RuntimeError> validate_model_rule(const product::HarnessModelRule& rule);

// Every available configuration's implementation is "test" (also when
// there is none); unavailable entries do not count.
bool is_test_catalog(const HarnessCatalog& catalog);

bool has_configuration(const HarnessCatalog& catalog, std::string_view name);
// The available entry of that name, or Configuration "unknown harness
// configuration " and the name.
std::expected<const CatalogEntry*, RuntimeError> catalog_entry(const HarnessCatalog& catalog, std::string_view name);
std::expected<CatalogJsonValue, RuntimeError> permission_bindings(const HarnessCatalog& catalog, std::string_view name);
// The configuration's "personalPresentationVersion" setting: none when
// absent or null, else one of the known version keys.
std::expected<std::optional<std::string>, RuntimeError> personal_presentation_version_key(const HarnessCatalog& catalog,
                                                                                          std::string_view name);
// One record per available and per unavailable configuration, by name.
std::vector<product::RuntimeProductHarness> product_harnesses(const HarnessCatalog& catalog);

// The same lookups in the runtime client's catalog.
bool has_configuration(const RuntimeClient& client, std::string_view name);
std::expected<const CatalogEntry*, RuntimeError> catalog_entry(const RuntimeClient& client, std::string_view name);
std::expected<CatalogJsonValue, RuntimeError> permission_bindings(const RuntimeClient& client, std::string_view name);
std::expected<std::optional<std::string>, RuntimeError> personal_presentation_version_key(const RuntimeClient& client,
                                                                                          std::string_view name);
std::vector<product::RuntimeProductHarness> product_harnesses(const RuntimeClient& client);

// The form sent to the harness service as "configuration"; object members
// come out sorted when the value is written.
nlohmann::json harness_configuration_json(const HarnessConfiguration& configuration);
nlohmann::json graph_capability_profile_json(const GraphCapabilityProfile& profile);

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Enum<app_server::runtime::GraphSearchCapability> {
  using E = app_server::runtime::GraphSearchCapability;
  static constexpr std::pair<std::string_view, E> values[] = {{"disabled", E::disabled}, {"query-v1", E::query_v1}};
};

template <>
struct Enum<app_server::runtime::GraphPreviewCapability> {
  using E = app_server::runtime::GraphPreviewCapability;
  static constexpr std::pair<std::string_view, E> values[] = {{"disabled", E::disabled}, {"enabled", E::enabled}};
};

template <>
struct Shape<app_server::runtime::GraphCapabilityProfile> {
  using T = app_server::runtime::GraphCapabilityProfile;
  static constexpr std::string_view name = "GraphCapabilityProfile";
  static constexpr auto members =
      json::members(json::required("search", &T::search), json::defaulted("preview", &T::preview, json::omit));
  static constexpr auto unknown = json::Unknown::refuse;
};

template <>
struct Shape<app_server::runtime::HarnessCompleteConfiguration> {
  using T = app_server::runtime::HarnessCompleteConfiguration;
  static constexpr std::string_view name = "HarnessCompleteConfiguration";
  static constexpr auto members = json::members(json::required("agentAuthored", &T::agent_authored));
  static constexpr auto unknown = json::Unknown::refuse;
};

template <>
struct Shape<app_server::runtime::HarnessModelDefaults> {
  using T = app_server::runtime::HarnessModelDefaults;
  static constexpr std::string_view name = "HarnessModelDefaults";
  static constexpr auto members = json::members(json::required("familyPolicy", &T::family_policy));
};

template <>
struct Shape<app_server::runtime::AppServerReadiness> {
  using T = app_server::runtime::AppServerReadiness;
  static constexpr std::string_view name = "AppServerReadiness";
  static constexpr auto members = json::members(json::required("runtimeFilesValid", &T::runtime_files_valid),
                                                json::optional("runtimeRecipe", &T::runtime_recipe),
                                                json::defaulted("runtimeUpdated", &T::runtime_updated));
  static constexpr auto unknown = json::Unknown::refuse;
};

namespace harness_catalog_detail {
bool read_json_object(Reader& in, app_server::runtime::CatalogJsonValue& out);
void write_json_value(Writer& out, const app_server::runtime::CatalogJsonValue& value);
}  // namespace harness_catalog_detail

template <>
struct Shape<app_server::runtime::HarnessConfiguration> {
  using T = app_server::runtime::HarnessConfiguration;
  static constexpr std::string_view name = "HarnessConfiguration";
  static constexpr auto members = json::members(
      json::required("schemaVersion", &T::schema_version), json::required("name", &T::name),
      json::required("implementation", &T::implementation),
      json::required("implementationVersion", &T::implementation_version),
      json::defaulted("revision", &T::revision, std::uint32_t{1}),
      json::required("permissionBindings", &T::permission_bindings,
                     json::with(&harness_catalog_detail::read_json_object, &harness_catalog_detail::write_json_value)),
      json::defaulted("modelCompatibility", &T::model_compatibility, json::omit),
      json::optional("modelRules", &T::model_rules, json::omit),
      json::defaulted("executionAccessContracts", &T::execution_access_contracts, json::omit),
      json::optional("modelDefaults", &T::model_defaults, json::omit),
      json::optional("complete", &T::complete, json::omit),
      json::defaulted("graphCapabilityProfile", &T::graph_capability_profile),
      json::required("settings", &T::settings));
};

template <>
struct Shape<app_server::runtime::CatalogEntry> {
  using T = app_server::runtime::CatalogEntry;
  static constexpr std::string_view name = "CatalogEntry";
  static constexpr auto members =
      json::members(json::required("configuration", &T::configuration), json::required("digest", &T::digest),
                    json::optional("unavailableReason", &T::unavailable_reason),
                    json::defaulted("runtimeAvailable", &T::runtime_available, true),
                    json::optional("appServerReadiness", &T::app_server_readiness));
};

template <>
struct Shape<app_server::runtime::UnavailableCatalogEntry> {
  using T = app_server::runtime::UnavailableCatalogEntry;
  static constexpr std::string_view name = "UnavailableCatalogEntry";
  static constexpr auto members = json::members(json::required("name", &T::name), json::required("reason", &T::reason),
                                                json::defaulted("diagnostics", &T::diagnostics));
};

template <>
struct Shape<app_server::runtime::ConfigurationCatalog> {
  using T = app_server::runtime::ConfigurationCatalog;
  static constexpr std::string_view name = "ConfigurationCatalog";
  static constexpr auto members = json::members(
      json::required("schemaVersion", &T::schema_version), json::required("configurations", &T::configurations),
      json::defaulted("unavailableConfigurations", &T::unavailable_configurations));
};

}  // namespace vostrek::json
