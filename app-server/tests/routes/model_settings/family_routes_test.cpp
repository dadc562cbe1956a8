// Custom families created, changed, removed and ordered; the enabled flag of
// a system family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/catalog_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_family_routes_test {

using nlohmann::json;

using FamilyRoutes = CatalogRoutes;

// Gives one member as JSON text for family_body(). The roles key is left out entirely for a plain
// member, and the provider can be overridden, for example with " openai" to test a padded id.
std::string member(std::string_view model_id, bool orchestrator = false, std::string_view provider = "openai") {
  json entry = {{"providerId", provider}, {"modelId", model_id}};
  if (orchestrator) entry["roles"] = json::array({{{"name", "orchestrator"}}});
  return entry.dump();
}

// The name is escaped as JSON, but the members and the extra text are pasted in as they are. The
// extra text must therefore start with its own comma: ",\"x\":1" gives
// {"name":"A","members":[],"x":1} for a family "A" without members.
std::string family_body(std::string_view name, const std::vector<std::string>& members, std::string more = "") {
  std::string list;
  for (const std::string& entry : members) list += (list.empty() ? "" : ",") + entry;
  return R"({"name":)" + json(name).dump() + R"(,"members":[)" + list + "]" + more + "}";
}

TEST_F(FamilyRoutes, CreationRefusalsWriteNothing) {
  seed_openai();
  // This family gives the last case a name to collide with. It is sent as " Fast " and "fAST" is
  // refused later, so names are compared without the outer spaces and without regard to letter
  // case.
  ASSERT_EQ(desktop("POST", "/api/model-families", family_body(" Fast ", {member("m1", true)}))->status, 201);
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // Six entries are one over the limit of five. Only the first is the orchestrator, so the
  // orchestrator rule is not what refuses the family.
  const std::string six =
      family_body("Six", {member("m1", true), member("a"), member("b"), member("c"), member("d"), member("e")});
  // Some bodies break two rules, and the answer shows which is checked first. An empty list also
  // lacks an orchestrator but is reported as empty, and a padded provider is reported before the
  // empty name. In the duplicate case only one of the two m1 entries is the orchestrator, so that
  // rule is met and the repeat is what remains.
  const std::vector<Case> cases = {
      {"blank name", family_body("  ", {member("m1", true)}),
       catalog_refusal("model_family_name_required", "model family name must be non-empty")},
      {"no member", family_body("Empty", {}),
       catalog_refusal("model_family_empty", "model family must contain at least one model")},
      {"six members", six, catalog_refusal("model_family_too_large", "model family cannot contain more than 5 models")},
      {"no orchestrator", family_body("None", {member("m1")}),
       catalog_refusal("model_family_orchestrator_required", "Choose exactly one orchestrator for the family.")},
      {"the same model twice", family_body("Twice", {member("m1", true), member("m1")}),
       catalog_refusal("model_family_duplicate_model", "model family cannot contain the same provider model twice")},
      {"a padded provider before the name", family_body("", {member("m1", true, " openai")}),
       catalog_refusal("stable_id_invalid", "providerId: must be a non-empty string without surrounding whitespace")},
      {"an unknown model", family_body("Ghost", {member("m9", true)}),
       catalog_refusal("provider_model_unknown", "Unknown provider model openai/m9.")},
      {"a name in other letter case", family_body("fAST", {member("m2", true)}),
       catalog_refusal("model_family_name_duplicate", "A model family with this name already exists.")},
  };
  for (const Case& c : cases) {
    // A snapshot for each case ties a stray write to the case that made it.
    const std::string before = catalog_tables();
    EXPECT_EQ(answer(desktop("POST", "/api/model-families", c.body)), "422 " + c.answer) << c.name;
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  // The body would be a valid new family, so the 403 comes from the token alone.
  EXPECT_EQ(desktop("POST", "/api/model-families", family_body("R", {member("m1", true)}), read_only_token)->status,
            403);
}

TEST_F(FamilyRoutes, TheRevisionGrowsOnlyWithTheFlagOrTheMembership) {
  seed_openai();
  // The unknown key "x" must not stop the creation, nor show up in the answer.
  const auto created = desktop("POST", "/api/model-families", family_body(" Fast ", {member("m1", true)}, ",\"x\":1"));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  // The seeded system family holds id 1 and position 0, so the first custom one gets id 2 and
  // position 1. The name comes back trimmed.
  EXPECT_EQ(created->body, R"({"id":2,"name":"Fast","kind":"custom","revision":1,"managedPolicy":null,)"
                           R"("enabled":true,"position":1,"members":[{"roles":[{"name":"orchestrator"}],)"
                           R"("providerId":"openai","modelId":"m1","position":0}]})");
  // EXPECT is used because a lambda that returns a value cannot hold an ASSERT. Without a response
  // it returns -1, which matches no revision expected below.
  const auto revision_after = [&](const std::string& body) {
    const auto response = desktop("PUT", "/api/model-families/2", body);
    EXPECT_TRUE(response && response->status == 200) << answer(response);
    return response ? json::parse(response->body)["revision"].get<int>() : -1;
  };
  // The new name differs from the family's own "Fast" only in letter case, so the duplicate check
  // must not count the family against itself.
  EXPECT_EQ(revision_after(R"({"name":"fast","enabled":true})"), 1);                           // a rename keeps it
  EXPECT_EQ(revision_after(R"({"enabled":true,"members":[)" + member("m1", true) + "]}"), 1);  // the stored list
  // Flag and membership change in one request, and the revision still rises by one, from 1 to 2.
  EXPECT_EQ(revision_after(R"({"enabled":false,"members":[)" + member("m2", true) + "," + member("m1") + "]}"), 2);
  EXPECT_EQ(rows("SELECT name,enabled,revision FROM model_families WHERE id=2"), std::vector<std::string>{"fast|0|2"});

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string answer;
  };
  // The bad ids fail in two ways: zero breaks the id rule with 422, while 77 is well formed but
  // has no family and gives 404. Family 1 is both the system family and the current default, so it
  // serves the two cases in the middle.
  const std::vector<Case> cases = {
      {"id zero", "/api/model-families/0", R"({"enabled":true})",
       "422 " + catalog_refusal("model_family_id_invalid", "familyId must be a positive integer")},
      {"no such family", "/api/model-families/77", R"({"enabled":true})",
       R"(404 {"error":"Not found: model family 77"})"},
      {"a system family's name", "/api/model-families/1", R"({"name":"openai catalog defaults","enabled":true})",
       "422 " + catalog_refusal("system_family_read_only", "System model-family names and membership are read-only.")},
      {"disabling the default family", "/api/model-families/1", R"({"enabled":false})",
       "422 " +
           catalog_refusal("default_family_disable_blocked", "Change the default model family before disabling it.")},
      {"empty members", "/api/model-families/2", R"({"enabled":true,"members":[]})",
       "422 " + catalog_refusal("model_family_empty", "model family must contain at least one model")},
  };
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    EXPECT_EQ(answer(desktop("PUT", c.target, c.body)), c.answer) << c.name;
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  // An id that is not a number is refused with 400, unlike id zero above, which gives 422.
  EXPECT_EQ(desktop("PUT", "/api/model-families/2", R"({"name":"x"})")->status, 422);  // enabled is required
  EXPECT_EQ(desktop("PUT", "/api/model-families/abc", R"({"enabled":true})")->status, 400);
  // The system family's flag alone may change.
  EXPECT_EQ(desktop("PUT", "/api/model-families/1", R"({"enabled":true})")->status, 200);
}

