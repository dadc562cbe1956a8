#include "app_server/storage/sqlite/catalog/onboarding_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "support/json/record.h"
#include "support/text/digest.h"
#include "view_fixture.h"

namespace onboarding_projection_test {

namespace product = vostrek::app_server::product;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using vostrek::app_server::storage::StorageError;

// Beside the base catalog: a second available harness with the same label
// as the main one, no access contracts and every alpha model compatible.
constexpr std::string_view onboarding_catalog = R"sql(
INSERT INTO product_harnesses(configuration_name,label,product_visible,available,configuration_revision,
  model_rules_present,execution_access_contracts_json) VALUES ('second','Main',1,1,7,0,'[]');
INSERT INTO harness_provider_compatibility VALUES ('second','alpha',1,NULL);
)sql";

class OnboardingProjectionTest : public catalog_view_fixture::CatalogStoreTest {
 protected:
  void SetUp() override {
    CatalogStoreTest::SetUp();
    sql(catalog_view_fixture::base_catalog);
    sql(onboarding_catalog);
  }

  std::expected<product::ProviderOnboardingProjection, StorageError> project(
      std::string_view provider, std::string_view default_harness = "main-harness",
      const catalog::PermittedHarnesses& permitted = {"main-harness", "second"}) {
    return catalog::provider_onboarding_projection_on(*connection, provider, default_harness, permitted);
  }

  product::ProviderOnboardingProjection projection(std::string_view default_harness = "main-harness",
                                                   const catalog::PermittedHarnesses& permitted = {"main-harness",
                                                                                                   "second"}) {
    auto projected = project("alpha", default_harness, permitted);
    EXPECT_TRUE(projected) << projected.error().display();
    return projected ? std::move(*projected) : product::ProviderOnboardingProjection{};
  }
};

std::string catalog_code(const StorageError& error) {
  const auto* catalog_error = std::get_if<StorageError::Catalog>(&error.value());
  return catalog_error ? std::string(catalog_error->error.code()) : std::string("not a catalog error");
}

std::vector<std::string> choice_ids(const product::ProviderOnboardingProjection& projection) {
  std::vector<std::string> out;
  for (const auto& choice : projection.harnesses) out.push_back(choice.id);
  return out;
}

std::vector<std::string> model_ids(const product::ProviderOnboardingHarness& choice) {
  std::vector<std::string> out;
  for (const auto& model : choice.eligible_models) out.push_back(model.model_id);
  return out;
}

TEST_F(OnboardingProjectionTest, TheSnapshotListsEveryModelByProviderOrderThenId) {
  sql("INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,provider_default,"
      "metadata_json) VALUES ('alpha','a-0','A Zero',1,1,1,0,'{\"b\":1,\"a\":[true]}')");
  auto snapshot = catalog::provider_catalog_snapshot_on(*connection, "alpha");
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_EQ(snapshot->provider_id.text(), "alpha");
  EXPECT_EQ(snapshot->label, "Alpha");
  EXPECT_TRUE(snapshot->connected);
  EXPECT_FALSE(snapshot->unavailable_reason);
  EXPECT_FALSE(snapshot->system_family);
  std::vector<std::string> ids;
  for (const auto& model : snapshot->models) ids.push_back(model.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-1", "a-0", "a-2", "a-hidden"}));
  EXPECT_EQ(snapshot->models[1].metadata.compact(), R"({"a":[true],"b":1})");
  EXPECT_EQ(snapshot->models[2].replacement_model_id, "a-1");
  EXPECT_FALSE(snapshot->models[3].visible);

  auto delta = catalog::provider_catalog_snapshot_on(*connection, "delta");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->unavailable_reason, (product::UnavailableReason{"provider_disconnected", "Delta is offline."}));
  EXPECT_EQ(delta->models.at(0).unavailable_reason, (product::UnavailableReason{"model_unavailable", "Offline."}));
}

TEST_F(OnboardingProjectionTest, AnInactiveProviderHasNoSnapshotAndNoProjection) {
  for (std::string_view id : {"old", "nobody"}) {
    SCOPED_TRACE(id);
    auto snapshot = catalog::provider_catalog_snapshot_on(*connection, id);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(catalog_code(snapshot.error()), "provider_unknown");
    EXPECT_EQ(snapshot.error().display(), "product catalog is invalid: Unknown active provider definition.");
    auto projected = project(id);
    ASSERT_FALSE(projected);
    EXPECT_EQ(catalog_code(projected.error()), "provider_unknown");
  }
}

