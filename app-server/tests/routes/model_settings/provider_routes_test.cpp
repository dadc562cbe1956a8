// Provider definitions and catalog publications from the outside
// publishers, with the managed family the product derives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/catalog_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_provider_routes_test {

using nlohmann::json;

using ProviderRoutes = CatalogRoutes;

// The parentheses matter: json(definitions) turns the vector into one array, while braces could be
// read as an initializer list and wrap it in a second array. The definitions PUT takes an array
// even for a single entry.
std::string list(const std::vector<json>& definitions) { return json(definitions).dump(); }

// The cases run as a chain on one server, each starting from what the last accepted request left.
// "p" goes active, removal_pending, tombstoned, and each accepted move adds one to its generation:
// 1, 2, 3. Refused requests sit between the steps and must leave the state as they found it.
TEST_F(ProviderRoutes, TheLifecycleMovesOnlyForward) {
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("p")}))), "204 ");
  // A definition alone connects nothing: the new row starts disconnected with a reason already
  // filled in, refreshed_at 0 and generation 1.
  EXPECT_EQ(rows("SELECT connected,unavailable_reason_code,unavailable_reason_message,refreshed_at,"
                 "connection_generation FROM model_providers WHERE id='p'"),
            std::vector<std::string>{"0|provider_disconnected|The provider is not connected.|0|1"});
  // Shared by the refused moves of a provider that already exists. A new provider that is not
  // active gets the same code with its own message.
  const std::string invalid_move =
      "422 " + catalog_refusal("provider_lifecycle_invalid", "Provider lifecycle transition is invalid.");
  struct Case {
    const char* name;
    std::vector<json> definitions;
    // Status, a space and the body, so an accepted request with no body reads "204 " with the
    // trailing space.
    std::string answer;
    std::string stored;  // state|generation of "p"
  };
  // Matches the stored "p" in id and lifecycle state and differs in the access contract, so the
  // refusal can come only from the identity check.
  json moved = definition("p");
  moved["accessContract"] = "other@1";
  // Sent while "p" is removal_pending, when a tombstone is the legal next step. The refusal
  // therefore comes from the credential reference and not from the move, and the same request
  // without it passes right after.
  json tombstoned_with_credential = definition("p", "tombstoned");
  tombstoned_with_credential["credentialReference"] = "keychain:p";
  // Two spaces are not an empty string, so this entry is refused only if the label is judged
  // without its whitespace.
  json unlabelled = definition("q");
  unlabelled["label"] = "  ";
  // The order is part of the test. "back to active" needs "p" in removal_pending; placed earlier
  // it would repeat the "unchanged" case and be accepted. A new row must expect the state that the
  // last accepted row above it stored.
  const std::vector<Case> cases = {
      {"unchanged", {definition("p")}, "204 ", "active|1"},
      {"straight to tombstoned", {definition("p", "tombstoned")}, invalid_move, "active|1"},
      {"a new provider that is not active",
       {definition("n", "removal_pending")},
       "422 " + catalog_refusal("provider_lifecycle_invalid", "New provider definitions must be active."),
       "active|1"},
      {"another access contract",
       {moved},
       "422 " + catalog_refusal("provider_identity_immutable",
                                "Provider adapter, endpoint, and access contract cannot be changed."),
       "active|1"},
      {"a blank label",
       {unlabelled},
       "422 " + catalog_refusal("provider_definition_invalid",
                                "Provider definitions require unique ids and non-empty labels."),
       "active|1"},
      {"an id twice",
       {definition("a"), definition("a")},
       "422 " + catalog_refusal("provider_definition_invalid",
                                "Provider definitions require unique ids and non-empty labels."),
       "active|1"},
      {"a padded adapter",
       {definition("a", "active", "x ")},
       "422 " +
           catalog_refusal("stable_id_invalid", "adapterId: must be a non-empty string without surrounding whitespace"),
       "active|1"},
      {"a third entry failing",
       {definition("a"), definition("b"), definition("p", "tombstoned")},
       invalid_move,
       "active|1"},
      {"to removal_pending", {definition("p", "removal_pending")}, "204 ", "removal_pending|2"},
      {"back to active", {definition("p")}, invalid_move, "removal_pending|2"},
      {"tombstoned with a credential",
       {tombstoned_with_credential},
       "422 " + catalog_refusal("provider_lifecycle_shape_invalid", "Provider lifecycle metadata is inconsistent."),
       "removal_pending|2"},
      {"to tombstoned", {definition("p", "tombstoned")}, "204 ", "tombstoned|3"},
      {"out of tombstoned", {definition("p", "removal_pending")}, invalid_move, "tombstoned|3"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted cases change what the next refusal has to
    // preserve.
    const std::string before = catalog_tables();
    EXPECT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list(c.definitions))), c.answer) << c.name;
    // Checked after refusals as well as accepted requests, so a wrong move shows up at the case
    // that made it.
    EXPECT_EQ(rows("SELECT lifecycle_state,connection_generation FROM model_providers WHERE id='p'"),
              std::vector<std::string>{c.stored})
        << c.name;
    // Only refusals must leave the tables untouched. The "unchanged" case is accepted too, and is
    // held just to its state and generation.
    if (c.answer != "204 ") {
      EXPECT_EQ(catalog_tables(), before) << c.name;
    }
  }
  // "a" and "b" were valid entries in a list refused for its third entry, and "a" also came twice
  // in one list. A count of zero shows that a list is stored whole or not at all.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM model_providers WHERE id IN ('a','b','n')"), std::vector<std::string>{"0"});
}

