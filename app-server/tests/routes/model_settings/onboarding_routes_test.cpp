// Permission availability in the view, and provider onboarding: the
// projection, the status and the two completions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/runtime_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_onboarding_routes_test {

using nlohmann::json;

using Onboarding = RuntimeCatalogRoutes;

TEST_F(Onboarding, APermissionNeedsTheRuntimeCatalogAndAnAvailableProfile) {
  // This harness is added to the tables only and not to the runtime catalog, so it has no
  // permission even though it is listed.
  add_harness("tables-only", true, "codex");
  // OR IGNORE leaves a row that is already there untouched, so the UPDATE after it is what
  // guarantees that the harness is visible in both cases.
  execute(
      "INSERT OR IGNORE INTO product_harnesses (configuration_name,label,product_visible,available) "
      "VALUES ('unbound','unbound',1,1)");
  execute("UPDATE product_harnesses SET product_visible=1 WHERE configuration_name='unbound'");
  std::vector<std::string> seen;
  const json view = settings();
  for (const json& harness : view["harnesses"]) {
    // The value must be a JSON boolean; the conversion throws on any other type, null included.
    seen.push_back(harness["id"].get<std::string>() + ":" + (harness["permissionAvailable"] ? "yes" : "no"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"codex-basic:yes", "unbound:no", "tables-only:no"}));
}

TEST_F(Onboarding, TheStatusNamesTheFirstBlockingReason) {
  // The read-only token is enough to read the status. Without a response the lambda returns null,
  // which the callers would see as a missing key.
  const auto status = [&] {
    const auto response = desktop("GET", "/api/provider-onboarding/status", {}, read_only_token);
    EXPECT_TRUE(response && response->status == 200) << answer(response);
    return response ? json::parse(response->body) : json();
  };
  // An answer without a blocking reason is given the word "complete", so that one comparison
  // covers both outcomes.
  const auto blocking = [&](const json& answer_json) {
    return answer_json.contains("blockingReason") ? answer_json["blockingReason"]["code"].get<std::string>()
                                                  : "complete";
  };
  EXPECT_EQ(blocking(status()), "onboarding_provider_unavailable");
  // The UPDATE covers a row that already exists and the INSERT one that does not, so the harness
  // is visible and available either way.
  execute("UPDATE product_harnesses SET product_visible=1,available=1 WHERE configuration_name='unbound'");
  execute(
      "INSERT OR IGNORE INTO product_harnesses (configuration_name,label,product_visible,available) "
      "VALUES ('unbound','unbound',1,1)");
  execute("UPDATE product_model_preferences SET default_harness_configuration_name='unbound'");
  // There is still no provider, and only the default harness has changed since the check above.
  // The reason changes with it, so the permission is examined before the provider.
  EXPECT_EQ(blocking(status()), "onboarding_harness_permission_unavailable");
  execute("UPDATE product_model_preferences SET default_harness_configuration_name='codex-basic'");
  seed_openai();
  // Seeding the provider and making the harness runnable with it clears the last obstacles, and
  // the status can resolve to family 1.
  make_runnable("codex-basic", "openai");
  const json complete = status();
  EXPECT_EQ(complete["complete"], true) << complete.dump();
  EXPECT_EQ(complete["resolution"]["familyId"], 1);
  EXPECT_FALSE(complete.contains("blockingReason"));
  execute("UPDATE model_families SET enabled=0 WHERE id=1");
  // The default family is still set but disabled, which counts as defaults that cannot be resolved
  // and not as a missing family.
  EXPECT_EQ(blocking(status()), "onboarding_defaults_unresolvable");
  execute("UPDATE product_model_preferences SET default_family_id=NULL");
  const json no_family = status();
  EXPECT_EQ(blocking(no_family), "onboarding_family_required");
  // An unset family is reported as an explicit null, while the resolution is left out altogether.
  EXPECT_EQ(no_family["defaults"]["familyId"], nullptr);
  EXPECT_FALSE(no_family.contains("resolution"));
}

