/*
 * Builds model settings records in memory and compares the text that json::write_text gives for
 * them with an exact string, so a changed key name, member order or null form fails a test. The
 * smaller records come first: defaults, family setup, provider and harness. The last tests nest
 * them inside a ModelSettings, where the same forms must come out again. Each test builds its own
 * records, and the two helpers return fresh values, so no state passes between tests. Nothing here
 * reads JSON back; only the writing direction is checked.
 */
#include "app_server/records/catalog/model_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/record.h"

namespace product_model_settings_test {

using vostrek::app_server::product::FamilyModelSetup;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::HarnessModelCompatibility;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::ManagedFamilyPolicy;
using vostrek::app_server::product::ModelFamily;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyKind;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ModelSettings;
using vostrek::app_server::product::ModelSettingsDefaults;
using vostrek::app_server::product::ProductHarness;
using vostrek::app_server::product::Provider;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::ProviderModel;
using vostrek::app_server::product::UnavailableReason;
namespace json = vostrek::json;

UnavailableReason reason(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// The family id is left unset on purpose, which is the case the writer shows as "familyId":null.
// Tests that need a family assign family_id on the returned copy.
ModelSettingsDefaults defaults_without_family() {
  ModelSettingsDefaults defaults;
  defaults.harness_id = "codex-basic";
  defaults.provider_id = ProviderId("openai");
  return defaults;
}

TEST(ModelSettingsDefaultsWriter, WritesNullForNoFamilyAndNeverTheModifiedFlag) {
  ModelSettingsDefaults defaults = defaults_without_family();
  // The flag is raised here and lowered in the second half, and neither expected text has a key
  // for it. Checking both values shows that the member is never written, rather than being dropped
  // only when it is false.
  defaults.defaults_modified = true;
  EXPECT_EQ(json::write_text(defaults), R"({"harnessId":"codex-basic","providerId":"openai","familyId":null})");

  // The id 12 comes out as the bare number 12, not as a string or a nested object, and takes the
  // place of the null at the same key.
  defaults.family_id = ModelFamilyId::unchecked(12);
  defaults.defaults_modified = false;
  EXPECT_EQ(json::write_text(defaults), R"({"harnessId":"codex-basic","providerId":"openai","familyId":12})");
}

TEST(FamilyModelSetupWriter, WritesItsFourMembersInOrder) {
  // Aggregate initialization follows the declaration order of the members, so reordering them in
  // the struct would break this line or mix up its values as well as change what the text must
  // look like.
  const FamilyModelSetup setup{ModelFamilyId::unchecked(3), "OpenAI defaults", ProviderId("openai"),
                               reason("provider_disconnected", "Reconnect it.")};
  EXPECT_EQ(json::write_text(setup), R"({"familyId":3,"familyName":"OpenAI defaults","providerId":"openai",)"
                                     R"("reason":{"code":"provider_disconnected","message":"Reconnect it."}})");
}

TEST(ProviderWriter, WritesNullReasonsAndReplacementsAndEveryModelMember) {
  // This model sets its three flags and neither of its optionals, so unavailableReason and
  // replacementModelId must appear as null instead of being left out.
  ProviderModel plain;
  plain.id = "gpt-5";
  plain.label = "GPT-5";
  plain.visible = true;
  plain.available = true;
  plain.provider_default = true;

  // The mirror case: both optionals are set while visible, available and provider_default keep
  // their initial values. The expected text therefore also pins those defaults as false.
  ProviderModel retired;
  retired.id = "gpt-4";
  retired.label = "GPT-4";
  retired.unavailable_reason = reason("model_retired", "Retired.");
  retired.replacement_model_id = "gpt-5";

  Provider provider;
  provider.id = ProviderId("openai");
  provider.adapter_id = "openai-api";
  provider.label = "OpenAI";
  provider.connected = true;
  // The order of this list is the order of the written array: gpt-5 stays ahead of gpt-4, although
  // sorting by id would swap them.
  provider.models = {plain, retired};

  EXPECT_EQ(json::write_text(provider),
            R"({"id":"openai","adapterId":"openai-api","label":"OpenAI","connected":true,"unavailableReason":null,)"
            R"("models":[)"
            R"({"id":"gpt-5","label":"GPT-5","visible":true,"available":true,"unavailableReason":null,)"
            R"("providerDefault":true,"replacementModelId":null},)"
            R"({"id":"gpt-4","label":"GPT-4","visible":false,"available":false,)"
            R"("unavailableReason":{"code":"model_retired","message":"Retired."},)"
            R"("providerDefault":false,"replacementModelId":"gpt-5"}]})");

  // Covers what the first provider does not: a reason that is present, a connected flag left at
  // its default of false, and a model list with no entries, which is written as [] and not as
  // null.
  Provider empty;
  empty.id = ProviderId("local");
  empty.adapter_id = "ollama";
  empty.label = "Local";
  empty.unavailable_reason = reason("provider_disconnected", "Not connected.");
  EXPECT_EQ(json::write_text(empty),
            R"({"id":"local","adapterId":"ollama","label":"Local","connected":false,)"
            R"("unavailableReason":{"code":"provider_disconnected","message":"Not connected."},"models":[]})");
}

// Only id and label are set, so the rest of the text comes from the initial values in the struct.
// Changing one of those defaults, such as a revision of 0, fails here even if the writer itself is
// untouched. Absent single values keep their key with null, and empty lists keep theirs with [].
TEST(ProductHarnessWriter, WritesNullForAbsentRulesReasonAndPolicyAndEveryEmptyList) {
  ProductHarness harness;
  harness.id = "codex-basic";
  harness.label = "Codex Basic";
  EXPECT_EQ(json::write_text(harness),
            R"({"id":"codex-basic","label":"Codex Basic","available":false,"unavailableReason":null,)"
            R"("compatibleProviderIds":[],"modelCompatibility":[],"configurationRevision":0,"modelRules":null,)"
            R"("executionAccessContracts":[],"familyPolicy":null,"usableNow":false,"usableProviderIds":[],)"
            R"("repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false})");
}

TEST(ProductHarnessWriter, WritesEveryMemberWithTheNestedRecordsInTheirOwnForms) {
  ProductHarness harness;
  harness.id = "codex-basic";
  harness.label = "Codex Basic";
  harness.available = true;
  harness.unavailable_reason = reason("harness_unavailable", "Down.");
  harness.compatible_provider_ids = {ProviderId("anthropic"), ProviderId("openai")};

  // With model_ids and preferred_model_id unset, the entry shrinks to {"providerId":"anthropic"}.
  // Inside this nested record absent optionals lose their key, unlike the harness around it, which
  // writes null.
  HarnessModelCompatibility every_model;
  every_model.provider_id = ProviderId("anthropic");
  HarnessModelCompatibility listed;
  listed.provider_id = ProviderId("openai");
  listed.model_ids = std::vector<std::string>{"gpt-5", "o3"};
  listed.preferred_model_id = "o3";
  harness.model_compatibility = {every_model, listed};

  // This is 2^32 - 1, the largest unsigned 32-bit value. It must come out as 4294967295; a detour
  // through a signed 32-bit type would typically turn it into -1.
  harness.configuration_revision = 4294967295U;
  // One rule uses the exact id and the other the regex, so each leaves one optional unset. The
  // unset one has no key in the text, which shows that the two forms can be told apart by key
  // alone.
  HarnessModelRule exact;
  exact.adapter_id = "openai-api";
  exact.model_id_exact = "gpt-5";
  HarnessModelRule pattern;
  pattern.adapter_id = "openai-api";
  pattern.model_id_regex = "^o[0-9]$";
  HarnessModelRules rules;
  rules.allow = {exact};
  rules.deny = {pattern};
  // The assignment copies the rules, so both lists have to be filled before it. A later change to
  // the local variable would not reach the harness.
  harness.model_rules = rules;
  harness.execution_access_contracts = {"api-key", "subscription"};
  FamilyPolicyReference policy;
  policy.id = "provider-default-family";
  policy.version = 2;
  harness.family_policy = policy;
  harness.usable_now = true;
  harness.usable_provider_ids = {ProviderId("openai")};
  harness.repair_provider_ids = {ProviderId("anthropic")};
  // The ids are given as 9 then 2 and expected as [9,2]. An ascending pair could not show whether
  // the writer sorts.
  harness.usable_family_ids = {ModelFamilyId::unchecked(9), ModelFamilyId::unchecked(2)};
  harness.permission_available = true;

  EXPECT_EQ(json::write_text(harness),
            R"({"id":"codex-basic","label":"Codex Basic","available":true,)"
            R"("unavailableReason":{"code":"harness_unavailable","message":"Down."},)"
            R"("compatibleProviderIds":["anthropic","openai"],)"
            R"("modelCompatibility":[{"providerId":"anthropic"},)"
            R"({"providerId":"openai","modelIds":["gpt-5","o3"],"preferredModelId":"o3"}],)"
            R"("configurationRevision":4294967295,)"
            R"("modelRules":{"allow":[{"adapterId":"openai-api","modelIdExact":"gpt-5"}],)"
            R"("deny":[{"adapterId":"openai-api","modelIdRegex":"^o[0-9]$"}]},)"
            R"("executionAccessContracts":["api-key","subscription"],)"
            R"("familyPolicy":{"id":"provider-default-family","version":2},"usableNow":true,)"
            R"("usableProviderIds":["openai"],"repairProviderIds":["anthropic"],"usableFamilyIds":[9,2],)"
            R"("permissionAvailable":true})");
}

// The harness, provider and family lists stay empty and the recovery stays unset. A reader of the
// text still finds all six keys, with null for the single record and [] for the lists.
TEST(ModelSettingsWriter, WritesNullRecoveryAndEmptySetupListWhenNoFamilyNeedsSetup) {
  ModelSettings settings;
  settings.defaults = defaults_without_family();
  EXPECT_EQ(json::write_text(settings),
            R"({"defaults":{"harnessId":"codex-basic","providerId":"openai","familyId":null},)"
            R"("harnesses":[],"providers":[],"families":[],"defaultFamilyRecovery":null,)"
            R"("familiesNeedingModelSetup":[]})");
}

TEST(ModelSettingsWriter, WritesTheWholeViewInMemberOrderAndListsInBuilderOrder) {
  ModelSettings settings;
  settings.defaults = defaults_without_family();
  // Family 5 is then used again in the family list, the setup entry and the recovery, so the view
  // reads like one consistent state. The comparison itself covers only the text.
  settings.defaults.family_id = ModelFamilyId::unchecked(5);

  // Apart from available, this harness keeps its defaults, so its nested text repeats the bare
  // form checked in the harness test.
  ProductHarness harness;
  harness.id = "h";
  harness.label = "H";
  harness.available = true;
  settings.harnesses = {harness};

  Provider provider;
  provider.id = ProviderId("openai");
  provider.adapter_id = "openai-api";
  provider.label = "OpenAI";
  settings.providers = {provider};

  ModelFamily managed;
  managed.id = ModelFamilyId::unchecked(5);
  managed.name = "OpenAI defaults";
  managed.kind = ModelFamilyKind::system;
  managed.revision = 3;
  ManagedFamilyPolicy policy;
  policy.provider_id = ProviderId("openai");
  policy.policy_id = "provider-default-family";
  policy.policy_version = 1;
  managed.managed_policy = policy;
  managed.enabled = true;
  // The managed family has position 1 and is listed first, while the custom one keeps position 0
  // and is listed second. The expected text keeps that list order, so the writer follows the
  // vector and not the position member.
  managed.position = 1;
  ModelFamilyMember lead;
  // A role without a description is written as {"name":"orchestrator"}, with no description key.
  // The reviewer role further down has one and shows the other form.
  lead.roles = {ModelFamilyRole{"orchestrator", std::nullopt}};
  lead.provider_id = ProviderId("openai");
  lead.model_id = "gpt-5";
  managed.members = {lead};

  // Revision, policy, enabled and position are not set here, so the text must show 0, null, false
  // and 0 for them. Together with the managed family this covers both states of managedPolicy.
  ModelFamily custom;
  custom.id = ModelFamilyId::unchecked(2);
  custom.name = "Mine";
  custom.kind = ModelFamilyKind::custom;
  ModelFamilyMember helper;
  helper.roles = {ModelFamilyRole{"orchestrator", std::nullopt}, ModelFamilyRole{"reviewer", "Checks work."}};
  helper.provider_id = ProviderId("openai");
  helper.model_id = "o3";
  custom.members = {helper};
  settings.families = {managed, custom};

  // One value serves both as the only entry of the setup list and as the recovery, so both places
  // must write it in the same form.
  const FamilyModelSetup setup{ModelFamilyId::unchecked(5), "OpenAI defaults", ProviderId("openai"),
                               reason("provider_no_eligible_execution_models", "Needs setup.")};
  settings.families_needing_model_setup = {setup};
  settings.default_family_recovery = setup;

  // Kept apart because the expected text needs it twice, once bare after defaultFamilyRecovery and
  // once inside the brackets of familiesNeedingModelSetup.
  const std::string setup_text =
      R"({"familyId":5,"familyName":"OpenAI defaults","providerId":"openai",)"
      R"("reason":{"code":"provider_no_eligible_execution_models","message":"Needs setup."}})";
  EXPECT_EQ(json::write_text(settings),
            R"({"defaults":{"harnessId":"codex-basic","providerId":"openai","familyId":5},)"
            R"("harnesses":[{"id":"h","label":"H","available":true,"unavailableReason":null,)"
            R"("compatibleProviderIds":[],"modelCompatibility":[],"configurationRevision":0,"modelRules":null,)"
            R"("executionAccessContracts":[],"familyPolicy":null,"usableNow":false,"usableProviderIds":[],)"
            R"("repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false}],)"
            R"("providers":[{"id":"openai","adapterId":"openai-api","label":"OpenAI","connected":false,)"
            R"("unavailableReason":null,"models":[]}],)"
            R"("families":[{"id":5,"name":"OpenAI defaults","kind":"system","revision":3,)"
            R"("managedPolicy":{"providerId":"openai","policyId":"provider-default-family","policyVersion":1},)"
            R"("enabled":true,"position":1,)"
            R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"openai","modelId":"gpt-5","position":0}]},)"
            R"({"id":2,"name":"Mine","kind":"custom","revision":0,"managedPolicy":null,"enabled":false,"position":0,)"
            R"("members":[{"roles":[{"name":"orchestrator"},{"name":"reviewer","description":"Checks work."}],)"
            R"("providerId":"openai","modelId":"o3","position":0}]}],)"
            R"("defaultFamilyRecovery":)" +
                setup_text + R"(,"familiesNeedingModelSetup":[)" + setup_text + "]}");
}

}  // namespace product_model_settings_test
