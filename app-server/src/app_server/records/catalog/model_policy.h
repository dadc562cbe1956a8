#pragma once
// The built-in policies that make a provider's managed default family out
// of its catalog snapshot: which models, in which order, and which one
// leads. A policy is known only under its id and version, and belongs to
// certain provider adapters. Everything here is pure.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/provider_catalog.h"

namespace vostrek::app_server::product {

// True when the policy id belongs to the adapter (byte for byte, whatever
// the version); false for an id that is not built in.
bool applies_to_adapter(std::string_view policy_id, std::string_view adapter_id);

// The adapter's fallback policy at version 1: "provider-default-family" for
// "openai-api" and "anthropic-api", "olvex-default-family" for "openrouter"
// and "vercel-ai-router", none for every other adapter.
std::optional<FamilyPolicyReference> fallback_for_adapter(std::string_view adapter_id);

// The selection alone: members with empty roles, positions 0 upwards, at
// most `max_family_members`; Invalid "family_policy_unknown" ("Unknown model-family policy
// <id>@<version>.") for an id and version that is not built in. An empty
// list is no failure.
std::expected<std::vector<ModelFamilyMember>, CatalogError> derive_managed_family_members_unassigned(
    const FamilyPolicyReference& policy, const ProviderCatalogSnapshot& snapshot);

// The selection, with the first member made orchestrator.
std::expected<std::vector<ModelFamilyMember>, CatalogError> derive_managed_family_members(
    const FamilyPolicyReference& policy, const ProviderCatalogSnapshot& snapshot);

// The first member gets exactly the role "orchestrator" (no description),
// every other member no roles; an empty list stays empty. Also repairs the
// roles of a stored system family.
void assign_managed_orchestrator(std::vector<ModelFamilyMember>& members);

}  // namespace vostrek::app_server::product
