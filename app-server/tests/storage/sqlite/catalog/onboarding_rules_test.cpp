#include "app_server/storage/sqlite/catalog/onboarding_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "view_fixture.h"

namespace onboarding_rules_test {

namespace product = vostrek::app_server::product;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using vostrek::app_server::storage::StorageError;

std::string catalog_code(const StorageError& error) {
  const auto* catalog_error = error.catalog_source();
  return catalog_error ? std::string(catalog_error->code()) : "not a catalog error: " + error.display();
}

template <class T>
std::string refusal(const std::expected<T, StorageError>& result) {
  return result ? std::string("accepted") : catalog_code(result.error());
}

product::ModelFamilyId family(std::int64_t id) { return product::ModelFamilyId::unchecked(id); }

class OnboardingRulesTest : public catalog_view_fixture::CatalogStoreTest {
 protected:
  void SetUp() override {
    CatalogStoreTest::SetUp();
    sql(catalog_view_fixture::base_catalog);
  }
};

TEST_F(OnboardingRulesTest, AResolutionListsTheMembersThatPassOnTheHarness) {
  auto resolved = catalog::onboarding_resolution_on(*connection, "main-harness", "alpha", family(1));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->family_id, family(1));
  EXPECT_EQ(resolved->family_revision, 2u);
  // Both members pass: gamma's g-1 is allowed by the regex rule.
  ASSERT_EQ(resolved->resolvable_members.size(), 2u);
  EXPECT_EQ(resolved->resolvable_members[0].model_id, "a-1");
  EXPECT_EQ(resolved->resolvable_members[0].roles, (std::vector<product::ModelFamilyRole>{{"orchestrator", {}}}));
  EXPECT_EQ(resolved->resolvable_members[1].position, 1u);
  EXPECT_EQ(resolved->resolvable_members[1].roles,
            (std::vector<product::ModelFamilyRole>{{"reviewer", "Checks the work"}}));
}

TEST_F(OnboardingRulesTest, AResolutionNeedsAPassingMemberOfTheProviderAndAResolvingFamily) {
  // Only gamma's member passes for provider alpha once a-1 is hidden.
  sql("SAVEPOINT hidden; UPDATE provider_models SET visible=0 WHERE model_id='a-1'");
  EXPECT_EQ(refusal(catalog::onboarding_resolution_on(*connection, "main-harness", "alpha", family(1))),
            "onboarding_family_unresolvable");
  sql("ROLLBACK TO hidden; RELEASE hidden");

  // Gamma's member passes for gamma, but the orchestrator a-1 does not
  // resolve once the harness denies it.
  sql("INSERT INTO harness_model_rules VALUES('main-harness','deny',1,'openai-api','exact','a-1')");
  auto unresolvable = catalog::onboarding_resolution_on(*connection, "main-harness", "gamma", family(1));
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(catalog_code(unresolvable.error()), "onboarding_family_unresolvable");
  EXPECT_EQ(unresolvable.error().display(),
            "product catalog is invalid: The family must contain a currently resolvable model from the connected "
            "provider.");
}

TEST_F(OnboardingRulesTest, AnUnavailableFamilyIsRefusedBeforeAnyMember) {
  // Family 3 is disabled, 4 tombstoned, 99 missing; a member roles text
  // that does not parse would fail a member check.
  sql("UPDATE model_family_members SET roles_json='[{\"name\":1}]' WHERE family_id=3");
  for (std::int64_t id : {3, 4, 99}) {
    SCOPED_TRACE(id);
    auto resolved = catalog::onboarding_resolution_on(*connection, "main-harness", "alpha", family(id));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(catalog_code(resolved.error()), "onboarding_family_unavailable");
    EXPECT_EQ(resolved.error().display(), "product catalog is invalid: The selected family is unavailable.");
  }
}

TEST_F(OnboardingRulesTest, UnreadableRolesOfAPassingMemberAreASerializationError) {
  sql("UPDATE model_family_members SET roles_json='[{\"title\":\"x\"}]' WHERE family_id=1 AND position=1");
  auto resolved = catalog::onboarding_resolution_on(*connection, "main-harness", "alpha", family(1));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), StorageError::Kind::serialization);
}

TEST_F(OnboardingRulesTest, TheStatusIsIncompleteWithTheGivenReason) {
  const product::ModelSettingsDefaults defaults{"main-harness", product::ProviderId("alpha"), family(1), true};
  const auto status = catalog::provider_onboarding_status(defaults, "provider_disconnected", "Not connected.");
  EXPECT_EQ(status,
            (product::ProviderOnboardingStatus{false, defaults, std::nullopt,
                                               product::UnavailableReason{"provider_disconnected", "Not connected."}}));
}

