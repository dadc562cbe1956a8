/*
 * Pins the texts of three digest functions and shows which fields each one covers. Builder
 * functions return fresh policies, plans and selections, which the tests edit before hashing them
 * again. The policy and plan digests can fail, with a Json error naming the place of a text that
 * is not UTF-8 or, for plans, a Protocol error when roles and schema version disagree. The
 * effective execution digest returns its text directly and takes its optional parts as pointers,
 * null meaning absent. A changed expected text means that the hashed bytes have changed.
 */
#include "app_server/runtime/harness/execution_digests.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_server/runtime/graph/personal_presentation_execution.h"

namespace runtime_execution_digests_test {

namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
using product::AdmittedExecutionModelPlan;
using product::AdmittedExecutionModelRoute;
using product::ExecutionHarnessPolicy;
using product::ExecutionModelSelection;
using product::ModelFamilyRole;
using product::ProviderId;

// The expected texts below were computed apart from this code, over the
// bytes each digest is defined to cover.

ExecutionHarnessPolicy plain_policy() {
  // Model rules are absent here, and that absence is hashed as a null member. The single access
  // contract sits at index 0, which the error path in the UTF-8 test relies on.
  return ExecutionHarnessPolicy{.configuration_revision = 1,
                                .configuration_digest = "sha256:cfg",
                                .model_rules = std::nullopt,
                                .execution_access_contracts = {"managed-runtime@1"}};
}

TEST(ExecutionDigests, HarnessPolicyDigestCoversTheSortedCompactPolicy) {
  // Without model rules "modelRules":null is the last member hashed.
  const auto plain = runtime::execution_harness_policy_digest(plain_policy());
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, "sha256:e67059bde97d07b89884d3e947be85985264cc6d2a2a0360dd2a3c444f4d1d2b");

  // Members sorted at every depth, absent matchers left out, a backslash
  // escaped, the largest revision in full.
  auto ruled = plain_policy();
  ruled.configuration_revision = 4294967295U;
  ruled.execution_access_contracts = {"managed-runtime@1", "byok@2"};
  // Each rule sets one matcher and leaves the other unset. An unset matcher is dropped from the
  // hashed text, unlike absent model rules, which are hashed as null. The C++ literal `^gpt-\\d`
  // holds one backslash, which JSON then writes as two.
  ruled.model_rules = product::HarnessModelRules{
      .allow = {product::HarnessModelRule{.adapter_id = "codex", .model_id_regex = "^gpt-\\d"}},
      .deny = {product::HarnessModelRule{.adapter_id = "codex", .model_id_exact = "gpt-x"}}};
  const auto digest = runtime::execution_harness_policy_digest(ruled);
  ASSERT_TRUE(digest) << digest.error().to_string();
  EXPECT_EQ(*digest, "sha256:364e510f4b807fdb9488532d1d73a88cbb34578421e8d995d045ae16f1051fcb");
}

TEST(ExecutionDigests, APolicyTextThatIsNotUtf8IsAJsonError) {
  auto policy = plain_policy();
  // The byte C3 opens a two-byte UTF-8 sequence, but the at sign after it is no continuation byte,
  // so the text is invalid. It is appended behind the one contract of plain_policy(), hence index
  // 1 in the expected path.
  policy.execution_access_contracts.push_back("broken\xC3@1");
  const auto digest = runtime::execution_harness_policy_digest(policy);
  ASSERT_FALSE(digest);
  const auto* failure = digest.error().get_if<runtime::RuntimeError::Json>();
  ASSERT_NE(failure, nullptr) << digest.error().to_string();
  EXPECT_EQ(failure->error.path, "executionAccessContracts[1]");
}

// Leaving the description out gives an absent one, which is not the same as an empty text.
// plan_v2() uses both forms so that its digest covers the two.
ModelFamilyRole role(std::string name, std::optional<std::string> description = std::nullopt) {
  return ModelFamilyRole{.name = std::move(name), .description = std::move(description)};
}

// Roles are absent by default, as a version 1 plan requires. Passing an empty list is a different
// value, and version 1 refuses it.
AdmittedExecutionModelRoute openai_route(std::optional<std::vector<ModelFamilyRole>> roles = std::nullopt) {
  return AdmittedExecutionModelRoute{.roles = std::move(roles),
                                     .provider_id = ProviderId("openai"),
                                     .adapter_id = "codex-subscription",
                                     .access_contract = "managed-runtime@1",
                                     .model_id = "gpt-5",
                                     .adapter_implementation_version = "7"};
}

// The roster's only route equals the orchestrator, and neither has roles. The digest member can be
// any text, because the plan digest does not cover it.
AdmittedExecutionModelPlan plan_v1() {
  return AdmittedExecutionModelPlan{.schema_version = 1,
                                    .family_id = product::ModelFamilyId::unchecked(4),
                                    .family_revision = 3,
                                    .orchestrator = openai_route(),
                                    .roster = {openai_route()},
                                    .harness_policy_digest = "sha256:policy",
                                    .digest = "sha256:whatever"};
}

