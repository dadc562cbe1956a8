/*
 * Checks the assembled model settings view, which adds computed members to the stored catalog:
 * where harnesses are usable or repairable, provider reasons, and families that need models. Tests
 * load a shared base catalog, change a few rows with SQL, then read the view again and compare the
 * affected members. One full JSON text pins the unchanged base, both on the fixture's connection
 * and through the store's coroutine. Lookup helpers return references into a settings object, so a
 * test keeps that object alive while it uses them.
 */
#include "app_server/storage/sqlite/catalog/settings_view.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/records/catalog/model_settings.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "view_fixture.h"

namespace settings_view_test {

namespace product = vostrek::app_server::product;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using vostrek::app_server::storage::StorageError;

// Its helpers record a failure and return a default object instead of stopping the test, so steps
// after them, such as a rollback, still run.
class SettingsViewTest : public catalog_view_fixture::CatalogStoreTest {
 protected:
  // Uses EXPECT because ASSERT macros return without a value and so need a void function. The
  // error text is streamed when the check fails, so error() is not called on a successful load.
  product::ModelSettings view() {
    auto loaded = catalog::load_model_settings_on(*connection);
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? std::move(*loaded) : product::ModelSettings{};
  }

  // The result points into the settings argument. Calling it as harness(view(), id) and keeping
  // the reference would leave it dangling, so callers hold the view in a local first.
  const product::ProductHarness& harness(const product::ModelSettings& settings, std::string_view id) {
    for (const auto& entry : settings.harnesses) {
      if (entry.id == id) return entry;
    }
    ADD_FAILURE() << "no harness " << id;
    // Static because a reference is returned: a plain local would be gone by the time the caller
    // reads it.
    static const product::ProductHarness none;
    return none;
  }

