/*
 * Exercises the SQLite functions that keep a provider's managed model family up to date, along
 * with tombstoning, recovery, position rewriting, loading and the direct edits of custom families.
 * Most tests push a provider snapshot and a list of model ids through a refresh, then read the
 * tables back as '|'-joined text, so expectations are on stored columns rather than on objects.
 * State builds up within a test: a later refresh is judged against what earlier refreshes and raw
 * SQL updates left behind, so steps cannot be reordered. One test races four threads over two
 * store handles, and the last group calls the edit functions directly so that the name index
 * itself has to refuse.
 */
#include "app_server/storage/sqlite/catalog/families.h"
#include <boost/asio/awaitable.hpp>
#include "app_server/storage/sqlite/catalog/family_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "catalog_fixture.h"
#include "families_fixture.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/sqlite/transaction.h"

namespace families_test {

namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using families_fixture::CatalogStoreTest;
using families_fixture::Model;
using families_fixture::SqliteProductStore;
using vostrek::app_server::product::CatalogModelSnapshot;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::ModelFamily;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ProviderCatalogSnapshot;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

// The two references differ in version alone. Id and version together identify a managed family,
// so switching between them yields another family row, while new models under the same reference
// merely raise the revision.
const FamilyPolicyReference codex_v1{"codex-default-family", 1};
const FamilyPolicyReference codex_v2{"codex-default-family", 2};
// Compared byte for byte with the stored roles_json, so the writer must emit no blanks and leave
// an absent label out altogether.
constexpr std::string_view orchestrator = R"([{"name":"orchestrator"}])";

// Adds one connected provider with models to the store fixture and gives the tests short text
// views of the family tables. A NULL column reads as the text "NULL" in these views.
class FamiliesTest : public CatalogStoreTest {
 protected:
  void SetUp() override {
    // The base has to run first: the update and the inserts below work on the store and the
    // provider row it leaves behind.
    CatalogStoreTest::SetUp();
    // The seeded provider "codex" (adapter codex-subscription) gets models.
    exec("UPDATE model_providers SET connected=1,unavailable_reason_code=NULL,unavailable_reason_message=NULL");
    // Seven models exceed the family limit of five, which lets tests derive six distinct, stored
    // models and see the sixth dropped or refused.
    add_models("codex", {"m1", "m2", "m3", "m4", "m5", "m6", "m7"});
  }

  // Every model of the provider visible and available, but those named.
  static ProviderCatalogSnapshot codex_catalog(std::vector<std::string> gone = {}) {
    std::vector<Model> models;
    for (const char* id : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) {
      // A model named in gone stays in the snapshot and is just marked unavailable. That is a
      // different input from a model missing from the snapshot, though an orchestrator is retained
      // in both cases.
      const bool offered = std::ranges::find(gone, id) == gone.end();
      models.push_back({id, true, offered});
    }
    return snapshot("codex", std::move(models));
  }

  // The two layers mean different things: an error is a failed or refused read, while a value
  // holding an empty optional is an id that no family has. Tests therefore check both before
  // dereferencing twice.
  std::expected<std::optional<ModelFamily>, StorageError> load(ModelFamilyId id) {
    auto c = connection();
    return catalog::load_family(c, id);
  }

  // id|name|enabled|position|revision|lifecycle|cause of every family by id.
  Rows families() {
    // Sorting by id keeps rows in creation order however positions move, so a renumbering shows up
    // as a changed fourth column and not as reordered rows.
    return rows(
        "SELECT id,name,enabled,position,revision,lifecycle_state,tombstone_cause FROM model_families ORDER BY id");
  }

  // Members come back in family order, with the roles as raw JSON text so that a change in
  // serialization is noticed too.
  Rows members(ModelFamilyId id) {
    return rows("SELECT position,provider_id,model_id,roles_json FROM model_family_members WHERE family_id=" +
                std::to_string(id.value()) + " ORDER BY position");
  }

