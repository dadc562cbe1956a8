/*
 * Runs the model catalog's start-up pass against a real SQLite store and compares the rows it
 * leaves with expected text. A test builds a list of harness records, hands it to the store
 * together with a default harness name, and reads the tables back through the fixture's own
 * connection. Many tests start the catalog twice, since what a start writes depends on the rows
 * stored before it: readiness, edited rules, the chosen default and retired harnesses. SQL run
 * between the starts plays the part of the user or of an earlier run. The last test makes the pass
 * fail at different points and checks that nothing it wrote remains.
 */
#include "app_server/storage/sqlite/catalog/initialisation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/catalog/runtime_product_harness.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "storage/sqlite/opened_store.h"

namespace storage_sqlite_catalog_initialisation_test {

using vostrek::app_server::product::HarnessModelCompatibility;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::RuntimeProductHarness;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::testing::rows;
using Rows = std::vector<std::string>;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;

// Two digests that differ, so a test can report a changed runtime configuration by switching from
// one to the other. Records carry `digest_a` unless told otherwise.
const std::string digest_a = "sha256:aaaa";
const std::string digest_b = "sha256:bbbb";

// The plain record that tests vary: available, revision 1, one access contract, and neither model
// rules nor compatibility set. Tests overwrite single fields afterwards, so a changed default here
// shifts the expected rows of many of them.
RuntimeProductHarness harness(std::string name, std::string digest = digest_a) {
  return RuntimeProductHarness{.configuration_name = std::move(name),
                               .runtime_configuration_digest = std::move(digest),
                               .runtime_configuration_revision = 1,
                               .execution_access_contracts = {"managed-runtime@1"},
                               .runtime_available = true};
}

// Sets the exact model id and leaves the regex unset; `regex` below does the reverse. The stored
// rule row shows which one was set in its `exact` or `regex` column.
HarnessModelRule exact(std::string adapter, std::string model) {
  return HarnessModelRule{.adapter_id = std::move(adapter), .model_id_exact = std::move(model)};
}

HarnessModelRule regex(std::string adapter, std::string pattern) {
  return HarnessModelRule{.adapter_id = std::move(adapter), .model_id_regex = std::move(pattern)};
}

// Leaving out `models` means the harness names the provider without a model list, which is stored
// differently from a list; see the provider compatibility rows expected further down.
HarnessModelCompatibility compatible(std::string provider,
                                     std::optional<std::vector<std::string>> models = std::nullopt,
                                     std::optional<std::string> preferred = std::nullopt) {
  return HarnessModelCompatibility{.provider_id = ProviderId(std::move(provider)),
                                   .model_ids = std::move(models),
                                   .preferred_model_id = std::move(preferred)};
}

// Adds the start-up calls and the SQL helpers to the opened store. Tests write through `store` and
// look through `connection`, so what they compare is what reached the database and not what the
// store remembers.
class CatalogInitialisationTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  // A failed ASSERT returns from this helper only. The calling test runs on, so further mismatches
  // after a failed start are usually its consequence.
  void initialise(const std::vector<RuntimeProductHarness>& list, std::string_view default_harness = "codex-basic") {
    auto done = store->initialize_model_catalog(default_harness, list);
    ASSERT_TRUE(done) << done.error().display();
  }
  // For starts that must fail. It uses EXPECT because ASSERT cannot be used in a function that
  // returns a value, and it returns an empty text when the start succeeds, so the caller's check
  // of the message fails as well.
  std::string refusal(const std::vector<RuntimeProductHarness>& list,
                      std::string_view default_harness = "codex-basic") {
    auto done = store->initialize_model_catalog(default_harness, list);
    EXPECT_FALSE(done);
    return done ? std::string() : done.error().display();
  }