  // Provider ids are a distinct type, so the comparison goes through text(). The result has the
  // same lifetime as the settings passed in, as with harness().
  const product::Provider& provider(const product::ModelSettings& settings, std::string_view id) {
    for (const auto& entry : settings.providers) {
      if (entry.id.text() == id) return entry;
    }
    ADD_FAILURE() << "no provider " << id;
    static const product::Provider none;
    return none;
  }
};

// Builds the expected list in the given order. Tests compare it with vector equality, so order and
// duplicates count.
std::vector<product::ProviderId> ids(std::initializer_list<std::string_view> texts) {
  std::vector<product::ProviderId> out;
  for (auto text : texts) out.emplace_back(std::string(text));
  return out;
}

// Takes raw row ids and wraps them without validation, which suits the fixed ids of the fixture.
std::vector<product::ModelFamilyId> family_ids(std::initializer_list<std::int64_t> values) {
  std::vector<product::ModelFamilyId> out;
  for (auto value : values) out.push_back(product::ModelFamilyId::unchecked(value));
  return out;
}

// The whole view of the base catalog, written out: the store's seed harness
// and provider beside the fixture's, every computed member and every null.
constexpr std::string_view base_view_json =
    R"({"defaults":{"harnessId":"codex-basic","providerId":"codex","familyId":4},)"
    R"("harnesses":[)"
    R"({"id":"codex-basic","label":"Codex Basic","available":false,)"
    R"("unavailableReason":{"code":"harness_unavailable","message":"The harness runtime is unavailable."},)"
    R"("compatibleProviderIds":["codex"],"modelCompatibility":[{"providerId":"codex"}],"configurationRevision":1,)"
    R"("modelRules":null,"executionAccessContracts":[],"familyPolicy":null,"usableNow":false,)"
    R"("usableProviderIds":[],"repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false},)"
    R"({"id":"main-harness","label":"Main","available":true,"unavailableReason":null,)"
    R"("compatibleProviderIds":[],"modelCompatibility":[],"configurationRevision":3,)"
    R"("modelRules":{"allow":[{"adapterId":"openai-api","modelIdExact":"a-1"},)"
    R"({"adapterId":"openrouter","modelIdRegex":"^g-"}],"deny":[{"adapterId":"openai-api","modelIdRegex":"hidden"}]},)"
    R"("executionAccessContracts":["secret@1"],"familyPolicy":null,"usableNow":true,)"
    R"("usableProviderIds":["alpha","gamma"],"repairProviderIds":[],"usableFamilyIds":[1,2],)"
    R"("permissionAvailable":false},)"
    R"({"id":"repair-harness","label":"Repair","available":false,)"
    R"("unavailableReason":{"code":"harness_readiness_pending",)"
    R"("message":"This execution configuration is currently unavailable."},)"
    R"("compatibleProviderIds":["alpha"],)"
    R"("modelCompatibility":[{"providerId":"alpha","modelIds":["a-2"],"preferredModelId":"a-2"}],)"
    R"("configurationRevision":2,"modelRules":null,"executionAccessContracts":["secret@1"],)"
    R"("familyPolicy":{"id":"provider-default-family","version":1},"usableNow":false,"usableProviderIds":[],)"
    R"("repairProviderIds":["alpha"],"usableFamilyIds":[],"permissionAvailable":false}],)"
    R"("providers":[)"
    R"({"id":"alpha","adapterId":"openai-api","label":"Alpha","connected":true,"unavailableReason":null,"models":[)"
    R"({"id":"a-1","label":"A One","visible":true,"available":true,"unavailableReason":null,"providerDefault":true,)"
    R"("replacementModelId":null},)"
    R"({"id":"a-2","label":"A Two","visible":true,"available":true,"unavailableReason":null,"providerDefault":false,)"
    R"("replacementModelId":"a-1"},)"
    R"({"id":"a-hidden","label":"A Hidden","visible":false,"available":true,"unavailableReason":null,)"
    R"("providerDefault":false,"replacementModelId":null}]},)"
    R"({"id":"beta","adapterId":"anthropic-api","label":"Beta","connected":true,)"
    R"("unavailableReason":{"code":"provider_no_available_execution_configurations",)"
    R"("message":"This provider currently has no available execution configurations."},"models":[)"
    R"({"id":"b-1","label":"B One","visible":true,"available":true,"unavailableReason":null,"providerDefault":true,)"
    R"("replacementModelId":null}]},)"
    R"({"id":"codex","adapterId":"codex-subscription","label":"Codex","connected":false,)"
    R"("unavailableReason":{"code":"provider_disconnected","message":"Codex is not connected."},"models":[]},)"
    R"({"id":"delta","adapterId":"openai-api","label":"Delta","connected":false,)"
    R"("unavailableReason":{"code":"provider_disconnected","message":"Delta is offline."},"models":[)"
    R"({"id":"d-1","label":"D One","visible":true,"available":false,)"
    R"("unavailableReason":{"code":"model_unavailable","message":"Offline."},"providerDefault":true,)"
    R"("replacementModelId":null}]},)"
    R"({"id":"gamma","adapterId":"openrouter","label":"Gamma","connected":true,"unavailableReason":null,"models":[)"
    R"({"id":"g-1","label":"G One","visible":true,"available":true,"unavailableReason":null,"providerDefault":false,)"
    R"("replacementModelId":null}]}],)"
    R"("families":[)"
    R"({"id":1,"name":"Work","kind":"custom","revision":2,"managedPolicy":null,"enabled":true,"position":0,)"
    R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"alpha","modelId":"a-1","position":0},)"
    R"({"roles":[{"name":"reviewer","description":"Checks the work"}],"providerId":"gamma","modelId":"g-1",)"
    R"("position":1}]},)"
    R"({"id":2,"name":"Gamma family","kind":"custom","revision":1,"managedPolicy":null,"enabled":true,"position":1,)"
    R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"gamma","modelId":"g-1","position":0}]},)"
    R"({"id":3,"name":"Off","kind":"custom","revision":4,"managedPolicy":null,"enabled":false,"position":2,)"
    R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"alpha","modelId":"a-2","position":0}]}],)"
    R"("defaultFamilyRecovery":{"familyId":4,"familyName":"Delta defaults","providerId":"delta",)"
    R"("reason":{"code":"provider_disconnected","message":"Delta is offline."}},)"
    R"("familiesNeedingModelSetup":[{"familyId":4,"familyName":"Delta defaults","providerId":"delta",)"
    R"("reason":{"code":"provider_disconnected","message":"Delta is offline."}}]})";