  // Both columns are read together because a moved default must rewrite provider and family as a
  // pair.
  Rows defaults() { return rows("SELECT default_provider_id,default_family_id FROM product_model_preferences"); }
};

// Follows one managed family through creation, an unchanged refresh, a change of models,
// replacement by a new policy version and the return to the old one.
TEST_F(FamiliesTest, ManagedFamilyLifecycleKeepsRevisionTombstonesOnPolicyChangeAndRestoresOnRevert) {
  // The first refresh starts with no families: it creates one at position 0 with revision 1, gives
  // the first listed model the orchestrator role and makes the family the default.
  const auto first = refresh_ok(codex_catalog(), "Codex", {"m1", "m2"}, codex_v1);
  EXPECT_EQ(families(), (Rows{std::to_string(first.value()) + "|Codex|1|0|1|active|NULL"}));
  EXPECT_EQ(members(first), (Rows{"0|codex|m1|" + std::string(orchestrator), "1|codex|m2|[]"}));
  EXPECT_EQ(defaults(), (Rows{"codex|" + std::to_string(first.value())}));
  // The system key is built as provider:policy@version, here codex:codex-default-family@1. It
  // tells the families of two policy versions apart even though they share a name.
  EXPECT_EQ(rows("SELECT system_key,managed_provider_id,policy_id,policy_version,kind FROM model_families"),
            (Rows{"codex:codex-default-family@1|codex|codex-default-family|1|system"}));

  // The user disables it; the same models and roles keep the revision and
  // the user's choice.
  exec("UPDATE model_families SET enabled=0");
  // Same models and roles as stored, so the revision stays at 1. The refresh must not write
  // enabled either, or it would silently turn back on what the user had turned off.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1", "m2"}, codex_v1), first);
  EXPECT_EQ(families(), (Rows{std::to_string(first.value()) + "|Codex|0|0|1|active|NULL"}));
  exec("UPDATE model_families SET enabled=1");

  // Other models raise it by one.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1", "m3"}, codex_v1), first);
  // Replacing m2 by m3 keeps the id and takes the revision from 1 to 2, so references to the
  // family survive a change of its members.
  EXPECT_EQ(families(), (Rows{std::to_string(first.value()) + "|Codex|1|0|2|active|NULL"}));

  // A custom family sits after it; a new policy version supersedes it.
  exec("INSERT INTO model_families(name,kind,enabled,position) VALUES ('Mine','custom',1,1)");
  // Version 2 matches no stored family, so a new row is made and the version 1 row is tombstoned
  // in the same refresh.
  const auto second = refresh_ok(codex_catalog(), "Codex", {"m4"}, codex_v2);
  ASSERT_NE(second, first);
  const auto f = std::to_string(first.value());
  const auto s = std::to_string(second.value());
  // Nothing was inserted between the first family and 'Mine', so the custom row has the next id.
  const auto custom = std::to_string(first.value() + 1);
  const auto removed = rows("SELECT removed_at FROM model_families WHERE id=" + f);
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_NE(removed[0], "NULL");
  // Positions before were Codex 0 and Mine 1. Active families close ranks first, giving Mine 0 and
  // the new Codex 1, and the superseded one goes last at 2, disabled but with its revision 2
  // intact.
  EXPECT_EQ(families(), (Rows{f + "|Codex|0|2|2|tombstoned|NULL", custom + "|Mine|1|0|1|active|NULL",
                              s + "|Codex|1|1|1|active|NULL"}));
  // The default pointed at the superseded family, so it has to follow to the successor; otherwise
  // it would name a tombstone.
  EXPECT_EQ(defaults(), (Rows{"codex|" + s}));

  // Reverting restores the earlier family instead of making a third.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1", "m3"}, codex_v1), first);
  // The restored row is enabled again because its tombstone carried no cause. Its revision stays
  // 2, since m1 and m3 are the models it already held, and the version 2 family now takes the last
  // position.
  EXPECT_EQ(families(), (Rows{f + "|Codex|1|1|2|active|NULL", custom + "|Mine|1|0|1|active|NULL",
                              s + "|Codex|0|2|1|tombstoned|NULL"}));
  // Restoring must clear the removal time as well as the lifecycle state.
  EXPECT_EQ(rows("SELECT removed_at IS NULL FROM model_families WHERE id=" + f), (Rows{"1"}));
  EXPECT_EQ(defaults(), (Rows{"codex|" + f}));

  auto loaded = load(first);
  // The message tells an empty result ("none") from a storage error when the assertion fails.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
  ASSERT_TRUE((*loaded)->managed_policy);
  EXPECT_EQ((*loaded)->managed_policy->policy_id, "codex-default-family");
  EXPECT_EQ((*loaded)->managed_policy->policy_version, 1U);
  EXPECT_EQ((*loaded)->revision, 2U);
  ASSERT_EQ((*loaded)->members.size(), 2U);
  // The role read back has no label, matching the stored JSON, which has no label key.
  EXPECT_EQ((*loaded)->members[0].roles, (std::vector<ModelFamilyRole>{{"orchestrator", std::nullopt}}));
  EXPECT_EQ((*loaded)->members[1].model_id, "m3");
}

// Contrasts the two tombstone modes. One for lack of models keeps the user's enabled flag and lets
// the family wait for setup; an outright one clears the flag and the cause.
TEST_F(FamiliesTest, NoEligibleModelsTombstoneWaitsForSetupAndRefreshRestoresIt) {
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  const auto i = std::to_string(id.value());
  // An ASSERT inside the lambda leaves the lambda and not the test, so a failure here is reported
  // and the following expectations still run. The commit is needed for other connections to see
  // the tombstone.
  auto tombstone = [&](catalog::ManagedTombstone mode) {
    auto tx = store->pool().begin_write_sync();
    ASSERT_TRUE(tx);
    auto done = catalog::tombstone_managed_provider_families(*tx, "codex", mode);
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_TRUE(tx->commit());
  };
  // Folds three outcomes into one comparable text: the error's display, the code of the reason the
  // family waits for, or "none" when there is nothing to recover.
  auto recovery = [&]() -> std::string {
    auto c = connection();
    auto reason = catalog::family_recovery_on(c, id);
    if (!reason) return reason.error().display();
    return *reason ? (*reason)->code : "none";
  };
  EXPECT_EQ(recovery(), "none");  // active
  tombstone(catalog::ManagedTombstone::no_eligible_models);
  // Compared with an active family just the state and the cause change: enabled stays 1 and
  // position stays 0.
  EXPECT_EQ(families(), (Rows{i + "|Codex|1|0|1|tombstoned|no_eligible_models"}));
  EXPECT_EQ(recovery(), "none");  // connected, and no reason stored for it
  exec(
      "UPDATE model_providers SET unavailable_reason_code='provider_no_eligible_execution_models',"
      "unavailable_reason_message='none'");
  // The reason is taken from the provider's current row on each call, so storing it there after
  // the tombstone is enough to make the family wait.
  EXPECT_EQ(recovery(), "provider_no_eligible_execution_models");
  exec("UPDATE model_providers SET connected=0");
  // A disconnected provider takes precedence: the row still stores the no-models code, yet the
  // answer is the disconnect.
  EXPECT_EQ(recovery(), "provider_disconnected");
  exec("UPDATE model_families SET enabled=0");
  EXPECT_EQ(recovery(), "none");  // the user turned it off

  // The family comes back with the user's choice and without its cause.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1), id);
  // The cause marks enabled=0 as the user's own choice, so restoring keeps it. Compare the end of
  // this test, where a tombstone without a cause comes back with enabled=1.
  EXPECT_EQ(families(), (Rows{i + "|Codex|0|0|1|active|NULL"}));

  // Gone outright: disabled, no cause, no recovery.
  exec("UPDATE model_families SET enabled=1");
  tombstone(catalog::ManagedTombstone::no_eligible_models);
  // Runs over a family that is already tombstoned, which shows that the outright mode also reaches
  // waiting families and strips their cause and enabled flag.
  tombstone(catalog::ManagedTombstone::outright);
  EXPECT_EQ(families(), (Rows{i + "|Codex|0|0|1|tombstoned|NULL"}));
  EXPECT_EQ(recovery(), "none");
  // A tombstone not for want of models comes back enabled.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1), id);
  // Here enabled=0 was written by the tombstone and not by the user, so the refresh turns the
  // family on again.
  EXPECT_EQ(families(), (Rows{i + "|Codex|1|0|1|active|NULL"}));
}

// Name clashes ignore case and count active families alone: 'codex' blocks "Codex", whereas the
// tombstoned 'CODEX (2)' leaves "Codex (2)" free.
TEST_F(FamiliesTest, ManagedNameAvoidsActiveNamesButNotItsOwn) {
  exec("INSERT INTO model_families(name,kind,enabled,position) VALUES ('codex','custom',1,0)");
  exec(
      "INSERT INTO model_families(name,kind,enabled,position,lifecycle_state) "
      "VALUES ('CODEX (2)','custom',0,1,'tombstoned')");
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  EXPECT_EQ(rows("SELECT name FROM model_families WHERE id=" + std::to_string(id.value())), (Rows{"Codex (2)"}));
  // "Codex" is still taken on the second refresh and "Codex (2)" is held by the family itself. If
  // its own name counted as a clash, it would move on to "Codex (3)" with each refresh.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1), id);
  EXPECT_EQ(rows("SELECT name FROM model_families WHERE id=" + std::to_string(id.value())), (Rows{"Codex (2)"}));
  // With the custom one gone the derived name is free again.
  exec("UPDATE model_families SET lifecycle_state='tombstoned' WHERE kind='custom'");
  // The name is derived afresh from "Codex" on a refresh and not from the stored "Codex (2)", so
  // the suffix disappears once the clash is gone.
  EXPECT_EQ(refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1), id);
  EXPECT_EQ(rows("SELECT name FROM model_families WHERE id=" + std::to_string(id.value())), (Rows{"Codex"}));
}

