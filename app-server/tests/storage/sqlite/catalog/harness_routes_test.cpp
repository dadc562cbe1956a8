/*
 * Checks whether a harness may run a chosen model through a chosen provider and family, and which
 * refusal is given when it may not. The database tests start from rows where a selection passes,
 * break one or two of them, and compare the answer as a single line of text. The selection checks
 * have a fixed order that decides which fault is reported, and the route check comes after them:
 * access contracts first, then stored rules or, without rules, compatibility entries. The later
 * tests call the route check on in-memory harness records, and another test covers harnesses that
 * fall back on their configured model.
 */
#include "app_server/storage/sqlite/catalog/harness_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/model_settings.h"
#include "storage/sqlite/catalog/catalog_fixture.h"

namespace harness_routes_test {

namespace f = catalog_fixture;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using vostrek::app_server::product::HarnessModelCompatibility;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelSelection;
using vostrek::app_server::product::ProductHarness;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::StorageError;

// What a check answered, as one comparable text: "ok", the refusal's code
// and message with its four ids, or the error's kind and display text.
template <class T>
std::string outcome(const std::expected<T, StorageError>& result) {
  if (result) return "ok";
  const auto& error = result.error();
  // The most specific form is tried first. A selection failure carries the four ids, another
  // catalog refusal has just code and display, and an error without a catalog source falls through
  // to the diagnostic below.
  if (const auto* cause = error.catalog_source()) {
    if (const auto* failure = cause->selection_failure()) {
      return failure->code + " | " + failure->message + " | " + failure->harness_id + "," +
             std::to_string(failure->family_id.value()) + "," + failure->provider_id.text() + "," + failure->model_id;
    }
    return std::string(cause->code()) + " | " + cause->display();
  }
  // The diagnostic names the error kind ahead of its text, as in IncompatibleSchema("..."), so it
  // cannot be mistaken for a refusal.
  return error.diagnostic();
}

// One harness "h", provider "p" (adapter "openai-api", contract
// "secret@1") with models "m1" and "m2", harness compatibility with every
// model of "p", and family "Work" holding "m1" as its orchestrator: a
// selection of it passes every check.
class SelectionTest : public f::CatalogTest {
 protected:
  // Starts from a state in which every check passes, so that a test's own change is the sole cause
  // of a refusal.
  void SetUp() override {
    f::CatalogTest::SetUp();
    f::insert_harness(session(), {.name = "h"});
    f::insert_provider(session(), {.id = "p"});
    f::insert_model(session(), {.provider_id = "p", .model_id = "m1"});
    f::insert_model(session(), {.provider_id = "p", .model_id = "m2", .order = 1});
    f::allow_provider(session(), "h", "p");
    // The generated id is kept because the statements, the selections and the expected texts all
    // need it.
    family = f::insert_family(session(), {.name = "Work"});
    f::insert_member(session(), family, 0, "p", "m1", f::orchestrator_roles);
  }

  // With the default model the selection is valid. "m2" exists at the same provider but is outside
  // the family, which makes it the way to reach the membership check.
  ModelSelection selection(std::string model = "m1") const {
    return ModelSelection{.harness_id = "h",
                          .family_id = ModelFamilyId::unchecked(family),
                          .provider_id = ProviderId("p"),
                          .model_id = std::move(model)};
  }

  // Must have the same layout as the tail written by outcome(): harness, family, provider and
  // model joined by commas.
  std::string ids(std::string_view model = "m1") const {
    return "h," + std::to_string(family) + ",p," + std::string(model);
  }

  // Turns "Work" into a managed system family of "p", tombstoned with the
  // given cause and enabled flag.
  void manage_and_tombstone(std::optional<std::string> cause, bool enabled) {
    // Sets the managed provider, policy id and version together, since a family with part of that
    // identity counts as a damaged row. A missing cause is bound as NULL.
    f::run(session(),
           "UPDATE model_families SET kind='system',system_key='p:policy@1',managed_provider_id='p',"
           "policy_id='policy',policy_version=1,lifecycle_state='tombstoned',removed_at='1700000000',"
           "tombstone_cause=?1,enabled=?2 WHERE id=?3",
           cause, enabled, family);
  }