TEST_F(Onboarding, CompletionsHoldToTheProjectionTheyWereMadeOn) {
  seed_openai();
  make_runnable("codex-basic", "openai");
  // The extra parameter x must be ignored. Without a response the body is empty, and parsing it
  // below would throw.
  const auto project = [&] {
    const auto response = desktop("GET", "/api/provider-onboarding/projection?providerId=openai&x=1");
    EXPECT_TRUE(response && response->status == 200) << answer(response);
    return response ? response->body : std::string();
  };
  const std::string first = project();
  // Reading the projection changes nothing in it: the same state gives the same bytes, and so the
  // same revision.
  EXPECT_EQ(project(), first);
  const json view = json::parse(first);
  const std::string revision = view["projectionRevision"];
  ASSERT_EQ(view["harnesses"][0]["id"], "codex-basic");
  // The completions need a harness that can be selected and a managed preview. Checking both here
  // makes a failed setup show up as such and not as a wrong refusal later.
  ASSERT_EQ(view["harnesses"][0]["selectable"], true) << first;
  const json candidate = view["harnesses"][0]["managedFamilyCandidate"];
  ASSERT_TRUE(candidate.is_object()) << first;

  // Provider and harness stay fixed, so a case differs only in the family it chooses and the
  // revision it claims to have seen.
  const auto complete = [&](const json& family, const std::string& expected) {
    return answer(desktop("POST", "/api/provider-onboarding/complete",
                          json{{"providerId", "openai"},
                               {"harnessId", "codex-basic"},
                               {"expectedProjectionRevision", expected},
                               {"family", family}}
                              .dump()));
  };
  // The extra braces around the member and the role make each an array with a single object, which
  // is the form the route takes.
  const json fresh = {
      {"kind", "create"},
      {"name", "Fresh"},
      {"members", {{{"providerId", "openai"}, {"modelId", "m2"}, {"roles", {{{"name", "orchestrator"}}}}}}}};
  struct Case {
    const char* name;
    json family;
    std::string revision;
    std::string answer;
  };
  // Each case has one thing wrong. Family 1 is a valid choice, so only the revision "sha256:0"
  // refuses the first case. The others send the current revision, and the managed case keeps the
  // previewed policy id and changes only the version.
  const std::vector<Case> cases = {
      {"a stale revision",
       {{"kind", "existing"}, {"familyId", 1}},
       "sha256:0",
       catalog_refusal("onboarding_projection_conflict",
                       "Provider, harness, or model-family settings changed. Review the current choices before "
                       "finishing setup.")},
      {"a family not listed",
       {{"kind", "existing"}, {"familyId", 42}},
       revision,
       catalog_refusal("onboarding_family_incompatible",
                       "The selected family is no longer resolvable by this harness and provider.")},
      {"an older policy version",
       {{"kind", "managed"}, {"policyId", candidate["policyId"]}, {"policyVersion", 0}},
       revision,
       catalog_refusal("onboarding_managed_family_changed",
                       "The managed family preview changed. Review it before finishing setup.")},
      {"a member of another provider",
       {{"kind", "create"},
        {"name", "Odd"},
        {"members", {{{"providerId", "codex"}, {"modelId", "m1"}, {"roles", {{{"name", "orchestrator"}}}}}}}},
       revision,
       catalog_refusal("onboarding_family_member_incompatible",
                       "Every new-family member must be an explicitly selected eligible model from this provider.")},
      {"a name in other letter case",
       {{"kind", "create"}, {"name", "OPENAI catalog defaults"}, {"members", fresh["members"]}},
       revision,
       catalog_refusal("model_family_name_duplicate", "A model family with this name already exists.")},
  };
  // The refusals write nothing, so the revision read at the start stays current from one case to
  // the next.
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    EXPECT_EQ(complete(c.family, c.revision), "422 " + c.answer) << c.name;
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  EXPECT_EQ(answer(desktop("POST", "/api/provider-onboarding/complete", "{}")).substr(0, 4), "422 ");
  // The body is the one accepted below, so the 403 is due to the token alone.
  EXPECT_EQ(answer(desktop("POST", "/api/provider-onboarding/complete",
                           json{{"providerId", "openai"},
                                {"harnessId", "codex-basic"},
                                {"expectedProjectionRevision", revision},
                                {"family", fresh}}
                               .dump(),
                           read_only_token)),
            "403 " + std::string(read_only_body));

  // A new family takes the place after every row, tombstoned ones too.
  execute("UPDATE model_families SET position=7 WHERE id=1");
  // Family 1 has just been moved to position 7, and the revision read before that is still
  // accepted, so a family's position does not count towards it.
  const std::string created = complete(fresh, revision);
  ASSERT_EQ(created.substr(0, 4), "200 ") << created;
  // answer() gives the status, a space and the body, so the JSON starts at the fifth character.
  const json completion = json::parse(created.substr(4));
  EXPECT_EQ(completion["defaults"], (json{{"harnessId", "codex-basic"}, {"providerId", "openai"}, {"familyId", 2}}));
  EXPECT_EQ(completion["resolution"]["familyId"], 2);
  // The new position is one past the highest one, 7 + 1 = 8, although there are only two families.
  EXPECT_EQ(rows("SELECT position,kind,revision,enabled FROM model_families WHERE id=2"),
            std::vector<std::string>{"8|custom|1|1"});

  // The default route takes the application's default harness and the
  // managed preview.
  const auto defaulted = desktop("POST", "/api/provider-onboarding/default", R"({"providerId":"openai"})");
  ASSERT_TRUE(defaulted);
  ASSERT_EQ(defaulted->status, 200) << defaulted->body;
  // The completion above made family 2 the default, so getting 1 here shows that the managed
  // family was chosen anew and not kept from before.
  EXPECT_EQ(json::parse(defaulted->body)["defaults"]["familyId"], 1);
  EXPECT_EQ(rows("SELECT defaults_modified FROM product_model_preferences"), std::vector<std::string>{"1"});

  // Without a selectable harness there is no default choice.
  execute("UPDATE product_harnesses SET execution_access_contracts_json='[]'");
  // The snapshot comes after the contracts are emptied, so it shows that the request itself writes
  // nothing.
  const std::string before = catalog_tables();
  // Having nothing to choose is not an error here: the status stays 200 and the body is null.
  EXPECT_EQ(answer(desktop("POST", "/api/provider-onboarding/default", R"({"providerId":"openai"})")), "200 null");
  EXPECT_EQ(catalog_tables(), before);
  EXPECT_EQ(answer(desktop("GET", "/api/provider-onboarding/projection?providerId=%20openai")),
            "422 " + catalog_refusal("stable_id_invalid",
                                     "providerId: must be a non-empty string without surrounding whitespace"));
  // A missing provider id is refused with 400, while a padded one, with %20 decoding to a leading
  // space, reaches the id rule and gives 422.
  EXPECT_EQ(desktop("GET", "/api/provider-onboarding/projection")->status, 400);
}

}  // namespace routes_onboarding_routes_test
}  // namespace vostrek::app_server::testing
