#pragma once
// Model families: one to five provider models, each carrying roles, of
// which exactly one member carries "orchestrator" and drives the run. The
// records as the app server writes them, the record that names a model
// policy, and the two validators every family passes before it is stored
// or used.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/catalog_ids.h"
#include "support/json/codec.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

// The role of the one member that drives the run.
inline constexpr std::string_view orchestrator_role = "orchestrator";

inline constexpr std::size_t max_family_members = 5;
inline constexpr std::size_t max_family_name_scalars = 80;
inline constexpr std::size_t max_member_roles = 32;
inline constexpr std::size_t max_role_name_scalars = 80;
inline constexpr std::size_t max_role_description_scalars = 240;

// Read from request bodies, stored member rows and parsed values alike:
// unknown members are refused, a present "description" must be a string
// (null refused), and the array form holds one or two elements. The
// readers keep shape only; the rules are `validate_roles`'.
struct ModelFamilyRole {
  std::string name;
  std::optional<std::string> description;  // left out when none

  friend bool operator==(const ModelFamilyRole&, const ModelFamilyRole&) = default;
};

struct ModelFamilyMember {
  std::vector<ModelFamilyRole> roles;
  ProviderId provider_id;
  std::string model_id;
  std::size_t position = 0;  // 0 for the first; the store keeps 0..4 without gaps

  friend bool operator==(const ModelFamilyMember&, const ModelFamilyMember&) = default;
};

// The management identity of a system family.
struct ManagedFamilyPolicy {
  ProviderId provider_id;
  std::string policy_id;
  std::uint32_t policy_version = 0;

  friend bool operator==(const ManagedFamilyPolicy&, const ManagedFamilyPolicy&) = default;
};

// A model policy as a harness configuration names it, and the policy
// argument of the model policy's operations.
struct FamilyPolicyReference {
  std::string id;  // e.g. "codex-default-family"
  std::uint32_t version = 0;

  friend bool operator==(const FamilyPolicyReference&, const FamilyPolicyReference&) = default;
};

// One family as the model settings answers list it; written with
// "managedPolicy" null for a family without one.
struct ModelFamily {
  ModelFamilyId id;
  std::string name;
  ModelFamilyKind kind;
  std::uint32_t revision = 0;
  std::optional<ManagedFamilyPolicy> managed_policy;
  bool enabled = false;
  std::size_t position = 0;
  std::vector<ModelFamilyMember> members;  // in position order

  friend bool operator==(const ModelFamily&, const ModelFamily&) = default;
};

// Invalid "model_family_roles_invalid" for more than 32 roles, or for the
// first role with an empty, padded or over-long name, a name that spells
// "orchestrator" in other letter case, a name equal to an earlier one under
// full lower-casing, or a description of more than 240 characters.
std::expected<void, CatalogError> validate_roles(std::span<const ModelFamilyRole> roles);

// The trimmed name, which the caller stores, or the first refusal: the
// name, the member count, then each member (roles, provider id, model id,
// repeated provider model), then exactly one orchestrator. Positions are
// not examined.
std::expected<std::string, CatalogError> validate_family(std::string_view name,
                                                         std::span<const ModelFamilyMember> members);

// Whether one of the roles is named exactly "orchestrator".
bool carries_orchestrator_role(std::span<const ModelFamilyRole> roles) noexcept;

}  // namespace vostrek::app_server::product

namespace vostrek::json {

namespace detail {
// A present description is a string; null is a value of the wrong type.
bool read_role_description(Reader& in, std::optional<std::string>& out);
void write_role_description(Writer& out, const std::optional<std::string>& description);
}  // namespace detail

template <>
struct Shape<app_server::product::ModelFamilyRole> {
  using T = app_server::product::ModelFamilyRole;
  static constexpr std::string_view name = "ModelFamilyRole";
  static constexpr auto members =
      json::members(json::required("name", &T::name),
                    json::defaulted("description", &T::description, json::omit,
                                    json::with(&detail::read_role_description, &detail::write_role_description)));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::product::ModelFamilyMember> {
  using T = app_server::product::ModelFamilyMember;
  static constexpr std::string_view name = "ModelFamilyMember";
  static constexpr auto members =
      json::members(json::required("roles", &T::roles), json::required("providerId", &T::provider_id),
                    json::required("modelId", &T::model_id), json::required("position", &T::position));
};

template <>
struct Shape<app_server::product::ManagedFamilyPolicy> {
  using T = app_server::product::ManagedFamilyPolicy;
  static constexpr std::string_view name = "ManagedFamilyPolicy";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("policyId", &T::policy_id),
                    json::required("policyVersion", &T::policy_version));
};

template <>
struct Shape<app_server::product::FamilyPolicyReference> {
  using T = app_server::product::FamilyPolicyReference;
  static constexpr std::string_view name = "FamilyPolicyReference";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("version", &T::version));
};

template <>
struct Shape<app_server::product::ModelFamily> {
  using T = app_server::product::ModelFamily;
  static constexpr std::string_view name = "ModelFamily";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("name", &T::name), json::required("kind", &T::kind),
                    json::required("revision", &T::revision), json::optional("managedPolicy", &T::managed_policy),
                    json::required("enabled", &T::enabled), json::required("position", &T::position),
                    json::required("members", &T::members));
};

}  // namespace vostrek::json