TEST_F(ProviderRoutes, ALegacyRowTakesItsIdentityOnceAndTheGuardsHoldRemoval) {
  // A row from before adapters were recorded.
  execute("UPDATE model_providers SET adapter_id='legacy',access_contract='secret@1' WHERE id='codex'");
  // The stored adapter is "legacy" and the request names "codex-subscription". For a row with a
  // recorded adapter such a difference is refused, so the 204 shows that a legacy row may still
  // take one.
  json codex = definition("codex", "active", "codex-subscription");
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list({codex}))), "204 ");
  // The row now holds "codex-subscription", so a second change of adapter meets the normal
  // identity check.
  json again = codex;
  again["adapterId"] = "openai-api";
  EXPECT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list({again}))),
            "422 " + catalog_refusal("provider_identity_immutable",
                                     "Provider adapter, endpoint, and access contract cannot be changed."));
  // The default provider cannot leave.
  EXPECT_EQ(
      answer(publisher("PUT", "/api/internal/provider-definitions",
                       list({definition("codex", "removal_pending", "codex-subscription")}))),
      "422 " + catalog_refusal("default_provider_removal_blocked", "Change the default provider before removing it."));
  seed_openai();
  // "openai" is now the default provider and its family the default family.
  execute("UPDATE product_model_preferences SET default_provider_id='codex'");
  // The default provider is "codex" again while family 1, managed for "openai", is still the
  // default family. That takes the provider guard out of the way, and the family guard must refuse
  // by itself.
  EXPECT_EQ(
      answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("openai", "removal_pending")}))),
      "422 " + catalog_refusal("default_family_provider_removal_blocked",
                               "Change the default model family before removing this provider."));
  // With no default family and another default provider, neither guard applies to "openai" any
  // more.
  execute("UPDATE product_model_preferences SET default_family_id=NULL");
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("openai", "removal_pending")}))),
      "204 ");
  // Starting the removal already tombstones the managed family. It is disabled and has no cause,
  // unlike a family tombstoned for lack of eligible models, which stays enabled and names its
  // cause.
  EXPECT_EQ(rows("SELECT lifecycle_state,enabled,tombstone_cause FROM model_families WHERE id=1"),
            std::vector<std::string>{"tombstoned|0|NULL"});
  // A running attempt of the provider holds the last step.
  execute("PRAGMA foreign_keys=OFF");
  // The attempt refers to an interaction 77 that this test never creates, hence the foreign keys
  // switched off above. It names "openai", has the outcome "running" and sets no
  // native_wait_ended_at.
  execute(
      "INSERT INTO interaction_attempts (interaction_id,attempt_number,started_at,family_id,family_revision,"
      "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
      "adapter_id,adapter_implementation_version,model_id,access_contract,outcome) VALUES (77,1,'0',1,1,"
      "'codex-basic',1,'d','openai','openai-api',0,'m1','secret@1','running')");
  const std::string before = catalog_tables();
  EXPECT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("openai", "tombstoned")}))),
            "422 " + catalog_refusal("provider_execution_drain_incomplete",
                                     "Provider removal cannot finish while an execution attempt is running."));
  EXPECT_EQ(catalog_tables(), before);
  // The outcome stays "running"; only the end of the native wait is filled in. The next request
  // passes, so this column is enough to release the provider, whatever the outcome still says.
  execute("UPDATE interaction_attempts SET native_wait_ended_at='1'");
  EXPECT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("openai", "tombstoned")}))),
            "204 ");
}

