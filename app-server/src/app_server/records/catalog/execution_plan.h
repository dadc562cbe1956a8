#pragma once
// A run's model choice on its way from the user's selection, through the
// catalog, to the harness service and into the stored attempt: the
// selection records, the executable plan of a family for one harness
// configuration, the harness policy that travels with it, and the plan as
// the harness service admitted it.
//
// Written forms:
// - `InteractionModelSelection`, `AdmittedExecutionModelRoute` and
//   `AdmittedExecutionModelPlan` as compact text, members in table order
//   (`json::write_text`).
// - `ExecutionModelRoute`, `ExecutionModelPlan` and `ExecutionHarnessPolicy`
//   into a JSON value (`json_value`), whose members come out sorted by name.
// Only the admitted records are read back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

// Version 1 plans are historical: no route has roles and the written forms
// leave the version out. Plans resolved now are version 2.
inline constexpr std::uint32_t historical_model_plan_schema_version = 1;
inline constexpr std::uint32_t current_model_plan_schema_version = 2;

inline constexpr std::string_view model_plan_schema_version_message =
    "present model plan schemaVersion must be 2; historical v1 omits the field";

// Digest domains of the runtime client's execution digests.
inline constexpr std::string_view harness_policy_digest_domain = "vostrek.harness-policy.v1";
inline constexpr std::string_view model_plan_v1_digest_domain = "vostrek.harness-model-plan.v1";
inline constexpr std::string_view model_plan_v2_digest_domain = "vostrek.harness-model-plan.v2";

// The roles of a route: none on a version 1 route. None never equals a
// present list, not even an empty one.
using RouteRoles = std::optional<std::vector<ModelFamilyRole>>;

// Both none, or the same number of roles with equal names and descriptions
// position by position.
bool same_roles(const RouteRoles& left, const RouteRoles& right);

// What a message send names and the interaction keeps.
struct InteractionModelSelection {
  ModelFamilyId family_id;
  ProviderId provider_id;
  std::string model_id;

  friend bool operator==(const InteractionModelSelection&, const InteractionModelSelection&) = default;
};

// One provider model validated against one harness configuration; no JSON.
struct ExecutionModelSelection {
  ModelFamilyId family_id;
  ProviderId provider_id;
  std::string adapter_id;       // as stored with the provider
  std::string access_contract;  // as stored with the provider
  std::string model_id;

  InteractionModelSelection interaction_selection() const;

  friend bool operator==(const ExecutionModelSelection&, const ExecutionModelSelection&) = default;
};

struct ExecutionModelRoute {
  RouteRoles roles;  // the member's roles in its order; none on version 1
  ProviderId provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;

  friend bool operator==(const ExecutionModelRoute& left, const ExecutionModelRoute& right);
};

// A family made executable for one harness configuration.
struct ExecutionModelPlan {
  std::uint32_t schema_version = current_model_plan_schema_version;
  ModelFamilyId family_id;
  std::int64_t family_revision = 0;
  ExecutionModelRoute orchestrator;         // the member holding "orchestrator"
  std::vector<ExecutionModelRoute> roster;  // every usable member, family order; holds the orchestrator

  friend bool operator==(const ExecutionModelPlan&, const ExecutionModelPlan&) = default;
};

// The model policy of a harness configuration when a run is prepared.
struct ExecutionHarnessPolicy {
  std::uint32_t configuration_revision = 0;
  std::string configuration_digest;
  std::optional<HarnessModelRules> model_rules;  // written as null when none
  std::vector<std::string> execution_access_contracts;

  friend bool operator==(const ExecutionHarnessPolicy&, const ExecutionHarnessPolicy&) = default;
};

struct AdmittedExecutionModelRoute {
  RouteRoles roles;
  ProviderId provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;
  std::string adapter_implementation_version;

  // Equal roles, provider, adapter, access contract and model; the
  // implementation version takes no part.
  bool corresponds_to(const ExecutionModelRoute& route) const;

  friend bool operator==(const AdmittedExecutionModelRoute& left, const AdmittedExecutionModelRoute& right);
};

struct AdmittedExecutionModelPlan {
  std::uint32_t schema_version = current_model_plan_schema_version;
  ModelFamilyId family_id;
  std::int64_t family_revision = 0;
  AdmittedExecutionModelRoute orchestrator;
  std::vector<AdmittedExecutionModelRoute> roster;
  std::string harness_policy_digest;
  std::string digest;

  // Same version, family and revision, the orchestrators corresponding and
  // rosters of one length corresponding position by position.
  bool corresponds_to(const ExecutionModelPlan& plan) const;

  friend bool operator==(const AdmittedExecutionModelPlan&, const AdmittedExecutionModelPlan&) = default;
};

// The in-memory JSON forms (members sorted by name when written out).
nlohmann::json json_value(const ExecutionModelRoute& route);
nlohmann::json json_value(const ExecutionModelPlan& plan);
nlohmann::json json_value(const ExecutionHarnessPolicy& policy);

// Readers of the stored column and of the harness service's answer. Other
// members are ignored; a failure is the JSON reader's, with its path.
std::expected<AdmittedExecutionModelPlan, json::ReadError> read_admitted_execution_model_plan(std::string_view text);
std::expected<AdmittedExecutionModelPlan, json::ReadError> read_admitted_execution_model_plan_value(
    const nlohmann::json& value);
