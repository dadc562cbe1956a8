/*
 * Turns a provider's catalog snapshot into the members of a managed family. A policy reference is
 * looked up in a table whose row names a way of selecting and a list of preferred ids; the
 * selection gathers pointers into the snapshot, and these are then copied into numbered members.
 * The leader role goes to whichever member comes first, so the selection order also decides who
 * leads. Which adapters a policy belongs to is kept in separate tables that the derivation does
 * not consult, so a caller has to check that itself.
 */
#include "app_server/records/catalog/model_policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "app_server/records/catalog/model_family.h"

namespace vostrek::app_server::product {

namespace {

// How a policy picks its models; the codex policies alone take models that
// are not available, since the subscription's own harness reports them.
enum class PolicySelection {
  provider_default_by_order,
  preferred_then_provider_default,
  available_by_order,
  preferred_then_available,
  preferred_only,
};

constexpr std::array<std::string_view, 3> codex_2_preferred{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"};
constexpr std::array<std::string_view, 3> codex_3_preferred{"gpt-6-sol", "gpt-6-astra", "gpt-6-luna"};
constexpr std::array<std::string_view, 3> codex_4_preferred{"gpt-6.1-sol", "gpt-6-astra", "gpt-6-luna"};
constexpr std::array<std::string_view, 5> provider_default_preferred{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna",
                                                                     "gpt-5.5", "gpt-5.4"};
// Two pairs differ only in their router prefix; each is taken when present.
constexpr std::array<std::string_view, 5> olvex_preferred{
    "qwen/qwen3.8-max", "alibaba/qwen3.8-max", "deepseek/deepseek-v4-pro-0813", "z-ai/glm-5.3", "zai/glm-5.3"};
constexpr std::array<std::string_view, 3> openrouter_preferred{"deepseek/deepseek-v4-pro-0813", "qwen/qwen3.8-max",
                                                               "z-ai/glm-5.3"};
constexpr std::array<std::string_view, 3> vercel_preferred{"deepseek/deepseek-v4-pro-0813", "alibaba/qwen3.8-max",
                                                           "zai/glm-5.3"};

struct BuiltInFamilyPolicy {
  std::string_view id;
  std::uint32_t version;
  PolicySelection selection;
  // Views one of the arrays above, which live as long as the program; empty for the selections
  // that read no preferred list.
  std::span<const std::string_view> preferred;
};

// Each version has its own row, so a reference to "codex-default-family" at version 2 still
// selects from codex_2_preferred although versions 3 and 4 exist.
constexpr std::array<BuiltInFamilyPolicy, 9> built_in_policies{{
    {"codex-default-family", 1, PolicySelection::provider_default_by_order, {}},
    {"codex-default-family", 2, PolicySelection::preferred_then_provider_default, codex_2_preferred},
    {"codex-default-family", 3, PolicySelection::preferred_then_provider_default, codex_3_preferred},
    {"codex-default-family", 4, PolicySelection::preferred_then_provider_default, codex_4_preferred},
    {"claude-default-family", 1, PolicySelection::available_by_order, {}},
    {"provider-default-family", 1, PolicySelection::preferred_then_available, provider_default_preferred},
    {"olvex-default-family", 1, PolicySelection::preferred_only, olvex_preferred},
    {"openrouter-default-family", 1, PolicySelection::preferred_only, openrouter_preferred},
    {"vercel-ai-router-default-family", 1, PolicySelection::preferred_only, vercel_preferred},
}};

// The relation is many to many: "provider-default-family" serves two adapters, and "openrouter"
// accepts two policies. A lookup therefore has to match the whole pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> policy_adapters{{
    {"codex-default-family", "codex-subscription"},
    {"claude-default-family", "claude-subscription"},
    {"provider-default-family", "openai-api"},
    {"provider-default-family", "anthropic-api"},
    {"olvex-default-family", "openrouter"},
    {"olvex-default-family", "vercel-ai-router"},
    {"openrouter-default-family", "openrouter"},
    {"vercel-ai-router-default-family", "vercel-ai-router"},
}};

// Each policy named here needs a version 1 row in built_in_policies, because fallback_for_adapter
// always answers with version 1 and the derivation refuses an unknown pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> adapter_fallbacks{{
    {"openai-api", "provider-default-family"},
    {"anthropic-api", "provider-default-family"},
    {"openrouter", "olvex-default-family"},
    {"vercel-ai-router", "olvex-default-family"},
}};

using PolicyModels = std::vector<const CatalogModelSnapshot*>;

bool usable_now(const CatalogModelSnapshot& model) { return model.visible && model.available; }
bool offered_by_default(const CatalogModelSnapshot& model) { return model.visible && model.provider_default; }

// For each preferred id in list order, the first model of that id, when it
// passes `eligible`.
template <class Eligible>
PolicyModels preferred_models(std::span<const std::string_view> preferred, const ProviderCatalogSnapshot& snapshot,
                              Eligible eligible) {
  // Holds pointers into snapshot.models, so the snapshot must outlive the list and stay unchanged
  // while it is used.
  PolicyModels taken;
  for (const std::string_view id : preferred) {
    const auto found = std::ranges::find_if(snapshot.models, [&](const auto& model) { return model.id == id; });
    if (found != snapshot.models.end() && eligible(*found)) taken.push_back(&*found);
  }
  return taken;
}