// Candidate 1 is the bare name; higher numbers append a blank and the number in parentheses. The
// base is shortened so that base and suffix together stay within 80 characters.
TEST(FamilyNameCandidate, SuffixesWithinEightyCharacters) {
  const std::string eighty(80, 'a');
  // 75 b, a blank, a c and three d make 80 characters. The four of " (2)" leave room for 76, which
  // ends on the blank; dropping it gives 75 b plus the suffix, 79 in all.
  const std::string seventy_five_then_blank = std::string(75, 'b') + " c" + std::string(3, 'd');
  const std::string umlauts(80, 'x');
  struct Case {
    std::string derived;
    std::uint64_t n;
    std::string expected;
  };
  // Eighty a keep 76 before " (2)". The umlaut case has 40 + 4 + 36 = 80 characters in 84 bytes;
  // keeping 76 characters leaves 32 y, where a cut by bytes would leave fewer. The last number is
  // the largest 64-bit value, which must print in full.
  const std::vector<Case> cases = {
      {"Codex", 1, "Codex"},
      {"Codex", 2, "Codex (2)"},
      {"Codex", 10, "Codex (10)"},
      {eighty, 2, std::string(76, 'a') + " (2)"},
      // The cut ends on the blank, which goes before the suffix.
      {seventy_five_then_blank, 2, std::string(75, 'b') + " (2)"},
      // Characters are scalars, not bytes.
      {std::string(40, 'x') + std::string("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4") + std::string(36, 'y'), 2,
       std::string(40, 'x') + "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4" + std::string(32, 'y') + " (2)"},
      {"Codex", 18446744073709551615ULL, "Codex (18446744073709551615)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::family_name_candidate(c.derived, c.n), c.expected) << c.derived << " " << c.n;
  }
  EXPECT_EQ(catalog::managed_system_key("codex", "codex-default-family", 3), "codex:codex-default-family@3");
}

// An orchestrator that is no longer offered stays at the head of the family even when the policy
// stops deriving it, so a family does not change its lead just because a model is unavailable for
// a while.
TEST_F(FamiliesTest, RetainsAnOrchestratorThatLeftTheCatalog) {
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m1", "m2"}, codex_v1);
  // m1 is no longer available; the policy now derives five other models.
  refresh_ok(codex_catalog({"m1"}), "Codex", {"m2", "m3", "m4", "m5", "m6"}, codex_v1);
  // The retained m1 plus five derived models would make six, so m6 falls off the end. m2 was first
  // in the derived list but has no role here, because m1 keeps it.
  EXPECT_EQ(members(id), (Rows{"0|codex|m1|" + std::string(orchestrator), "1|codex|m2|[]", "2|codex|m3|[]",
                               "3|codex|m4|[]", "4|codex|m5|[]"}));
  EXPECT_EQ(rows("SELECT revision FROM model_families"), (Rows{"2"}));
  // Once again the same: the retained list equals the stored one.
  refresh_ok(codex_catalog({"m1"}), "Codex", {"m2", "m3", "m4", "m5", "m6"}, codex_v1);
  // The comparison must use the list after retention. Comparing the derived list instead would
  // find a difference on each refresh and raise the revision without a change.
  EXPECT_EQ(rows("SELECT revision FROM model_families"), (Rows{"2"}));
  // Back in the catalog: the derived list wins.
  refresh_ok(codex_catalog(), "Codex", {"m2", "m3"}, codex_v1);
  // m1 is offered again but not derived, so nothing holds it in the family. m2 takes over the role
  // and the revision goes from 2 to 3.
  EXPECT_EQ(members(id), (Rows{"0|codex|m2|" + std::string(orchestrator), "1|codex|m3|[]"}));
  EXPECT_EQ(rows("SELECT revision FROM model_families"), (Rows{"3"}));
}

// Calls the retention step on plain lists, without a store, to pin down which stored row counts
// and when the derived list is left alone.
TEST(RetainOrchestrator, OnlyTheFirstReadableOrchestratorRowCounts) {
  // Leaves position and roles at their defaults, so correct values in a reordered list must come
  // from the function under test.
  auto member = [](std::string model) {
    ModelFamilyMember m;
    m.provider_id = ProviderId("p");
    m.model_id = std::move(model);
    return m;
  };
  auto offered = [](std::string id, bool visible, bool available) {
    CatalogModelSnapshot model;
    model.id = std::move(id);
    model.visible = visible;
    model.available = available;
    return model;
  };
  // Scanned in order: the first row's roles are not JSON and are passed over without an error, the
  // second has no role, the third is the orchestrator that counts, and the fourth comes too late.
  const std::vector<catalog::StoredMemberRow> stored = {{"p", "broken", "not json"},
                                                        {"p", "plain", "[]"},
                                                        {"p", "old", R"([{"name":"orchestrator"}])"},
                                                        {"p", "later", R"([{"name":"orchestrator"}])"}};
  struct Case {
    std::vector<CatalogModelSnapshot> catalog;
    std::vector<std::string> expected;
  };
  // "old" is also in the derived list at index 1. When it is retained it has to move to the front
  // and not appear twice, so a, old, b becomes old, a, b. Visible and available must both hold for
  // it to count as offered.
  const std::vector<Case> cases = {
      {{offered("old", true, true)}, {"a", "old", "b"}},   // still offered: unchanged
      {{offered("old", false, true)}, {"old", "a", "b"}},  // hidden
      {{offered("old", true, false)}, {"old", "a", "b"}},  // unavailable
      {{}, {"old", "a", "b"}},                             // gone
  };
  for (const auto& c : cases) {
    std::vector<ModelFamilyMember> members = {member("a"), member("old"), member("b")};
    // The derived lead starts with the role, so the test can see it taken away when "old" goes in
    // front.
    members[0].roles = {{"orchestrator", std::nullopt}};
    catalog::retain_unavailable_managed_orchestrator(members, stored, c.catalog);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < members.size(); ++i) {
      ids.push_back(members[i].model_id);
      // The unchanged case is left out: its list comes back as it was built, and member() assigned
      // no positions to compare.
      if (c.expected != std::vector<std::string>{"a", "old", "b"}) {
        EXPECT_EQ(members[i].position, i);
        EXPECT_EQ(members[i].roles.empty(), i != 0);
      }
    }
    EXPECT_EQ(ids, c.expected);
  }
  // At most five after the retained one goes in front.
  std::vector<ModelFamilyMember> five = {member("a"), member("b"), member("c"), member("d"), member("e")};
  // An empty catalog means "old" is gone. Putting it before a to e makes six, so e is cut and d
  // becomes the last.
  catalog::retain_unavailable_managed_orchestrator(five, stored, {});
  ASSERT_EQ(five.size(), 5U);
  EXPECT_EQ(five.front().model_id, "old");
  EXPECT_EQ(five.back().model_id, "d");
}