TEST_F(OnboardingProjectionTest, MetadataThatIsNotJsonFailsTheSnapshot) {
  sql("UPDATE provider_models SET metadata_json='{oops' WHERE provider_id='alpha' AND model_id='a-2'");
  auto snapshot = catalog::provider_catalog_snapshot_on(*connection, "alpha");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), StorageError::Kind::serialization);
}

TEST_F(OnboardingProjectionTest, ADisconnectedProviderIsRefusedBeforeAnyHarness) {
  // A broken rule would fail any harness examination; it is never reached.
  sql("UPDATE harness_model_rules SET model_pattern='(' WHERE effect='deny'");
  auto projected = project("delta");
  ASSERT_FALSE(projected);
  EXPECT_EQ(catalog_code(projected.error()), "onboarding_provider_disconnected");
  EXPECT_EQ(projected.error().display(),
            "product catalog is invalid: The provider must be connected before onboarding can continue.");
}

TEST_F(OnboardingProjectionTest, AChoiceListsEligibleModelsFamiliesAndTheManagedCandidate) {
  const auto projected = projection();
  EXPECT_EQ(projected.provider,
            (product::ProviderOnboardingProvider{product::ProviderId("alpha"), "Alpha", "openai-api", "secret@1"}));
  EXPECT_EQ(projected.app_default_harness_id, "main-harness");
  // Unavailable harnesses are never choices; equal labels go by id.
  ASSERT_EQ(choice_ids(projected), (std::vector<std::string>{"main-harness", "second"}));
  const auto& main = projected.harnesses[0];
  EXPECT_EQ(main.label, "Main");
  EXPECT_EQ(main.configuration_revision, 3u);
  EXPECT_TRUE(main.selectable);
  EXPECT_TRUE(main.selected_initially);
  EXPECT_EQ(main.matching_access_contract, "secret@1");
  EXPECT_FALSE(main.incompatibility_reason);
  // a-2 is not allowed by the rules, a-hidden is hidden.
  EXPECT_EQ(model_ids(main), (std::vector<std::string>{"a-1"}));
  EXPECT_EQ(main.eligible_models[0].label, "A One");
  // Work (alpha and gamma members) is listed whole; Off is disabled.
  ASSERT_EQ(main.existing_custom_families.size(), 1u);
  EXPECT_EQ(main.existing_custom_families[0].id.value(), 1);
  EXPECT_EQ(main.existing_custom_families[0].name, "Work");
  EXPECT_EQ(main.existing_custom_families[0].revision, 2u);
  EXPECT_EQ(main.existing_custom_families[0].members.size(), 2u);
  EXPECT_TRUE(main.existing_managed_families.empty());
  // The adapter's fallback policy, orchestrated by the eligible a-1.
  ASSERT_TRUE(main.managed_family_candidate);
  EXPECT_EQ(main.managed_family_candidate->policy_id, "provider-default-family");
  EXPECT_EQ(main.managed_family_candidate->policy_version, 1u);
  EXPECT_EQ(main.managed_family_candidate->name, "Alpha defaults");
  ASSERT_FALSE(main.managed_family_candidate->members.empty());
  EXPECT_EQ(main.managed_family_candidate->members[0].model_id, "a-1");

  EXPECT_EQ(projected.initial_harness_id, "main-harness");
  EXPECT_FALSE(projected.app_default_reason);
  EXPECT_FALSE(projected.blocking_reason);
  EXPECT_TRUE(vostrek::text::is_digest_text(projected.projection_revision, "sha256:"));
}

TEST_F(OnboardingProjectionTest, AHarnessWithoutAccessContractsIsIncompatibleThoughItsModelsAreEligible) {
  const auto projected = projection("second");
  ASSERT_EQ(choice_ids(projected), (std::vector<std::string>{"second", "main-harness"}));
  const auto& second = projected.harnesses[0];
  EXPECT_FALSE(second.matching_access_contract);
  EXPECT_EQ(model_ids(second), (std::vector<std::string>{"a-1", "a-2"}));
  ASSERT_TRUE(second.incompatibility_reason);
  EXPECT_EQ(second.incompatibility_reason->code, "harness_access_contract_incompatible");
  EXPECT_EQ(second.incompatibility_reason->message, "The harness does not support this provider access mode.");
  EXPECT_FALSE(second.selectable);
  EXPECT_FALSE(second.selected_initially);
  // The default is listed but not selectable: no preselection, its reason.
  EXPECT_FALSE(projected.initial_harness_id);
  EXPECT_EQ(projected.app_default_reason, second.incompatibility_reason);
  EXPECT_FALSE(projected.harnesses[1].selected_initially);
  EXPECT_FALSE(projected.blocking_reason);
}

