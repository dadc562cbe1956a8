#pragma once
// The records of provider onboarding: the projection of what onboarding one
// provider would offer, the onboarding status and the result of completing
// it. They are only written, never read.
//
// Written form (json::write_text, or json::append into a plain buffer):
// compact, members in table order, nested records by their own codecs,
// lists in the order the builder filled them. `initial_harness_id` is
// written as null when absent; every other optional member is left out when
// absent. The projection's revision digests exactly these bytes, so the
// member order and the omissions are part of every stored revision.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

struct ProviderOnboardingProvider {
  ProviderId id;
  std::string label;
  std::string adapter_id;
  std::string access_contract;

  friend bool operator==(const ProviderOnboardingProvider&, const ProviderOnboardingProvider&) = default;
};

// A family that already exists and could serve the provider on a harness.
struct ProviderOnboardingFamily {
  ModelFamilyId id;
  std::string name;
  std::uint32_t revision = 0;
  // All members of the family, in position order.
  std::vector<ModelFamilyMember> members;

  friend bool operator==(const ProviderOnboardingFamily&, const ProviderOnboardingFamily&) = default;
};

// The managed family that onboarding would create for the provider.
struct ProviderOnboardingManagedFamily {
  ProviderId provider_id;
  std::string policy_id;
  std::uint32_t policy_version = 0;
  std::string name;
  std::vector<ModelFamilyMember> members;

  friend bool operator==(const ProviderOnboardingManagedFamily&, const ProviderOnboardingManagedFamily&) = default;
};

struct ProviderOnboardingModel {
  ProviderId provider_id;
  std::string model_id;
  std::string label;

  friend bool operator==(const ProviderOnboardingModel&, const ProviderOnboardingModel&) = default;
};

// One harness choice of the projection.
struct ProviderOnboardingHarness {
  std::string id;
  std::string label;
  std::uint32_t configuration_revision = 0;
  bool selectable = false;
  bool selected_initially = false;
  std::optional<std::string> matching_access_contract;
  std::optional<UnavailableReason> incompatibility_reason;
  std::vector<ProviderOnboardingFamily> existing_custom_families;
  std::vector<ProviderOnboardingFamily> existing_managed_families;
  std::optional<ProviderOnboardingManagedFamily> managed_family_candidate;
  std::vector<ProviderOnboardingModel> eligible_models;

  friend bool operator==(const ProviderOnboardingHarness&, const ProviderOnboardingHarness&) = default;
};

struct ProviderOnboardingProjection {
  ProviderOnboardingProvider provider;
  std::string app_default_harness_id;
  std::optional<std::string> initial_harness_id;
  std::optional<UnavailableReason> app_default_reason;
  std::vector<ProviderOnboardingHarness> harnesses;
  // "sha256:" and 64 lowercase hex digits once sealed; empty while digested.
  std::string projection_revision;
  std::optional<UnavailableReason> blocking_reason;

  friend bool operator==(const ProviderOnboardingProjection&, const ProviderOnboardingProjection&) = default;
};

// The resolved default family and its members that the default harness can
// resolve.
struct ProviderOnboardingResolution {
  ModelFamilyId family_id;
  std::uint32_t family_revision = 0;
  std::vector<ModelFamilyMember> resolvable_members;

  friend bool operator==(const ProviderOnboardingResolution&, const ProviderOnboardingResolution&) = default;
};

struct ProviderOnboardingStatus {
  bool complete = false;
  ModelSettingsDefaults defaults;
  std::optional<ProviderOnboardingResolution> resolution;
  std::optional<UnavailableReason> blocking_reason;

  friend bool operator==(const ProviderOnboardingStatus&, const ProviderOnboardingStatus&) = default;
};

// The answer of completing onboarding (and of setting the default family).
struct ProviderOnboardingCompletion {
  ModelSettingsDefaults defaults;
  ProviderOnboardingResolution resolution;

  friend bool operator==(const ProviderOnboardingCompletion&, const ProviderOnboardingCompletion&) = default;
};

// The domain the projection's revision is bound to.
inline constexpr std::string_view projection_revision_domain = "vostrek.provider-onboarding-projection.v1";

