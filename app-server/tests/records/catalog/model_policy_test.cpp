/*
 * Tests which adapters a managed family policy applies to, and how a policy picks a family's
 * members from a provider's catalog snapshot. Builders make snapshots whose models differ in
 * order, visibility, availability and the provider default flag, and derived_ids runs the
 * derivation and checks what its results have in common. Each policy id and version has its own
 * rule for who is eligible and in what order, with at most five members in the results here. The
 * last tests cover selection without roles and the separate step that hands out the orchestrator
 * role.
 */
#include "app_server/records/catalog/model_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/catalog/model_family.h"

namespace product_model_policy_test {

using vostrek::app_server::product::applies_to_adapter;
using vostrek::app_server::product::assign_managed_orchestrator;
using vostrek::app_server::product::CatalogModelSnapshot;
using vostrek::app_server::product::derive_managed_family_members;
using vostrek::app_server::product::derive_managed_family_members_unassigned;
using vostrek::app_server::product::fallback_for_adapter;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ProviderCatalogSnapshot;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::UnavailableReason;

// The defaults describe an ordinary usable model, so a case names just the flags that differ.
// Designated initializers must follow the order of these fields.
struct Flags {
  bool visible = true;
  bool available = true;
  bool provider_default = false;
};

// An unavailable model also gets a reason, and an available one is left without it.
CatalogModelSnapshot model(std::string id, std::uint64_t order, Flags flags = {}) {
  CatalogModelSnapshot made;
  made.id = std::move(id);
  made.label = made.id;
  made.order = order;
  made.visible = flags.visible;
  made.available = flags.available;
  made.provider_default = flags.provider_default;
  if (!flags.available) made.unavailable_reason = UnavailableReason{"model_unavailable", "Not now."};
  return made;
}

ProviderCatalogSnapshot snapshot(std::vector<CatalogModelSnapshot> models) {
  ProviderCatalogSnapshot made;
  made.provider_id = ProviderId("prov");
  made.label = "Provider";
  made.connected = true;
  made.models = std::move(models);
  return made;
}

// The derived model ids in member order, after checking the members are
// numbered from 0, belong to the snapshot's provider, and that exactly the
// first one orchestrates.
std::vector<std::string> derived_ids(const FamilyPolicyReference& policy, const ProviderCatalogSnapshot& catalog) {
  const auto members = derive_managed_family_members(policy, catalog);
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(members) << members.error().display();
  // The empty list could equal an expected Ids{}, but the failed check above has already marked
  // the test as failed.
  if (!members) return {};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const ModelFamilyMember& member = (*members)[i];
    EXPECT_EQ(member.position, i);
    EXPECT_EQ(member.provider_id, catalog.provider_id);
    const std::vector<ModelFamilyRole> expected_roles =
        i == 0 ? std::vector<ModelFamilyRole>{{"orchestrator", std::nullopt}} : std::vector<ModelFamilyRole>{};
    EXPECT_EQ(member.roles, expected_roles) << member.model_id;
    ids.push_back(member.model_id);
  }
  return ids;
}

using Ids = std::vector<std::string>;