TEST(ProviderLifecycleShape, StateAndRemovalMetadataMustAgree) {
  struct Case {
    std::string_view state;
    std::optional<std::string> removed_at;
    std::optional<std::string> credential;
    bool valid;
  };
  const Case cases[] = {
      {"active", std::nullopt, "cred", true},
      {"active", "1700000000", std::nullopt, false},
      {"removal_pending", std::nullopt, "cred", true},
      {"removal_pending", "", std::nullopt, false},
      {"tombstoned", "1700000000", std::nullopt, true},
      {"tombstoned", " \t\u3000", std::nullopt, false},
      {"tombstoned", std::nullopt, std::nullopt, false},
      {"tombstoned", "1700000000", "cred", false},
      {"Active", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.removed_at.value_or("(none)"));
    product::ProviderDefinition definition;
    definition.id = product::ProviderId("p");
    definition.lifecycle_state = std::string(c.state);
    definition.removed_at = c.removed_at;
    definition.credential_reference = c.credential;
    auto checked = catalog::validate_provider_lifecycle_shape(definition);
    if (c.valid) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(catalog_code(checked.error()), "provider_lifecycle_shape_invalid");
      EXPECT_EQ(checked.error().display(), "product catalog is invalid: Provider lifecycle metadata is inconsistent.");
    }
  }
}

// Completing onboarding against a projection held in memory.
product::ProviderOnboardingProjection completion_projection() {
  product::ProviderOnboardingHarness main;
  main.id = "main-harness";
  main.selectable = true;
  main.existing_custom_families.push_back({family(1), "Work", 2, {}});
  main.existing_managed_families.push_back({family(10), "Alpha defaults", 1, {}});
  product::ProviderOnboardingManagedFamily candidate{
      product::ProviderId("alpha"), "provider-default-family", 2, "Alpha defaults", {}};
  candidate.members.push_back({{{"orchestrator", {}}}, product::ProviderId("alpha"), "a-2", 0});
  candidate.members.push_back({{}, product::ProviderId("alpha"), "a-1", 1});
  main.managed_family_candidate = candidate;
  main.eligible_models.push_back({product::ProviderId("alpha"), "a-1", "A One"});
  main.eligible_models.push_back({product::ProviderId("alpha"), "a-2", "A Two"});
  product::ProviderOnboardingHarness second;
  second.id = "second";
  second.selectable = false;
  product::ProviderOnboardingProjection projection;
  projection.harnesses = {main, second};
  return projection;
}

TEST(OnboardingCompletion, TheHarnessMustBeAChoiceAndSelectable) {
  const auto projection = completion_projection();
  auto chosen = catalog::selectable_onboarding_harness(projection, "main-harness");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, &projection.harnesses[0]);
  for (std::string_view id : {"second", "elsewhere", "Main-harness"}) {
    SCOPED_TRACE(id);
    auto refused = catalog::selectable_onboarding_harness(projection, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(catalog_code(refused.error()), "onboarding_harness_incompatible");
  }
}

TEST(OnboardingCompletion, FamilyIntentsMustMatchWhatTheHarnessLists) {
  const auto projection = completion_projection();
  const auto& main = projection.harnesses[0];
  EXPECT_EQ(refusal(catalog::check_existing_onboarding_family(main, family(1))), "accepted");
  EXPECT_EQ(refusal(catalog::check_existing_onboarding_family(main, family(10))), "accepted");
  EXPECT_EQ(refusal(catalog::check_existing_onboarding_family(main, family(2))), "onboarding_family_incompatible");

  auto models = catalog::managed_onboarding_family_models(main, "provider-default-family", 2);
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<std::string>{"a-2", "a-1"}));
  for (std::uint32_t version : {1u, 3u}) {
    EXPECT_EQ(refusal(catalog::managed_onboarding_family_models(main, "provider-default-family", version)),
              "onboarding_managed_family_changed");
  }
  EXPECT_EQ(refusal(catalog::managed_onboarding_family_models(main, "olvex-default-family", 2)),
            "onboarding_managed_family_changed");
  EXPECT_EQ(refusal(catalog::managed_onboarding_family_models(projection.harnesses[1], "provider-default-family", 2)),
            "onboarding_managed_family_changed");
}