  std::int64_t family = 0;
};

// The number in a case name is the place of its check. Some cases plant two faults to prove the
// order: in case 3 the provider is both disconnected and pending removal, and the disconnect is
// what gets reported.
TEST_F(SelectionTest, EachCheckRefusesWithItsCodeAndMessageInOrder) {
  struct Case {
    std::string_view name;
    // Besides SQL, an entry may be one of three words, "recovery", "kept-disabled" or
    // "kept-enabled", which the loop turns into a call of manage_and_tombstone().
    std::vector<std::string> statements;  // run before the check, ?1 the family id
    std::string model = "m1";
    std::string expected;  // "{ids}" stands for the selection's ids
  };
  // Shared by cases 8 and 10: a family removed for good and one kept for later give the same
  // answer when there is nothing for it to wait for.
  const std::string removed = "model_family_removed | The selected model family was removed. | {ids}";
  // Case 5 differs from case 10 in the provider's stored reason. With it the family is waiting for
  // setup and the answer says so, even ahead of a hidden model; without it the same kept family
  // counts as removed. Case 6 shows that a hidden model is reported before the family's removal.
  const std::vector<Case> cases = {
      {"usable", {}, "m1", "ok"},
      {"1 hidden harness",
       {"UPDATE product_harnesses SET product_visible=0 WHERE configuration_name='h'"},
       "m1",
       "harness_not_product_visible | The selected harness is not available to product callers. | {ids}"},
      {"2 unavailable harness",
       {"UPDATE product_harnesses SET available=0 WHERE configuration_name='h'"},
       "m1",
       "harness_unavailable | No available models for this harness | {ids}"},
      {"3 disconnected provider before a removal",
       {"UPDATE model_providers SET connected=0,lifecycle_state='removal_pending' WHERE id='p'"},
       "m1",
       "provider_disconnected | The selected provider is not connected. | {ids}"},
      {"4 provider pending removal",
       {"UPDATE model_providers SET lifecycle_state='removal_pending',removed_at='1' WHERE id='p'"},
       "m1",
       "provider_removal_pending | The selected provider is unavailable for new interactions. | {ids}"},
      {"4 tombstoned provider",
       {"UPDATE model_providers SET lifecycle_state='tombstoned',removed_at='1' WHERE id='p'"},
       "m1",
       "provider_removal_pending | The selected provider is unavailable for new interactions. | {ids}"},
      {"5 family waiting for model setup, before a hidden model",
       {"UPDATE model_providers SET unavailable_reason_code='provider_no_eligible_execution_models',"
        "unavailable_reason_message='none' WHERE id='p'",
        "UPDATE provider_models SET visible=0 WHERE model_id='m1'", "recovery"},
       "m1",
       "provider_no_eligible_execution_models | This model family needs model setup. Its provider has no models "
       "eligible for agent execution. Refresh the provider's models. | {ids}"},
      {"6 hidden model in a removed family",
       {"UPDATE provider_models SET visible=0 WHERE model_id='m1'",
        "UPDATE model_families SET lifecycle_state='tombstoned',removed_at='1',enabled=0 WHERE id=?1"},
       "m1",
       "model_hidden | The selected model is hidden. | {ids}"},
      {"7 unavailable model",
       {"UPDATE provider_models SET available=0 WHERE model_id='m1'"},
       "m1",
       "model_unavailable | The selected model is unavailable. | {ids}"},
      {"8 family tombstoned without a cause",
       {"UPDATE model_families SET lifecycle_state='tombstoned',removed_at='1' WHERE id=?1"},
       "m1",
       removed},
      {"9 kept family that is disabled",
       {"kept-disabled"},
       "m1",
       "model_family_disabled | The selected model family is disabled. | {ids}"},
      {"9 disabled active family",
       {"UPDATE model_families SET enabled=0 WHERE id=?1"},
       "m1",
       "model_family_disabled | The selected model family is disabled. | {ids}"},
      {"10 kept family whose provider stores no reason", {"kept-enabled"}, "m1", removed},
      {"11 model outside the family",
       {},
       "m2",
       "model_not_in_family | The selected model is not in this family. | {ids}"},
      {"route: access contract",
       {"UPDATE product_harnesses SET execution_access_contracts_json='[\"managed-runtime@1\"]' "
        "WHERE configuration_name='h'"},
       "m1",
       "harness_access_contract_incompatible | The selected provider access contract is not supported by this "
       "harness. | {ids}"},
      {"route: no compatibility",
       {"DELETE FROM harness_provider_compatibility WHERE harness_configuration_name='h'"},
       "m1",
       "harness_model_incompatible | No available models for this harness | {ids}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets the cases share one set of rows: whatever a case breaks is undone before
    // the next one starts.
    f::run(session(), "SAVEPOINT each_case");
    for (const auto& statement : c.statements) {
      if (statement == "recovery") {
        manage_and_tombstone("no_eligible_models", true);
      } else if (statement == "kept-disabled") {
        manage_and_tombstone("no_eligible_models", false);
      } else if (statement == "kept-enabled") {
        manage_and_tombstone("no_eligible_models", true);
      } else if (statement.find("?1") != std::string::npos) {
        // A value is bound just where the statement has a ?1, because SQLite rejects a bind to a
        // parameter that does not exist.
        f::run(session(), statement, family);
      } else {
        f::run(session(), statement);
      }
    }
    std::string expected = c.expected;
    // Replaces the five characters of "{ids}". The expected "ok" has no such mark and passes
    // through unchanged.
    if (auto at = expected.find("{ids}"); at != std::string::npos) expected.replace(at, 5, ids(c.model));
    // A non-fatal check, so a mismatch still reaches the rollback below and the remaining cases
    // start from intact rows.
    EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection(c.model))), expected);
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE that follows
    // closes it, otherwise savepoints would pile up from case to case.
    f::run(session(), "ROLLBACK TO each_case");
    f::run(session(), "RELEASE each_case");
  }
}