// Covers system families made before policies existed, recognisable by a legacy: key: the
// provider's own one gives way to the managed family.
TEST_F(FamiliesTest, LegacyFamilyOfTheProviderIsRetiredAndHandsOverTheDefault) {
  add_provider("other", "openai-api", {"o1"});
  exec(
      "INSERT INTO model_families(id,name,kind,system_key,enabled,position) VALUES "
      "(10,'Old','system','legacy:codex',1,0),(11,'Mixed','system','legacy:mixed',1,1),"
      "(12,'Mine','custom',NULL,1,2);"
      "INSERT INTO model_family_members(family_id,position,provider_id,model_id,roles_json) VALUES "
      "(10,0,'codex','m1','[{\"name\":\"orchestrator\"}]'),(11,0,'codex','m1','[]'),(11,1,'other','o1','[]'),"
      "(12,0,'codex','m2','[]');"
      "UPDATE product_model_preferences SET default_family_id=10,default_provider_id='other'");
  // Family 10 has members from codex alone and is retired. Family 11 also holds o1 of another
  // provider and stays, as does the custom family 12.
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m3"}, codex_v1);
  // The survivors move up in their old order, 11 to 0 and 12 to 1. The new family follows at 2,
  // and the retired one goes from 0 to 3.
  EXPECT_EQ(rows("SELECT id,lifecycle_state,enabled,position FROM model_families ORDER BY id"),
            (Rows{"10|tombstoned|0|3", "11|active|1|0", "12|active|1|1", std::to_string(id.value()) + "|active|1|2"}));
  // The default named the retired family with provider 'other'. Both columns are rewritten, so the
  // provider matches the new family.
  EXPECT_EQ(defaults(), (Rows{"codex|" + std::to_string(id.value())}));
}

