// The settings view, the provider definitions list, the defaults and the
// two selection helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/catalog_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_settings_view_test {

using nlohmann::json;

using SettingsView = CatalogRoutes;

TEST_F(SettingsView, TheViewAnswersEveryMemberAndNoPermissionWithoutTheRuntime) {
  seed_openai();
  // A const json has no defined result for operator[] on an absent key, so the members read below
  // must all be present in the body, also those whose value is null.
  const json view = settings();
  EXPECT_EQ(view["defaults"], (json{{"harnessId", "codex-basic"}, {"providerId", "openai"}, {"familyId", 1}}));
  ASSERT_EQ(view["harnesses"].size(), 1u);
  EXPECT_EQ(view["harnesses"][0]["id"], "codex-basic");
  EXPECT_EQ(view["harnesses"][0]["available"], true);
  // Availability and permission are separate: the same harness is available, yet without the
  // runtime options it has no permission profile to offer.
  EXPECT_EQ(view["harnesses"][0]["permissionAvailable"], false);
  ASSERT_EQ(view["providers"].size(), 2u);  // the migration's "codex" row is disconnected but active
  EXPECT_EQ(view["families"].size(), 1u);
  EXPECT_EQ(view["families"][0]["name"], "openai catalog defaults");
  EXPECT_EQ(view["defaultFamilyRecovery"], nullptr);
  EXPECT_EQ(view["familiesNeedingModelSetup"], json::array());

  // The read-only token reads the view; a bearer token alone does not.
  EXPECT_EQ(desktop("GET", "/api/model-settings", {}, read_only_token)->status, 200);
  EXPECT_EQ(answer(publisher("GET", "/api/model-settings")), "401 " + std::string(unauthorized_body));
}

// "zeta" is sent before "alpha", so the expected order cannot come from insertion. "codex" leads
// although its id sorts after "alpha", so it does not come from the id either.
TEST_F(SettingsView, TheDefinitionsListShowsEveryLifecycleStateByLabel) {
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions",
                             json::array({definition("zeta"), definition("alpha")}).dump())),
            "204 ");
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions",
                             json::array({definition("zeta", "removal_pending")}).dump())),
            "204 ");
  const auto listed = publisher("GET", "/api/internal/provider-definitions");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  const json definitions = json::parse(listed->body);
  // The entry is cut from the raw body, because parsing into nlohmann::json sorts the members by
  // name and would hide the order in which they were sent.
  const auto second_entry = listed->body.find(R"({"id":"alpha")");
  std::vector<std::string> seen;
  for (const json& entry : definitions) {
    seen.push_back(entry["id"].get<std::string>() + ":" + entry["lifecycleState"].get<std::string>() + ":" +
                   std::to_string(entry["connectionGeneration"].get<std::int64_t>()));
  }
  // The move to removal_pending raised zeta's generation to 2; the other two stay at 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"codex:active:1", "alpha:active:1", "zeta:removal_pending:2"}));
  // Runs from the start of the entry up to and including its first closing brace, which is the
  // entry's end because it holds no nested object.
  EXPECT_EQ(listed->body.substr(second_entry, listed->body.find('}', second_entry) + 1 - second_entry),
            R"({"id":"alpha","adapterId":"openai-api","label":"alpha provider","endpoint":null,)"
            R"("accessContract":"secret@1","credentialReference":null,"lifecycleState":"active",)"
            R"("removedAt":null,"connectionGeneration":1})");
  // Only active providers reach the view.
  std::vector<std::string> active;
  // Kept in a variable because the loop below walks a reference into it. Looping over
  // settings()["providers"] directly could leave that reference pointing into a destroyed
  // temporary.
  const json view = settings();
  for (const json& provider : view["providers"]) active.push_back(provider["id"]);
  EXPECT_EQ(active, (std::vector<std::string>{"codex", "alpha"}));
}