// The refusal does not say which of the four ids was unknown, but it echoes the ids as requested,
// so the caller can still tell.
TEST_F(SelectionTest, UnknownHarnessFamilyProviderOrModelIsOneRefusal) {
  const std::string unknown = "model_selection_unknown | The selected harness, family, provider, or model is unknown.";
  // "q1" has to exist for the last step to mean something: the refusal then comes from pairing it
  // with the wrong provider and not from a missing model.
  f::insert_provider(session(), {.id = "q"});
  f::insert_model(session(), {.provider_id = "q", .model_id = "q1"});

  auto harness = selection();
  harness.harness_id = "nowhere";
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), harness)),
            unknown + " | nowhere," + std::to_string(family) + ",p,m1");

  auto missing_family = selection();
  // The fixture creates a single family, so an id 100 higher belongs to none.
  missing_family.family_id = ModelFamilyId::unchecked(family + 100);
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), missing_family)),
            unknown + " | h," + std::to_string(family + 100) + ",p,m1");

  // "q1" belongs to provider "q", not to "p".
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection("q1"))), unknown + " | " + ids("q1"));
}

// Being kept for lack of models is not enough to be reported as waiting: the provider's current
// state has to supply a reason as well.
TEST_F(SelectionTest, RecoveryWaitsOnlyWhileItsProviderIsDisconnectedOrHasNoEligibleModels) {
  manage_and_tombstone("no_eligible_models", true);
  // A connected provider with no stored reason: kept, enabled, not active.
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection())),
            "model_family_removed | The selected model family was removed. | " + ids());
  // The family's own provider disconnected: check 3 comes first.
  f::run(session(), "UPDATE model_providers SET connected=0 WHERE id='p'");
  // A waiting family would give the same code here with a different message, one that mentions
  // Settings. The text about the selected provider proves that the provider check answered first.
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection())),
            "provider_disconnected | The selected provider is not connected. | " + ids());
}