// Exact text pins member order, nulls and computed values together, so a new or renamed member
// shows up here first. Any change to the base catalog needs the same change in the expected text.
TEST_F(SettingsViewTest, TheViewOfAFixtureCatalogIsItsFullText) {
  sql(catalog_view_fixture::base_catalog);
  EXPECT_EQ(vostrek::json::write_text(view()), base_view_json);
}

// Comparing with the same constant as the direct read shows that the store's path adds nothing and
// loses nothing.
TEST_F(SettingsViewTest, TheStoreReadsTheSameViewInItsOwnTransaction) {
  sql(catalog_view_fixture::base_catalog);
  // The optional tells a coroutine that never finished apart from one that finished with an error;
  // the two assertions below check these in turn.
  std::optional<std::expected<product::ModelSettings, StorageError>> loaded;
  boost::asio::io_context io;
  vostrek::testing::spawn(io,
                          [&]() -> boost::asio::awaitable<void> { loaded = co_await store->load_model_settings(); });
  // Drives the coroutine to its end on this thread, so the result can be read afterwards without
  // synchronisation.
  io.run();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(*loaded) << (*loaded).error().display();
  EXPECT_EQ(vostrek::json::write_text(**loaded), base_view_json);
}

// Harnesses, providers and families are all still readable here, but without the preferences row
// there are no defaults, and the view returns an error rather than a partial result.
TEST_F(SettingsViewTest, AMissingPreferencesRowFailsTheWholeView) {
  sql(catalog_view_fixture::base_catalog);
  sql("DELETE FROM product_model_preferences");
  auto loaded = catalog::load_model_settings_on(*connection);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), StorageError::Kind::database);
}

// In the base view this harness is usable with alpha and gamma and has no repair providers.
// Switching off availability swaps the two: the usable lists empty out, and the same two providers
// move to the repair list.
TEST_F(SettingsViewTest, AnUnavailableHarnessIsUsableNowhereWhateverItsRules) {
  sql(catalog_view_fixture::base_catalog);
  // Same rules as the available harness, but not available.
  sql("UPDATE product_harnesses SET available=0,unavailable_reason_code='harness_readiness_pending',"
      "unavailable_reason_message='Pending.' WHERE configuration_name='main-harness'");
  const auto settings = view();
  const auto& main = harness(settings, "main-harness");
  EXPECT_FALSE(main.usable_now);
  EXPECT_TRUE(main.usable_provider_ids.empty());
  EXPECT_TRUE(main.usable_family_ids.empty());
  // It may be repaired: the runtime loaded it and it names an access contract.
  EXPECT_EQ(main.repair_provider_ids, ids({"alpha", "gamma"}));
}

// Each family fails for its own reason. Family 1 still has a gamma member that the harness could
// run, but that member is a reviewer, not an orchestrator. Family 3 gets an allow rule for a-2, so
// being disabled is what keeps it out.
TEST_F(SettingsViewTest, OnlyOrchestratorsOfActiveEnabledFamiliesMakeAHarnessUsable) {
  sql(catalog_view_fixture::base_catalog);
  // Family 1 loses its orchestrator role, family 2 is tombstoned; family 3
  // (disabled) runs on the harness only once its model is allowed.
  sql("UPDATE model_family_members SET roles_json='[{\"name\":\"lead\"}]' WHERE family_id=1 AND position=0;"
      "UPDATE model_families SET lifecycle_state='tombstoned',enabled=0,removed_at='1' WHERE id=2;"
      "INSERT INTO harness_model_rules VALUES('main-harness','allow',2,'openai-api','exact','a-2');");
  const auto settings = view();
  const auto& main = harness(settings, "main-harness");
  // An available harness with valid rules is still not usable when no family can be led on it.
  EXPECT_FALSE(main.usable_now);
  EXPECT_TRUE(main.usable_provider_ids.empty());
  EXPECT_TRUE(main.usable_family_ids.empty());
}

