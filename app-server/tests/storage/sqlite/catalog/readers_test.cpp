/*
 * Checks the SQLite catalog readers by writing rows with SQL and comparing what comes back, mostly
 * as exact JSON text. The fixture hides the seeded harness and provider, so the harness and
 * provider lists start out empty. Small lambdas wrap the load functions, and two fixture helpers
 * run them on a fresh connection, giving either text or just the error. Rows that must break a
 * read go in through a transaction that is rolled back, or through an update near the end of a
 * test. The last two tests cover the store's coroutines and the label function.
 */
#include "app_server/storage/sqlite/catalog/readers.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "families_fixture.h"
#include "support/json/record.h"

namespace readers_test {

namespace catalog = vostrek::app_server::storage::sqlite::catalog;
namespace json = vostrek::json;
using families_fixture::CatalogStoreTest;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

// Readers that filter begin empty under this fixture, but unfiltered ones still see the seeded
// rows: load_provider_definitions returns codex as removal_pending, and load_defaults still names
// codex-basic. A test that needs codex active again has to update its lifecycle_state itself.
class ReadersTest : public CatalogStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the updates below need the tables and the seeded
    // rows. They have no WHERE clause, which is harmless here since no test has inserted its own
    // rows yet.
    CatalogStoreTest::SetUp();
    // The seeded harness and provider step aside; their rows stay.
    exec(
        "UPDATE product_harnesses SET product_visible=0;"
        "UPDATE model_providers SET lifecycle_state='removal_pending'");
  }

  // A failed read returns the error's display text in place of JSON, so the comparison in the test
  // fails and prints the cause without a separate check.
  template <class Read>
  std::string json_of(Read read) {
    // Each call opens its own connection, so it sees committed rows. Changes held in an open
    // transaction elsewhere have to be read on the connection that made them.
    auto c = connection();
    auto value = read(c);
    if (!value) return value.error().display();
    return json::write_text(*value);
  }

  // Drops the value and keeps the error, so readers with different result types come back as one
  // type and a test can look at the error's kind. Success is an empty expected, which ASSERT_FALSE
  // then reports.
  template <class Read>
  std::expected<void, StorageError> failure_of(Read read) {
    auto c = connection();
    auto value = read(c);
    if (!value) return std::unexpected(value.error());
    return {};
  }
};

// These lambdas fix the signature to one session argument, so any of the readers can be handed to
// the template helpers as a plain callable object.
constexpr auto harnesses = [](vostrek::sqlite::Session& s) { return catalog::load_harnesses(s); };
constexpr auto providers = [](vostrek::sqlite::Session& s) { return catalog::load_providers(s); };
constexpr auto families = [](vostrek::sqlite::Session& s) { return catalog::load_families(s); };
constexpr auto defaults = [](vostrek::sqlite::Session& s) { return catalog::load_defaults(s); };
constexpr auto definitions = [](vostrek::sqlite::Session& s) { return catalog::load_provider_definitions(s); };