// Tries every policy with every adapter, so an adapter missing from a policy's list is checked as
// a refusal. "OpenRouter" and the empty string appear in no list, which shows that adapter names
// are compared exactly.
TEST(ModelPolicyAdapters, EachPolicyBelongsToItsAdaptersOnly) {
  const std::vector<std::string> adapters{"codex-subscription", "claude-subscription", "openai-api", "anthropic-api",
                                          "openrouter",         "vercel-ai-router",    "OpenRouter", ""};
  struct Case {
    std::string policy;
    std::vector<std::string> adapters;
  };
  const std::vector<Case> cases{
      {"codex-default-family", {"codex-subscription"}},
      {"claude-default-family", {"claude-subscription"}},
      {"provider-default-family", {"openai-api", "anthropic-api"}},
      {"olvex-default-family", {"openrouter", "vercel-ai-router"}},
      {"openrouter-default-family", {"openrouter"}},
      {"vercel-ai-router-default-family", {"vercel-ai-router"}},
      {"unknown-family", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    for (const std::string& adapter : adapters) {
      const bool expected = std::ranges::find(c.adapters, adapter) != c.adapters.end();
      EXPECT_EQ(applies_to_adapter(c.policy, adapter), expected) << c.policy << " / " << adapter;
    }
  }
}

// The two subscription adapters have policies of their own but no fallback, and an unknown adapter
// gets none either. Both router adapters fall back to the shared router policy, not to the one
// specific to each.
TEST(ModelPolicyAdapters, FallbacksAtVersionOne) {
  using Fallback = std::optional<FamilyPolicyReference>;
  EXPECT_EQ(fallback_for_adapter("codex-subscription"), Fallback());
  EXPECT_EQ(fallback_for_adapter("claude-subscription"), Fallback());
  EXPECT_EQ(fallback_for_adapter("secret-api"), Fallback());
  EXPECT_EQ(fallback_for_adapter("anthropic-api"), Fallback(FamilyPolicyReference{"provider-default-family", 1}));
  EXPECT_EQ(fallback_for_adapter("openai-api"), Fallback(FamilyPolicyReference{"provider-default-family", 1}));
  EXPECT_EQ(fallback_for_adapter("openrouter"), Fallback(FamilyPolicyReference{"olvex-default-family", 1}));
  EXPECT_EQ(fallback_for_adapter("vercel-ai-router"), Fallback(FamilyPolicyReference{"olvex-default-family", 1}));
}

// "gpt-6-sol" is unavailable and no provider default, yet it leads under version 3, because a
// preferred model need only be visible. Preferred models come in list order, then provider
// defaults by ascending order until there are five.
TEST(ModelPolicyDerivation, CodexPreferredModelsNeedOnlyVisibility) {
  const Flags pd{.provider_default = true};
  const auto catalog =
      snapshot({model("p5", 5, pd), model("gpt-6-luna", 3, pd), model("gpt-6-sol", 9, {.available = false}),
                model("p1", 1, pd), model("p6", 6, pd), model("p2", 2, pd), model("p4", 4, pd)});
  // Sol (order 9) stands before luna (order 3) because the list decides. Three places remain for
  // p1, p2 and p4, so p5 and p6 drop out.
  EXPECT_EQ(derived_ids({"codex-default-family", 3}, catalog), (Ids{"gpt-6-sol", "gpt-6-luna", "p1", "p2", "p4"}));
  // Version 1 knows no preferred models: provider defaults by order only.
  EXPECT_EQ(derived_ids({"codex-default-family", 1}, catalog), (Ids{"p1", "p2", "gpt-6-luna", "p4", "p5"}));
  // Version 4 prefers "gpt-6-astra" and "gpt-6-luna" after "gpt-6.1-sol".
  EXPECT_EQ(derived_ids({"codex-default-family", 4}, catalog), (Ids{"gpt-6-luna", "p1", "p2", "p4", "p5"}));
}

// Hidden models are dropped even when preferred or marked default. A visible default stays
// although it is unavailable, as "a" does, and "plain" is left out despite the lowest order.
TEST(ModelPolicyDerivation, CodexSkipsHiddenModelsAndNonDefaultsOutsideThePreferredList) {
  const Flags pd{.provider_default = true};
  const auto catalog =
      snapshot({model("gpt-5.6-terra", 1, {.visible = false, .provider_default = true}), model("plain", 0),
                model("gpt-5.6-luna", 7), model("hidden-default", 2, {.visible = false, .provider_default = true}),
                // Equal orders keep their snapshot order.
                model("b", 4, pd), model("a", 4, {.available = false, .provider_default = true})});
  // Luna is preferred in version 2 and needs no default flag. In version 1, checked next, it has
  // no such claim and disappears.
  EXPECT_EQ(derived_ids({"codex-default-family", 2}, catalog), (Ids{"gpt-5.6-luna", "b", "a"}));
  EXPECT_EQ(derived_ids({"codex-default-family", 1}, catalog), (Ids{"b", "a"}));
}

// Unlike the codex policy, this one also requires availability, so luna is skipped here.
// "default-late" has the highest order, 30, and still precedes the other models because defaults
// come before the rest.
TEST(ModelPolicyDerivation, ProviderDefaultFamilyTakesPreferredThenDefaultsThenTheRest) {
  const auto catalog = snapshot({model("other-late", 1), model("gpt-5.4", 8), model("gpt-5.5", 9, {.visible = false}),
                                 model("gpt-5.6-sol", 20), model("default-late", 30, {.provider_default = true}),
                                 model("gpt-5.6-luna", 2, {.available = false}), model("other-early", 0)});
  EXPECT_EQ(derived_ids({"provider-default-family", 1}, catalog),
            (Ids{"gpt-5.6-sol", "gpt-5.4", "default-late", "other-early", "other-late"}));

  // With every preferred model usable, "gpt-5.5" hidden lets "gpt-5.4" move up.
  const auto preferred =
      snapshot({model("gpt-5.4", 5), model("gpt-5.5", 4, {.visible = false}), model("gpt-5.6-luna", 3),
                model("gpt-5.6-terra", 2), model("gpt-5.6-sol", 1), model("extra", 0)});
  // "extra" has the lowest order, 0, but takes the last place, since order counts only within a
  // group and not between preferred models and the rest.
  EXPECT_EQ(derived_ids({"provider-default-family", 1}, preferred),
            (Ids{"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.4", "extra"}));
}

// The hidden and the unavailable model carry orders 0 and 1, so they would lead the list if they
// were not filtered out first. Of the seven usable models, m60 and m70 fall past the limit of
// five.
TEST(ModelPolicyDerivation, ClaudeTakesTheFiveLowestUsableOrders) {
  const auto catalog = snapshot({model("m70", 70), model("m10", 10), model("m60", 60), model("m20", 20),
                                 model("m50", 50), model("m30", 30), model("m40", 40),
                                 model("hidden", 0, {.visible = false}), model("off", 1, {.available = false})});
  EXPECT_EQ(derived_ids({"claude-default-family", 1}, catalog), (Ids{"m10", "m20", "m30", "m40", "m50"}));
}

// These policies do not fill up with other models: "other" is usable and has the lowest order, yet
// it never appears. The result follows the policy's own list, not the catalog order.
TEST(ModelPolicyDerivation, RouterPoliciesTakeOnlyTheirPreferredModels) {
  const auto catalog = snapshot({model("zai/glm-5.3", 1), model("z-ai/glm-5.3", 2), model("alibaba/qwen3.8-max", 3),
                                 model("qwen/qwen3.8-max", 4),
                                 model("deepseek/deepseek-v4-pro-0813", 5, {.available = false}), model("other", 0)});
  // The shared policy accepts both spellings of an id, while each router's own policy takes one of
  // them, as the next two checks show.
  EXPECT_EQ(derived_ids({"olvex-default-family", 1}, catalog),
            (Ids{"qwen/qwen3.8-max", "alibaba/qwen3.8-max", "z-ai/glm-5.3", "zai/glm-5.3"}));
  EXPECT_EQ(derived_ids({"openrouter-default-family", 1}, catalog), (Ids{"qwen/qwen3.8-max", "z-ai/glm-5.3"}));
  EXPECT_EQ(derived_ids({"vercel-ai-router-default-family", 1}, catalog), (Ids{"alibaba/qwen3.8-max", "zai/glm-5.3"}));
}

TEST(ModelPolicyDerivation, OnlyTheFirstModelOfAPreferredIdCounts) {
  // Snapshots are derived from before they are validated, so ids may repeat.
  const auto catalog = snapshot({model("z-ai/glm-5.3", 1, {.visible = false}), model("z-ai/glm-5.3", 2)});
  // The first entry is hidden, and the visible second one with the same id does not replace it, so
  // nothing is left to select.
  EXPECT_EQ(derived_ids({"openrouter-default-family", 1}, catalog), Ids{});
}

// Three ways to end up empty: no listed model present, no models at all, and no provider default
// under codex version 1. derived_ids also checks that each outcome is a success.
TEST(ModelPolicyDerivation, NothingEligibleIsAnEmptyListNotAFailure) {
  const auto lacking = snapshot({model("a", 1, {.provider_default = true}), model("b", 2)});
  EXPECT_EQ(derived_ids({"openrouter-default-family", 1}, lacking), Ids{});
  EXPECT_EQ(derived_ids({"claude-default-family", 1}, snapshot({})), Ids{});
  EXPECT_EQ(derived_ids({"codex-default-family", 1}, snapshot({model("a", 1)})), Ids{});
}

// Ids are matched exactly, including case, and versions just outside the known range, such as 0
// and 5 for codex, are refused instead of being moved to the nearest known one.
TEST(ModelPolicyDerivation, UnknownIdsAndVersionsAreRefused) {
  struct Case {
    FamilyPolicyReference policy;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"claude-default-family", 2}, "Unknown model-family policy claude-default-family@2."},
      {{"codex-default-family", 5}, "Unknown model-family policy codex-default-family@5."},
      {{"codex-default-family", 0}, "Unknown model-family policy codex-default-family@0."},
      {{"Codex-Default-Family", 1}, "Unknown model-family policy Codex-Default-Family@1."},
      {{"no-such-family", 1}, "Unknown model-family policy no-such-family@1."},
  };
  const auto catalog = snapshot({model("a", 1, {.provider_default = true})});
  for (const Case& c : cases) {
    // Both entry points must refuse alike, since a caller may use either.
    for (const bool assigned : {true, false}) {
      const auto members = assigned ? derive_managed_family_members(c.policy, catalog)
                                    : derive_managed_family_members_unassigned(c.policy, catalog);
      ASSERT_FALSE(members) << c.message;
      EXPECT_EQ(members.error().code(), "family_policy_unknown");
      EXPECT_EQ(members.error().display(), c.message);
    }
  }
}

