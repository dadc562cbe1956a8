/*
 * Checks a provider's catalog snapshot without changing it and hands back the first failure as a
 * CatalogError. validate_provider_snapshot owns the two sets of ids and orders seen so far and
 * passes them to the check of each model in turn, which is how repeats across models are noticed.
 * The system family comes last, so the derivation here works on models that have already passed.
 */
#include "app_server/records/catalog/snapshot_validation.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_policy.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

std::unexpected<CatalogError> snapshot_invalid(std::string_view code, std::string_view message) {
  return std::unexpected(CatalogError::invalid(code, message));
}

// ids and orders carry over from model to model, so a caller starts them empty for each snapshot.
// ids holds views into the models' own strings, so the snapshot must outlive it.
std::expected<void, CatalogError> validate_snapshot_model(const CatalogModelSnapshot& model,
                                                          std::unordered_set<std::string_view>& ids,
                                                          std::unordered_set<std::uint64_t>& orders) {
  if (auto id = validate_stable_id(model.id, "modelId"); !id) return id;
  if (!ids.insert(model.id).second) {
    return snapshot_invalid("provider_model_duplicate", "provider snapshot contains a duplicate model ID");
  }
  // Orders need only differ: 0, 5, 9 passes, while 0, 5, 5 fails at the third model.
  if (!orders.insert(model.order).second) {
    return snapshot_invalid("provider_model_order_duplicate", "provider snapshot contains duplicate model ordering");
  }
  if (text::is_blank(model.label)) return snapshot_invalid("model_label_required", "model label must be non-empty");
  if (model.available && model.unavailable_reason) {
    return snapshot_invalid("model_availability_invalid", "available models cannot carry an unavailable reason");
  }
  if (!model.available && !model.unavailable_reason) {
    return snapshot_invalid("model_availability_invalid", "an unavailable model must include an unavailable reason");
  }
  return {};
}

std::expected<void, CatalogError> validate_system_family(const ProviderCatalogSnapshot& snapshot,
                                                         const SystemFamilySnapshot& family,
                                                         const std::optional<FamilyPolicyReference>& policy) {
  // The message spells the limit out in words, so a change to max_family_members has to reach it
  // too.
  if (family.model_ids.size() > max_family_members) {
    return snapshot_invalid("system_family_size_invalid", "system family cannot contain more than five models");
  }
  // A family without models asks nothing of the policy.
  if (family.model_ids.empty()) return {};
  if (text::is_blank(family.key) || text::is_blank(family.name)) {
    return snapshot_invalid("system_family_identity_invalid", "system family key and name must be non-empty");
  }
  if (!policy) {
    return snapshot_invalid("system_family_policy_required",
                            "managed family membership requires an active product policy");
  }
  const auto derived = derive_managed_family_members(*policy, snapshot);
  // The derivation's result carries members and cannot be returned as expected<void>, so its error
  // is wrapped again.
  if (!derived) return std::unexpected(derived.error());
  // Compares by position and length: against derived members a, b, the ids b, a fail, and so does
  // a alone. The lambda names a reference as its return type because it would otherwise copy each
  // id.
  const bool same =
      std::ranges::equal(family.model_ids, *derived, {}, {},
                         [](const ModelFamilyMember& member) -> const std::string& { return member.model_id; });
  if (!same) {
    return snapshot_invalid("system_family_members_invalid", "managed family must match its active product policy");
  }
  return {};
}

}  // namespace

std::expected<void, CatalogError> validate_provider_snapshot(const ProviderCatalogSnapshot& snapshot,
                                                             const std::optional<FamilyPolicyReference>& policy) {
  if (auto id = validate_stable_id(snapshot.provider_id.text(), "providerId"); !id) return id;
  if (text::is_blank(snapshot.label)) {
    return snapshot_invalid("provider_label_required", "provider label must be non-empty");
  }
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::uint64_t> orders;
  ids.reserve(snapshot.models.size());
  orders.reserve(snapshot.models.size());
  for (const CatalogModelSnapshot& model : snapshot.models) {
    if (auto checked = validate_snapshot_model(model, ids, orders); !checked) return checked;
  }
  if (snapshot.system_family) return validate_system_family(snapshot, *snapshot.system_family, policy);
  return {};
}

}  // namespace vostrek::app_server::product