// The expected order is h2, h3, h1: "B" is byte 0x42 and "b" is 0x62, and the tie between h2 and
// h3 falls to the name. The usable, repair and permission members stay false or empty even for the
// available h1, because load_harnesses does not compute them; the settings view does.
TEST_F(ReadersTest, HarnessesJoinCompatibilityRulesContractsAndPolicy) {
  // The three providers exist so that the compatibility rows can name them. p-c is tombstoned
  // below and still shows up in h1's compatibleProviderIds, so this reader does not filter by
  // provider lifecycle.
  add_provider("p-a", "ad", {});
  add_provider("p-b", "ad", {});
  add_provider("p-c", "ad", {});
  // Rows go in out of order on purpose: p-b before p-a, model z before a, allow rule 1 before rule
  // 0, and all come out sorted. A compatibility flag of 1 omits modelIds, while 0 lists them even
  // when there are none. With model_rules_present at 0, h2 gets null rules although a rule row
  // exists; with 1 and no rows, h3 gets two empty lists.
  exec(R"sql(
    UPDATE model_providers SET lifecycle_state='tombstoned',removed_at='5' WHERE id='p-c';
    INSERT INTO product_harnesses(configuration_name,label,product_visible,available,configuration_revision,
        model_rules_present,execution_access_contracts_json,family_policy_id,family_policy_version)
      VALUES ('h1','b',1,1,3,1,'["managed-runtime@1","secret@1"]','codex-default-family',2);
    INSERT INTO product_harnesses(configuration_name,label,product_visible,available,unavailable_reason_code,
        unavailable_reason_message,model_rules_present)
      VALUES ('h2','B',1,0,'','',0),('h3','B',1,0,'harness_retired','Gone.',1),('h4','a',0,0,NULL,NULL,1);
    INSERT INTO harness_provider_compatibility VALUES
      ('h1','p-b',0,NULL),('h1','p-a',1,'x'),('h1','p-c',0,NULL),('h4','p-a',1,NULL),('h2','p-a',0,NULL);
    INSERT INTO harness_model_compatibility VALUES ('h1','p-b','z'),('h1','p-b','a'),('h4','p-a','q');
    INSERT INTO harness_model_rules VALUES
      ('h1','deny',0,'ad','exact','bad'),('h1','allow',1,'ad','regex','^g'),('h1','allow',0,'ad','exact','m'),
      ('h2','allow',0,'ad','exact','ignored'),('h4','allow',0,'ad','exact','hidden');
  )sql");
  // By label bytes ("B" before "b"), then name; h4 is not product-visible.
  EXPECT_EQ(
      json_of(harnesses),
      R"([{"id":"h2","label":"B","available":false,"unavailableReason":{"code":"","message":""},)"
      R"("compatibleProviderIds":["p-a"],"modelCompatibility":[{"providerId":"p-a","modelIds":[]}],)"
      R"("configurationRevision":1,"modelRules":null,"executionAccessContracts":[],"familyPolicy":null,)"
      R"("usableNow":false,"usableProviderIds":[],"repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false},)"
      R"({"id":"h3","label":"B","available":false,"unavailableReason":{"code":"harness_retired","message":"Gone."},)"
      R"("compatibleProviderIds":[],"modelCompatibility":[],"configurationRevision":1,)"
      R"("modelRules":{"allow":[],"deny":[]},"executionAccessContracts":[],"familyPolicy":null,)"
      R"("usableNow":false,"usableProviderIds":[],"repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false},)"
      R"({"id":"h1","label":"b","available":true,"unavailableReason":null,)"
      R"("compatibleProviderIds":["p-a","p-b","p-c"],"modelCompatibility":[{"providerId":"p-a","preferredModelId":"x"},)"
      R"({"providerId":"p-b","modelIds":["a","z"]},{"providerId":"p-c","modelIds":[]}],"configurationRevision":3,)"
      R"("modelRules":{"allow":[{"adapterId":"ad","modelIdExact":"m"},{"adapterId":"ad","modelIdRegex":"^g"}],)"
      R"("deny":[{"adapterId":"ad","modelIdExact":"bad"}]},"executionAccessContracts":["managed-runtime@1","secret@1"],)"
      R"("familyPolicy":{"id":"codex-default-family","version":2},)"
      R"("usableNow":false,"usableProviderIds":[],"repairProviderIds":[],"usableFamilyIds":[],"permissionAvailable":false}])");
}