// The walk goes family 2 (gamma, then alpha), then family 1 (alpha again, skipped). That gives
// providers gamma, alpha and families 2, 1. Sorting by label would give alpha first, and leaving
// repeats in would list alpha more than once.
TEST_F(SettingsViewTest, UsableProvidersAndFamiliesAreListedOnceInFamilyOrder) {
  sql(catalog_view_fixture::base_catalog);
  // Family 2 moves ahead of family 1 and gains a second orchestrator of
  // alpha; alpha now leads two families, family 2 twice.
  sql("UPDATE model_families SET position=10 WHERE id=1;"
      "INSERT INTO model_family_members VALUES(2,1,'alpha','a-1','[{\"name\":\"orchestrator\"}]');");
  const auto settings = view();
  const auto& main = harness(settings, "main-harness");
  EXPECT_TRUE(main.usable_now);
  EXPECT_EQ(main.usable_provider_ids, ids({"gamma", "alpha"}));
  EXPECT_EQ(main.usable_family_ids, family_ids({2, 1}));
}

// Starts from a repairable harness and changes one condition per case. Repair requires the harness
// to be unavailable, its reason not to be one of the two blocking codes, its runtime digest to be
// a loaded one, and at least one access contract to be stored.
TEST_F(SettingsViewTest, RepairNeedsARouteTheRuntimeLoadedAndAnAccessContract) {
  struct Case {
    std::string_view name;
    std::string_view change;
    bool repairable;
  };
  // The first case applies no change and acts as the control: if it fails, the base catalog is at
  // fault and not the rule under test. A missing reason does not block repair. The digest prefix
  // is case-sensitive, so 'SHA256:repair' is refused.
  const Case cases[] = {
      {"as stored", "", true},
      {"unsupported target",
       "UPDATE product_harnesses SET unavailable_reason_code='managed_runtime_unsupported_target' "
       "WHERE configuration_name='repair-harness'",
       false},
      {"access contract missing",
       "UPDATE product_harnesses SET unavailable_reason_code='harness_access_contract_missing' "
       "WHERE configuration_name='repair-harness'",
       false},
      {"no stored reason",
       "UPDATE product_harnesses SET unavailable_reason_code=NULL,unavailable_reason_message=NULL "
       "WHERE configuration_name='repair-harness'",
       true},
      {"not loaded",
       "UPDATE product_harnesses SET runtime_configuration_digest='sha256:not-loaded' "
       "WHERE configuration_name='repair-harness'",
       false},
      {"placeholder",
       "UPDATE product_harnesses SET runtime_configuration_digest='sha256:unavailable' "
       "WHERE configuration_name='repair-harness'",
       false},
      {"not a digest",
       "UPDATE product_harnesses SET runtime_configuration_digest='SHA256:repair' "
       "WHERE configuration_name='repair-harness'",
       false},
      {"no access contract",
       "UPDATE product_harnesses SET execution_access_contracts_json='[]' WHERE configuration_name='repair-harness'",
       false},
      {"available",
       "UPDATE product_harnesses SET available=1,unavailable_reason_code=NULL,unavailable_reason_message=NULL "
       "WHERE configuration_name='repair-harness'",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base catalog is loaded afresh inside each savepoint, since inserting it twice would
    // collide with its own rows.
    sql("SAVEPOINT repair_case");
    sql(catalog_view_fixture::base_catalog);
    if (!c.change.empty()) sql(c.change);
    // The view reads on the connection that holds the savepoint, so it sees the case's uncommitted
    // rows.
    const auto settings = view();
    const auto& repair = harness(settings, "repair-harness");
    // The whole list is compared, so a repairable case must offer alpha and nothing else.
    EXPECT_EQ(repair.repair_provider_ids, c.repairable ? ids({"alpha"}) : ids({}));
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE is needed to close
    // it before the next round.
    sql("ROLLBACK TO repair_case; RELEASE repair_case");
  }
}

// An empty list is read in two ways: for usability it sets no restriction, while for repair it
// rules the harness out, as the "no access contract" case shows.
TEST_F(SettingsViewTest, AnEmptyAccessContractListAcceptsEveryContractForUsability) {
  sql(catalog_view_fixture::base_catalog);
  // alpha moves to a contract that the harness did not list before. It stays usable, which shows
  // that the empty list accepts it.
  sql("UPDATE product_harnesses SET execution_access_contracts_json='[]' WHERE configuration_name='main-harness';"
      "UPDATE model_providers SET access_contract='other@2' WHERE id='alpha'");
  const auto settings = view();
  EXPECT_EQ(harness(settings, "main-harness").usable_provider_ids, ids({"alpha", "gamma"}));
}

// The view works out whether some available harness can run a connected provider's models and
// adjusts one reason code to match. Reasons under other codes pass through, so a disconnected
// provider keeps its stored message.
TEST_F(SettingsViewTest, TheProviderExecutionCheckSetsAndClearsOnlyItsOwnReason) {
  sql(catalog_view_fixture::base_catalog);
  {
    const auto settings = view();
    // No available harness runs beta's models; gamma's stored reason goes
    // once one does; disconnected providers keep theirs.
    ASSERT_TRUE(provider(settings, "beta").unavailable_reason);
    EXPECT_EQ(provider(settings, "beta").unavailable_reason->code, "provider_no_available_execution_configurations");
    // Cleared because main-harness allows models matching ^g- on the openrouter adapter, and g-1
    // is visible and available.
    EXPECT_FALSE(provider(settings, "gamma").unavailable_reason);
    EXPECT_FALSE(provider(settings, "alpha").unavailable_reason);
    EXPECT_EQ(provider(settings, "delta").unavailable_reason->message, "Delta is offline.");
  }
  // A connected provider with a reason of another code keeps it; the stored
  // row is never changed by the view.
  sql("UPDATE model_providers SET unavailable_reason_code='provider_rate_limited',"
      "unavailable_reason_message='Slow down.' WHERE id='beta'");
  {
    const auto settings = view();
    // beta still has no harness that can run it, yet the stored rate-limit reason wins over the
    // computed one.
    EXPECT_EQ(provider(settings, "beta").unavailable_reason,
              (product::UnavailableReason{"provider_rate_limited", "Slow down."}));
  }
}

// A provider counts as runnable through a model that is accepted, visible and available at once.
// The test takes away availability first and then visibility, each on its own.
TEST_F(SettingsViewTest, AProviderWhoseAcceptableModelsAreHiddenOrUnavailableHasNoExecution) {
  sql(catalog_view_fixture::base_catalog);
  // Main accepts a-1 only (a-hidden is denied and hidden anyway).
  sql("UPDATE provider_models SET available=0,unavailable_reason_code='model_unavailable',"
      "unavailable_reason_message='Gone.' WHERE provider_id='alpha' AND model_id='a-1'");
  // a-2 does not save alpha here: main-harness has no allow rule for it, and repair-harness, which
  // lists it, is unavailable.
  const auto settings = view();
  ASSERT_TRUE(provider(settings, "alpha").unavailable_reason);
  EXPECT_EQ(provider(settings, "alpha").unavailable_reason->code, "provider_no_available_execution_configurations");
  // Availability is restored in the same statement that hides the model, so the second result
  // depends on visibility alone.
  sql("UPDATE provider_models SET available=1,unavailable_reason_code=NULL,unavailable_reason_message=NULL,"
      "visible=0 WHERE provider_id='alpha' AND model_id='a-1'");
  const auto hidden = view();
  ASSERT_TRUE(provider(hidden, "alpha").unavailable_reason);
  EXPECT_EQ(provider(hidden, "alpha").unavailable_reason->code, "provider_no_available_execution_configurations");
}

// An entry needs a tombstoned family that is still enabled, has the no_eligible_models cause, and
// whose provider gives a reason. Family 7 drops out as disabled, family 8 for its null cause, and
// family 9 because eta is connected with no stored reason.
TEST_F(SettingsViewTest, FamiliesNeedingModelSetupCarryTheReasonOfTheirProvidersState) {
  sql(catalog_view_fixture::base_catalog);
  // A second provider family waiting for models, on a connected provider
  // whose own message is not the family's.
  sql("INSERT INTO model_providers(id,label,connected,unavailable_reason_code,unavailable_reason_message,"
      "refreshed_at,adapter_id) VALUES('eps','Eps',1,'provider_no_eligible_execution_models','Eps has none.','0',"
      "'openai-api'),('zeta','Zeta',0,NULL,NULL,'0','openai-api'),('eta','Eta',1,NULL,NULL,'0','openai-api');"
      "INSERT INTO model_families(id,name,kind,system_key,enabled,position,managed_provider_id,policy_id,"
      "policy_version,lifecycle_state,removed_at,tombstone_cause) VALUES"
      "(5,'Eps defaults','system','eps:p@1',1,4,'eps','p',1,'tombstoned','1','no_eligible_models'),"
      "(6,'Zeta defaults','system','zeta:p@1',1,5,'zeta','p',1,'tombstoned','1','no_eligible_models'),"
      "(7,'Zeta off','system','zeta:p@2',0,6,'zeta','p',2,'tombstoned','1','no_eligible_models'),"
      "(8,'Zeta plain','system','zeta:p@3',1,7,'zeta','p',3,'tombstoned','1',NULL),"
      "(9,'Eta defaults','system','eta:p@1',1,8,'eta','p',1,'tombstoned','1','no_eligible_models');");
  const auto settings = view();
  // Three sources of the reason text appear here. A disconnected provider passes on its stored
  // reason (delta), a disconnected one without a reason gets a reconnect text (zeta), and a
  // connected one keeps its code but gets a message written for families, not "Eps has none."
  // (eps).
  const std::vector<product::FamilyModelSetup> expected{
      {product::ModelFamilyId::unchecked(4),
       "Delta defaults",
       product::ProviderId("delta"),
       {"provider_disconnected", "Delta is offline."}},
      {product::ModelFamilyId::unchecked(5),
       "Eps defaults",
       product::ProviderId("eps"),
       {"provider_no_eligible_execution_models",
        "This model family needs model setup. Its provider has no models eligible for agent execution. Refresh the "
        "provider's models."}},
      {product::ModelFamilyId::unchecked(6),
       "Zeta defaults",
       product::ProviderId("zeta"),
       {"provider_disconnected", "This model family's provider is not connected. Reconnect it in Settings."}},
  };
  // Compares whole entries, so an extra family, a changed order or a different message fails the
  // test.
  EXPECT_EQ(settings.families_needing_model_setup, expected);
}

// Recovery is filled in when the default family is itself among those needing setup: family 4
// qualifies, the live family 1 does not, and a null default has nothing to recover.
TEST_F(SettingsViewTest, TheDefaultFamilyRecoveryIsItsEntryOrNull) {
  sql(catalog_view_fixture::base_catalog);
  // Every view() call reads the database again, so each check reflects the update just before it.
  EXPECT_TRUE(view().default_family_recovery);
  sql("UPDATE product_model_preferences SET default_family_id=1");
  EXPECT_FALSE(view().default_family_recovery);
  sql("UPDATE product_model_preferences SET default_family_id=NULL");
  const auto settings = view();
  EXPECT_FALSE(settings.default_family_recovery);
  // Clearing the default removes the recovery but not the entry: family 4 still needs models.
  EXPECT_EQ(settings.families_needing_model_setup.size(), 1u);
}

// The stored pattern is ordinary text but not a valid regular expression. Failing the view matters
// most for a deny rule, since skipping it would let through models that it was meant to hold back.
TEST_F(SettingsViewTest, AMalformedStoredRuleEndsTheView) {
  sql(catalog_view_fixture::base_catalog);
  sql("UPDATE harness_model_rules SET model_pattern='(unclosed' WHERE harness_configuration_name='main-harness' AND "
      "effect='deny'");
  auto loaded = catalog::load_model_settings_on(*connection);
  ASSERT_FALSE(loaded);
  // The kind is incompatible_schema, not serialization, which is the kind used for stored JSON
  // that does not decode.
  EXPECT_EQ(loaded.error().kind(), StorageError::Kind::incompatible_schema);
}

}  // namespace settings_view_test