// Staging creates a provider and publishes its first catalog in one request. The refusals come
// first and use the id "fresh" or one already taken, so the accepted request later also proves
// that they left nothing behind.
TEST_F(ProviderRoutes, AStagedProviderArrivesWithItsCatalogAndNeverMovesTheDefaults) {
  seed_openai();
  const auto staged = [&](const json& definition_entry, const json& catalog) {
    return answer(publisher("POST", "/api/internal/provider-definitions/staged",
                            json{{"definition", definition_entry}, {"catalog", catalog}}.dump()));
  };
  // A provider that does not exist yet has no connection generation to follow, so the staged
  // catalog goes without that member.
  json catalog = publication("fresh", 0, {model("f1", 0)});
  catalog.erase("connectionGeneration");
  // Harness, provider and family as the seed leaves them, compared again once a second provider
  // with its own family exists.
  const std::string defaults = "codex-basic|openai|1";
  const std::string stored_defaults =
      "SELECT default_harness_configuration_name,default_provider_id,default_family_id FROM product_model_preferences";
  EXPECT_EQ(staged(definition("openai"), publication("openai", 0, {model("m1", 0)})),
            "422 " + catalog_refusal("provider_definition_exists", "Provider definition already exists."));
  // The reason is supplied so that the catalog is a complete disconnected one, and the refusal is
  // about the connection and not about a missing member.
  json disconnected = catalog;
  disconnected["connected"] = false;
  disconnected["unavailableReason"] = {{"code", "x"}, {"message", "y"}};
  EXPECT_EQ(
      staged(definition("fresh"), disconnected),
      "422 " + catalog_refusal("provider_disconnected", "A provider must be connected before it can be created."));
  // The catalog still names "fresh" while the definition says "other"; the two ids have to agree.
  EXPECT_EQ(staged(definition("other"), catalog),
            "422 " + catalog_refusal("provider_definition_invalid",
                                     "Staged provider identity must match its catalog and be active."));
  json unlabelled = definition("fresh");
  unlabelled["label"] = " ";
  EXPECT_EQ(staged(unlabelled, catalog),
            "422 " + catalog_refusal("provider_definition_invalid",
                                     "Provider definitions require unique ids and non-empty labels."));
  // Had a refusal above stored "fresh", this would be answered with provider_definition_exists
  // instead of 201.
  EXPECT_EQ(staged(definition("fresh"), catalog), "201 ");
  // The family name is the catalog's label followed by " defaults": "fresh catalog" gives "fresh
  // catalog defaults". It takes id 2, after openai's family 1.
  EXPECT_EQ(rows("SELECT name,kind,managed_provider_id FROM model_families WHERE id=2"),
            std::vector<std::string>{"fresh catalog defaults|system|fresh"});
  EXPECT_EQ(rows(stored_defaults), std::vector<std::string>{defaults});
  // The array form reads the same.
  json second = catalog;
  // In the array form position decides the meaning: the definition comes first and its catalog
  // second.
  second["providerId"] = "array";
  EXPECT_EQ(answer(publisher("POST", "/api/internal/provider-definitions/staged",
                             json::array({definition("array"), second}).dump())),
            "201 ");
}