// The refusals come first and expect the starting defaults; the accepted cases then form a chain,
// from other with family 2 to openai with family 1 and on to custom family 3. Requests name only
// part of the triple, and the rest comes from the stored defaults or from the named family or
// provider.
TEST_F(SettingsView, DefaultsRequestsStoreThePairTheyLeadTo) {
  seed_openai();
  // A second provider with its own managed family 2, and a custom family 3
  // of openai's models.
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", json::array({definition("other")}).dump())),
            "204 ");
  // Lets "codex-basic" run the models of "other", so that a later request naming only that
  // provider can keep the current harness.
  make_available("codex-basic", "other");
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-catalog", publication("other", 1, {model("o1", 0)}).dump())),
      "204 ");
  const std::string custom = R"({"name":"Mine","members":[{"providerId":"openai","modelId":"m2",)"
                             R"("roles":[{"name":"orchestrator"}]}]})";
  ASSERT_EQ(desktop("POST", "/api/model-families", custom)->status, 201);
  // Starts the flag at 0, so that a stored 1 can only come from one of the requests below.
  execute("UPDATE product_model_preferences SET defaults_modified=0");

  struct Case {
    const char* name;
    std::string body;
    // Left empty where only the status 422 is checked and the body is not compared.
    std::string answer;
    std::string stored;  // harness|provider|family|modified
  };
  const std::string unchanged = "codex-basic|openai|1|0";
  // Family 2 belongs to "other", so naming it together with "openai" is a contradiction, while
  // naming family 1 alone switches the provider along with it. Custom family 3 has no provider of
  // its own to bring and leaves the stored one in place.
  const std::vector<Case> cases = {
      {"nothing named", "{}",
       "422 " +
           json{{"code", "invalid_input"}, {"error", "At least one of harnessId, providerId, or familyId is required."}}
               .dump(),
       unchanged},
      {"a family id of zero", R"({"familyId":0})",
       "422 " + catalog_refusal("model_family_id_invalid", "familyId must be a positive integer"), unchanged},
      {"a padded provider id", R"({"providerId":" other"})",
       "422 " + catalog_refusal("stable_id_invalid",
                                "providerId: must be a non-empty string without surrounding whitespace"),
       unchanged},
      {"an unknown harness", R"({"harnessId":"nope"})",
       "422 " + catalog_refusal("harness_unknown", "Unknown product harness."), unchanged},
      {"a disconnected provider", R"({"providerId":"codex"})",
       "422 " + catalog_refusal("provider_disconnected", "The selected provider is not connected."), unchanged},
      {"another provider's managed family", R"({"providerId":"openai","familyId":2})",
       "422 " +
           catalog_refusal("default_family_provider_mismatch", "The default family belongs to a different provider."),
       unchanged},
      {"a missing family", R"({"familyId":99})",
       "422 " + catalog_refusal("default_family_unavailable", "The selected family is unavailable."), unchanged},
      {"a fraction", R"({"familyId":2.5})", "", unchanged},
      {"a provider brings its managed family", R"({"providerId":"other"})",
       R"(200 {"harnessId":"codex-basic","providerId":"other","familyId":2})", "codex-basic|other|2|1"},
      {"a managed family brings its provider", R"({"familyId":1})",
       R"(200 {"harnessId":"codex-basic","providerId":"openai","familyId":1})", "codex-basic|openai|1|1"},
      {"a custom family keeps the provider", R"({"familyId":3})",
       R"(200 {"harnessId":"codex-basic","providerId":"openai","familyId":3})", "codex-basic|openai|3|1"},
      {"the same values again", R"({"harnessId":"codex-basic","familyId":3})",
       R"(200 {"harnessId":"codex-basic","providerId":"openai","familyId":3})", "codex-basic|openai|3|1"},
  };
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    const auto response = desktop("PUT", "/api/model-settings/defaults", c.body);
    if (c.answer.empty()) {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 422) << c.name;
    } else {
      EXPECT_EQ(answer(response), c.answer) << c.name;
    }
    EXPECT_EQ(rows("SELECT default_harness_configuration_name,default_provider_id,default_family_id,"
                   "defaults_modified FROM product_model_preferences"),
              std::vector<std::string>{c.stored})
        << c.name;
    // Refusals must leave the whole snapshot as it was; an accepted request has its stored row
    // checked above.
    if (response && response->status != 200) {
      EXPECT_EQ(catalog_tables(), before) << c.name;
    }
  }

  // A harness that cannot run the custom family leaves it unresolvable.
  add_harness("idle", false, "openai");
  // Makes the harness available by hand, so that the refusal below cannot be put down to an
  // unavailable harness.
  execute(
      "UPDATE product_harnesses SET available=1,unavailable_reason_code=NULL,unavailable_reason_message=NULL "
      "WHERE configuration_name='idle'");
  // Pairs "idle" with "other", while the stored default family 3 holds a single model of "openai".
  execute(
      "INSERT INTO harness_provider_compatibility (harness_configuration_name,provider_id,all_models) "
      "VALUES ('idle','other',1)");
  // Names only the harness, so the new harness is checked against the family already stored.
  EXPECT_EQ(answer(desktop("PUT", "/api/model-settings/defaults", R"({"harnessId":"idle"})")),
            "422 " + catalog_refusal("default_family_unresolvable",
                                     "The default family must contain a model resolvable by the default harness."));
}

// A request that names only a provider leaves the harness to be chosen, and that choice takes in
// only harnesses with an available permission profile. A request that names both skips the choice,
// which is why the same pair is refused first and accepted afterwards.
TEST_F(SettingsView, AProviderSwitchPicksTheApplicationDefaultHarnessFirstThenByteOrderButNeverAnUnpermittedOne) {
  seed_openai();
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", json::array({definition("other")}).dump())),
            "204 ");
  // Publishing gives "other" its managed family, number 2, which the accepted request at the end
  // brings along.
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-catalog", publication("other", 1, {model("o1", 0)}).dump())),
      "204 ");
  // Only "Zeta" can run "other"'s family, but without the runtime no harness
  // has an available permission profile, so none is chosen for the user.
  add_harness("Zeta", true, "other");
  EXPECT_EQ(answer(desktop("PUT", "/api/model-settings/defaults", R"({"providerId":"other"})")),
            "422 " + catalog_refusal("default_provider_harness_unavailable",
                                     "No available harness can run the selected provider's models."));
  // Named explicitly, it is taken.
  EXPECT_EQ(answer(desktop("PUT", "/api/model-settings/defaults", R"({"harnessId":"Zeta","providerId":"other"})")),
            R"(200 {"harnessId":"Zeta","providerId":"other","familyId":2})");
}