// Selection and ordering work as in the assigned form, so "a" with order 1 comes first, but even
// the first member is left without a role.
TEST(ModelPolicyDerivation, UnassignedSelectionCarriesNoRoles) {
  const auto catalog = snapshot({model("b", 2), model("a", 1)});
  const auto members = derive_managed_family_members_unassigned({"claude-default-family", 1}, catalog);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2U);
  EXPECT_EQ((*members)[0].model_id, "a");
  EXPECT_TRUE((*members)[0].roles.empty());
  EXPECT_TRUE((*members)[1].roles.empty());
}

// Existing roles are replaced, not added to: "a" loses reviewer on becoming orchestrator, and "b"
// loses both of its roles, so exactly one orchestrator remains. The list is changed in place, and
// the ids and positions checked below keep their values.
TEST(ManagedOrchestrator, FirstMemberLeadsAndOthersLoseTheirRoles) {
  std::vector<ModelFamilyMember> members{
      {{{"reviewer", "checks"}}, ProviderId("p"), "a", 0},
      {{{"orchestrator", std::nullopt}, {"coder", std::nullopt}}, ProviderId("p"), "b", 1},
      {{}, ProviderId("p"), "c", 2},
  };
  assign_managed_orchestrator(members);
  EXPECT_EQ(members[0].roles, (std::vector<ModelFamilyRole>{{"orchestrator", std::nullopt}}));
  EXPECT_TRUE(members[1].roles.empty());
  EXPECT_TRUE(members[2].roles.empty());
  EXPECT_EQ(members[1].model_id, "b");
  EXPECT_EQ(members[2].position, 2U);

  // An empty list has no first member to promote and must stay empty.
  std::vector<ModelFamilyMember> none;
  assign_managed_orchestrator(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace product_model_policy_test