// A single bad row fails the whole list instead of being skipped. Half a family policy counts as
// an incompatible schema, while contracts that are not a JSON array of strings count as a
// serialization error.
TEST_F(ReadersTest, BrokenHarnessRowsFailTheRead) {
  struct Case {
    std::string setup;
    StorageError::Kind kind;
    std::string display;
  };
  // The case '[1]' is valid JSON with an element of the wrong type, and '{}' is valid JSON that is
  // not an array, so the reader has to check the shape as well as the syntax. Serialization cases
  // leave the display unset because just its prefix is compared.
  const std::vector<Case> cases = {
      {"UPDATE product_harnesses SET family_policy_id='p'", StorageError::Kind::incompatible_schema,
       "product database schema is incompatible: harness family policy is partially populated"},
      {"UPDATE product_harnesses SET family_policy_version=1", StorageError::Kind::incompatible_schema,
       "product database schema is incompatible: harness family policy is partially populated"},
      {"UPDATE product_harnesses SET execution_access_contracts_json=''", StorageError::Kind::serialization, ""},
      {"UPDATE product_harnesses SET execution_access_contracts_json='[1]'", StorageError::Kind::serialization, ""},
      {"UPDATE product_harnesses SET execution_access_contracts_json='{}'", StorageError::Kind::serialization, ""},
  };
  // The case updates have no WHERE clause and so break the seeded harness too, but that one is not
  // product-visible. This row is the one that makes the read fail.
  exec("INSERT INTO product_harnesses(configuration_name,label,product_visible,available) VALUES ('h','h',1,0)");
  for (const auto& c : cases) {
    // The broken row is not committed, so the read must use this same connection; json_of would
    // open another and miss the change.
    auto broken = connection();
    ASSERT_TRUE(broken.execute_script("BEGIN;" + c.setup));
    auto read = catalog::load_harnesses(broken);
    // Undone before the result is checked, so the next case starts from the intact row whatever
    // this one returned.
    ASSERT_TRUE(broken.execute_script("ROLLBACK"));
    ASSERT_FALSE(read) << c.setup;
    EXPECT_EQ(read.error().kind(), c.kind) << c.setup << ": " << read.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(read.error().display(), c.display);
    }
    // The text after the prefix is not compared, so a change in the JSON parser's wording does not
    // break the test.
    if (c.kind == StorageError::Kind::serialization) {
      EXPECT_TRUE(read.error().display().starts_with("stored product JSON is invalid: ")) << read.error().display();
    }
  }
  // The same broken rows of a retired harness are never read.
  exec("UPDATE product_harnesses SET product_visible=0,execution_access_contracts_json='',family_policy_id='p'");
  // The update above is committed, so a fresh connection sees it. The empty list shows that
  // visibility is filtered before the contracts and the policy are decoded.
  EXPECT_EQ(json_of(harnesses), "[]");
}

// load_harness_family_policies returns one optional policy per product-visible harness, by
// position and without names. A caller can pair them with the harnesses only if both reads use the
// same filter and order, which this test pins.
TEST_F(ReadersTest, HarnessFamilyPoliciesFollowTheHarnessesOrder) {
  // h3 holds contracts that are not JSON, which would fail load_harnesses. The policy read has to
  // succeed regardless, since it does not need that column.
  exec(R"sql(
    INSERT INTO product_harnesses(configuration_name,label,product_visible,available,family_policy_id,
        family_policy_version,execution_access_contracts_json)
      VALUES ('h1','b',1,1,'codex-default-family',2,'[]'),('h2','B',1,0,NULL,NULL,'[]'),
             ('h3','B',1,0,'provider-default-family',1,'not json'),('h4','a',0,0,'olvex-default-family',1,'[]');
  )sql");
  auto c = connection();
  auto policies = catalog::load_harness_family_policies(c);
  ASSERT_TRUE(policies) << policies.error().display();
  // h4 is not product-visible; h3's contracts are not read here.
  std::vector<std::string> read;
  for (const auto& policy : *policies) {
    read.push_back(policy ? policy->id + "@" + std::to_string(policy->version) : "none");
  }
  // Labels sort "B" before "b", so h2 (none) and h3 (version 1) come before h1 (version 2). The
  // hidden h4 leaves no entry, not even "none".
  EXPECT_EQ(read, (Rows{"none", "provider-default-family@1", "codex-default-family@2"}));
  // The order and the policies are the full read's wherever both read.
  exec("UPDATE product_harnesses SET execution_access_contracts_json='[]'");
  auto full = catalog::load_harnesses(c);
  ASSERT_TRUE(full) << full.error().display();
  // The sizes must match before the loop below, which indexes both lists with the same i.
  ASSERT_EQ(full->size(), policies->size());
  for (std::size_t i = 0; i < full->size(); ++i) EXPECT_EQ((*full)[i].family_policy, (*policies)[i]) << i;

  // Each half of the pair is tried without the other on h2, whose stored policy is two nulls and
  // therefore valid.
  for (const std::string half :
       {"family_policy_id='p',family_policy_version=NULL", "family_policy_id=NULL,family_policy_version=1"}) {
    ASSERT_TRUE(c.execute_script("BEGIN;UPDATE product_harnesses SET " + half + " WHERE configuration_name='h2'"));
    auto broken = catalog::load_harness_family_policies(c);
    // The connection is shared by both rounds. SQLite refuses a BEGIN inside an open transaction,
    // so the second round would fail without this rollback.
    ASSERT_TRUE(c.execute_script("ROLLBACK"));
    ASSERT_FALSE(broken) << half;
    EXPECT_EQ(broken.error().display(),
              "product database schema is incompatible: harness family policy is partially populated");
  }
}