TEST_F(SettingsView, TheDefaultSelectionProposesTheOrchestratorOrNull) {
  // With no selection to propose the answer is a 200 with null, not an error, and the read-only
  // token is enough to ask.
  EXPECT_EQ(answer(desktop("GET", "/api/model-selection/default?harnessId=codex-basic", {}, read_only_token)),
            "200 null");
  seed_openai();
  // The additional query parameter is ignored.
  EXPECT_EQ(answer(desktop("GET", "/api/model-selection/default?harnessId=codex-basic&other=1")),
            R"(200 {"harnessId":"codex-basic","familyId":1,"providerId":"openai","modelId":"m1"})");
  // A harness nobody knows gives null as well, where the defaults request refuses it with
  // harness_unknown.
  EXPECT_EQ(answer(desktop("GET", "/api/model-selection/default?harnessId=unknown")), "200 null");
  // With the parameter missing, or given twice as in the next line, there is no single harness to
  // look up, so the request itself is refused.
  EXPECT_EQ(desktop("GET", "/api/model-selection/default")->status, 400);
  EXPECT_EQ(desktop("GET", "/api/model-selection/default?harnessId=a&harnessId=b")->status, 400);
}

TEST_F(SettingsView, ValidationAnswersTheResolvedOrchestrator) {
  seed_openai();
  // Adds the selection's ids to the usual code and message. The order of merging does not matter
  // for the text comparison, as nlohmann::json writes its members sorted by name.
  const auto refused = [](std::string_view code, std::string_view message, const json& selection) {
    json body = {{"code", code}, {"error", message}};
    body.update(selection);
    return "422 " + body.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // Validation answers with the family's orchestrator, here m1, and not with an echo of the
  // request.
  const std::string orchestrator = R"(200 {"harnessId":"codex-basic","familyId":1,"providerId":"openai",)"
                                   R"("modelId":"m1"})";
  // In the second case the sent provider "x" and model "m2" have no effect on the answer. Family 9
  // does not exist, so there is no orchestrator to name and the refusal carries no ids; with
  // "ghost" the family resolves and the ids are included, the harness as it was sent.
  const std::vector<Case> cases = {
      {"harness and family only", R"({"harnessId":"codex-basic","familyId":1})", orchestrator},
      {"another provider and model", R"({"harnessId":"codex-basic","familyId":1,"providerId":"x","modelId":"m2"})",
       orchestrator},
      {"family id zero", R"({"harnessId":"codex-basic","familyId":0})",
       "422 " + catalog_refusal("model_family_id_invalid", "familyId must be a positive integer")},
      {"a family that never existed", R"({"harnessId":"codex-basic","familyId":9})",
       "422 " + catalog_refusal("model_family_removed", "The selected model family no longer exists.")},
      {"an orchestrator the harness cannot run", R"({"harnessId":"ghost","familyId":1})",
       refused("model_selection_unknown",
               "The family orchestrator m1 is unavailable or incompatible: The selected harness, provider, "
               "or model is unknown. Reconnect its provider or choose an available orchestrator in a custom family "
               "in Settings.",
               {{"familyId", 1}, {"harnessId", "ghost"}, {"modelId", "m1"}, {"providerId", "openai"}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(desktop("POST", "/api/model-selection/validate", c.body)), c.answer) << c.name;
  }
  // Without a familyId only the status is fixed here, not the wording of the refusal.
  EXPECT_EQ(desktop("POST", "/api/model-selection/validate", R"({"harnessId":"codex-basic"})")->status, 422);
  // The same body as the first accepted case, so the 403 is due to the token alone.
  EXPECT_EQ(answer(desktop("POST", "/api/model-selection/validate", R"({"harnessId":"codex-basic","familyId":1})",
                           read_only_token)),
            "403 " + std::string(read_only_body));

  // A disabled family is refused at its orchestrator, whose ids it carries.
  ASSERT_EQ(desktop("PUT", "/api/model-settings/defaults", R"({"harnessId":"codex-basic"})")->status, 200);
  // The row still exists and is only switched off, so the answer is model_family_disabled and not
  // model_family_removed.
  execute("UPDATE model_families SET enabled=0 WHERE id=1");
  // The sentence around the reason is the one from the "ghost" case; only the part after
  // "incompatible:" and the code tell the two causes apart.
  EXPECT_EQ(answer(desktop("POST", "/api/model-selection/validate", R"({"harnessId":"codex-basic","familyId":1})")),
            refused("model_family_disabled",
                    "The family orchestrator m1 is unavailable or incompatible: The selected model family is "
                    "disabled. Reconnect its provider or choose an available orchestrator in a custom family in "
                    "Settings.",
                    {{"familyId", 1}, {"harnessId", "codex-basic"}, {"modelId", "m1"}, {"providerId", "openai"}}));
}

}  // namespace routes_settings_view_test
}  // namespace vostrek::app_server::testing