// The revision of `projection`: "sha256:" and the lowercase hex SHA-256 of
// the domain, one zero byte and the projection written with an empty
// `projection_revision` (whatever the one it holds). Never fails.
std::string projection_revision(const ProviderOnboardingProjection& projection);

// Replaces `projection_revision` with the revision of the rest.
void seal_projection_revision(ProviderOnboardingProjection& projection);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ProviderOnboardingProvider> {
  using T = app_server::product::ProviderOnboardingProvider;
  static constexpr std::string_view name = "ProviderOnboardingProvider";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("label", &T::label),
                    json::required("adapterId", &T::adapter_id), json::required("accessContract", &T::access_contract));
};

template <>
struct Shape<app_server::product::ProviderOnboardingFamily> {
  using T = app_server::product::ProviderOnboardingFamily;
  static constexpr std::string_view name = "ProviderOnboardingFamily";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("name", &T::name),
                    json::required("revision", &T::revision), json::required("members", &T::members));
};

template <>
struct Shape<app_server::product::ProviderOnboardingManagedFamily> {
  using T = app_server::product::ProviderOnboardingManagedFamily;
  static constexpr std::string_view name = "ProviderOnboardingManagedFamily";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("policyId", &T::policy_id),
                    json::required("policyVersion", &T::policy_version), json::required("name", &T::name),
                    json::required("members", &T::members));
};

template <>
struct Shape<app_server::product::ProviderOnboardingModel> {
  using T = app_server::product::ProviderOnboardingModel;
  static constexpr std::string_view name = "ProviderOnboardingModel";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("modelId", &T::model_id),
                    json::required("label", &T::label));
};

template <>
struct Shape<app_server::product::ProviderOnboardingHarness> {
  using T = app_server::product::ProviderOnboardingHarness;
  static constexpr std::string_view name = "ProviderOnboardingHarness";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label),
      json::required("configurationRevision", &T::configuration_revision), json::required("selectable", &T::selectable),
      json::required("selectedInitially", &T::selected_initially),
      json::optional("matchingAccessContract", &T::matching_access_contract, json::omit),
      json::optional("incompatibilityReason", &T::incompatibility_reason, json::omit),
      json::required("existingCustomFamilies", &T::existing_custom_families),
      json::required("existingManagedFamilies", &T::existing_managed_families),
      json::optional("managedFamilyCandidate", &T::managed_family_candidate, json::omit),
      json::required("eligibleModels", &T::eligible_models));
};

template <>
struct Shape<app_server::product::ProviderOnboardingProjection> {
  using T = app_server::product::ProviderOnboardingProjection;
  static constexpr std::string_view name = "ProviderOnboardingProjection";
  static constexpr auto members = json::members(
      json::required("provider", &T::provider), json::required("appDefaultHarnessId", &T::app_default_harness_id),
      json::optional("initialHarnessId", &T::initial_harness_id),
      json::optional("appDefaultReason", &T::app_default_reason, json::omit),
      json::required("harnesses", &T::harnesses), json::required("projectionRevision", &T::projection_revision),
      json::optional("blockingReason", &T::blocking_reason, json::omit));
};

template <>
struct Shape<app_server::product::ProviderOnboardingResolution> {
  using T = app_server::product::ProviderOnboardingResolution;
  static constexpr std::string_view name = "ProviderOnboardingResolution";
  static constexpr auto members =
      json::members(json::required("familyId", &T::family_id), json::required("familyRevision", &T::family_revision),
                    json::required("resolvableMembers", &T::resolvable_members));
};

template <>
struct Shape<app_server::product::ProviderOnboardingStatus> {
  using T = app_server::product::ProviderOnboardingStatus;
  static constexpr std::string_view name = "ProviderOnboardingStatus";
  static constexpr auto members =
      json::members(json::required("complete", &T::complete), json::required("defaults", &T::defaults),
                    json::optional("resolution", &T::resolution, json::omit),
                    json::optional("blockingReason", &T::blocking_reason, json::omit));
};

template <>
struct Shape<app_server::product::ProviderOnboardingCompletion> {
  using T = app_server::product::ProviderOnboardingCompletion;
  static constexpr std::string_view name = "ProviderOnboardingCompletion";
  static constexpr auto members =
      json::members(json::required("defaults", &T::defaults), json::required("resolution", &T::resolution));
};

}  // namespace vostrek::json