// Steps through what holds a default in place: a live family chosen by the user, then a connected
// provider without a family, and finally the caller's flag.
TEST_F(FamiliesTest, DefaultsMoveOnlyWhenAllowedAndNotTakenElsewhere) {
  add_provider("other", "openai-api", {"o1"});
  exec(
      "INSERT INTO model_families(id,name,kind,enabled,position) VALUES (20,'Mine','custom',1,0);"
      "INSERT INTO model_family_members(family_id,position,provider_id,model_id) VALUES (20,0,'other','o1')");
  // A chosen custom default stays.
  exec("UPDATE product_model_preferences SET default_family_id=20,default_provider_id='other'");
  refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  // The refresh creates the managed family, yet family 20 is active and chosen, so the default is
  // not touched.
  EXPECT_EQ(defaults(), (Rows{"other|20"}));
  // No default family, an active connected other default provider: stays.
  exec("UPDATE product_model_preferences SET default_family_id=NULL");
  refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  EXPECT_EQ(defaults(), (Rows{"other|NULL"}));
  // The other provider disconnected: the default moves, unless moving is off.
  exec("UPDATE model_providers SET connected=0 WHERE id='other'");
  // The trailing false forbids moving the default. The provider is already disconnected here, so
  // the flag alone keeps the row as it was.
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1, false);
  EXPECT_EQ(defaults(), (Rows{"other|NULL"}));
  refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  // The same refresh with moving allowed fills in both columns, which shows that the flag was the
  // remaining obstacle.
  EXPECT_EQ(defaults(), (Rows{"codex|" + std::to_string(id.value())}));
}

// The stored family uses version 1 and the attempts use version 2, so a write that slipped through
// would show as a tombstone or a new row in families().
TEST_F(FamiliesTest, RefusalsLeaveTheCatalogUnchanged) {
  refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  const auto before = families();
  struct Case {
    std::string name;
    std::vector<std::string> models;
    std::string code;
  };
  // One input for each validation rule: no models, a blank name, a repeated model, and six models
  // where five are allowed.
  const std::vector<Case> cases = {
      {"Codex", {}, "model_family_empty"},
      {"  ", {"m1"}, "model_family_name_required"},
      {"Codex", {"m1", "m1"}, "model_family_duplicate_model"},
      {"Codex", {"m1", "m2", "m3", "m4", "m5", "m6"}, "model_family_too_large"},
  };
  for (const auto& c : cases) {
    auto refused = refresh(codex_catalog(), c.name, c.models, codex_v2);
    ASSERT_FALSE(refused) << c.code;
    // A catalog source marks a refusal of the input. A database failure has none, and calling
    // code() on it would dereference null, hence the assertion first.
    ASSERT_NE(refused.error().catalog_source(), nullptr) << refused.error().display();
    EXPECT_EQ(refused.error().catalog_source()->code(), c.code);
  }
  // A model the provider never stored fails a statement midway (after the
  // old family was tombstoned); the caller's transaction undoes it all.
  auto failed = refresh(codex_catalog(), "Codex", {"unknown"}, codex_v2);
  ASSERT_FALSE(failed);
  // "unknown" passes the input checks and fails in a statement, so the kind is database and not a
  // catalog refusal.
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::database);
  // One comparison at the end covers the four refusals as well as the rolled-back failure, since a
  // change by any of them would persist to here.
  EXPECT_EQ(families(), before);
}