// The models passing `eligible` whose id was not taken already, in snapshot
// order.
template <class Eligible>
PolicyModels remaining_models(const ProviderCatalogSnapshot& snapshot, const PolicyModels& taken, Eligible eligible) {
  PolicyModels rest;
  for (const CatalogModelSnapshot& model : snapshot.models) {
    if (!eligible(model)) continue;
    // Compares ids, not addresses, so a second snapshot entry with the id of a taken model is left
    // out as well. Entries that repeat an id among the rest are not detected, since `taken` does
    // not grow here.
    const bool already = std::ranges::any_of(taken, [&](const auto* chosen) { return chosen->id == model.id; });
    if (!already) rest.push_back(&model);
  }
  return rest;
}

void sort_by_order(PolicyModels& models) {
  // Stable, so models with equal `order` keep their snapshot order and the same snapshot gives the
  // same family.
  std::ranges::stable_sort(models, {}, [](const auto* model) { return model->order; });
}

PolicyModels select_policy_models(const BuiltInFamilyPolicy& policy, const ProviderCatalogSnapshot& snapshot) {
  PolicyModels chosen;
  switch (policy.selection) {
    case PolicySelection::provider_default_by_order:
      chosen = remaining_models(snapshot, {}, offered_by_default);
      sort_by_order(chosen);
      break;
    case PolicySelection::preferred_then_provider_default: {
      // Being visible is enough for a preferred model; it need not be available or a provider
      // default. At version 4, with "gpt-6.1-sol" missing or hidden, a visible "gpt-6-astra" comes
      // first.
      chosen = preferred_models(policy.preferred, snapshot, [](const auto& model) { return model.visible; });
      // Only the rest is sorted; sorting after the append would destroy the order of the preferred
      // list.
      PolicyModels rest = remaining_models(snapshot, chosen, offered_by_default);
      sort_by_order(rest);
      chosen.insert(chosen.end(), rest.begin(), rest.end());
      break;
    }
    case PolicySelection::available_by_order:
      chosen = remaining_models(snapshot, {}, usable_now);
      sort_by_order(chosen);
      break;
    case PolicySelection::preferred_then_available: {
      chosen = preferred_models(policy.preferred, snapshot, usable_now);
      PolicyModels rest = remaining_models(snapshot, chosen, usable_now);
      // False sorts before true, so the negated flag puts provider defaults first: a default with
      // order 9 gives (false, 9) and precedes a non-default with order 1, which gives (true, 1).
      std::ranges::stable_sort(rest, {},
                               [](const auto* model) { return std::pair(!model->provider_default, model->order); });
      chosen.insert(chosen.end(), rest.begin(), rest.end());
      break;
    }
    case PolicySelection::preferred_only:
      // Nothing is appended here, so the result is empty when no preferred model is usable, even
      // if the snapshot has other usable models.
      chosen = preferred_models(policy.preferred, snapshot, usable_now);
      break;
  }
  // Cut only after ordering, so the models dropped are those ranked last.
  if (chosen.size() > max_family_members) chosen.resize(max_family_members);
  return chosen;
}

}  // namespace

bool applies_to_adapter(std::string_view policy_id, std::string_view adapter_id) {
  return std::ranges::find(policy_adapters, std::pair(policy_id, adapter_id)) != policy_adapters.end();
}

std::optional<FamilyPolicyReference> fallback_for_adapter(std::string_view adapter_id) {
  const auto found = std::ranges::find(adapter_fallbacks, adapter_id, [](const auto& entry) { return entry.first; });
  if (found == adapter_fallbacks.end()) return std::nullopt;
  return FamilyPolicyReference{std::string(found->second), 1};
}

std::expected<std::vector<ModelFamilyMember>, CatalogError> derive_managed_family_members_unassigned(
    const FamilyPolicyReference& policy, const ProviderCatalogSnapshot& snapshot) {
  // Id and version must both match; "codex-default-family" at version 5 is refused and does not
  // fall back to version 4.
  const auto known = std::ranges::find_if(built_in_policies, [&](const BuiltInFamilyPolicy& candidate) {
    return candidate.id == policy.id && candidate.version == policy.version;
  });
  if (known == built_in_policies.end()) {
    return std::unexpected(
        CatalogError::invalid("family_policy_unknown",
                              "Unknown model-family policy " + policy.id + "@" + std::to_string(policy.version) + "."));
  }
  const PolicyModels chosen = select_policy_models(*known, snapshot);
  std::vector<ModelFamilyMember> members;
  members.reserve(chosen.size());
  for (const CatalogModelSnapshot* model : chosen) {
    // The size is read before the new member is added, so the first gets position 0, the second 1,
    // and so on without gaps.
    members.push_back(
        {.roles = {}, .provider_id = snapshot.provider_id, .model_id = model->id, .position = members.size()});
  }
  return members;
}

std::expected<std::vector<ModelFamilyMember>, CatalogError> derive_managed_family_members(
    const FamilyPolicyReference& policy, const ProviderCatalogSnapshot& snapshot) {
  auto members = derive_managed_family_members_unassigned(policy, snapshot);
  // An unknown policy's error passes through unchanged; an empty selection is a success and stays
  // empty.
  if (members) assign_managed_orchestrator(*members);
  return members;
}

void assign_managed_orchestrator(std::vector<ModelFamilyMember>& members) {
  // Every role is cleared first, so a former leader that is no longer in front loses its role, and
  // repeating the call changes nothing.
  for (ModelFamilyMember& member : members) member.roles.clear();
  if (members.empty()) return;
  members.front().roles.push_back({.name = std::string(orchestrator_role), .description = std::nullopt});
}

}  // namespace vostrek::app_server::product