// An orchestrator leading a roster of two; the second route has a role
// without description, one with an empty description, and a model id that
// needs escapes.
AdmittedExecutionModelPlan plan_v2() {
  // One value serves as both the orchestrator and the first roster route, because version 2
  // requires the roster to hold the orchestrator's route unchanged. Building the two separately
  // would let them drift apart and the plan would be refused.
  const auto lead = openai_route(std::vector{role("orchestrator", "drives the run")});
  return AdmittedExecutionModelPlan{
      .schema_version = 2,
      .family_id = product::ModelFamilyId::unchecked(4),
      .family_revision = 3,
      .orchestrator = lead,
      .roster = {lead, AdmittedExecutionModelRoute{.roles = std::vector{role("reviewer"), role("critic", "")},
                                                   .provider_id = ProviderId("anthropic"),
                                                   .adapter_id = "claude-code",
                                                   .access_contract = "managed-runtime@1",
                                                   .model_id = "sonnet \"4\"/\n",
                                                   .adapter_implementation_version = "+12"}},
      .harness_policy_digest = "sha256:policy",
      .digest = "sha256:whatever"};
}

TEST(ExecutionDigests, AdmittedPlanDigestCoversTheUnsignedPlanUnderItsVersionsDomain) {
  struct Case {
    const char* name;
    AdmittedExecutionModelPlan plan;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"version 1: no schemaVersion, no roles", plan_v1(),
       "sha256:bfd22ca864b46a897096d2f6fbfed16c81d29f3da4cc20f49380b9e5b41fb7e6"},
      {"version 2: schemaVersion first, roles first in every route", plan_v2(),
       "sha256:ee0da3f4bc6dc34f76633429797a34b3e8057070994947138e68bb6975001977"},
  };
  for (const auto& c : cases) {
    const auto digest = runtime::admitted_model_plan_digest(c.plan);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().to_string();
    EXPECT_EQ(*digest, c.expected) << c.name;
    // The plan's own digest is not covered.
    auto resigned = c.plan;
    resigned.digest = "sha256:other";
    // The two results are compared whole. The first is already known to hold a digest, so equality
    // means that the edited plan also succeeded with the same text.
    EXPECT_EQ(runtime::admitted_model_plan_digest(resigned), digest) << c.name;
  }
}

TEST(ExecutionDigests, RolesThatDoNotFitTheSchemaVersionAreRefused) {
  using Edit = std::function<void(AdmittedExecutionModelPlan&)>;
  struct Case {
    const char* name;
    // The base is a function and not a plan, so a case builds its own valid plan and the single
    // edit is the only thing wrong with it.
    std::function<AdmittedExecutionModelPlan()> base;
    Edit edit;
  };
  // Roles must be absent in version 1, where even an empty list is refused, and present on every
  // route in version 2. Version 2 also needs exactly one roster route with the orchestrator role,
  // equal to plan.orchestrator: changing only roster[0]'s implementation version from "7" to "8",
  // or dropping its role description, breaks that equality.
  const std::vector<Case> cases = {
      {"version 1 orchestrator with a role", plan_v1,
       [](auto& plan) { plan.orchestrator.roles = std::vector{role("orchestrator")}; }},
      {"version 1 roster route with an empty role list", plan_v1,
       [](auto& plan) { plan.roster[0].roles = std::vector<ModelFamilyRole>{}; }},
      {"version 2 route without roles", plan_v2, [](auto& plan) { plan.roster[1].roles.reset(); }},
      {"version 2 orchestrator without roles", plan_v2, [](auto& plan) { plan.orchestrator.roles.reset(); }},
      {"version 2 without an orchestrator route", plan_v2,
       [](auto& plan) { plan.roster[0].roles = std::vector{role("planner")}; }},
      {"version 2 with two orchestrator routes", plan_v2,
       [](auto& plan) { plan.roster[1].roles = std::vector{role("orchestrator")}; }},
      {"version 2 orchestrator route with another implementation version", plan_v2,
       [](auto& plan) { plan.roster[0].adapter_implementation_version = "8"; }},
      {"version 2 orchestrator route with another role description", plan_v2,
       [](auto& plan) { (*plan.roster[0].roles)[0].description.reset(); }},
      {"version 2 roles breaking the role rules", plan_v2,
       [](auto& plan) {
         // The two names differ only in letter case. The orchestrator's route at index 0 is left
         // alone, so membership still holds and the refusal comes from these roles themselves.
         plan.roster[1].roles = std::vector{role("reviewer"), role("Reviewer")};
       }},
      {"version 3", plan_v2, [](auto& plan) { plan.schema_version = 3; }},
  };
  for (const auto& c : cases) {
    auto plan = c.base();
    c.edit(plan);
    const auto digest = runtime::admitted_model_plan_digest(plan);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_NE(digest.error().get_if<runtime::RuntimeError::Protocol>(), nullptr) << c.name;
    // One message serves all these refusals, so it cannot tell which rule was broken; the case
    // name printed on failure has to do that.
    EXPECT_EQ(digest.error().to_string(),
              "runtime protocol error: invalid model-plan role version or orchestrator membership")
        << c.name;
  }
}