TEST(OnboardingCompletion, NewFamilyMembersMustBeEligibleModelsOfTheProvider) {
  const auto projection = completion_projection();
  const auto& main = projection.harnesses[0];
  auto member = [](std::string_view provider, std::string_view model) {
    return product::ModelFamilyMember{{}, product::ProviderId(std::string(provider)), std::string(model), 0};
  };
  const std::vector<product::ModelFamilyMember> good{member("alpha", "a-2"), member("alpha", "a-1")};
  EXPECT_EQ(refusal(catalog::check_new_onboarding_family_members(main, "alpha", good)), "accepted");
  const std::vector<product::ModelFamilyMember> cannot_run{member("alpha", "a-1"), member("alpha", "a-hidden")};
  EXPECT_EQ(refusal(catalog::check_new_onboarding_family_members(main, "alpha", cannot_run)),
            "onboarding_family_member_incompatible");
  const std::vector<product::ModelFamilyMember> other_provider{member("alpha", "a-1"), member("gamma", "a-2")};
  EXPECT_EQ(refusal(catalog::check_new_onboarding_family_members(main, "alpha", other_provider)),
            "onboarding_family_member_incompatible");
  // Eligible models of the provider, but onboarding another one.
  EXPECT_EQ(refusal(catalog::check_new_onboarding_family_members(main, "gamma", good)),
            "onboarding_family_member_incompatible");
}

TEST_F(OnboardingRulesTest, DefaultsNameAVisibleAvailableHarnessAndAConnectedActiveProvider) {
  EXPECT_EQ(refusal(catalog::check_default_harness_on(*connection, "main-harness")), "accepted");
  EXPECT_EQ(refusal(catalog::check_default_harness_on(*connection, "repair-harness")), "harness_unavailable");
  EXPECT_EQ(refusal(catalog::check_default_harness_on(*connection, "retired")), "harness_unknown");
  EXPECT_EQ(refusal(catalog::check_default_harness_on(*connection, "nobody")), "harness_unknown");

  EXPECT_EQ(refusal(catalog::check_default_provider_on(*connection, "alpha")), "accepted");
  EXPECT_EQ(refusal(catalog::check_default_provider_on(*connection, "delta")), "provider_disconnected");
  EXPECT_EQ(refusal(catalog::check_default_provider_on(*connection, "old")), "provider_disconnected");
  EXPECT_EQ(refusal(catalog::check_default_provider_on(*connection, "nobody")), "provider_unknown");
}

TEST_F(OnboardingRulesTest, ADefaultManagedFamilyMustBelongToTheDefaultProvider) {
  sql("INSERT INTO model_families(id,name,kind,system_key,enabled,position,managed_provider_id,policy_id,"
      "policy_version) VALUES (10,'Alpha defaults','system','alpha:provider-default-family@1',1,9,'alpha',"
      "'provider-default-family',1),(11,'Legacy','system','legacy',1,10,NULL,NULL,NULL);"
      "INSERT INTO model_family_members VALUES (10,0,'alpha','a-1','[{\"name\":\"orchestrator\"}]');");
  EXPECT_EQ(refusal(catalog::check_default_family_provider_on(*connection, family(10), "alpha")), "accepted");
  EXPECT_EQ(refusal(catalog::check_default_family_provider_on(*connection, family(10), "gamma")),
            "default_family_provider_mismatch");
  EXPECT_EQ(refusal(catalog::check_default_family_provider_on(*connection, family(10), std::nullopt)), "accepted");
  // Custom families and system families without a managing provider pass.
  EXPECT_EQ(refusal(catalog::check_default_family_provider_on(*connection, family(1), "gamma")), "accepted");
  EXPECT_EQ(refusal(catalog::check_default_family_provider_on(*connection, family(11), "gamma")), "accepted");
}

TEST(CatalogPublication, RecoveryFollowsTheExactNoEligibleModelsCode) {
  product::ProviderCatalogSnapshot snapshot;
  EXPECT_FALSE(catalog::publication_awaits_eligible_models(snapshot));
  snapshot.unavailable_reason = product::UnavailableReason{"provider_no_eligible_execution_models", "None."};
  EXPECT_TRUE(catalog::publication_awaits_eligible_models(snapshot));
  snapshot.unavailable_reason->code = "Provider_no_eligible_execution_models";
  EXPECT_FALSE(catalog::publication_awaits_eligible_models(snapshot));
}

}  // namespace onboarding_rules_test