TEST_F(OnboardingProjectionTest, AHarnessWithoutPermissionIsRefusedButStillListsWhatItCouldRun) {
  const auto projected = projection("main-harness", {"second"});
  const auto& main = projected.harnesses.at(0);
  ASSERT_TRUE(main.incompatibility_reason);
  EXPECT_EQ(main.incompatibility_reason->code, "harness_permission_unavailable");
  EXPECT_EQ(main.incompatibility_reason->message, "The harness has no enabled permission profile.");
  EXPECT_EQ(model_ids(main), (std::vector<std::string>{"a-1"}));
  EXPECT_EQ(main.existing_custom_families.size(), 1u);
  // Nothing is selectable now.
  ASSERT_TRUE(projected.blocking_reason);
  EXPECT_EQ(projected.blocking_reason->code, "provider_no_available_execution_configurations");
}

TEST_F(OnboardingProjectionTest, AnUnavailableDefaultHarnessIsNoChoice) {
  const auto projected = projection("repair-harness");
  EXPECT_EQ(choice_ids(projected), (std::vector<std::string>{"main-harness", "second"}));
  EXPECT_FALSE(projected.initial_harness_id);
  EXPECT_EQ(projected.app_default_reason,
            (product::UnavailableReason{"provider_no_available_execution_configurations",
                                        "This provider currently has no available execution configurations."}));
  EXPECT_FALSE(projected.harnesses[0].selected_initially);
}

TEST_F(OnboardingProjectionTest, ChoicesFollowTheDefaultThenLabelThenId) {
  sql("INSERT INTO product_harnesses(configuration_name,label,product_visible,available) VALUES"
      "('b-first','Aardvark',1,1),('a-lower','main',1,1)");
  EXPECT_EQ(choice_ids(projection("second")),
            (std::vector<std::string>{"second", "b-first", "main-harness", "a-lower"}));
}

TEST_F(OnboardingProjectionTest, AManagedCandidateWhoseOrchestratorIsNotEligibleIsLeftOut) {
  // The stored managed family's orchestrator a-2 is gone from the catalog
  // view of the policy's derivation: it is retained in front, but the
  // harness cannot run it.
  sql("INSERT INTO model_families(id,name,kind,system_key,enabled,position,managed_provider_id,policy_id,"
      "policy_version) VALUES (10,'Alpha defaults','system','alpha:provider-default-family@1',1,9,'alpha',"
      "'provider-default-family',1);"
      "INSERT INTO model_family_members VALUES (10,0,'alpha','a-2','[{\"name\":\"orchestrator\"}]');"
      "UPDATE provider_models SET available=0,unavailable_reason_code='model_unavailable',"
      "unavailable_reason_message='Gone.' WHERE provider_id='alpha' AND model_id='a-2';");
  const auto projected = projection();
  const auto& main = projected.harnesses.at(0);
  EXPECT_FALSE(main.managed_family_candidate);
  // The managed family itself does not resolve on the harness either.
  EXPECT_TRUE(main.existing_managed_families.empty());
}

TEST_F(OnboardingProjectionTest, AnExistingManagedFamilyThatResolvesIsListedAsManaged) {
  sql("INSERT INTO model_families(id,name,kind,system_key,enabled,position,managed_provider_id,policy_id,"
      "policy_version,revision) VALUES (10,'Alpha defaults','system','alpha:provider-default-family@1',1,9,'alpha',"
      "'provider-default-family',1,6);"
      "INSERT INTO model_family_members VALUES (10,0,'alpha','a-1','[{\"name\":\"orchestrator\"}]');");
  const auto projected = projection();
  const auto& main = projected.harnesses.at(0);
  ASSERT_EQ(main.existing_managed_families.size(), 1u);
  EXPECT_EQ(main.existing_managed_families[0].id.value(), 10);
  EXPECT_EQ(main.existing_managed_families[0].revision, 6u);
  EXPECT_EQ(main.existing_custom_families.size(), 1u);
}