TEST(ExecutionDigests, APlanTextThatIsNotUtf8IsAJsonError) {
  auto plan = plan_v2();
  // The byte FF cannot occur in UTF-8. The plan's roles stay valid, so the failure is the text
  // error and not the Protocol one. Its path uses the JSON name modelId and counts roster routes
  // from 0.
  plan.roster[1].model_id = "sonnet\xFF";
  const auto digest = runtime::admitted_model_plan_digest(plan);
  ASSERT_FALSE(digest);
  const auto* failure = digest.error().get_if<runtime::RuntimeError::Json>();
  ASSERT_NE(failure, nullptr) << digest.error().to_string();
  EXPECT_EQ(failure->error.path, "roster[1].modelId");
}

ExecutionModelSelection codex_selection() {
  return ExecutionModelSelection{.family_id = product::ModelFamilyId::unchecked(4),
                                 .provider_id = ProviderId("codex"),
                                 .adapter_id = "codex-subscription",
                                 .access_contract = "managed-runtime@1",
                                 .model_id = "gpt-x"};
}

TEST(ExecutionDigests, EffectiveExecutionDigestCoversProviderModelAndPinnedVersion) {
  const auto selection = codex_selection();
  // The three fixed texts below cover a selection alone, neither optional part, and a selection
  // together with a pinned version.
  const auto base = runtime::effective_execution_digest("sha256:cfg", "ask", &selection, nullptr);
  EXPECT_EQ(base, "sha256:e9bb270e0dbbea0c1de09700955ca1ec444225cb0065e4013b34ffcc8946b808");
  // Nothing of a missing selection or version is hashed, not even a label.
  EXPECT_EQ(runtime::effective_execution_digest("sha256:cfg", "ask", nullptr, nullptr),
            "sha256:e2bc8e8e020d3fdaad84bc36f6be16d3928e98c908ea72b85ccf722ec8822997");
  const runtime::PersonalPresentationExecution pinned{
      .version_key = "personal-presentation-v1",
      .version_interaction_node_id = vostrek::graph::NodeId::unchecked(41),
      .root_layer_id = vostrek::graph::LayerId::unchecked(9)};
  EXPECT_EQ(runtime::effective_execution_digest("sha256:cfg", "ask", &selection, &pinned),
            "sha256:7c3bf866130e4d934de85ac2986dd8e72481153d5e998f97da85dfdfee6155bc");

  using Edit = std::function<void(ExecutionModelSelection&, runtime::PersonalPresentationExecution&)>;
  struct Case {
    const char* name;
    Edit edit;
    // Tells whether the edited field is part of the hashed bytes. A false here is a promise too:
    // editing that field must leave the digest exactly as it was.
    bool changes;
  };
  const std::vector<Case> cases = {
      {"adapter id", [](auto& s, auto&) { s.adapter_id = "other-adapter"; }, false},
      {"access contract", [](auto& s, auto&) { s.access_contract = "byok@1"; }, false},
      {"family", [](auto& s, auto&) { s.family_id = product::ModelFamilyId::unchecked(5); }, false},
      {"root layer", [](auto&, auto& p) { p.root_layer_id = vostrek::graph::LayerId::unchecked(10); }, false},
      {"provider", [](auto& s, auto&) { s.provider_id = ProviderId("openai"); }, true},
      {"model", [](auto& s, auto&) { s.model_id = "gpt-y"; }, true},
      {"version key", [](auto&, auto& p) { p.version_key = "personal-presentation-v2"; }, true},
      {"version node", [](auto&, auto& p) { p.version_interaction_node_id = vostrek::graph::NodeId::unchecked(42); },
       true},
  };
  // The comparison base has both optional parts set, so an edit to either of them can show up in
  // the digest.
  const auto pinned_digest = runtime::effective_execution_digest("sha256:cfg", "ask", &selection, &pinned);
  for (const auto& c : cases) {
    // Copies keep an edit inside its own case; otherwise later cases would differ from the base in
    // more than one field.
    auto edited_selection = selection;
    auto edited_pin = pinned;
    c.edit(edited_selection, edited_pin);
    const auto digest = runtime::effective_execution_digest("sha256:cfg", "ask", &edited_selection, &edited_pin);
    EXPECT_EQ(digest != pinned_digest, c.changes) << c.name;
  }
}

}  // namespace runtime_execution_digests_test