std::expected<AdmittedExecutionModelRoute, json::ReadError> read_admitted_execution_model_route(std::string_view text);
std::expected<AdmittedExecutionModelRoute, json::ReadError> read_admitted_execution_model_route_value(
    const nlohmann::json& value);

// What the digests of an execution take from these records.
//
// "sha256:" and the hex SHA-256 of the policy domain, a zero byte and the
// policy's JSON value written out compactly (members sorted, "modelRules"
// null when none).
std::string harness_policy_digest(const ExecutionHarnessPolicy& policy);
// The domain of a plan's schema version; none for versions other than 1, 2.
std::optional<std::string_view> model_plan_digest_domain(std::uint32_t schema_version);
// Whether the routes' roles fit the schema version: none anywhere on
// version 1; on version 2 valid roles on every route and exactly one roster
// route holding "orchestrator", equal to the orchestrator route in every
// member. False for any other version.
bool roles_fit_schema_version(const AdmittedExecutionModelPlan& plan);
// The plan without its own "digest", compact, members in table order.
std::string unsigned_model_plan_text(const AdmittedExecutionModelPlan& plan);
// The plan's digest under its version's domain, without the roles check;
// none for an unknown version.
std::optional<std::string> unsigned_model_plan_digest(const AdmittedExecutionModelPlan& plan);

// Member codecs of the route tables: "roles" is an array when present;
// null, like any other non-array, is a type error.
bool read_present_roles(json::Reader& in, RouteRoles& out);
void write_present_roles(json::Writer& out, const RouteRoles& roles);
// "schemaVersion" when present: an unsigned integer equal to 2.
bool read_present_schema_version(json::Reader& in, std::uint32_t& out);
void write_schema_version(json::Writer& out, const std::uint32_t& version);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::InteractionModelSelection> {
  using T = app_server::product::InteractionModelSelection;
  static constexpr std::string_view name = "InteractionModelSelection";
  static constexpr auto members =
      json::members(json::required("familyId", &T::family_id), json::required("providerId", &T::provider_id),
                    json::required("modelId", &T::model_id));
};

template <>
struct Shape<app_server::product::ExecutionModelRoute> {
  using T = app_server::product::ExecutionModelRoute;
  static constexpr std::string_view name = "ExecutionModelRoute";
  static constexpr auto members = json::members(
      json::defaulted("roles", &T::roles, json::omit,
                      json::with(&app_server::product::read_present_roles, &app_server::product::write_present_roles)),
      json::required("providerId", &T::provider_id), json::required("adapterId", &T::adapter_id),
      json::required("accessContract", &T::access_contract), json::required("modelId", &T::model_id));
};

template <>
struct Shape<app_server::product::ExecutionModelPlan> {
  using T = app_server::product::ExecutionModelPlan;
  static constexpr std::string_view name = "ExecutionModelPlan";
  static constexpr auto members = json::members(
      json::defaulted(
          "schemaVersion", &T::schema_version, app_server::product::historical_model_plan_schema_version, json::omit,
          json::with(&app_server::product::read_present_schema_version, &app_server::product::write_schema_version)),
      json::required("familyId", &T::family_id), json::required("familyRevision", &T::family_revision),
      json::required("orchestrator", &T::orchestrator), json::required("roster", &T::roster));
};

template <>
struct Shape<app_server::product::ExecutionHarnessPolicy> {
  using T = app_server::product::ExecutionHarnessPolicy;
  static constexpr std::string_view name = "ExecutionHarnessPolicy";
  // "modelRules" is written as null when none, so the policy digest, which
  // covers null, follows from the body sent.
  static constexpr auto members = json::members(
      json::required("configurationRevision", &T::configuration_revision),
      json::required("configurationDigest", &T::configuration_digest), json::optional("modelRules", &T::model_rules),
      json::required("executionAccessContracts", &T::execution_access_contracts));
};

template <>
struct Shape<app_server::product::AdmittedExecutionModelRoute> {
  using T = app_server::product::AdmittedExecutionModelRoute;
  static constexpr std::string_view name = "AdmittedExecutionModelRoute";
  static constexpr auto members = json::members(
      json::defaulted("roles", &T::roles, json::omit,
                      json::with(&app_server::product::read_present_roles, &app_server::product::write_present_roles)),
      json::required("providerId", &T::provider_id), json::required("adapterId", &T::adapter_id),
      json::required("accessContract", &T::access_contract), json::required("modelId", &T::model_id),
      json::required("adapterImplementationVersion", &T::adapter_implementation_version));
};

template <>
struct Shape<app_server::product::AdmittedExecutionModelPlan> {
  using T = app_server::product::AdmittedExecutionModelPlan;
  static constexpr std::string_view name = "AdmittedExecutionModelPlan";
  static constexpr auto members = json::members(
      json::defaulted(
          "schemaVersion", &T::schema_version, app_server::product::historical_model_plan_schema_version, json::omit,
          json::with(&app_server::product::read_present_schema_version, &app_server::product::write_schema_version)),
      json::required("familyId", &T::family_id), json::required("familyRevision", &T::family_revision),
      json::required("orchestrator", &T::orchestrator), json::required("roster", &T::roster),
      json::required("harnessPolicyDigest", &T::harness_policy_digest), json::required("digest", &T::digest));
};

}  // namespace vostrek::json