// Two nulls mean no reason and two texts mean a reason. One null beside one text is an error, so
// half a reason is not silently dropped or filled in.
TEST_F(ReadersTest, ReasonsAreBothColumnsOrNone) {
  auto c = connection();
  struct Case {
    std::string select;
    std::string expected;
  };
  // The last case puts an integer in the code column. It ends as a database error, so the value is
  // not converted to the text "1".
  const std::vector<Case> cases = {
      {"SELECT NULL,NULL", "none"},
      {"SELECT '',''", "|"},
      {"SELECT 'code','message'", "code|message"},
      {"SELECT 'code',NULL",
       "product database schema is incompatible: availability reason code and message must be "
       "stored together"},
      {"SELECT NULL,'message'",
       "product database schema is incompatible: availability reason code and message must "
       "be stored together"},
      {"SELECT 1,'message'", "database operation failed"},
  };
  for (const auto& k : cases) {
    // Constant SELECTs produce the row directly, so any mix of null, text and integer can be tried
    // without a table that has to accept it.
    auto statement = c.prepare(k.select);
    ASSERT_TRUE(statement);
    auto row = statement->step();
    ASSERT_TRUE(row && *row);
    auto reason = catalog::reason_from_row(**row, 0, 1);
    // Folds the three outcomes into one string: the error's display, "none" for a null reason, or
    // code and message joined by a bar.
    const std::string got =
        !reason ? reason.error().display() : (*reason ? (*reason)->code + "|" + (*reason)->message : "none");
    // Compared by prefix because the database error may carry further detail after the expected
    // words.
    EXPECT_TRUE(got.starts_with(k.expected)) << k.select << ": " << got;
  }
}