TEST_F(OnboardingProjectionTest, NoEligibleModelsBlockOnboardingEvenWithASelectableHarness) {
  sql("UPDATE model_providers SET unavailable_reason_code='provider_no_eligible_execution_models',"
      "unavailable_reason_message='Nothing to run.' WHERE id='alpha'");
  const auto projected = projection();
  EXPECT_TRUE(projected.harnesses.at(0).selectable);
  EXPECT_EQ(projected.blocking_reason,
            (product::UnavailableReason{"provider_no_eligible_execution_models", "Nothing to run."}));
}

TEST_F(OnboardingProjectionTest, TheRevisionIsStableAndFollowsEveryListedMember) {
  const auto first = projection();
  const auto again = projection();
  EXPECT_EQ(first.projection_revision, again.projection_revision);

  // The revision covers the written projection with an empty revision,
  // behind the domain text and one zero byte.
  auto unsealed = first;
  unsealed.projection_revision.clear();
  std::string bytes("vostrek.provider-onboarding-projection.v1");
  bytes.push_back('\0');
  bytes += vostrek::json::write_text(unsealed);
  EXPECT_EQ(first.projection_revision, vostrek::text::sha256_digest("sha256:", bytes));

  sql("UPDATE provider_models SET label='A One!' WHERE provider_id='alpha' AND model_id='a-1'");
  const auto relabelled = projection();
  EXPECT_NE(relabelled.projection_revision, first.projection_revision);

  sql("UPDATE provider_models SET label='A One' WHERE provider_id='alpha' AND model_id='a-1'");
  EXPECT_EQ(projection().projection_revision, first.projection_revision);
  sql("UPDATE model_families SET revision=3 WHERE id=1");
  EXPECT_NE(projection().projection_revision, first.projection_revision);
}

TEST_F(OnboardingProjectionTest, TheOnboardingModelCheckRefusesInOrder) {
  struct Case {
    std::string_view name;
    std::string_view change;
    std::string_view model;
    std::string_view code;
  };
  const Case cases[] = {
      {"unknown model", "", "a-9", "onboarding_model_unknown"},
      {"passes", "", "a-1", ""},
      {"not visible", "UPDATE product_harnesses SET product_visible=0 WHERE configuration_name='main-harness'", "a-1",
       "harness_not_product_visible"},
      {"unavailable",
       "UPDATE product_harnesses SET available=0,unavailable_reason_code='x',unavailable_reason_message='y' "
       "WHERE configuration_name='main-harness'",
       "a-1", "harness_unavailable"},
      {"disconnected", "UPDATE model_providers SET connected=0 WHERE id='alpha'", "a-1", "provider_disconnected"},
      {"removal pending", "UPDATE model_providers SET lifecycle_state='removal_pending' WHERE id='alpha'", "a-1",
       "provider_removal_pending"},
      {"hidden", "", "a-hidden", "model_hidden"},
      {"model unavailable",
       "UPDATE provider_models SET available=0,unavailable_reason_code='x',unavailable_reason_message='y' "
       "WHERE model_id='a-1'",
       "a-1", "model_unavailable"},
      {"route", "", "a-2", "harness_model_incompatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("SAVEPOINT check_case");
    if (!c.change.empty()) sql(c.change);
    auto checked = catalog::validate_onboarding_model_on(*connection, "main-harness", "alpha", c.model);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(catalog_code(checked.error()), c.code);
    }
    sql("ROLLBACK TO check_case; RELEASE check_case");
  }
}

TEST(OverlayDigest, IsByteExactAndEndsWithTheRevisionInLittleEndian) {
  product::HarnessModelRules rules;
  rules.allow.push_back({.adapter_id = "openai-api", .model_id_exact = "a-1", .model_id_regex = std::nullopt});
  rules.deny.push_back({.adapter_id = "openrouter", .model_id_exact = std::nullopt, .model_id_regex = "^x\\d"});
  // sha256 of "sha256:base", NUL, the compact rules, NUL, 05 01 00 00 00 00 00 00.
  auto digest = catalog::overlay_digest("sha256:base", rules, 261);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "sha256:5b81ad9b2da4f337ee5398b385746b506ca07a18fd5de4ab82befd92545ccc83");
  EXPECT_EQ(catalog::overlay_digest("sha256:base", rules, 261).value(), *digest);
  EXPECT_EQ(catalog::overlay_digest("sha256:base", rules, 262).value(),
            "sha256:2c74942deddc96a2d3b9141e2f6e91c96a2a0ce7f3320837a6416742799f32db");
}

}  // namespace onboarding_projection_test