// Damaged rows must surface as errors rather than load as a half-filled family.
TEST_F(FamiliesTest, LoadFamilyRefusesBrokenRows) {
  struct Case {
    std::string setup;
    StorageError::Kind kind;
    std::string display;
  };
  // The policy columns must be set together or not at all, so clearing one is a schema error. A
  // label that is a number and a role without a name are JSON faults; their empty display means
  // that the kind alone is checked.
  const std::vector<Case> cases = {
      {"UPDATE model_families SET policy_version=NULL", StorageError::Kind::incompatible_schema,
       "product database schema is incompatible: managed family policy identity is partially populated"},
      {"UPDATE model_families SET managed_provider_id=NULL", StorageError::Kind::incompatible_schema,
       "product database schema is incompatible: managed family policy identity is partially populated"},
      {"UPDATE model_family_members SET roles_json='[{\"name\":\"orchestrator\",\"label\":1}]'",
       StorageError::Kind::serialization, ""},
      {"UPDATE model_family_members SET roles_json='[{}]'", StorageError::Kind::serialization, ""},
  };
  const auto id = refresh_ok(codex_catalog(), "Codex", {"m1"}, codex_v1);
  for (const auto& c : cases) {
    // The damage is made and read on one connection, because another would not see uncommitted
    // changes. Rolling back before the checks restores the rows for the next case.
    auto broken = connection();
    ASSERT_TRUE(broken.execute_script("BEGIN;" + c.setup));
    auto loaded = catalog::load_family(broken, id);
    ASSERT_TRUE(broken.execute_script("ROLLBACK"));
    ASSERT_FALSE(loaded) << c.setup;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.setup << ": " << loaded.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(loaded.error().display(), c.display);
    }
  }
  // Tombstoned families load; an unknown id is none.
  exec("UPDATE model_families SET lifecycle_state='tombstoned'");
  auto tombstoned = load(id);
  ASSERT_TRUE(tombstoned && *tombstoned);
  auto missing = load(ModelFamilyId::unchecked(999));
  // An unknown id is a successful read with nothing in it, so the outer check has to pass before
  // the inner one fails.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Active families take positions from the given list, and tombstoned ones are numbered after them.
TEST_F(FamiliesTest, RewritePositionsPutsTombstonedFamiliesAfterTheGivenOrder) {
  exec(
      "INSERT INTO model_families(id,name,kind,enabled,position) VALUES (3,'C','custom',1,4),(7,'G','custom',1,9);"
      "INSERT INTO model_families(id,name,kind,enabled,position,lifecycle_state) VALUES "
      "(5,'E','custom',0,0,'tombstoned'),(6,'F','custom',0,2,'tombstoned')");
  auto tx = store->pool().begin_write_sync();
  ASSERT_TRUE(tx);
  // Names both active families in the reverse of their stored order, 3 at position 4 and 7 at
  // position 9, so the result must come from this list.
  const std::vector<ModelFamilyId> order = {ModelFamilyId::unchecked(7), ModelFamilyId::unchecked(3)};
  auto done = catalog::rewrite_family_positions(*tx, order);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(tx->commit());
  // 7 and 3 take 0 and 1. The tombstoned 5 and 6 keep their relative order and move from 0 and 2
  // to 2 and 3, leaving no gap or duplicate.
  EXPECT_EQ(rows("SELECT id,position FROM model_families ORDER BY position"), (Rows{"7|0", "3|1", "5|2", "6|3"}));
}

// Checks a pure mapping from a recovery row to the notice shown for it; no tables are read.
TEST_F(FamiliesTest, FamiliesNeedingSetupUseTheProvidersOwnReasonWhenDisconnected) {
  using catalog::FamilyRecoveryRow;
  const auto id = ModelFamilyId::unchecked(4);
  struct Case {
    FamilyRecoveryRow row;
    std::string code;
    std::string message;
  };
  // While connected, the stored "x" and "y" are ignored for the fixed no-models text. When
  // disconnected, the provider's reason is used if code and message are both present; with the
  // message missing, the stored code is dropped too, so code and text stay a pair.
  const std::vector<Case> cases = {
      {{id, "Codex", "codex", true, "x", "y"},
       "provider_no_eligible_execution_models",
       "This model family needs model setup. Its provider has no models eligible for agent execution. Refresh the "
       "provider's models."},
      {{id, "Codex", "codex", false, "signed_out", "Sign in again."}, "signed_out", "Sign in again."},
      {{id, "Codex", "codex", false, "signed_out", std::nullopt},
       "provider_disconnected",
       "This model family's provider is not connected. Reconnect it in Settings."},
  };
  for (const auto& c : cases) {
    const auto setup = catalog::family_model_setup(c.row);
    EXPECT_EQ(setup.family_id, id);
    EXPECT_EQ(setup.family_name, "Codex");
    EXPECT_EQ(setup.provider_id, ProviderId("codex"));
    EXPECT_EQ(setup.reason.code, c.code);
    EXPECT_EQ(setup.reason.message, c.message);
  }
}

