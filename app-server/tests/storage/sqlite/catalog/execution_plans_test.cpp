/*
 * Checks how a harness and a model family stored in SQLite become an execution plan, how a
 * harness's policy is read back, and how refusals are worded when either fails. Fixtures seed rows
 * through session(), tests alter them with plain SQL, and the code under test then runs on that
 * session, through the store, or through ProductService. outcome() flattens a refusal into one
 * line, so a single string comparison covers code, message and ids. ServiceModelsTest inherits
 * PlanTest's rows, so a change to that seed data reaches both groups.
 */
#include "app_server/storage/sqlite/catalog/execution_plans.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/service.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "testing/sql_rows.h"

namespace execution_plans_test {

namespace f = catalog_fixture;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using catalog::loaded_runtime_digest;
namespace product = vostrek::app_server::product;
using vostrek::app_server::product::ExecutionHarnessPolicy;
using vostrek::app_server::product::ExecutionModelRoute;
using vostrek::app_server::product::ExecutionModelSelection;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::InteractionModelSelection;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ModelSelection;
using vostrek::app_server::product::ProductError;
using vostrek::app_server::product::ProductService;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::StorageError;

// The prefix match is case-sensitive, and the two markers count only as whole strings:
// "sha256:unavailable" is not loaded, while "sha256:unavailablex" is. What follows the prefix need
// not be hex or even exist, so a bare "sha256:" is accepted.
TEST(LoadedRuntimeDigest, TellsRealDigestsFromMarkers) {
  struct Case {
    std::string_view digest;
    bool loaded;
  };
  constexpr Case cases[] = {
      {"sha256:", true},
      {"sha256:0a1b2c", true},
      {"sha256:not-loaded", false},
      {"sha256:unavailable", false},
      {"sha256:unavailablex", true},
      {"SHA256:0a1b", false},
      {"sha256", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loaded_runtime_digest(c.digest), c.loaded) << c.digest;
}

// A refusal as one comparable text: code, message and the four ids for a
// selection refusal; code and message for a plain catalog error; the
// diagnostic otherwise.
std::string outcome(const StorageError& error) {
  // Both pointers can be null, the first for errors without a catalog cause, the second for
  // catalog errors without ids, so each is tested before use.
  if (const auto* cause = error.catalog_source()) {
    if (const auto* failure = cause->selection_failure()) {
      // Bars separate the fields and commas the ids: with family 4, a refusal of "q/helper" ends
      // in " | h,4,q,helper". ids() builds the same tail, so the two formats must change together.
      return failure->code + " | " + failure->message + " | " + failure->harness_id + "," +
             std::to_string(failure->family_id.value()) + "," + failure->provider_id.text() + "," + failure->model_id;
    }
    return std::string(cause->code()) + " | " + cause->display();
  }
  return error.diagnostic();
}

// The four strings share one type, so swapped arguments still compile; the order is provider,
// adapter, access contract, model.
ExecutionModelRoute route(std::vector<ModelFamilyRole> roles, std::string provider, std::string adapter,
                          std::string contract, std::string model) {
  return ExecutionModelRoute{.roles = std::move(roles),
                             .provider_id = ProviderId(std::move(provider)),
                             .adapter_id = std::move(adapter),
                             .access_contract = std::move(contract),
                             .model_id = std::move(model)};
}

// Follows the cause's message directly, hence the leading space. Only refusals made for the
// orchestrator end in it, which sets them apart from refusals of the requested model.
const std::string orchestrator_suffix =
    " Reconnect its provider or choose an available orchestrator in a custom family in Settings.";

// Harness "h" runs every model of providers "p" (adapter "openai-api") and
// "q" (adapter "anthropic-api", contract "managed-runtime@1"). Family
// "Work" (revision 7): "p/lead" orchestrates, then "q/helper" and
// "p/second" with a described role.
class PlanTest : public f::CatalogTest {
 protected:
  // The base set-up comes first because the inserts below go through its session, and members come
  // last because they refer to the family, providers and models.
  void SetUp() override {
    f::CatalogTest::SetUp();
    f::insert_harness(session(), {.name = "h"});
    // Takes the fixture's defaults for adapter and contract. The expected routes `lead` and
    // `second` spell them out as "openai-api" and "secret@1", so changing those defaults breaks
    // both.
    f::insert_provider(session(), {.id = "p"});
    f::insert_provider(session(), {.id = "q", .adapter_id = "anthropic-api", .access_contract = "managed-runtime@1"});
    f::insert_model(session(), {.provider_id = "p", .model_id = "lead"});
    f::insert_model(session(), {.provider_id = "p", .model_id = "second", .order = 1});
    f::insert_model(session(), {.provider_id = "q", .model_id = "helper"});
    f::allow_provider(session(), "h", "p");
    f::allow_provider(session(), "h", "q");
    // The database's id for the family is kept because expected ids and selections are built from
    // it. Revision 7 is the number the plan and its JSON must carry.
    family = f::insert_family(session(), {.name = "Work", .revision = 7});
    // The members alternate between providers p, q and p on purpose: a roster grouped by provider
    // would read lead, second, helper and fail the order check, while position order gives lead,
    // helper, second.
    f::insert_member(session(), family, 0, "p", "lead", f::orchestrator_roles);
    f::insert_member(session(), family, 1, "q", "helper");
    f::insert_member(session(), family, 2, "p", "second", R"([{"name":"reviewer","description":"Checks work"}])");
  }

  // Holds the family fixed and lets a test vary provider and model. It reads `family` when called,
  // so it is useful only after SetUp has stored the id.
  InteractionModelSelection selection(std::string provider = "p", std::string model = "lead") const {
    return InteractionModelSelection{.family_id = ModelFamilyId::unchecked(family),
                                     .provider_id = ProviderId(std::move(provider)),
                                     .model_id = std::move(model)};
  }

  // Expected id tail of a refusal, in the format outcome() writes. The harness is fixed to "h"; a
  // test that uses another harness has to assemble the tail itself.
  std::string ids(std::string_view provider = "p", std::string_view model = "lead") const {
    return "h," + std::to_string(family) + "," + std::string(provider) + "," + std::string(model);
  }

  // The user's selection names "q/helper", so refusals made for the
  // orchestrator show in their ids.
  std::string refusal(std::string_view harness = "h") {
    auto resolved = catalog::resolve_execution_model_plan_on(session(), harness, selection("q", "helper"));
    // An unexpected success becomes the word "resolved", so the caller's comparison fails with
    // readable text and error() is not called on a result that holds a value.
    return resolved ? "resolved" : outcome(resolved.error());
  }

  // Expected routes are written out by hand instead of being read back, so they check the join:
  // adapter and contract come from the provider's row, roles from the member's. Only an
  // orchestrator's route has the role named "orchestrator"; `helper` has an empty role list.
  const ExecutionModelRoute lead =
      route({{.name = "orchestrator", .description = {}}}, "p", "openai-api", "secret@1", "lead");
  const ExecutionModelRoute helper = route({}, "q", "anthropic-api", "managed-runtime@1", "helper");
  const ExecutionModelRoute second =
      route({{.name = "reviewer", .description = "Checks work"}}, "p", "openai-api", "secret@1", "second");

  std::int64_t family = 0;
};

// Three different requests must give the same plan, including one for a provider and model that
// the fixture never inserts. Only the family id in the request decides the outcome.
TEST_F(PlanTest, ResolvesTheOrchestratorAndEveryUsableMemberInOrder) {
  // The selection's provider and model take no part in the plan.
  for (const auto& chosen : {selection(), selection("nobody", "nothing"), selection("q", "helper")}) {
    auto resolved = catalog::resolve_execution_model_plan_on(session(), "h", chosen);
    ASSERT_TRUE(resolved) << outcome(resolved.error());
    const auto& [plan, orchestrator] = *resolved;
    EXPECT_EQ(plan.schema_version, 2u);
    EXPECT_EQ(plan.family_id.value(), family);
    EXPECT_EQ(plan.family_revision, 7);
    EXPECT_EQ(plan.orchestrator, lead);
    // The orchestrator is listed twice, on its own and as the first roster entry, so code that
    // runs the roster must not assume it holds helpers only.
    EXPECT_EQ(plan.roster, (std::vector<ExecutionModelRoute>{lead, helper, second}));
    // The second half of the result is a selection built from the orchestrator, not an echo of the
    // request: it stays "p/lead" even when "q/helper" was asked for.
    EXPECT_EQ(orchestrator, (ExecutionModelSelection{.family_id = ModelFamilyId::unchecked(family),
                                                     .provider_id = ProviderId("p"),
                                                     .adapter_id = "openai-api",
                                                     .access_contract = "secret@1",
                                                     .model_id = "lead"}));
  }
}

TEST_F(PlanTest, LeavesOutMembersTheCatalogRefusesButNotTheirFaults) {
  // Only `helper` belongs to q, so the roster shrinks from three routes to two and the call still
  // succeeds. The members left keep their relative order.
  f::run(session(), "UPDATE model_providers SET connected=0 WHERE id='q'");
  auto resolved = catalog::resolve_execution_model_plan_on(session(), "h", selection());
  ASSERT_TRUE(resolved) << outcome(resolved.error());
  EXPECT_EQ(resolved->first.roster, (std::vector<ExecutionModelRoute>{lead, second}));

  // A stored contracts text that does not parse ends the resolution.
  f::run(session(), "UPDATE product_harnesses SET execution_access_contracts_json='nope' WHERE configuration_name='h'");
  auto broken = catalog::resolve_execution_model_plan_on(session(), "h", selection());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StorageError::Kind::serialization) << outcome(broken.error());
}

// refusal() asks for "q/helper", yet the expected ids end in "p,lead". That difference proves the
// check ran on the family's orchestrator and not on the requested model.
TEST_F(PlanTest, RefusesAnUnusableOrchestratorWithItsOwnIds) {
  struct Case {
    std::string_view name;
    std::string statement;
    std::string harness = "h";
    std::string cause;
  };
  // Each cause is a code, then a fixed opening that names the orchestrator's model, then the
  // message of the underlying check. The suffix and the ids are appended in the loop, since they
  // follow one pattern.
  const std::vector<Case> cases = {
      {"disconnected provider", "UPDATE model_providers SET connected=0 WHERE id='p'", "h",
       "provider_disconnected | The family orchestrator lead is unavailable or incompatible: The selected provider is "
       "not connected."},
      {"disabled family", "UPDATE model_families SET enabled=0", "h",
       "model_family_disabled | The family orchestrator lead is unavailable or incompatible: The selected model family "
       "is disabled."},
      {"unknown harness", "", "nowhere",
       "model_selection_unknown | The family orchestrator lead is unavailable or incompatible: The selected harness, "
       "provider, or model is unknown."},
      {"harness without the provider", "DELETE FROM harness_provider_compatibility WHERE provider_id='p'", "h",
       "harness_model_incompatible | The family orchestrator lead is unavailable or incompatible: No available models "
       "for this harness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint gives each case the seeded rows again. refusal() runs on the same session and
    // so sees the change before it is undone.
    f::run(session(), "SAVEPOINT each_case");
    // The unknown-harness case changes no row and leaves its statement empty, so there is nothing
    // to run.
    if (!c.statement.empty()) f::run(session(), c.statement);
    // The harness part varies here, so ids() does not fit: with family 4, the unknown harness
    // gives the tail "nowhere,4,p,lead".
    EXPECT_EQ(refusal(c.harness),
              c.cause + orchestrator_suffix + " | " + c.harness + "," + std::to_string(family) + ",p,lead");
    f::run(session(), "ROLLBACK TO each_case");
    // ROLLBACK TO undoes the changes but leaves the savepoint open; without the RELEASE,
    // savepoints would nest one deeper with each case.
    f::run(session(), "RELEASE each_case");
  }
}

TEST_F(PlanTest, AFamilyWaitingForModelSetupIsRefusedBeforeItLoads) {
  // Makes the seeded family a system family managed by p and tombstoned for lack of eligible
  // models. From here on, p's own state decides which of the two refusals is given.
  f::run(session(),
         "UPDATE model_families SET kind='system',system_key='p:policy@1',managed_provider_id='p',policy_id='policy',"
         "policy_version=1,lifecycle_state='tombstoned',removed_at='1700000000',tombstone_cause='no_eligible_models'");
  // Without an orchestrator the family would fail its validation, were it loaded.
  f::run(session(), "UPDATE model_family_members SET roles_json='[]'");
  f::run(session(), "UPDATE model_providers SET connected=0 WHERE id='p'");
  // The ids are those of the request, "q/helper", and the orchestrator suffix is absent, because
  // this refusal comes before an orchestrator has been looked up.
  EXPECT_EQ(refusal(),
            "provider_disconnected | This model family's provider is not connected. Reconnect it in "
            "Settings. | " +
                ids("q", "helper"));
  // Reconnecting p while giving it a reason code moves the family to the second refusal. The
  // refusal's code equals the stored reason code, but its text is a fixed sentence: the stored
  // message "none" does not appear in it.
  f::run(session(),
         "UPDATE model_providers SET connected=1,unavailable_reason_code='provider_no_eligible_execution_models',"
         "unavailable_reason_message='none' WHERE id='p'");
  EXPECT_EQ(refusal(),
            "provider_no_eligible_execution_models | This model family needs model setup. Its provider has no models "
            "eligible for agent execution. Refresh the provider's models. | " +
                ids("q", "helper"));
}

TEST_F(PlanTest, AMissingFamilyIsAPlainRefusalWithoutIds) {
  auto missing = selection();
  // An id 50 past the seeded one stands for a family that has been deleted since it was selected.
  missing.family_id = ModelFamilyId::unchecked(family + 50);
  auto resolved = catalog::resolve_execution_model_plan_on(session(), "h", missing);
  ASSERT_FALSE(resolved);
  const auto* cause = resolved.error().catalog_source();
  ASSERT_NE(cause, nullptr) << outcome(resolved.error());
  // A null failure means there are no ids to report, so outcome() gives two fields here instead of
  // three.
  EXPECT_EQ(cause->selection_failure(), nullptr);
  EXPECT_EQ(outcome(resolved.error()), "model_family_removed | The selected model family no longer exists.");
}

TEST_F(PlanTest, AStoredFamilyWithoutAnOrchestratorFailsItsValidation) {
  // The same update as in the setup test above, but on an ordinary family, which does get loaded
  // and so meets the validation. The refusal is a catalog error without ids; its wording is left
  // open.
  f::run(session(), "UPDATE model_family_members SET roles_json='[]'");
  auto resolved = catalog::resolve_execution_model_plan_on(session(), "h", selection());
  ASSERT_FALSE(resolved);
  const auto* cause = resolved.error().catalog_source();
  ASSERT_NE(cause, nullptr) << outcome(resolved.error());
  EXPECT_EQ(cause->selection_failure(), nullptr) << outcome(resolved.error());
}

TEST_F(PlanTest, TheExecutionCheckNamesNoFamilyForUnknownIds) {
  // Unlike plan resolution, this check judges the requested provider and model themselves. The
  // refusal therefore carries "p,missing" and has neither the orchestrator wording nor the suffix.
  auto unknown = catalog::validate_execution_model_selection_on(session(), "h", selection("p", "missing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(outcome(unknown.error()),
            "model_selection_unknown | The selected harness, provider, or model is unknown. | " + ids("p", "missing"));
  auto checked = catalog::validate_execution_model_selection_on(session(), "h", selection("q", "helper"));
  ASSERT_TRUE(checked) << outcome(checked.error());
  // Adapter and contract are not part of the request; the check fills them in from q's provider
  // row.
  EXPECT_EQ(checked->adapter_id, "anthropic-api");
  EXPECT_EQ(checked->access_contract, "managed-runtime@1");
}

TEST_F(PlanTest, TheStoreResolvesInATransactionOfItsOwn) {
  // The store's method is given no session and must find the seeded rows by itself. A success and
  // a refusal are both tried, to show that the result passes through the asynchronous wrapper
  // either way.
  auto resolved = f::run_async(store->resolve_execution_model_plan("h", selection()));
  ASSERT_TRUE(resolved) << outcome(resolved.error());
  EXPECT_EQ(resolved->first.roster.size(), 3u);
  auto refused = f::run_async(store->resolve_execution_model_plan("nowhere", selection()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().catalog_source()->code(), "model_selection_unknown");
}

// Harness policies: "h" starts with revision 3, digest "sha256:abc" and
// no rules.
class PolicyTest : public f::CatalogTest {
 protected:
  void SetUp() override {
    f::CatalogTest::SetUp();
    f::insert_harness(session(), {.name = "h", .revision = 3, .digest = "sha256:abc"});
  }

  // Reads the policy afresh at each call, so a test can change a row and load again to compare
  // before and after.
  std::expected<ExecutionHarnessPolicy, StorageError> load() {
    return catalog::load_execution_harness_policy_on(session(), "h");
  }
};

TEST_F(PolicyTest, RulesFollowTheFlagAndTheirPositions) {
  // The rows go in out of order, with effects mixed and position 1 before 0. Reading them back in
  // insertion order would put "d1" ahead of "d0" and fail the comparison below.
  f::insert_rule(session(), "h", "deny", 1, "openai-api", "exact", "d1");
  f::insert_rule(session(), "h", "allow", 1, "openai-api", "regex", "^a1");
  f::insert_rule(session(), "h", "deny", 0, "anthropic-api", "regex", "d0");
  f::insert_rule(session(), "h", "allow", 0, "openai-api", "exact", "a0");

  auto without = load();
  ASSERT_TRUE(without) << outcome(without.error());
  EXPECT_EQ(without->configuration_revision, 3u);
  EXPECT_EQ(without->configuration_digest, "sha256:abc");
  // Four rule rows exist by now, but the flag is still off, so the policy reports no rules at all.
  // The flag decides, not the presence of rows.
  EXPECT_FALSE(without->model_rules.has_value());
  EXPECT_TRUE(without->execution_access_contracts.empty());

  f::run(session(), "UPDATE product_harnesses SET model_rules_present=1");
  auto with = load();
  ASSERT_TRUE(with) << outcome(with.error());
  ASSERT_TRUE(with->model_rules.has_value());
  // Positions are counted separately within allow and deny. A rule's match kind picks the field
  // its pattern lands in, and the other field stays empty.
  EXPECT_EQ(*with->model_rules,
            (HarnessModelRules{.allow = {{.adapter_id = "openai-api", .model_id_exact = "a0", .model_id_regex = {}},
                                         {.adapter_id = "openai-api", .model_id_exact = {}, .model_id_regex = "^a1"}},
                               .deny = {{.adapter_id = "anthropic-api", .model_id_exact = {}, .model_id_regex = "d0"},
                                        {.adapter_id = "openai-api", .model_id_exact = "d1", .model_id_regex = {}}}}));

  f::run(session(), "DELETE FROM harness_model_rules");
  auto empty = load();
  ASSERT_TRUE(empty) << outcome(empty.error());
  // With the flag on and no rows left, the result is a rule set with two empty lists, which
  // differs from the absent rule set seen while the flag was off.
  EXPECT_EQ(empty->model_rules, HarnessModelRules{});
}

TEST_F(PolicyTest, AnUnknownRuleEffectIsASchemaFault) {
  f::run(session(), "UPDATE product_harnesses SET model_rules_present=1");
  // The table's CHECK keeps such rows out; only a damaged file holds one.
  f::run(session(), "PRAGMA ignore_check_constraints=ON");
  f::insert_rule(session(), "h", "maybe", 0, "openai-api", "exact", "m");
  f::run(session(), "PRAGMA ignore_check_constraints=OFF");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().diagnostic(), "IncompatibleSchema(\"unknown harness model rule effect\")");
}

TEST_F(PolicyTest, ContractsParseWholeAndUntrimmed) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::string>> contracts;  // none: Serialization
  };
  // Valid JSON is not enough: "[1]" holds a number where a string is needed, and "{}" is no array.
  // The empty text fails as well and is not taken for an empty list; only "[]" means that.
  const std::vector<Case> cases = {
      {"[]", std::vector<std::string>{}},
      {R"(["managed-runtime@1","secret@1"])", std::vector<std::string>{"managed-runtime@1", "secret@1"}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is bound as a parameter, so quotes in the JSON cases need no escaping and malformed
    // text reaches the column unchanged.
    f::run(session(), "UPDATE product_harnesses SET execution_access_contracts_json=?1", c.text);
    auto loaded = load();
    if (c.contracts) {
      ASSERT_TRUE(loaded) << outcome(loaded.error());
      EXPECT_EQ(loaded->execution_access_contracts, *c.contracts);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), StorageError::Kind::serialization) << outcome(loaded.error());
    }
  }
}