// The steps build on each other, and each publication has to name the generation stored at that
// moment: 1 before the reconnect, 2 after it, 3 after the sign-out. Adding or removing a
// connection event shifts the number in every later step.
TEST_F(ProviderRoutes, PublicationsFollowTheConnectionGenerationAndDeriveTheManagedFamily) {
  seed_openai();
  const auto publish = [&](const json& body) {
    return answer(publisher("PUT", "/api/internal/provider-catalog", body.dump()));
  };
  const auto provider_row = [&] {
    return rows(
               "SELECT connected,unavailable_reason_code,unavailable_reason_message,connection_generation "
               "FROM model_providers WHERE id='openai'")
        .front();
  };
  // A reconnect raises the generation by one; a result taken before it loses.
  json reconnected = publication("openai", 1, {model("m1", 0), model("m2", 1)});
  reconnected["connectionEvent"] = "reconnected";
  EXPECT_EQ(publish(reconnected), "204 ");
  // Connecting clears both reason columns. The body named generation 1, the one it started from,
  // and the row now holds 2.
  EXPECT_EQ(provider_row(), "1|NULL|NULL|2");
  std::string before = catalog_tables();
  // Names generation 1 while 2 is stored, so the result is refused although its catalog is well
  // formed.
  EXPECT_EQ(publish(publication("openai", 1, {model("m1", 0)})),
            "422 " + catalog_refusal("provider_connection_superseded",
                                     "The provider connection changed after this catalog result started."));
  EXPECT_EQ(catalog_tables(), before);

  // An incoming system family is replaced by the derived one; an unreported
  // model keeps its row, unavailable.
  json with_family = publication("openai", 2, {model("m2", 0), model("m3", 1)});
  // The incoming family lists m3 alone under the name "Mine". Neither the name nor the short
  // member list may show up in family 1 below.
  with_family["systemFamily"] = {{"key", "mine"}, {"name", "Mine"}, {"modelIds", {"m3"}}};
  EXPECT_EQ(publish(with_family), "204 ");
  // The reconnect had reported m1 and m2. This catalog reports m2 and m3, so m1 turns unavailable,
  // m2 stays and m3 is added.
  EXPECT_EQ(rows("SELECT model_id,available,unavailable_reason_code FROM provider_models WHERE provider_id='openai' "
                 "ORDER BY model_id"),
            (std::vector<std::string>{"m1|0|model_not_reported", "m2|1|NULL", "m3|1|NULL"}));
  // m1 remains a member although it is unavailable: the derived family is not cut down to the
  // models of the latest catalog.
  EXPECT_EQ(rows("SELECT f.name,f.policy_id,f.policy_version,group_concat(m.model_id) FROM model_families f "
                 "JOIN model_family_members m ON m.family_id=f.id WHERE f.id=1 GROUP BY f.id"),
            std::vector<std::string>{"openai catalog defaults|provider-default-family|1|m1,m2,m3"});

  // Signed out without a reason: the stored reason, the family kept.
  json signed_out = publication("openai", 2, {}, false);
  // A sign-out moves the generation as a reconnect does: the body names 2 and the row ends at 3.
  signed_out["connectionEvent"] = "signed-out";
  EXPECT_EQ(publish(signed_out), "204 ");
  EXPECT_EQ(provider_row(), "0|provider_disconnected|The provider is not connected.|3");
  // Being signed out is no reason to tombstone the family. The next step, connected but with its
  // one model unavailable, does so.
  EXPECT_EQ(rows("SELECT lifecycle_state FROM model_families WHERE id=1"), std::vector<std::string>{"active"});

  // Connected without an eligible model: the family waits for model setup.
  EXPECT_EQ(publish(publication("openai", 3, {model("m2", 0, false)})), "204 ");
  EXPECT_EQ(rows("SELECT unavailable_reason_code FROM model_providers WHERE id='openai'"),
            std::vector<std::string>{"provider_no_eligible_execution_models"});
  // The cause is recorded and enabled stays 1, which sets this apart from the family of a provider
  // being removed.
  EXPECT_EQ(rows("SELECT lifecycle_state,tombstone_cause,enabled FROM model_families WHERE id=1"),
            std::vector<std::string>{"tombstoned|no_eligible_models|1"});

  struct Case {
    const char* name;
    json body;
    std::string answer;
  };
  // This body and the next name the current generation 3, so neither can be refused as superseded.
  // What is wrong is the event, which contradicts the connected flag.
  json reconnect_disconnected = publication("openai", 3, {}, false);
  reconnect_disconnected["connectionEvent"] = "reconnected";
  json sign_out_connected = publication("openai", 3, {model("m2", 0)});
  sign_out_connected["connectionEvent"] = "signed-out";
  // The two m2 entries differ in their order, so the id alone makes a duplicate. The unknown
  // provider is the one case answered with 404 and a plain error without a code.
  const std::vector<Case> cases = {
      {"reconnect with a disconnected catalog", reconnect_disconnected,
       "422 " + catalog_refusal("provider_connection_event_invalid",
                                "A completed reconnect must publish a connected catalog.")},
      {"sign-out with a connected catalog", sign_out_connected,
       "422 " +
           catalog_refusal("provider_connection_event_invalid", "A sign-out must publish a disconnected catalog.")},
      {"an unknown provider", publication("nobody", 1, {}), R"(404 {"error":"Not found: provider nobody"})"},
      {"a repeated model", publication("openai", 3, {model("m2", 0), model("m2", 1)}),
       "422 " + catalog_refusal("provider_model_duplicate", "provider snapshot contains a duplicate model ID")},
  };
  for (const Case& c : cases) {
    before = catalog_tables();
    EXPECT_EQ(publish(c.body), c.answer) << c.name;
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("other"), definition("other2")}))),
      "204 ");
  // The default family waits for model setup: while it is the default, no
  // provider could pass the removal guard.
  execute("UPDATE product_model_preferences SET default_family_id=NULL");
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-definitions", list({definition("other", "removal_pending")}))),
      "204 ");
  // Moving "other" to removal_pending raised its generation from 1 to 2. The body names 2, so the
  // refusal is about the lifecycle and not about a stale connection.
  EXPECT_EQ(
      publish(publication("other", 2, {})),
      "422 " + catalog_refusal("provider_not_active", "Only active provider definitions can publish model catalogs."));
}