// Once a harness is marked as having rules, its compatibility entries no longer matter. A matching
// deny refuses; otherwise the model is admitted if there are no allow rules or one of them
// matches.
TEST_F(SelectionTest, StoredRulesDecideInsteadOfCompatibility) {
  struct Rule {
    std::string effect;
    std::string adapter;
    std::string kind;
    std::string pattern;
  };
  struct Case {
    std::string_view name;
    std::vector<Rule> rules;
    std::string model;
    bool allowed;
  };
  // Allow rules for another adapter still count as an allow list, so m1 is refused when the sole
  // rule names anthropic-api. With just a deny on m1 there is no allow list and m2 passes.
  // Patterns search within the id, so "mini" finds alpha-mini-2 while "^mini$" does not.
  const std::vector<Case> cases = {
      {"no rule rows admit every model", {}, "m1", true},
      {"allow by exact id", {{"allow", "openai-api", "exact", "m1"}}, "m1", true},
      {"exact ids keep case", {{"allow", "openai-api", "exact", "M1"}}, "m1", false},
      {"allow rules of another adapter refuse", {{"allow", "anthropic-api", "exact", "m1"}}, "m1", false},
      {"deny wins over allow",
       {{"allow", "openai-api", "regex", "^m"}, {"deny", "openai-api", "exact", "m1"}},
       "m1",
       false},
      {"deny only refuses what it matches", {{"deny", "openai-api", "exact", "m1"}}, "m2", true},
      {"a pattern matches anywhere", {{"allow", "openai-api", "regex", "mini"}}, "alpha-mini-2", true},
      {"anchors are the pattern's own", {{"allow", "openai-api", "regex", "^mini$"}}, "alpha-mini-2", false},
      {"patterns keep case", {{"allow", "openai-api", "regex", "MINI"}}, "alpha-mini-2", false},
      {"a broken pattern of another adapter is never compiled",
       {{"allow", "anthropic-api", "regex", "("}, {"allow", "openai-api", "exact", "m1"}},
       "m1",
       true},
  };
  f::insert_model(session(), {.provider_id = "p", .model_id = "alpha-mini-2", .order = 2});
  // The tested models must belong to the family, or the membership check would refuse them before
  // a rule is looked at.
  f::insert_member(session(), family, 1, "p", "m2");
  f::insert_member(session(), family, 2, "p", "alpha-mini-2");
  // Compatibility is ignored under rules: without it every model would pass.
  f::run(session(), "DELETE FROM harness_provider_compatibility");
  // This flag, and not the presence of rule rows, says that rules apply. That is how the first
  // case can have no rows and still admit m1 without any compatibility entry.
  f::run(session(), "UPDATE product_harnesses SET model_rules_present=1 WHERE configuration_name='h'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules of the previous case have to go, since a leftover deny would decide the next one.
    f::run(session(), "DELETE FROM harness_model_rules");
    std::int64_t allow = 0;
    std::int64_t deny = 0;
    for (const auto& rule : c.rules) {
      // Positions are counted separately for each effect: in the "deny wins" case the allow rule
      // and the deny rule both get position 0.
      f::insert_rule(session(), "h", rule.effect, rule.effect == "allow" ? allow++ : deny++, rule.adapter, rule.kind,
                     rule.pattern);
    }
    EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection(c.model))),
              c.allowed ? "ok" : "harness_model_incompatible | No available models for this harness | " + ids(c.model));
  }
}

// Stored data that cannot be read must come back as an error of its own kind. Reporting it as a
// refusal would tell the user to pick another model when the fault is in the database.
TEST_F(SelectionTest, StoredRuleAndContractFaultsAreNoRefusals) {
  f::run(session(), "UPDATE product_harnesses SET model_rules_present=1 WHERE configuration_name='h'");
  // An unclosed group does not compile. The rule names the adapter of "p", so it cannot be skipped
  // the way a rule of another adapter is.
  f::insert_rule(session(), "h", "allow", 0, "openai-api", "regex", "(");
  auto broken = catalog::validate_model_selection_on(session(), selection());
  ASSERT_FALSE(broken);
  ASSERT_NE(broken.error().get_if<StorageError::IncompatibleSchema>(), nullptr) << outcome(broken);
  // The prefix alone is compared because the rest of the text comes from the regex engine.
  EXPECT_TRUE(
      broken.error().get_if<StorageError::IncompatibleSchema>()->text.starts_with("invalid stored harness regex: "))
      << outcome(broken);

  // With the flag still set and no rules left, the route would admit m1, so the contract text is
  // the one thing that can fail from here on.
  f::run(session(), "DELETE FROM harness_model_rules");
  // The three texts fail in different ways: invalid JSON, an array whose entry is not a string,
  // and an object where an array is expected.
  for (std::string_view contracts : {"not json", "[1]", "{}"}) {
    SCOPED_TRACE(contracts);
    f::run(session(), "UPDATE product_harnesses SET execution_access_contracts_json=?1 WHERE configuration_name='h'",
           contracts);
    auto unreadable = catalog::validate_model_selection_on(session(), selection());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), StorageError::Kind::serialization) << outcome(unreadable);
  }
  // Blank text is an empty list, which accepts every access contract.
  f::run(session(), "UPDATE product_harnesses SET execution_access_contracts_json=' \n' WHERE configuration_name='h'");
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection())), "ok");
}