TEST_F(FamilyRoutes, OrderAndRemovalKeepPositionsDense) {
  seed_openai();
  // The three families get ids 2, 3 and 4 after the system family, at positions 1, 2 and 3.
  for (const char* name : {"Two", "Three", "Four"}) {
    ASSERT_EQ(desktop("POST", "/api/model-families", family_body(name, {member("m1", true)}))->status, 201);
  }
  // Family 4 removed: its rows, members and revision stay, its name is free.
  EXPECT_EQ(answer(desktop("DELETE", "/api/model-families/4")), "204 ");
  // A removed family keeps its row but answers like one that never existed.
  EXPECT_EQ(answer(desktop("DELETE", "/api/model-families/4")), R"(404 {"error":"Not found: model family 4"})");
  // The two GLOB tests together yield 1 only if removed_at starts with a digit and holds nothing
  // but digits. The expected row thus reads: tombstoned, disabled, revision still 1, a numeric
  // removal time, and one member kept.
  EXPECT_EQ(rows("SELECT lifecycle_state,enabled,revision,removed_at GLOB '[0-9]*' AND removed_at NOT GLOB "
                 "'*[^0-9]*',(SELECT COUNT(*) FROM model_family_members WHERE family_id=4) FROM model_families "
                 "WHERE id=4"),
            std::vector<std::string>{"tombstoned|0|1|1|1"});
  // The name "Four" can be used again, but the id cannot: the new family becomes 5, as the order
  // requests below rely on.
  EXPECT_EQ(desktop("POST", "/api/model-families", family_body("Four", {member("m2", true)}))->status, 201);

  struct Case {
    const char* name;
    std::string target;
    std::string method;
    std::string body;
    std::string answer;
  };
  // One refusal covers a missing id, a repeated id and a tombstoned id.
  const std::string invalid_order =
      "422 " + catalog_refusal("model_family_order_invalid", "familyIds must contain every model family exactly once.");
  // The live families are now 1, 2, 3 and 5, so a valid order lists just these. The list with id
  // zero also lacks 1, yet the id rule is the one reported, so it is checked before completeness.
  const std::vector<Case> cases = {
      {"one missing", "/api/model-families/order", "PUT", R"({"familyIds":[3,1,2]})", invalid_order},
      {"one twice", "/api/model-families/order", "PUT", R"({"familyIds":[3,1,2,5,5]})", invalid_order},
      {"a tombstoned id", "/api/model-families/order", "PUT", R"({"familyIds":[3,1,2,5,4]})", invalid_order},
      {"id zero", "/api/model-families/order", "PUT", R"({"familyIds":[3,0,2,5]})",
       "422 " + catalog_refusal("model_family_id_invalid", "familyId must be a positive integer")},
      {"a system family", "/api/model-families/1", "DELETE", "",
       "422 " + catalog_refusal("system_family_read_only", "System model families cannot be deleted.")},
      {"order is no family id", "/api/model-families/order", "DELETE", "", "405 "},
  };
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    const auto response = desktop(c.method, c.target, c.body);
    // For this case the answer is only a marker: the status is compared and the body is left open.
    if (c.answer == "405 ") {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 405) << c.name;
    } else {
      EXPECT_EQ(answer(response), c.answer) << c.name;
    }
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  EXPECT_EQ(answer(desktop("PUT", "/api/model-families/order", R"({"familyIds":[3,1,2,5]})")), "204 ");
  // The live families take positions 0 to 3 in the order sent, and the tombstoned family 4 follows
  // at 4 although the request did not name it.
  EXPECT_EQ(rows("SELECT id,position FROM model_families ORDER BY position"),
            (std::vector<std::string>{"3|0", "1|1", "2|2", "5|3", "4|4"}));

  // The default family cannot go.
  ASSERT_EQ(desktop("PUT", "/api/model-settings/defaults", R"({"familyId":2})")->status, 200);
  // The defaults request just before made family 2 the default, and that is what blocks its
  // removal.
  EXPECT_EQ(answer(desktop("DELETE", "/api/model-families/2")),
            "422 " + catalog_refusal("default_family_removal_blocked",
                                     "Change the default model family before removing it."));
  EXPECT_EQ(answer(desktop("DELETE", "/api/model-families/3")), "204 ");
  // Family 3 held position 0, so 1, 2 and 5 each move up one place and the live positions stay 0
  // to 2. The removed family goes behind them, ahead of 4, which was removed earlier.
  EXPECT_EQ(rows("SELECT id,position FROM model_families ORDER BY position"),
            (std::vector<std::string>{"1|0", "2|1", "5|2", "3|3", "4|4"}));
}

}  // namespace routes_family_routes_test
}  // namespace vostrek::app_server::testing