// Only a connection change moves the generation: two results under one
// generation both apply, the later one as it was published.
TEST_F(ProviderRoutes, TwoPublicationsUnderOneGenerationBothApplyAndTheLaterWins) {
  seed_openai();
  const auto publish = [&](const json& body) {
    return answer(publisher("PUT", "/api/internal/provider-catalog", body.dump()));
  };
  // COALESCE writes "-" for a model without a reason, so each row shows whether one is stored.
  const auto models = [&] {
    return rows(
        "SELECT model_id,label,available,COALESCE(unavailable_reason_code,'-') FROM provider_models "
        "WHERE provider_id='openai' ORDER BY model_id");
  };
  // Leaves out m2, which the seed had published; the second catalog leaves out m1 and reports m3
  // as unavailable.
  json first = publication("openai", 1, {model("m1", 0), model("m3", 1)});
  first["label"] = "first catalog";
  json second = publication("openai", 1, {model("m2", 0), model("m3", 1, false)});
  second["label"] = "second catalog";
  ASSERT_EQ(publish(first), "204 ");
  EXPECT_EQ(models(),
            (std::vector<std::string>{"m1|m1 label|1|-", "m2|m2 label|0|model_not_reported", "m3|m3 label|1|-"}));
  ASSERT_EQ(publish(second), "204 ");
  // m1 is missing from the second catalog and becomes model_not_reported, while m2 comes back. m3
  // was reported, but as unavailable, so it keeps the reason from its own entry.
  EXPECT_EQ(models(), (std::vector<std::string>{"m1|m1 label|0|model_not_reported", "m2|m2 label|1|-",
                                                "m3|m3 label|0|model_offline"}));
  // Neither body carries a connectionEvent, so the generation stays 1 and the second request is
  // not superseded by the first.
  EXPECT_EQ(rows("SELECT connection_generation FROM model_providers WHERE id='openai'"), std::vector<std::string>{"1"});
  // The label of a catalog does not replace the one from the provider's definition.
  EXPECT_EQ(rows("SELECT label FROM model_providers WHERE id='openai'"), std::vector<std::string>{"openai provider"});
}

// Two failures follow each other: a policy that does not exist, then a write the database refuses.
// Standard error is read line by line, so the requests must stay in the order of the expected
// lines.
TEST_F(ProviderRoutes, FailedReconciliationsSayWhatIsKeptOnStandardError) {
  seed_openai();
  const std::string tables = catalog_tables();
  // A harness that names an unknown version of the adapter's policy.
  execute("UPDATE product_harnesses SET family_policy_id='provider-default-family',family_policy_version=9");
  // A second snapshot, because the edit to the harness is itself a change that the comparison
  // after the refusal must not count.
  const std::string with_policy = catalog_tables();
  EXPECT_EQ(
      answer(publisher("PUT", "/api/internal/provider-catalog", publication("openai", 1, {model("m1", 0)}).dump())),
      "422 " + catalog_refusal("family_policy_unknown", "Unknown model-family policy provider-default-family@9."));
  // The text after "will retry:" is the message the client got in the 422.
  EXPECT_EQ(server.process().read_stderr_line(),
            "managed family policy provider-default-family@9 for provider openai could not be applied; the prior "
            "family/default remains and the next refresh will retry: Unknown model-family policy "
            "provider-default-family@9.");
  EXPECT_EQ(catalog_tables(), with_policy);
  execute("UPDATE product_harnesses SET family_policy_id=NULL,family_policy_version=NULL");
  EXPECT_EQ(catalog_tables(), tables);

  // Fires on updates, not on inserts. m1 already has a row from the seed, so publishing it again
  // runs into the trigger.
  execute("CREATE TRIGGER frozen BEFORE UPDATE ON provider_models BEGIN SELECT RAISE(ABORT,'frozen'); END");
  const auto failed =
      publisher("PUT", "/api/internal/provider-catalog", publication("openai", 1, {model("m1", 0)}).dump());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // 1811 is SQLite's extended code for a constraint raised by a trigger, which is what
  // RAISE(ABORT) produces. The client sees a 500, while the detail goes to standard error.
  EXPECT_EQ(server.process().read_stderr_line(),
            "managed catalog reconciliation for provider openai failed; the prior family/default transaction was "
            "retained and the next refresh will retry: database operation failed: frozen (SQLite code 1811)");
  execute("DROP TRIGGER frozen");
  EXPECT_EQ(catalog_tables(), tables);
}

}  // namespace routes_provider_routes_test
}  // namespace vostrek::app_server::testing