  void run(std::string_view sql) {
    auto done = connection->execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  // One text per row, with the columns joined by `|`. SQL NULL reads as `NULL` while an empty text
  // leaves nothing between the bars, so `1|NULL|0|` ends in an empty recipe and not in a null one.
  Rows query(std::string_view sql) { return rows(*connection, sql); }

  // configuration_name|product_visible|available|reason code|runtime digest
  Rows harness_rows() {
    return query(
        "SELECT configuration_name,product_visible,available,unavailable_reason_code,runtime_configuration_digest "
        "FROM product_harnesses ORDER BY configuration_name");
  }
  Rows harness_row(std::string_view name, std::string_view columns) {
    return query("SELECT " + std::string(columns) + " FROM product_harnesses WHERE configuration_name='" +
                 std::string(name) + "'");
  }

  // Every row of the catalog tables and of what retirement moves.
  Rows everything() {
    Rows all;
    // A table that the start-up pass writes but that is not named here would escape the rollback
    // test, so the list has to grow with the pass.
    for (const char* table :
         {"model_providers", "provider_models", "product_harnesses", "harness_provider_compatibility",
          "harness_model_compatibility", "harness_model_rules", "model_families", "model_family_members",
          "product_model_preferences", "threads", "interactions"}) {
      // Ordering by rowid also reveals rows that were deleted and inserted again in another order.
      // The table name in front keeps equal rows of two tables apart.
      for (auto& row : query("SELECT * FROM " + std::string(table) + " ORDER BY rowid")) {
        all.push_back(std::string(table) + ": " + row);
      }
    }
    return all;
  }
};

// The row `other` starts out available and is not in the list. It stays visible but loses its
// availability and gets the digest `sha256:not-loaded`, while the default harness gets
// `sha256:unavailable`. The two digests keep the two situations apart.
TEST_F(CatalogInitialisationTest, AnEmptyListWritesOnlyThePlaceholderOfTheDefaultHarness) {
  run("INSERT INTO product_harnesses (configuration_name,label,product_visible,available,configuration_digest,"
      "runtime_configuration_digest) VALUES ('other','Other',1,1,'sha256:cccc','sha256:cccc')");
  initialise({});
  EXPECT_EQ(harness_rows(), (Rows{"codex-basic|1|0|harness_unavailable|sha256:unavailable",
                                  "other|1|0|harness_unavailable|sha256:not-loaded"}));
  EXPECT_EQ(harness_row("codex-basic",
                        "label,unavailable_reason_message,configuration_revision,configuration_digest,"
                        "model_rules_present,execution_access_contracts_json,family_policy_id,readiness_update_due"),
            (Rows{"Codex Basic|The harness runtime is unavailable.|1|sha256:unavailable|0|[]|NULL|0"}));
  // The placeholder leaves the compatibility that migrations seeded.
  EXPECT_EQ(query("SELECT * FROM harness_provider_compatibility WHERE harness_configuration_name='codex-basic'"),
            Rows{"codex-basic|codex|1|NULL"});
  EXPECT_EQ(query("SELECT default_harness_configuration_name FROM product_model_preferences"), Rows{"codex-basic"});
}

// The label is made from the name: split at the hyphens, empty pieces dropped, each word
// capitalised. The double hyphen and the trailing one in `my--team-default-` therefore leave no
// extra spaces in `My Team Default`.
TEST_F(CatalogInitialisationTest, AMissingDefaultHarnessGetsALabelledPlaceholderAndBecomesTheDefault) {
  initialise({harness("codex-basic")}, "my--team-default-");
  EXPECT_EQ(harness_row("my--team-default-", "label,product_visible,available,runtime_configuration_digest"),
            Rows{"My Team Default|1|0|sha256:unavailable"});
  // No compatibility is made up for a placeholder. The default harness of the previous test has a
  // row only because the migrations put it there.
  EXPECT_EQ(query("SELECT count(*) FROM harness_provider_compatibility "
                  "WHERE harness_configuration_name='my--team-default-'"),
            Rows{"0"});
  EXPECT_EQ(query("SELECT default_harness_configuration_name FROM product_model_preferences"),
            Rows{"my--team-default-"});

  // Defaults the user chose stay where they are.
  run("UPDATE product_model_preferences SET defaults_modified=1");
  // Without the modified flag this start would move the default to `codex-basic`, just as the
  // first start moved it to the name it was given.
  initialise({harness("codex-basic")}, "codex-basic");
  EXPECT_EQ(query("SELECT default_harness_configuration_name FROM product_model_preferences"),
            Rows{"my--team-default-"});
}

TEST_F(CatalogInitialisationTest, ListedHarnessesBringTheirRulesCompatibilityAndPlaceholderProviders) {
  // This record selects models by rules and the other one by compatibility, so each of the two
  // storage forms can be read on its own.
  auto ruled = harness("olvex-agent-basic", digest_b);
  ruled.runtime_configuration_revision = 7;
  ruled.execution_access_contracts = {"secret@1", "managed-runtime@1"};
  ruled.model_rules = HarnessModelRules{.allow = {exact("openrouter", "gpt-5"), regex("openrouter", "^claude-")},
                                        .deny = {regex("openai-api", "mini$")}};
  ruled.family_policy = RuntimeProductHarness::FamilyPolicy{"olvex-default-family", 2};
  auto listed = harness("codex-basic");
  listed.model_compatibility = {compatible("codex"),
                                compatible("openai", std::vector<std::string>{"gpt-5", "gpt-4.1"}, "gpt-4.1")};
  initialise({ruled, listed});

  // Without user edits the catalog's own revision and digest are copies of the runtime's: revision
  // 7 appears in both revision columns and `digest_b` becomes the configuration digest. The
  // contracts keep the order of the record.
  EXPECT_EQ(harness_row("olvex-agent-basic",
                        "label,available,unavailable_reason_code,configuration_revision,configuration_digest,"
                        "model_rules_present,execution_access_contracts_json,family_policy_id,family_policy_version,"
                        "runtime_configuration_revision"),
            Rows{"Olvex Agent Basic|1|NULL|7|sha256:bbbb|1|[\"secret@1\",\"managed-runtime@1\"]|"
                 "olvex-default-family|2|7"});
  // The position counts from 0 within each effect: the two allow rules get 0 and 1, and the deny
  // rule starts at 0 again.
  EXPECT_EQ(
      query("SELECT * FROM harness_model_rules ORDER BY rowid"),
      (Rows{"olvex-agent-basic|allow|0|openrouter|exact|gpt-5", "olvex-agent-basic|allow|1|openrouter|regex|^claude-",
            "olvex-agent-basic|deny|0|openai-api|regex|mini$"}));
  // The third column is 1 for a provider named without a model list and 0 for one with a list. So
  // `codex` gets 1 and no model rows, while `openai` gets 0, its preferred model and the two model
  // rows checked next.
  EXPECT_EQ(query("SELECT * FROM harness_provider_compatibility ORDER BY rowid"),
            (Rows{"codex-basic|codex|1|NULL", "codex-basic|openai|0|gpt-4.1"}));
  EXPECT_EQ(query("SELECT * FROM harness_model_compatibility ORDER BY rowid"),
            (Rows{"codex-basic|openai|gpt-5", "codex-basic|openai|gpt-4.1"}));
  // A provider only the compatibility names gets a disconnected row of its own.
  EXPECT_EQ(query("SELECT id,label,connected,unavailable_reason_code,unavailable_reason_message,refreshed_at,"
                  "adapter_id,access_contract,lifecycle_state FROM model_providers ORDER BY id"),
            (Rows{"codex|Codex|0|provider_disconnected|Codex is not connected.|0|codex-subscription|"
                  "managed-runtime@1|active",
                  "openai|openai|0|provider_disconnected|The provider is not connected.|0|legacy|secret@1|active"}));

  // The next start replaces them with what the runtime lists then.
  listed.model_compatibility = {compatible("openai")};
  // An empty allow list beside a deny rule is valid. Both old allow rows must go, which shows that
  // the rules are replaced as a whole and not merged.
  ruled.model_rules = HarnessModelRules{.allow = {}, .deny = {exact("openrouter", "gpt-5")}};
  initialise({ruled, listed});
  EXPECT_EQ(query("SELECT * FROM harness_model_rules ORDER BY rowid"),
            Rows{"olvex-agent-basic|deny|0|openrouter|exact|gpt-5"});
  // `codex` is gone because the new list no longer names it. `openai` changed from a model list to
  // none, so its flag turns from 0 to 1 and its two model rows must vanish too.
  EXPECT_EQ(query("SELECT * FROM harness_provider_compatibility ORDER BY rowid"), Rows{"codex-basic|openai|1|NULL"});
  EXPECT_EQ(query("SELECT count(*) FROM harness_model_compatibility"), Rows{"0"});
}

// The first record wins whole. Nothing of the second is merged in, so the provider that only the
// second one names never gets a row.
TEST_F(CatalogInitialisationTest, TheFirstOfTwoRecordsWithOneNameIsWritten) {
  auto first = harness("codex-basic", digest_b);
  first.runtime_configuration_revision = 4;
  auto second = harness("codex-basic", digest_a);
  second.runtime_configuration_revision = 9;
  second.model_compatibility = {compatible("elsewhere")};
  // The two records with one name are kept apart by `alpha`, so a check that only compares
  // neighbours would not pass. The higher revision, 9, comes second and still loses, so position
  // decides and not revision.
  initialise({harness("zeta"), first, harness("alpha"), second});
  EXPECT_EQ(harness_row("codex-basic", "configuration_revision,runtime_configuration_digest"), Rows{"4|sha256:bbbb"});
  EXPECT_EQ(query("SELECT count(*) FROM model_providers WHERE id='elsewhere'"), Rows{"0"});
  EXPECT_EQ(query("SELECT configuration_name FROM product_harnesses ORDER BY 1"),
            (Rows{"alpha", "codex-basic", "zeta"}));
}

// Readiness of one route across a restart: what the row held before and
// what the runtime reports now.
TEST_F(CatalogInitialisationTest, ReadinessFollowsTheStoredRouteAndTheRuntimesReport) {
  // The columns of the row that matter for readiness, as an earlier start would have left them. An
  // empty `recipe` stands for a route that has none recorded.
  struct Stored {
    int available;
    std::string digest;
    int due;
    std::string recipe;
  };
  // One start: the stored row, what the runtime reports, and the row expected afterwards. `recipe`
  // is optional because a report may carry none, which is not the same as reporting another one.
  struct Case {
    const char* name;
    std::optional<Stored> stored;  // none: no row before this start
    bool coordinated;
    bool updated;
    bool runtime_available;
    std::optional<std::string> recipe;
    std::string digest;
    std::string expected;  // available|reason code|readiness_update_due|runtime_recipe
  };
  // A coordinated route that was ready stays ready only if digest and recipe are unchanged and no
  // runtime update is reported; otherwise it becomes pending with the due flag set. For example,
  // stored `r1` and reported `r2` give `0|harness_readiness_pending|1|r2`. A new route, or one
  // whose stored digest was a placeholder, is pending with due 0, as there was no readiness to
  // renew. A route that is not coordinated follows the runtime's availability alone: it ignores
  // the reported `r9`, and a stored due flag is cleared only when the runtime is available.
  const std::vector<Case> cases = {
      {"ready before, same digest and recipe", Stored{1, digest_a, 0, "r1"}, true, false, true, "r1", digest_a,
       "1|NULL|0|r1"},
      {"the same route after a runtime update", Stored{1, digest_a, 0, "r1"}, true, true, true, "r1", digest_a,
       "0|harness_readiness_pending|1|r1"},
      {"a changed recipe", Stored{1, digest_a, 0, "r1"}, true, false, true, "r2", digest_a,
       "0|harness_readiness_pending|1|r2"},
      {"a new runtime digest", Stored{1, digest_a, 0, "r1"}, true, false, true, "r1", digest_b,
       "0|harness_readiness_pending|1|r1"},
      {"a stored digest that was a placeholder", Stored{0, "sha256:unavailable", 0, "r1"}, true, false, true, "r1",
       digest_b, "0|harness_readiness_pending|0|r1"},
      {"a stored digest that was not loaded", Stored{0, "sha256:not-loaded", 0, ""}, true, false, true, "r1", digest_b,
       "0|harness_readiness_pending|0|r1"},
      {"a due update stays due", Stored{0, digest_a, 1, "r1"}, true, false, false, "r1", digest_a,
       "0|harness_unavailable|1|r1"},
      {"no stored recipe, runtime files invalid, ready before", Stored{1, digest_a, 0, ""}, true, false, false, "r1",
       digest_a, "0|harness_unavailable|1|r1"},
      {"no stored recipe, runtime files valid, ready before", Stored{1, digest_a, 0, ""}, true, false, true, "r1",
       digest_a, "1|NULL|0|r1"},
      {"a coordinated record without a recipe keeps the stored one", Stored{1, digest_a, 0, "r1"}, true, false, true,
       std::nullopt, digest_a, "1|NULL|0|r1"},
      {"a new coordinated route", std::nullopt, true, false, true, "r1", digest_a, "0|harness_readiness_pending|0|r1"},
      {"not coordinated, available, a stored due flag", Stored{0, digest_a, 1, "r1"}, false, false, true, "r9",
       digest_b, "1|NULL|0|r1"},
      {"not coordinated, unavailable, a stored due flag", Stored{1, digest_a, 1, ""}, false, false, false, "r9",
       digest_a, "0|harness_unavailable|1|"},
      {"not coordinated, available, never ready before", std::nullopt, false, false, true, std::nullopt, digest_a,
       "1|NULL|0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one route name, so the row of the case before must go. A case without a
    // stored row would otherwise inherit it and no longer test a new route.
    run("DELETE FROM product_harnesses WHERE configuration_name='route'");
    if (c.stored) {
      // The reason code and message are bound as NULL exactly when the row is available, the same
      // pairing the expected rows show.
      auto stored = connection->execute(
          "INSERT INTO product_harnesses (configuration_name,label,product_visible,available,"
          "unavailable_reason_code,unavailable_reason_message,runtime_configuration_digest,readiness_update_due,"
          "runtime_recipe) VALUES ('route','Route',1,?1,?2,?3,?4,?5,?6)",
          c.stored->available, c.stored->available ? std::nullopt : std::optional<std::string>("harness_unavailable"),
          c.stored->available ? std::nullopt : std::optional<std::string>("The harness runtime is unavailable."),
          c.stored->digest, c.stored->due, c.stored->recipe);
      ASSERT_TRUE(stored) << stored.error().text();
    }
    auto route = harness("route", c.digest);
    route.coordinated = c.coordinated;
    route.runtime_updated = c.updated;
    route.runtime_available = c.runtime_available;
    route.runtime_recipe = c.recipe;
    // Listing `codex-basic` too gives the default harness a real record, so the only row under
    // test is `route`.
    initialise({harness("codex-basic"), route});
    EXPECT_EQ(harness_row("route", "available,unavailable_reason_code,readiness_update_due,runtime_recipe"),
              Rows{c.expected});
  }
}

// A harness that selects models, by rules or by compatibility, needs at least one access contract
// to be available. One with neither needs none. When the runtime itself reports the harness
// unavailable, its own reason is stored, or a general one if it gave none.
TEST_F(CatalogInitialisationTest, AvailabilityNeedsAWayToExecute) {
  struct Case {
    const char* name;
    bool rules;
    std::vector<std::string> contracts;
    std::vector<HarnessModelCompatibility> compatibility;
    bool runtime_available;
    std::optional<RuntimeProductHarness::Reason> reason;
    std::string expected;  // available|reason code|reason message
  };
  const std::vector<Case> cases = {
      {"rules and a contract", true, {"managed-runtime@1"}, {}, true, std::nullopt, "1|NULL|NULL"},
      {"rules without a contract",
       true,
       {},
       {},
       true,
       std::nullopt,
       "0|harness_access_contract_missing|The model-selecting harness has no execution access contract."},
      {"compatibility without a contract",
       false,
       {},
       {compatible("codex")},
       true,
       std::nullopt,
       "0|harness_access_contract_missing|The model-selecting harness has no execution access contract."},
      {"neither rules nor compatibility nor contract", false, {}, {}, true, std::nullopt, "1|NULL|NULL"},
      {"the runtime's own reason",
       false,
       {"managed-runtime@1"},
       {},
       false,
       RuntimeProductHarness::Reason{"harness_runtime_missing", "Install the runtime."},
       "0|harness_runtime_missing|Install the runtime."},
      {"unavailable without a reason",
       false,
       {"managed-runtime@1"},
       {},
       false,
       std::nullopt,
       "0|harness_unavailable|The harness runtime is unavailable."},
  };
  // The cases rewrite the same row without deleting it. The fourth follows two unavailable results
  // and expects `1|NULL|NULL`, so it also shows that old reasons are cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = harness("codex-basic");
    // An empty rule set is enough: what makes the harness model-selecting is that rules are
    // present, not that any rule is in them.
    if (c.rules) route.model_rules = HarnessModelRules{};
    route.execution_access_contracts = c.contracts;
    route.model_compatibility = c.compatibility;
    route.runtime_available = c.runtime_available;
    route.unavailable_reason = c.reason;
    initialise({route});
    EXPECT_EQ(harness_row("codex-basic", "available,unavailable_reason_code,unavailable_reason_message"),
              Rows{c.expected});
  }
}

// A restart with rules the user edited keeps their revision and overlay
// digest while the runtime's configuration stays the same, so a run
// admitted before the restart still matches its policy.
TEST_F(CatalogInitialisationTest, RulesTheUserReplacedKeepTheirRevisionAcrossARestart) {
  auto listed = harness("codex-basic", digest_a);
  listed.runtime_configuration_revision = 2;
  listed.model_rules = HarnessModelRules{.allow = {exact("codex-subscription", "gpt-5")}};
  initialise({listed});

  // What the model rules route leaves behind.
  const HarnessModelRules edited{.allow = {}, .deny = {regex("codex-subscription", "mini")}};
  // The overlay digest covers the runtime's digest, the edited rules and the revision. The
  // revision is 3, one above the runtime's 2, so the stored digest matches only as long as all
  // three stay together.
  auto overlay = catalog::overlay_digest(digest_a, edited, 3);
  ASSERT_TRUE(overlay) << overlay.error().display();
  // The rows are written by hand to look like a user edit. The runtime's allow rule is removed so
  // that its return after the restart would be noticed.
  run("DELETE FROM harness_model_rules");
  run("INSERT INTO harness_model_rules VALUES ('codex-basic','deny',0,'codex-subscription','regex','mini')");
  // The present flag is set to 0 although the runtime record does carry rules, so a start that
  // took the flag from the record would turn it to 1. No WHERE is needed, since `codex-basic` is
  // the only harness row here.
  run("UPDATE product_harnesses SET model_rules_modified=1,model_rules_present=0,configuration_revision=3,"
      "configuration_digest='" +
      *overlay + "'");
  run("DELETE FROM harness_provider_compatibility");
  run("INSERT INTO harness_provider_compatibility VALUES ('codex-basic','codex',1,NULL)");

  // The runtime now names `openai`, yet the stored `codex` row must survive: the modified flag
  // protects the compatibility as well as the rules.
  listed.model_compatibility = {compatible("openai")};
  initialise({listed});
  EXPECT_EQ(harness_row("codex-basic", "configuration_revision,configuration_digest,model_rules_present"),
            Rows{"3|" + *overlay + "|0"});
  EXPECT_EQ(query("SELECT * FROM harness_model_rules"), Rows{"codex-basic|deny|0|codex-subscription|regex|mini"});
  EXPECT_EQ(query("SELECT * FROM harness_provider_compatibility"), Rows{"codex-basic|codex|1|NULL"});

  // A new runtime configuration under the edited rules: one revision more,
  // and the overlay digest over the new base.
  listed.runtime_configuration_digest = digest_b;
  initialise({listed});
  // The 4 is the stored 3 plus one; the runtime still reports revision 2. The edited rules go into
  // the new digest unchanged, only the base and the revision differ.
  auto moved = catalog::overlay_digest(digest_b, edited, 4);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(harness_row("codex-basic", "configuration_revision,configuration_digest,runtime_configuration_digest"),
            Rows{"4|" + *moved + "|sha256:bbbb"});
  // A further start with the same digest must not count up again. The revision rises once for a
  // change of the runtime configuration, not once for every start.
  initialise({listed});
  EXPECT_EQ(harness_row("codex-basic", "configuration_revision,configuration_digest"), Rows{"4|" + *moved});
}

// Starts each test with a harness that can retire, its successor, and one thread on each of them.
class RetirementTest : public CatalogInitialisationTest {
 protected:
  // The base set-up comes first because it provides the store and the connection. A fatal failure
  // in the steps after it keeps the test body from running, so no test works on half-prepared
  // threads.
  void SetUp() override {
    CatalogInitialisationTest::SetUp();
    initialise({harness("codex-basic"), harness("codex-basic-high")});
    run("INSERT INTO threads (id,title,created_at,updated_at,harness_configuration_name) VALUES "
        "(1,'high','1','1','codex-basic-high'),(2,'basic','1','1','codex-basic')");
  }