TEST_F(PolicyTest, OnlyAVisibleAvailableHarnessHasAPolicy) {
  const std::string unavailable = "harness_unavailable | The selected harness is not available.";
  f::insert_harness(session(), {.name = "hidden", .visible = false});
  f::insert_harness(session(), {.name = "down", .available = false});
  // Hidden, unavailable and nonexistent harnesses get the same refusal word for word, so a caller
  // cannot tell from it which of the three applies.
  for (std::string_view name : {"hidden", "down", "nowhere"}) {
    SCOPED_TRACE(name);
    auto loaded = catalog::load_execution_harness_policy_on(session(), name);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(outcome(loaded.error()), unavailable);
    EXPECT_EQ(loaded.error().catalog_source()->selection_failure(), nullptr);
  }
}

TEST_F(PolicyTest, TheRevisionKeepsItsLow32Bits) {
  // 4294967299 is 2^32 + 3, one more than fits in 32 bits by a margin of 4, so keeping the low 32
  // bits leaves 3 and the load succeeds instead of reporting an overflow.
  f::run(session(), "UPDATE product_harnesses SET configuration_revision=4294967299");
  auto loaded = f::run_async(store->load_execution_harness_policy("h"));
  ASSERT_TRUE(loaded) << outcome(loaded.error());
  EXPECT_EQ(loaded->configuration_revision, 3u);
}