// load_providers returns active providers with their models, while load_provider_definitions
// ignores the lifecycle. The seeded codex (removal_pending) and gone (tombstoned) are therefore
// missing from the first list and present in the second.
TEST_F(ReadersTest, ProvidersAreTheActiveOnesWithTheirModels) {
  add_provider("beta", "openrouter", {});
  add_provider("alpha", "openai-api", {});
  add_provider("gone", "openai-api", {"g1"});
  // b1 and b2 share provider_order 1, so the id decides between them, and b0 with order 7 comes
  // last although its id sorts first. b1 is neither visible nor available and is still returned,
  // with its reason and its replacement.
  exec(R"sql(
    UPDATE model_providers SET label='Beta' WHERE id='beta';
    UPDATE model_providers SET connected=0,unavailable_reason_code='provider_disconnected',
      unavailable_reason_message='Not connected.' WHERE id='alpha';
    UPDATE model_providers SET lifecycle_state='tombstoned',removed_at='9',credential_reference=NULL WHERE id='gone';
    INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,unavailable_reason_code,
        unavailable_reason_message,provider_default,replacement_model_id) VALUES
      ('beta','b2','B2',1,1,1,NULL,NULL,1,NULL),('beta','b1','B1',1,0,0,'model_not_reported','Gone.',0,'b2'),
      ('beta','b0','B0',7,1,1,NULL,NULL,0,NULL);
  )sql");
  EXPECT_EQ(json_of(providers),
            R"([{"id":"beta","adapterId":"openrouter","label":"Beta","connected":true,"unavailableReason":null,)"
            R"("models":[{"id":"b1","label":"B1","visible":false,"available":false,)"
            R"("unavailableReason":{"code":"model_not_reported","message":"Gone."},"providerDefault":false,)"
            R"("replacementModelId":"b2"},{"id":"b2","label":"B2","visible":true,"available":true,)"
            R"("unavailableReason":null,"providerDefault":true,"replacementModelId":null},)"
            R"({"id":"b0","label":"B0","visible":true,"available":true,"unavailableReason":null,)"
            R"("providerDefault":false,"replacementModelId":null}]},)"
            R"({"id":"alpha","adapterId":"openai-api","label":"alpha","connected":false,)"
            R"("unavailableReason":{"code":"provider_disconnected","message":"Not connected."},"models":[]}])");
  // Every definition, whatever its lifecycle, by label bytes then id.
  exec(
      "UPDATE model_providers SET endpoint='https://e.example',credential_reference='cred',"
      "connection_generation=4 WHERE id='alpha'");
  // Byte order puts "Beta" and "Codex" ahead of the lower-case "alpha" and "gone". The alpha row
  // shows endpoint, credential reference and generation read from the columns; the others keep
  // generation 1 because nothing set it.
  EXPECT_EQ(json_of(definitions),
            R"([{"id":"beta","adapterId":"openrouter","label":"Beta","endpoint":null,"accessContract":"secret@1",)"
            R"("credentialReference":null,"lifecycleState":"active","removedAt":null,"connectionGeneration":1},)"
            R"({"id":"codex","adapterId":"codex-subscription","label":"Codex","endpoint":null,)"
            R"("accessContract":"managed-runtime@1","credentialReference":null,"lifecycleState":"removal_pending",)"
            R"("removedAt":null,"connectionGeneration":1},)"
            R"({"id":"alpha","adapterId":"openai-api","label":"alpha","endpoint":"https://e.example",)"
            R"("accessContract":"secret@1","credentialReference":"cred","lifecycleState":"active","removedAt":null,)"
            R"("connectionGeneration":4},)"
            R"({"id":"gone","adapterId":"openai-api","label":"gone","endpoint":null,"accessContract":"secret@1",)"
            R"("credentialReference":null,"lifecycleState":"tombstoned","removedAt":"9","connectionGeneration":1}])");
}

// Walks one database through successive states, so the order of the steps matters: seeded
// defaults, then families, then damaged rows.
TEST_F(ReadersTest, DefaultsAndFamilies) {
  // The defaults still name codex-basic and codex although the fixture hid one and marked the
  // other for removal, so load_defaults returns the stored choice unfiltered.
  EXPECT_EQ(json_of(defaults), R"({"harnessId":"codex-basic","providerId":"codex","familyId":null})");
  // Families and members are inserted against their position order: family 4 has position 1 and
  // family 2 has position 0, and family 4's member 1 precedes its member 0. Family 3 is tombstoned
  // and must not be listed, while the disabled family 4 must be.
  exec(R"sql(
    UPDATE model_providers SET lifecycle_state='active';
    INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,provider_default)
      VALUES ('codex','m1','M1',0,1,1,1),('codex','m2','M2',1,1,1,0);
    INSERT INTO model_families(id,name,kind,enabled,position,revision) VALUES (4,'Second','custom',0,1,3),
      (2,'First','custom',1,0,1);
    INSERT INTO model_families(id,name,kind,system_key,enabled,position,managed_provider_id,policy_id,policy_version,
        lifecycle_state) VALUES (3,'Gone','system','codex:codex-default-family@1',1,2,'codex','codex-default-family',1,
        'tombstoned');
    INSERT INTO model_family_members(family_id,position,provider_id,model_id,roles_json) VALUES
      (4,1,'codex','m1','[]'),(4,0,'codex','m2','[{"name":"orchestrator","description":"Leads."}]'),
      (2,0,'codex','m1','[{"name":"orchestrator"}]');
    UPDATE product_model_preferences SET default_family_id=4,defaults_modified=1;
  )sql");
  EXPECT_EQ(json_of(defaults), R"({"harnessId":"codex-basic","providerId":"codex","familyId":4})");
  auto c = connection();
  auto read = catalog::load_defaults(c);
  ASSERT_TRUE(read);
  // This flag is not part of the JSON text compared above, so it is checked on the record itself.
  EXPECT_TRUE(read->defaults_modified);
  EXPECT_EQ(read->family_id, ModelFamilyId::unchecked(4));

  EXPECT_EQ(json_of(families),
            R"([{"id":2,"name":"First","kind":"custom","revision":1,"managedPolicy":null,"enabled":true,"position":0,)"
            R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"codex","modelId":"m1","position":0}]},)"
            R"({"id":4,"name":"Second","kind":"custom","revision":3,"managedPolicy":null,"enabled":false,"position":1,)"
            R"("members":[{"roles":[{"name":"orchestrator","description":"Leads."}],"providerId":"codex",)"
            R"("modelId":"m2","position":0},{"roles":[],"providerId":"codex","modelId":"m1","position":1}]}])");

  // A family that fails to load fails the list; a missing preferences row fails the defaults.
  exec("UPDATE model_family_members SET roles_json='[1]' WHERE family_id=4");
  // Family 2 is still intact, yet the call returns an error and no partial list.
  auto broken = failure_of(families);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StorageError::Kind::serialization);
  exec("DELETE FROM product_model_preferences");
  // The damaged roles are still stored at this point. load_defaults does not read them, so the
  // error comes from the missing row alone.
  auto missing = failure_of(defaults);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageError::Kind::database);
}

