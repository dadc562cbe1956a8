/*
 * Checks the JSON text of the provider onboarding records and the revision computed from that
 * text. Small builders make bare and full records, and matching text constants are joined into the
 * expected strings. The writer tests come first because the revision depends on them: it is a
 * sha256 over a domain, a zero byte and the written projection with an empty revision. A change in
 * key order, null handling or escaping therefore changes revisions too, and the digest tests pin
 * two of them as fixed values.
 */
#include "app_server/records/catalog/onboarding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/json/record.h"

namespace product_onboarding_test {

using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ModelSettingsDefaults;
using vostrek::app_server::product::projection_revision;
using vostrek::app_server::product::projection_revision_domain;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::ProviderOnboardingCompletion;
using vostrek::app_server::product::ProviderOnboardingFamily;
using vostrek::app_server::product::ProviderOnboardingHarness;
using vostrek::app_server::product::ProviderOnboardingManagedFamily;
using vostrek::app_server::product::ProviderOnboardingModel;
using vostrek::app_server::product::ProviderOnboardingProjection;
using vostrek::app_server::product::ProviderOnboardingProvider;
using vostrek::app_server::product::ProviderOnboardingResolution;
using vostrek::app_server::product::ProviderOnboardingStatus;
using vostrek::app_server::product::seal_projection_revision;
using vostrek::app_server::product::UnavailableReason;
namespace json = vostrek::json;

UnavailableReason reason(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// Without the orchestrator flag the role list stays empty and is written as "roles":[]. Callers
// choose the position themselves, as nothing here numbers the members.
ModelFamilyMember member(std::string model_id, std::size_t position, bool orchestrator) {
  ModelFamilyMember member;
  if (orchestrator) member.roles = {ModelFamilyRole{"orchestrator", std::nullopt}};
  member.provider_id = ProviderId("openai");
  member.model_id = std::move(model_id);
  member.position = position;
  return member;
}

// These text constants are built when the program starts, in the order they stand in the file.
// Larger texts below are joined from them, so they must stay above their users; otherwise an
// unfinished string would be read.
const std::string lead_text =
    R"({"roles":[{"name":"orchestrator"}],"providerId":"openai","modelId":"gpt-5","position":0})";
const std::string second_text = R"({"roles":[],"providerId":"openai","modelId":"o3","position":1})";

ModelSettingsDefaults defaults() {
  ModelSettingsDefaults defaults;
  defaults.harness_id = "codex-basic";
  defaults.provider_id = ProviderId("openai");
  // The flag is raised so that each test using these defaults also shows that it leaves no trace
  // in the text. The matching constant has three keys and none for the flag.
  defaults.defaults_modified = true;
  return defaults;
}
const std::string defaults_text = R"({"harnessId":"codex-basic","providerId":"openai","familyId":null})";

// Leaves the initial harness, both reasons, the harness list and the revision at their defaults.
// Tests add only what they check, and the digests pinned below start from this value, so any
// change here alters those digests too.
ProviderOnboardingProjection bare_projection() {
  ProviderOnboardingProjection projection;
  projection.provider = ProviderOnboardingProvider{ProviderId("openai"), "OpenAI", "openai-api", "api-key"};
  projection.app_default_harness_id = "codex-basic";
  return projection;
}
const std::string provider_text =
    R"({"id":"openai","label":"OpenAI","adapterId":"openai-api","accessContract":"api-key"})";

ProviderOnboardingHarness bare_harness(std::string id, std::string label) {
  ProviderOnboardingHarness harness;
  harness.id = std::move(id);
  harness.label = std::move(label);
  // A set value of 1 rather than the default, so it can be seen in the text. It is also part of
  // the bytes behind the pinned digests.
  harness.configuration_revision = 1;
  return harness;
}

// Fills every optional and every list, so that the full text shows the position of each key. It
// must be kept in step with full_harness_text by hand, since the two are only tied together by the
// comparison.
ProviderOnboardingHarness full_harness() {
  ProviderOnboardingHarness harness = bare_harness("codex-basic", "Codex Basic");
  harness.configuration_revision = 4294967295U;
  harness.selectable = true;
  harness.selected_initially = true;
  harness.matching_access_contract = "api-key";
  harness.incompatibility_reason = reason("harness_model_incompatible", "No models.");
  harness.existing_custom_families = {
      ProviderOnboardingFamily{ModelFamilyId::unchecked(4), "Mine", 2, {member("gpt-5", 0, true)}}};
  // Two members in one family show the separator between them and both role forms: the lead with a
  // role, the second with an empty list at position 1.
  harness.existing_managed_families = {ProviderOnboardingFamily{
      ModelFamilyId::unchecked(1), "OpenAI defaults", 7, {member("gpt-5", 0, true), member("o3", 1, false)}}};
  harness.managed_family_candidate = ProviderOnboardingManagedFamily{
      ProviderId("openai"), "provider-default-family", 3, "OpenAI defaults", {member("gpt-5", 0, true)}};
  harness.eligible_models = {ProviderOnboardingModel{ProviderId("openai"), "gpt-5", "GPT-5"},
                             ProviderOnboardingModel{ProviderId("openai"), "o3", "o3"}};
  return harness;
}
// Joined from lead_text and second_text, so it has to be defined after both. The raw pieces open
// and close brackets across the joins; an edit to one piece usually needs its partner changed as
// well.
const std::string full_harness_text =
    R"({"id":"codex-basic","label":"Codex Basic","configurationRevision":4294967295,"selectable":true,)"
    R"("selectedInitially":true,"matchingAccessContract":"api-key",)"
    R"("incompatibilityReason":{"code":"harness_model_incompatible","message":"No models."},)"
    R"("existingCustomFamilies":[{"id":4,"name":"Mine","revision":2,"members":[)" +
    lead_text + R"(]}],)" + R"("existingManagedFamilies":[{"id":1,"name":"OpenAI defaults","revision":7,"members":[)" +
    lead_text + "," + second_text + R"(]}],)" +
    R"("managedFamilyCandidate":{"providerId":"openai","policyId":"provider-default-family","policyVersion":3,)"
    R"("name":"OpenAI defaults","members":[)" +
    lead_text + R"(]},)" +
    R"("eligibleModels":[{"providerId":"openai","modelId":"gpt-5","label":"GPT-5"},)"
    R"({"providerId":"openai","modelId":"o3","label":"o3"}]})";

// The three optionals vanish together with their keys here, while the three lists remain as [].
// Writing null for them instead would change the text, and with it the revision of any projection
// that holds such a harness.
TEST(ProviderOnboardingHarnessWriter, LeavesOutAbsentContractReasonAndCandidate) {
  EXPECT_EQ(json::write_text(bare_harness("h", "H")),
            R"({"id":"h","label":"H","configurationRevision":1,"selectable":false,"selectedInitially":false,)"
            R"("existingCustomFamilies":[],"existingManagedFamilies":[],"eligibleModels":[]})");
}

TEST(ProviderOnboardingHarnessWriter, WritesEveryMemberInOrderWhenPresent) {
  EXPECT_EQ(json::write_text(full_harness()), full_harness_text);
}

// Two rules for absent values meet in one record: initialHarnessId keeps its key with null, while
// appDefaultReason and blockingReason are dropped. The revision is written even when empty, as
// "projectionRevision":"", and this is the form that gets digested.
TEST(ProviderOnboardingProjectionWriter, WritesNullInitialHarnessAndLeavesOutAbsentReasons) {
  EXPECT_EQ(json::write_text(bare_projection()),
            R"({"provider":)" + provider_text +
                R"(,"appDefaultHarnessId":"codex-basic","initialHarnessId":null,"harnesses":[],)"
                R"("projectionRevision":""})");
}

TEST(ProviderOnboardingProjectionWriter, WritesEveryMemberInOrderWhenPresent) {
  ProviderOnboardingProjection projection = bare_projection();
  projection.initial_harness_id = "codex-basic";
  projection.app_default_reason = reason("harness_permission_unavailable", "No profile.");
  // A full harness followed by a bare one shows that omitting optional keys is decided per element
  // and does not disturb the comma between the two.
  projection.harnesses = {full_harness(), bare_harness("h", "H")};
  projection.projection_revision = "sha256:abc";
  projection.blocking_reason = reason("provider_no_eligible_execution_models", "Refresh.");
  EXPECT_EQ(json::write_text(projection),
            R"({"provider":)" + provider_text +
                R"(,"appDefaultHarnessId":"codex-basic","initialHarnessId":"codex-basic",)"
                R"("appDefaultReason":{"code":"harness_permission_unavailable","message":"No profile."},)"
                R"("harnesses":[)" +
                full_harness_text +
                R"(,{"id":"h","label":"H","configurationRevision":1,"selectable":false,"selectedInitially":false,)"
                R"("existingCustomFamilies":[],"existingManagedFamilies":[],"eligibleModels":[]}],)"
                R"("projectionRevision":"sha256:abc",)"
                R"("blockingReason":{"code":"provider_no_eligible_execution_models","message":"Refresh."}})");
}

TEST(ProviderOnboardingStatusWriter, WritesResolutionAndBlockingReasonOnlyWhenPresent) {
  // One status object goes through three states in turn, so each step has to undo what the step
  // before it set.
  ProviderOnboardingStatus status;
  status.complete = true;
  status.defaults = defaults();
  EXPECT_EQ(json::write_text(status), R"({"complete":true,"defaults":)" + defaults_text + "}");

  status.complete = false;
  status.blocking_reason = reason("onboarding_family_unavailable", "The selected family is unavailable.");
  EXPECT_EQ(json::write_text(status), R"({"complete":false,"defaults":)" + defaults_text +
                                          R"(,"blockingReason":{"code":"onboarding_family_unavailable",)"
                                          R"("message":"The selected family is unavailable."}})");

  status.complete = true;
  // Without the reset the reason from the step before would still be present, and the text would
  // carry a blockingReason next to the resolution.
  status.blocking_reason.reset();
  status.resolution = ProviderOnboardingResolution{ModelFamilyId::unchecked(8), 4, {member("gpt-5", 0, true)}};
  EXPECT_EQ(json::write_text(status), R"({"complete":true,"defaults":)" + defaults_text +
                                          R"(,"resolution":{"familyId":8,"familyRevision":4,"resolvableMembers":[)" +
                                          lead_text + "]}}");
}

// The member list of the resolution is empty and still written as [], and the revision uses the
// largest unsigned 32-bit value. Unlike in the status record, the resolution here is a plain
// member in the test's use, and the text shows it after the defaults.
TEST(ProviderOnboardingCompletionWriter, WritesDefaultsThenResolution) {
  ProviderOnboardingCompletion completion;
  completion.defaults = defaults();
  completion.defaults.family_id = ModelFamilyId::unchecked(8);
  completion.resolution = ProviderOnboardingResolution{ModelFamilyId::unchecked(8), 4294967295U, {}};
  EXPECT_EQ(json::write_text(completion),
            R"({"defaults":{"harnessId":"codex-basic","providerId":"openai","familyId":8},)"
            R"("resolution":{"familyId":8,"familyRevision":4294967295,"resolvableMembers":[]}})");
}

// The domain is the first input of the digest, so any change to its text gives every projection a
// new revision. The size of 41 counts only the visible characters, which means the zero byte is
// added separately when digesting.
TEST(ProjectionRevision, IsBoundToItsDomain) {
  EXPECT_EQ(projection_revision_domain, "vostrek.provider-onboarding-projection.v1");
  EXPECT_EQ(projection_revision_domain.size(), 41U);
}

// The digest covers the domain, a zero byte and the written projection with
// an empty revision; controls in texts are escaped with lowercase hex.
TEST(ProjectionRevision, DigestsTheExactWrittenBytes) {
  ProviderOnboardingProjection projection = bare_projection();
  // The literal is split after \x01 because a hex escape takes in all hex digits that follow.
  // Written in one piece, the d and e of "dex" would become part of the escape.
  projection.harnesses = {bare_harness("h",
                                       "Co\x01"
                                       "dex\x1f\t\"\\/\xC3\xA9\x7F")};
  const std::string written =
      R"({"provider":)" + provider_text +
      R"(,"appDefaultHarnessId":"codex-basic","initialHarnessId":null,"harnesses":[)"
      R"({"id":"h","label":"Co\u0001dex\u001f\t\"\\/)"
      "\xC3\xA9\x7F"
      R"(","configurationRevision":1,)"
      R"("selectable":false,"selectedInitially":false,"existingCustomFamilies":[],"existingManagedFamilies":[],)"
      R"("eligibleModels":[]}],"projectionRevision":""})";
  // An assertion that stops the test, since the digest below is only meaningful for exactly these
  // bytes. A writing fault then shows up as readable text and not as two unlike hashes.
  ASSERT_EQ(json::write_text(projection), written);

  // sha256 of "vostrek.provider-onboarding-projection.v1", 0x00 and `written`.
  const std::string expected = "sha256:9b7493e6056b46e9f0384d374633e88f99410e0bd20aa2f58c6c2d10e408417e";
  EXPECT_EQ(projection_revision(projection), expected);

  // Sealing stores the computed revision in the projection itself, which is why the digest must
  // treat the stored one as empty. Otherwise a sealed projection could not be checked by computing
  // its revision again.
  seal_projection_revision(projection);
  EXPECT_EQ(projection.projection_revision, expected);
  // A sealed projection digests as if its revision were empty.
  EXPECT_EQ(projection_revision(projection), expected);
  // Sealing a second time must leave the same value, so callers may seal again without first
  // clearing the revision.
  seal_projection_revision(projection);
  EXPECT_EQ(projection.projection_revision, expected);
}

TEST(ProjectionRevision, FollowsEveryWrittenMemberAndTheOrderOfChoices) {
  ProviderOnboardingProjection base = bare_projection();
  base.harnesses = {bare_harness("a", "A"), bare_harness("b", "B")};
  const std::string revision = projection_revision(base);
  // A fixed value in addition to the comparisons below: they would still pass if the digest
  // changed for all projections at once, and this line would not.
  EXPECT_EQ(revision, "sha256:319b6c6cdcabb99cc8a8c8f5c52476f507efca144f648d618cbc795fbdd16dee");

  // Each variant starts as a copy of base and differs in one respect: harness order, one label, an
  // added reason, or a null that becomes "a". The reason adds a new key, whereas the initial
  // harness only replaces the value of a key already there.
  ProviderOnboardingProjection swapped = base;
  std::swap(swapped.harnesses[0], swapped.harnesses[1]);
  ProviderOnboardingProjection relabelled = base;
  relabelled.harnesses[1].label = "B2";
  ProviderOnboardingProjection blocked = base;
  blocked.blocking_reason = reason("provider_no_available_execution_configurations", "None.");
  ProviderOnboardingProjection initial = base;
  initial.initial_harness_id = "a";
  // Pointers avoid copying the variants into the list. On failure the written text of the variant
  // is printed, which tells which of the four did not move the revision.
  for (const auto* changed : {&swapped, &relabelled, &blocked, &initial}) {
    EXPECT_NE(projection_revision(*changed), revision) << json::write_text(*changed);
  }
  // The revision a projection already holds never moves its own.
  ProviderOnboardingProjection sealed = base;
  // The stored text is not even a valid digest, yet the result equals that of base, where it is
  // empty. The old value is thus ignored, not checked or mixed in.
  sealed.projection_revision = "sha256:stale";
  EXPECT_EQ(projection_revision(sealed), revision);
}

}  // namespace product_onboarding_test