// The product service's five operations over the same store.
class ServiceModelsTest : public PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    // Built last because it needs the store that the base set-up creates; the optional lets
    // construction wait until then.
    service.emplace(*store, false);
  }
  void TearDown() override {
    // The service goes before the base tears down the store it was built on.
    service.reset();
    PlanTest::TearDown();
  }

  // Unwraps the storage error inside a ProductError so the texts can be compared just as in
  // PlanTest. Any other kind of error yields a text that no expectation here matches.
  static std::string service_outcome(const ProductError& error) {
    const auto* storage = error.get_if<ProductError::Storage>();
    if (storage == nullptr) return "not a storage error: " + error.display();
    return outcome(storage->error);
  }

  std::optional<ProductService> service;
};

TEST_F(ServiceModelsTest, ResolvedSelectionsNameTheFamilysOrchestrator) {
  auto resolved = f::run_async(product::resolve_model_selection(*service, "h", selection("q", "helper")));
  ASSERT_TRUE(resolved) << resolved.error().display();
  // The request named "q/helper", but the answer names "p/lead": the service replaces the
  // requested model with the family's orchestrator.
  EXPECT_EQ(*resolved, (ModelSelection{.harness_id = "h",
                                       .family_id = ModelFamilyId::unchecked(family),
                                       .provider_id = ProviderId("p"),
                                       .model_id = "lead"}));
  // A model outside the family still validates: only the family steers.
  auto valid =
      f::run_async(product::validate_interaction_model_selection(*service, "h", selection("p", "not-a-member")));
  EXPECT_TRUE(valid) << valid.error().display();

  f::run(session(), "UPDATE model_families SET enabled=0");
  auto refused = f::run_async(product::validate_interaction_model_selection(*service, "h", selection()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(service_outcome(refused.error()),
            "model_family_disabled | The family orchestrator lead is unavailable or incompatible: The selected model "
            "family is disabled." +
                orchestrator_suffix + " | " + ids());
}

TEST_F(ServiceModelsTest, PlansCarryTheirSchemaVersionAndPoliciesTheirRefusals) {
  auto resolved = f::run_async(product::resolve_execution_model_plan(*service, "h", selection()));
  ASSERT_TRUE(resolved) << resolved.error().display();
  // Checks the written form too, where the keys are in camel case and the schema version is the
  // number 2.
  const auto written = vostrek::app_server::product::json_value(resolved->first);
  EXPECT_EQ(written.at("schemaVersion"), 2);
  EXPECT_EQ(written.at("familyRevision"), 7);

  auto policy = f::run_async(product::execution_harness_policy(*service, "h"));
  ASSERT_TRUE(policy) << policy.error().display();
  EXPECT_FALSE(policy->model_rules.has_value());
  f::run(session(), "UPDATE product_harnesses SET available=0 WHERE configuration_name='h'");
  auto refused = f::run_async(product::execution_harness_policy(*service, "h"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(service_outcome(refused.error()), "harness_unavailable | The selected harness is not available.");
  // The execution check of the same harness words it otherwise.
  auto plan = f::run_async(product::resolve_execution_model_plan(*service, "h", selection()));
  ASSERT_FALSE(plan);
  // The code is the same as in the policy's refusal, but this one went through the orchestrator
  // check, so it has the longer wording, the suffix and the ids.
  EXPECT_EQ(service_outcome(plan.error()),
            "harness_unavailable | The family orchestrator lead is unavailable or "
            "incompatible: No available models for this harness" +
                orchestrator_suffix + " | " + ids());
}

TEST_F(ServiceModelsTest, OnlyABareAvailableHarnessRunsItsConfigurationModel) {
  // "bare" is visible and available, with no rules and no listed providers or models; each of the
  // other new harnesses departs from that in one respect. "ruled" has the flag set but no rule
  // rows, and that alone is enough for a no.
  f::insert_harness(session(), {.name = "bare"});
  f::insert_harness(session(), {.name = "down", .available = false});
  f::insert_harness(session(), {.name = "ruled", .rules_present = true});
  f::insert_harness(session(), {.name = "hidden", .visible = false});
  f::insert_harness(session(), {.name = "listed"});
  f::allow_provider(session(), "listed", "p", false);
  f::allow_model(session(), "listed", "p", "lead");
  struct Case {
    std::string_view name;
    bool uses;
  };
  for (const auto& c : {Case{"bare", true}, Case{"down", false}, Case{"ruled", false}, Case{"hidden", false},
                        Case{"listed", false}, Case{"h", false}, Case{"nowhere", false}}) {
    SCOPED_TRACE(c.name);
    auto uses = f::run_async(product::harness_uses_configuration_model(*service, std::string(c.name)));
    // Tests that the call succeeded, not its answer: an unknown harness such as "nowhere" must
    // give a plain false rather than an error.
    ASSERT_TRUE(uses) << uses.error().display();
    EXPECT_EQ(*uses, c.uses);
  }
}

}  // namespace execution_plans_test