  // One interaction of thread 1 with its run state; `input` gives it an
  // input identity, `invoked` makes it the result of an action invocation.
  void interaction(int id, std::string_view harness_name, std::string_view status, bool node, bool input,
                   std::optional<bool> invoked = std::nullopt) {
    // `?1` serves as id and sequence and `?5` as input identity and digest. The node is 100 plus
    // the id, so interaction 10 has node 110. Every column that holds run state gets a value, so a
    // cleared one shows as NULL afterwards.
    auto inserted = connection->execute(
        "INSERT INTO interactions (id,thread_id,sequence,text,created_at,harness_configuration_name,graph_node_id,"
        "completion_status,input_identity,input_digest,harness_configuration_digest,effective_execution_digest,"
        "effective_permission_receipt_json,completion_output_json,completion_error) "
        "VALUES (?1,1,?1,'t','1',?2,?3,?4,?5,?5,'h','e','{}','{}','boom')",
        id, harness_name, node ? std::optional<int>(100 + id) : std::nullopt, status,
        input ? std::optional<std::string>("input-" + std::to_string(id)) : std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().text();
    // Three situations are possible: no invocation row, a row that is authoritative, and a row
    // that is not. The invocation names interaction 1 as its source, so a test that passes
    // `invoked` inserts that interaction first.
    if (invoked) {
      auto invocation = connection->execute(
          "INSERT INTO action_invocations (source_interaction_id,action_id,result_interaction_id,created_at,"
          "authoritative) VALUES (1,?1,?1,'1',?2)",
          id, *invoked);
      ASSERT_TRUE(invocation) << invocation.error().text();
    }
  }
};

// Moving an interaction means more than renaming its harness: the graph node, digests, receipt and
// output belong to a run under the old harness and are cleared, so the successor starts afresh.
TEST_F(RetirementTest, AReplacedHarnessHandsItsThreadsResumableInteractionsAndDefaultToItsSuccessor) {
  // The source of the action invocations below. Its accepted status and lack of input also make it
  // a row that must stay with the old harness.
  interaction(1, "codex-basic-high", "accepted", true, false);
  struct Moved {
    int id;
    const char* status;
    bool node;
    bool input;
    std::optional<bool> invoked;
  };
  // Each row has a graph node and a status that can be resumed. Interactions 13 and 14 have no
  // input and qualify through their authoritative invocation, the others through their input.
  const std::vector<Moved> moved = {
      {10, "not_started", true, true, {}},
      {11, "queued", true, true, {}},
      {12, "paused", true, true, {}},
      {13, "interrupted", true, false, true},
      {14, "running", true, false, true},
      {15, "submitted", true, true, {}},
      {16, "waiting_for_approval", true, true, {}},
  };
  for (const auto& m : moved) interaction(m.id, "codex-basic-high", m.status, m.node, m.input, m.invoked);
  // Not resumable: no graph node, a settled status, no input and no
  // authoritative invocation, or another harness.
  interaction(20, "codex-basic-high", "running", false, true);
  // This row and its neighbours each fail a single condition and would otherwise qualify. This one
  // has node and input but a settled status, 22 has no invocation at all, 23 has one that is not
  // authoritative, and 24 already belongs to the successor.
  interaction(21, "codex-basic-high", "failed", true, true);
  interaction(22, "codex-basic-high", "running", true, false);
  interaction(23, "codex-basic-high", "running", true, false, false);
  interaction(24, "codex-basic", "running", true, true);
  // The modified flag is set on purpose: it holds the default in place on an ordinary start, but
  // must not leave it pointing at a retired harness.
  run("UPDATE product_model_preferences SET default_harness_configuration_name='codex-basic-high',"
      "defaults_modified=1");

  // This list triggers the retirement: it names the successor and no longer the old harness.
  initialise({harness("codex-basic")});

  EXPECT_EQ(query("SELECT id,harness_configuration_name FROM threads WHERE id>0 ORDER BY id"),
            (Rows{"1|codex-basic", "2|codex-basic"}));
  // Not started, running, submitted and waiting for approval all become `submitted`, while queued,
  // paused and interrupted keep their status. Only paused and interrupted also keep their error
  // text; for example 12 still shows `boom` and 14 shows NULL.
  EXPECT_EQ(query("SELECT id,harness_configuration_name,graph_node_id,completion_status,harness_configuration_digest,"
                  "effective_execution_digest,effective_permission_receipt_json,completion_output_json,"
                  "completion_error FROM interactions WHERE id>0 ORDER BY id"),
            (Rows{
                "1|codex-basic-high|101|accepted|h|e|{}|{}|boom",
                "10|codex-basic|NULL|submitted|NULL|NULL|NULL|NULL|NULL",
                "11|codex-basic|NULL|queued|NULL|NULL|NULL|NULL|NULL",
                "12|codex-basic|NULL|paused|NULL|NULL|NULL|NULL|boom",
                "13|codex-basic|NULL|interrupted|NULL|NULL|NULL|NULL|boom",
                "14|codex-basic|NULL|submitted|NULL|NULL|NULL|NULL|NULL",
                "15|codex-basic|NULL|submitted|NULL|NULL|NULL|NULL|NULL",
                "16|codex-basic|NULL|submitted|NULL|NULL|NULL|NULL|NULL",
                "20|codex-basic-high|NULL|running|h|e|{}|{}|boom",
                "21|codex-basic-high|121|failed|h|e|{}|{}|boom",
                "22|codex-basic-high|122|running|h|e|{}|{}|boom",
                "23|codex-basic-high|123|running|h|e|{}|{}|boom",
                "24|codex-basic|124|running|h|e|{}|{}|boom",
            }));
  // Even a default the user chose moves.
  EXPECT_EQ(query("SELECT default_harness_configuration_name,defaults_modified FROM product_model_preferences"),
            Rows{"codex-basic|1"});
  // The retired row is hidden and not deleted. Its reason code sets it apart from a harness that
  // is merely absent from the list, which stays visible.
  EXPECT_EQ(harness_row("codex-basic-high",
                        "product_visible,available,unavailable_reason_code,"
                        "unavailable_reason_message"),
            Rows{"0|0|harness_retired|This product harness has been retired."});
}

// The first list still names the harness; the other two name neither it nor its successor. The row
// of `codex-basic` from the set-up remains in the database for those two, so a stored successor is
// not enough: the runtime has to list it.
TEST_F(RetirementTest, NothingIsRetiredWhileTheRuntimeListsTheHarnessOrLacksItsSuccessor) {
  interaction(10, "codex-basic-high", "running", true, true);
  for (const auto& list :
       {std::vector<RuntimeProductHarness>{harness("codex-basic"), harness("codex-basic-high")},
        std::vector<RuntimeProductHarness>{harness("olvex-agent-deep")}, std::vector<RuntimeProductHarness>{}}) {
    initialise(list);
    EXPECT_EQ(query("SELECT id,harness_configuration_name FROM threads WHERE id>0 ORDER BY id"),
              (Rows{"1|codex-basic-high", "2|codex-basic"}));
    EXPECT_EQ(query("SELECT harness_configuration_name,graph_node_id FROM interactions WHERE id>0"),
              Rows{"codex-basic-high|110"});
    EXPECT_EQ(harness_row("codex-basic-high", "product_visible"), Rows{"1"});
  }
}

TEST_F(RetirementTest, TheDeepOlvexAgentRetiresInFavourOfTheBasicOne) {
  initialise({harness("olvex-agent-deep")});
  run("UPDATE threads SET harness_configuration_name='olvex-agent-deep' WHERE id=1");
  // The list names the successor of the deep agent but not `codex-basic`. Each pair is judged by
  // itself, so one harness retires while `codex-basic-high` just becomes not loaded and stays
  // visible.
  initialise({harness("olvex-agent-basic")});
  EXPECT_EQ(query("SELECT harness_configuration_name FROM threads WHERE id=1"), Rows{"olvex-agent-basic"});
  EXPECT_EQ(harness_row("olvex-agent-deep", "product_visible,unavailable_reason_code"), Rows{"0|harness_retired"});
  EXPECT_EQ(harness_row("codex-basic-high", "product_visible,runtime_configuration_digest"),
            Rows{"1|sha256:not-loaded"});
}

TEST_F(CatalogInitialisationTest, AFailureLeavesTheCatalogAsItWas) {
  auto listed = harness("codex-basic-high");
  listed.model_compatibility = {compatible("fresh-provider", std::vector<std::string>{"m1"})};
  listed.model_rules = std::nullopt;
  initialise({harness("codex-basic"), listed});
  // The lists used below leave out `codex-basic-high`, so the failing starts also retire it and
  // move this thread. The comparison then covers the retirement along with the catalog rows.
  run("INSERT INTO threads (id,title,created_at,updated_at,harness_configuration_name) VALUES "
      "(1,'high','1','1','codex-basic-high')");
  const Rows before = everything();

  auto changed = harness("codex-basic", digest_b);
  changed.model_compatibility = {compatible("another-provider")};
  changed.model_rules = HarnessModelRules{.allow = {exact("codex-subscription", "gpt-5")}};

  // The last statement of all fails: the default harness.
  run("CREATE TRIGGER fail_late BEFORE UPDATE OF default_harness_configuration_name ON product_model_preferences "
      "BEGIN SELECT RAISE(ABORT, 'late failure'); END");
  const std::string late = refusal({changed});
  // Both parts are checked: the store's own prefix, and the text from the trigger, which proves
  // that the start failed at the intended place.
  EXPECT_NE(late.find("database operation failed: "), std::string::npos) << late;
  EXPECT_NE(late.find("late failure"), std::string::npos) << late;
  EXPECT_EQ(everything(), before);
  // Left in place, the trigger could cause the next failures and hide whether the duplicate key
  // does.
  run("DROP TRIGGER fail_late");

  // A compatibility list that names one provider twice breaks a key midway.
  auto twice = changed;
  twice.model_compatibility = {compatible("another-provider"), compatible("another-provider")};
  EXPECT_NE(refusal({twice}).find("database operation failed: "), std::string::npos);
  EXPECT_EQ(everything(), before);

  // Rules the catalog refuses end it before any statement.
  auto refused = changed;
  refused.model_rules =
      HarnessModelRules{.allow = {exact("codex-subscription", "gpt-5"), exact("codex-subscription", "gpt-5")}};
  // The different prefix shows that the rules were refused by validation and not by a database
  // constraint.
  EXPECT_EQ(refusal({refused}),
            "product catalog is invalid: A harness configuration cannot contain duplicate model rules.");
  EXPECT_EQ(everything(), before);

  // The same list without the trigger goes through.
  initialise({changed});
  // Confirms that this list does change the tables. Without it, the equal snapshots above could
  // come from a list that had nothing to write.
  EXPECT_NE(everything(), before);
}

}  // namespace storage_sqlite_catalog_initialisation_test