// Writers on two store handles over one file, each queueing its refreshes
// through its own write road, race the same provider through three policy
// versions.
TEST_F(FamiliesTest, ParallelRefreshesOfOneProviderKeepOneFamilyPerPolicyAndContiguousPositions) {
  // Opening the same file again gives a second handle with its own writes, so the race goes
  // through SQLite's locking and not just through one handle's queue.
  auto second = SqliteProductStore::open(path(), {.blocking = blocking});
  ASSERT_TRUE(second) << second.error().display();
  // A gap before the first family (which opening would refuse): every
  // refresh renumbers the order.
  exec("INSERT INTO model_families(name,kind,enabled,position) VALUES ('Mine','custom',1,5)");
  // Threads 0 and 2 use the first handle, 1 and 3 the second, so writers compete within a handle
  // and across handles.
  const std::vector<SqliteProductStore*> stores = {store.get(), &*second};
  // Twelve is a multiple of three, so a thread asks for each policy version four times; the four
  // threads make 48 refreshes.
  constexpr int per_thread = 12;
  std::vector<std::thread> threads;
  // Sized before the threads start and given one slot per thread, so the writers need no lock and
  // the slots never move.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      auto writer = [&]() -> boost::asio::awaitable<void> {
        for (int k = 0; k < per_thread; ++k) {
          // For k = 0 the threads ask for versions 1, 2, 3 and 1, and each step shifts them by
          // one, so competing writers keep replacing one another's family.
          const FamilyPolicyReference policy{"codex-default-family", static_cast<std::uint32_t>(1 + (t + k) % 3)};
          const auto catalog = codex_catalog();
          // Alternating the first model changes the members when a family is refreshed again, so
          // member rows are rewritten during the race as well.
          const std::vector<std::string> models = {k % 2 == 0 ? "m1" : "m2", "m3"};
          // Captures catalog, policy and models by reference. They live in the coroutine, which
          // stays suspended at the co_await until the write is done.
          auto work = [&](vostrek::sqlite::Session& tx) {
            vostrek::app_server::product::SystemFamilySnapshot family{"", "Codex", models};
            return catalog::replace_system_family(tx, catalog, family, policy, true);
          };
          auto done = co_await stores[t % 2]->write<ModelFamilyId>(work);
          // Keeps a thread's first failure, since later ones may just follow from it.
          if (!done && failures[t].empty()) failures[t] = done.error().display();
        }
      };
      boost::asio::co_spawn(io, writer, boost::asio::detached);
      io.run();
    });
  }
  // The failures and the tables are read after the join, when no writer can still be running.
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  // Four families are 'Mine' and one per policy version. A minimum of 0, a maximum of 3 and four
  // distinct values together prove that positions are contiguous.
  EXPECT_EQ(rows("SELECT COUNT(*),MIN(position),MAX(position),COUNT(DISTINCT position) FROM model_families"),
            (Rows{"4|0|3|4"}));
  // More than one row for a version would mean that two writers both found none and each inserted
  // one.
  EXPECT_EQ(rows("SELECT policy_version,COUNT(*) FROM model_families WHERE managed_provider_id='codex' "
                 "GROUP BY policy_id,policy_version ORDER BY policy_version"),
            (Rows{"1|1", "2|1", "3|1"}));
  // 'Mine' and a single managed family. Which version that is depends on the writer that came
  // last, so it is not asserted.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM model_families WHERE lifecycle_state='active'"), (Rows{"2"}));
  // 'Mine' has moved from 5 to the front. The managed family is plain "Codex" because tombstoned
  // families of that name do not force a suffix.
  EXPECT_EQ(rows("SELECT name FROM model_families WHERE lifecycle_state='active' ORDER BY position"),
            (Rows{"Mine", "Codex"}));
  // Lists families whose member positions do not run from 0 without a gap: with two members the
  // highest must be 1. An empty result is the pass.
  EXPECT_EQ(rows("SELECT family_id,COUNT(*),MAX(position) FROM model_family_members GROUP BY family_id "
                 "HAVING COUNT(*)<>MAX(position)+1"),
            Rows{});
}

// Builds its rows directly through the shared catalog fixture, which allows families that a
// refresh would not produce, such as one without members.
class FamilyResolvesTest : public catalog_fixture::CatalogTest {};