// Runs the readers through the store's awaitable methods, checking a found family, an absent one
// and the definitions list.
TEST_F(ReadersTest, StoreReadsAFamilyAndTheDefinitionsOnPooledConnections) {
  exec(R"sql(
    INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,provider_default)
      VALUES ('codex','m1','M1',0,1,1,1);
    INSERT INTO model_families(id,name,kind,enabled,position) VALUES (6,'Mine','custom',1,0);
    INSERT INTO model_family_members(family_id,position,provider_id,model_id,roles_json)
      VALUES (6,0,'codex','m1','[{"name":"orchestrator"}]');
  )sql");
  boost::asio::io_context io;
  auto found = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        auto family = co_await store->get_model_family(ModelFamilyId::unchecked(6));
        // An id with no row is a success holding an empty optional, not an error, and the check
        // below depends on that difference.
        auto none = co_await store->get_model_family(ModelFamilyId::unchecked(60));
        auto listed = co_await store->load_provider_definitions();
        if (!family || !*family || !none || *none || !listed) co_return "failed";
        co_return (*family)->name + "|" + std::to_string(listed->size()) + "|" + (*listed)[0].id.text();
      },
      boost::asio::use_future);
  // Runs until the coroutine has finished. It has to come before found.get(), which would
  // otherwise wait on this same thread for a result that nothing produces.
  io.run();
  // The count of 1 is the seeded codex, listed although it is removal_pending.
  EXPECT_EQ(found.get(), "Mine|1|codex");
}

// Splits at dashes, drops empty pieces, upper-cases the first character of each piece and joins
// them with one space. The rest of a piece is left alone, so "cODEX" becomes "CODEX" and not
// "Codex".
TEST(HarnessLabel, CapitalisesEachDashSeparatedPiece) {
  struct Case {
    std::string identifier;
    std::string label;
  };
  // Underscores, dots and spaces do not separate pieces. Upper-casing works on Unicode characters,
  // not bytes, and may lengthen the text: ß becomes SS. Digits and the em dash have no upper case
  // and stay as they are.
  const std::vector<Case> cases = {
      {"codex-basic", "Codex Basic"},
      {"codex", "Codex"},
      {"x", "X"},
      {"", ""},
      {"---", ""},
      {"-codex--basic-", "Codex Basic"},
      {"codex_basic.v2 beta", "Codex_basic.v2 beta"},
      {"cODEX-bASIC", "CODEX BASIC"},
      {"\xc3\x9f"
       "ig-\xc3\xa9t\xc3\xa9",
       "SSig \xc3\x89t\xc3\xa9"},  // ßig-été
      {"\xc5\x89"
       "x",
       "\xca\xbcNx"},  // ŉx: two characters for one
      {"1st-\xe2\x80\x94", "1st \xe2\x80\x94"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::harness_label(c.identifier), c.label) << c.identifier;
}

}  // namespace readers_test