// Clearing all_models turns the compatibility entry into a list of named models. m2 is listed and
// passes; m1 is refused although the entry for its provider still exists.
TEST_F(SelectionTest, ListedModelsLimitCompatibilityWithoutRules) {
  f::run(session(), "UPDATE harness_provider_compatibility SET all_models=0");
  f::allow_model(session(), "h", "p", "m2");
  f::insert_member(session(), family, 1, "p", "m2");
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection("m2"))), "ok");
  EXPECT_EQ(outcome(catalog::validate_model_selection_on(session(), selection("m1"))),
            "harness_model_incompatible | No available models for this harness | " + ids("m1"));
}

// A harness falls back on its own configured model when it is available and visible and the
// catalog holds neither rules nor compatibility for it.
TEST_F(SelectionTest, OnlyABareAvailableHarnessUsesItsConfigurationModel) {
  struct Case {
    std::string_view name;
    f::HarnessRow harness;
    bool compatibility = false;
    bool uses;
  };
  // Each case after the first changes one property of the bare harness. For rules the flag alone
  // is enough; no rule row has to exist.
  const std::vector<Case> cases = {
      {"bare", {.name = "bare"}, false, true},
      {"unavailable", {.name = "unavailable", .available = false}, false, false},
      {"hidden", {.name = "hidden", .visible = false}, false, false},
      {"rules", {.name = "rules", .rules_present = true}, false, false},
      {"compatibility", {.name = "compatible"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness rows are not removed between cases, so each case needs a name of its own.
    f::insert_harness(session(), c.harness);
    if (c.compatibility) f::allow_provider(session(), c.harness.name, "p");
    auto uses = catalog::harness_uses_configuration_model_on(session(), c.harness.name);
    ASSERT_TRUE(uses) << uses.error().display();
    EXPECT_EQ(*uses, c.uses);
  }
  // An unknown harness is answered with false and is not treated as an error, so a caller cannot
  // tell it from a known one that does not qualify.
  auto unknown = catalog::harness_uses_configuration_model_on(session(), "nowhere");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// Sets one matcher and leaves the other empty. A rule of the provider's adapter with both set is
// an error, as the "two matchers" case shows.
HarnessModelRule exact(std::string adapter, std::string model) {
  return HarnessModelRule{.adapter_id = std::move(adapter), .model_id_exact = std::move(model), .model_id_regex = {}};
}
// The counterpart for patterns. The text is not compiled here, so a broken pattern goes unnoticed
// until a route is checked.
HarnessModelRule regex(std::string adapter, std::string pattern) {
  return HarnessModelRule{.adapter_id = std::move(adapter), .model_id_exact = {}, .model_id_regex = std::move(pattern)};
}

// Runs the route check on records built in memory, which allows malformed rules, such as one with
// two matchers or none.
TEST(HarnessRouteIsUsable, FollowsContractsThenRulesOrCompatibility) {
  struct Case {
    std::string_view name;
    std::vector<std::string> contracts;
    std::optional<HarnessModelRules> rules;
    std::vector<HarnessModelCompatibility> compatibility;
    std::string model;
    std::string expected;  // "true", "false" or the error's diagnostic
  };
  // Absent model ids stand for all models of the provider, so this one entry admits any model of
  // "p".
  const std::vector<HarnessModelCompatibility> all_of_p = {
      {.provider_id = ProviderId("p"), .model_ids = {}, .preferred_model_id = {}}};
  // With two entries for "p", the first listing m2 and the second m1, the search has to go on past
  // the first. The two-matcher rule is an error although both matchers fit m1. The rule without a
  // matcher does no harm, because its adapter is compared first and it is then skipped.
  const std::vector<Case> cases = {
      {"empty contracts accept any", {}, std::nullopt, all_of_p, "m1", "true"},
      {"listed contract", {"other@1", "secret@1"}, std::nullopt, all_of_p, "m1", "true"},
      {"unlisted contract", {"managed-runtime@1"}, std::nullopt, all_of_p, "m1", "false"},
      {"no compatibility", {}, std::nullopt, {}, "m1", "false"},
      {"another provider's entry",
       {},
       std::nullopt,
       {{.provider_id = ProviderId("q"), .model_ids = {}, .preferred_model_id = {}}},
       "m1",
       "false"},
      {"a later entry lists the model",
       {},
       std::nullopt,
       {{.provider_id = ProviderId("p"), .model_ids = std::vector<std::string>{"m2"}, .preferred_model_id = {}},
        {.provider_id = ProviderId("p"), .model_ids = std::vector<std::string>{"m1"}, .preferred_model_id = {}}},
       "m1",
       "true"},
      {"empty rules admit, compatibility ignored", {}, HarnessModelRules{}, {}, "m1", "true"},
      {"deny wins",
       {},
       HarnessModelRules{.allow = {regex("openai-api", "m")}, .deny = {exact("openai-api", "m1")}},
       all_of_p,
       "m1",
       "false"},
      {"allow of another adapter refuses",
       {},
       HarnessModelRules{.allow = {exact("anthropic-api", "m1")}, .deny = {}},
       all_of_p,
       "m1",
       "false"},
      {"pattern anywhere",
       {},
       HarnessModelRules{.allow = {regex("openai-api", "mini")}, .deny = {}},
       {},
       "alpha-mini-2",
       "true"},
      {"anchored pattern",
       {},
       HarnessModelRules{.allow = {regex("openai-api", "^mini$")}, .deny = {}},
       {},
       "alpha-mini-2",
       "false"},
      {"two matchers",
       {},
       HarnessModelRules{
           .allow = {},
           .deny = {HarnessModelRule{.adapter_id = "openai-api", .model_id_exact = "m1", .model_id_regex = "m"}}},
       {},
       "m1",
       "IncompatibleSchema(\"unknown harness model matcher\")"},
      {"no matcher of another adapter is never examined",
       {},
       HarnessModelRules{
           .allow = {},
           .deny = {HarnessModelRule{.adapter_id = "anthropic-api", .model_id_exact = {}, .model_id_regex = {}}}},
       {},
       "m1",
       "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductHarness harness;
    harness.id = "h";
    harness.available = true;
    // An empty list places no limit on contracts; otherwise the given "secret@1" must be among the
    // entries, which is why "managed-runtime@1" alone refuses.
    harness.execution_access_contracts = c.contracts;
    // No value and an empty rule set differ: without a value compatibility decides, while an empty
    // set admits the model and compatibility is not consulted.
    harness.model_rules = c.rules;
    harness.model_compatibility = c.compatibility;
    auto usable = catalog::harness_route_is_usable(harness, "p", "openai-api", "secret@1", c.model);
    // Folds the two outcomes of the check and its error into one text, so a case that expects an
    // error sits in the same table as the others.
    EXPECT_EQ(usable ? (*usable ? "true" : "false") : usable.error().diagnostic(), c.expected);
  }
}

// The same fault as in the stored-rule test, reached without a database: the pattern is compiled
// when the route is checked, and that is where the error arises.
TEST(HarnessRouteIsUsable, AStoredPatternThatDoesNotCompileIsASchemaFault) {
  ProductHarness harness;
  // The contract list is left empty and so accepts "secret@1"; otherwise the check would end with
  // false before it got to the pattern.
  harness.model_rules = HarnessModelRules{.allow = {regex("openai-api", "(")}, .deny = {}};
  auto usable = catalog::harness_route_is_usable(harness, "p", "openai-api", "secret@1", "m1");
  ASSERT_FALSE(usable);
  const auto* schema = usable.error().get_if<StorageError::IncompatibleSchema>();
  ASSERT_NE(schema, nullptr) << usable.error().diagnostic();
  EXPECT_TRUE(schema->text.starts_with("invalid stored harness regex: ")) << schema->text;
}

}  // namespace harness_routes_test