// A family resolves when its orchestrator, used as a selection under the given harness, passes the
// selection check; other members cannot stand in for it.
TEST_F(FamilyResolvesTest, OnlyAnOrchestratorThatPassesTheSelectionCheckResolves) {
  using namespace catalog_fixture;
  insert_harness(session(), {.name = "h"});
  insert_provider(session(), {.id = "openai"});
  insert_model(session(), {.provider_id = "openai", .model_id = "a"});
  insert_model(session(), {.provider_id = "openai", .model_id = "b", .order = 1});
  insert_model(session(), {.provider_id = "openai",
                           .model_id = "gone",
                           .order = 2,
                           .available = false,
                           .reason = Reason{"model_not_reported", "Gone."}});
  allow_provider(session(), "h", "openai");
  // The orchestrator sits at position 1, behind a member given no role, so a lookup that took the
  // first member would pick the wrong model.
  const auto leads = insert_family(session(), {.name = "Leads"});
  insert_member(session(), leads, 0, "openai", "b");
  insert_member(session(), leads, 1, "openai", "a", orchestrator_roles);
  // The role name is matched with its case, so "Orchestrator" does not count and the family has no
  // lead.
  const auto leaderless = insert_family(session(), {.name = "Leaderless"});
  insert_member(session(), leaderless, 0, "openai", "a", R"([{"name":"Orchestrator"},{"name":"helper"}])");
  // The orchestrator is unavailable. The usable second member must not take its place, so the
  // family does not resolve.
  const auto stale = insert_family(session(), {.name = "Stale"});
  insert_member(session(), stale, 0, "openai", "gone", orchestrator_roles);
  insert_member(session(), stale, 1, "openai", "a");
  const auto empty = insert_family(session(), {.name = "Empty"});

  struct Case {
    std::string harness;
    std::int64_t family;
    bool resolves;
  };
  const std::vector<Case> cases = {
      {"h", leads, true},  {"h", leaderless, false},  {"h", stale, false},
      {"h", empty, false}, {"missing", leads, false}, {"h", 999, false},
  };
  for (const auto& c : cases) {
    // An unknown harness or family answers false and not an error, which is why success is
    // asserted before the value is compared.
    auto resolves = catalog::family_resolves_on(session(), c.harness, ModelFamilyId::unchecked(c.family));
    ASSERT_TRUE(resolves) << resolves.error().display();
    EXPECT_EQ(*resolves, c.resolves) << c.harness << " " << c.family;
  }
}

}  // namespace families_test

// The active-name index is the last guard of a family's name: a creation or
// rename that passed the service's own check but lost the race to another
// write is the catalog's duplicate-name refusal, not a database failure.

namespace family_edits_test {

namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using families_fixture::CatalogStoreTest;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::storage::StorageError;

// One provider with one model is enough here, since the tests are about names and the members just
// have to be valid.
class FamilyEdits : public CatalogStoreTest {
 protected:
  void SetUp() override {
    CatalogStoreTest::SetUp();
    add_models("codex", {"m1"});
  }
  const std::vector<ModelFamilyMember> members = {
      {.roles = {{.name = "orchestrator"}}, .provider_id = ProviderId("codex"), .model_id = "m1", .position = 0}};
};

// An error of another kind becomes a text that starts differently, so a plain database failure
// shows up as a readable mismatch instead of a null dereference.
std::string refusal_code(const StorageError& error) {
  const auto* catalog_error = error.get_if<StorageError::Catalog>();
  return catalog_error ? std::string(catalog_error->error.code()) : "not a catalog error: " + error.display();
}

TEST_F(FamilyEdits, ALostRaceOnTheActiveNameIsTheDuplicateNameRefusal) {
  // One session is enough to imitate the lost race: the functions are called without the service's
  // check, so the second creation arrives as if another writer had just taken the name.
  auto session = connection();
  auto first = catalog::create_model_family_on(session, "Fast", members, true);
  ASSERT_TRUE(first) << first.error().display();
  // "fast" and "Fast" differ in case alone, so the refusal shows that the index ignores case.
  auto second = catalog::create_model_family_on(session, "fast", members, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(refusal_code(second.error()), "model_family_name_duplicate");
  EXPECT_EQ(second.error().display(), "product catalog is invalid: A model family with this name already exists.");

  auto other = catalog::create_model_family_on(session, "Slow", members, true);
  ASSERT_TRUE(other) << other.error().display();
  // Renaming takes a different statement from creating, so its clash has to be translated into the
  // same refusal separately.
  auto renamed = catalog::update_model_family_on(session, {.id = *other, .name = "FAST", .enabled = true});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(refusal_code(renamed.error()), "model_family_name_duplicate");

  // A tombstoned family frees its name.
  ASSERT_TRUE(catalog::delete_model_family_on(session, *first).value_or(false));
  // The spelling refused a moment ago is now accepted, since the index covers active families and
  // the holder of the name has been deleted.
  EXPECT_TRUE(catalog::create_model_family_on(session, "FAST", members, true));
}

}  // namespace family_edits_test
