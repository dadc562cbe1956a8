/*
 * Checks execution model plans and their admitted counterparts, which add adapter versions and
 * digests: the JSON they are written as, the readers, the comparisons and the hashes. Small
 * builders make a version 1 plan, whose routes have no roles, and a version 2 plan, whose routes
 * have them, and turn either into an admitted plan. The reader tests start from stored text built
 * to match the version 1 plan and alter it to make broken input. Expected texts and hashes are
 * spelled out from the builders' values, so a change to a builder's default has to be carried into
 * them.
 */
#include "app_server/records/catalog/execution_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/record.h"

namespace product_execution_plan_test {

using vostrek::app_server::product::AdmittedExecutionModelPlan;
using vostrek::app_server::product::AdmittedExecutionModelRoute;
using vostrek::app_server::product::ExecutionHarnessPolicy;
using vostrek::app_server::product::ExecutionModelPlan;
using vostrek::app_server::product::ExecutionModelRoute;
using vostrek::app_server::product::ExecutionModelSelection;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::InteractionModelSelection;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::RouteRoles;
namespace product = vostrek::app_server::product;
namespace json = vostrek::json;

// Leaving the description out is not the same as passing "": the equality tests expect role("a")
// and role("a", "") to differ.
ModelFamilyRole role(std::string name, std::optional<std::string> description = std::nullopt) {
  ModelFamilyRole made;
  made.name = std::move(name);
  made.description = std::move(description);
  return made;
}

// Passing std::nullopt gives the version 1 shape without roles, while a vector, even an empty one,
// counts as present roles.
ExecutionModelRoute route(RouteRoles roles, std::string model = "gpt-5") {
  return ExecutionModelRoute{.roles = std::move(roles),
                             .provider_id = ProviderId("openai"),
                             .adapter_id = "codex-subscription",
                             .access_contract = "managed-runtime@1",
                             .model_id = std::move(model)};
}

// Copies the members an admitted route shares with its source, so the result corresponds to that
// source whichever implementation version is passed.
AdmittedExecutionModelRoute admitted(const ExecutionModelRoute& from, std::string version = "7.1") {
  return AdmittedExecutionModelRoute{.roles = from.roles,
                                     .provider_id = from.provider_id,
                                     .adapter_id = from.adapter_id,
                                     .access_contract = from.access_contract,
                                     .model_id = from.model_id,
                                     .adapter_implementation_version = std::move(version)};
}

// A version 2 plan: an orchestrator and a reviewer.
ExecutionModelPlan plan_v2() {
  // The same route serves as the orchestrator and as the first roster entry. A version 2 plan
  // needs that pair: the roles_fit_schema_version cases refuse a roster that lacks it or holds a
  // differing copy.
  const auto lead = route(std::vector{role("orchestrator", "drives the run")});
  return ExecutionModelPlan{.schema_version = 2,
                            .family_id = ModelFamilyId::unchecked(4),
                            .family_revision = 9,
                            .orchestrator = lead,
                            .roster = {lead, route(std::vector{role("reviewer")}, "gpt-5-mini")}};
}

// The two digests are fixed texts, not hashes of the content. Plans made here still read back
// without error, so the reader does not check a digest against the plan; that comparison is left
// to the caller.
AdmittedExecutionModelPlan admitted_plan(const ExecutionModelPlan& plan) {
  AdmittedExecutionModelPlan made{.schema_version = plan.schema_version,
                                  .family_id = plan.family_id,
                                  .family_revision = plan.family_revision,
                                  .orchestrator = admitted(plan.orchestrator),
                                  .roster = {},
                                  .harness_policy_digest = "sha256:policy",
                                  .digest = "sha256:plan"};
  // Keeps the roster order, which both equality and corresponds_to compare position by position.
  for (const auto& member : plan.roster) made.roster.push_back(admitted(member));
  return made;
}

// The number 1 lives in the struct alone: the written forms leave it out, and the reader supplies
// it when the member is absent.
ExecutionModelPlan plan_v1() {
  const auto lead = route(std::nullopt);
  return ExecutionModelPlan{.schema_version = 1,
                            .family_id = ModelFamilyId::unchecked(4),
                            .family_revision = 9,
                            .orchestrator = lead,
                            .roster = {lead}};
}

// Must stay byte for byte what json::write_text gives for admitted(route(std::nullopt)), since the
// written-form and digest tests compare against it.
constexpr std::string_view admitted_v1_route =
    R"({"providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","adapterImplementationVersion":"7.1"})";

// The head goes in right after the opening brace and has to bring its own trailing comma, as in
// "schemaVersion":1, for instance. With no head the result is the exact text of the admitted
// version 1 plan.
std::string stored_v1(std::string_view head = "") {
  return std::string("{") + std::string(head) + R"("familyId":4,"familyRevision":9,"orchestrator":)" +
         std::string(admitted_v1_route) + R"(,"roster":[)" + std::string(admitted_v1_route) +
         R"(],"harnessPolicyDigest":"sha256:policy","digest":"sha256:plan"})";
}

TEST(ExecutionPlanWrittenForms, SelectionsListTheirMembersInOrder) {
  const InteractionModelSelection selection{
      .family_id = ModelFamilyId::unchecked(3), .provider_id = ProviderId("openai"), .model_id = "gpt-5"};
  EXPECT_EQ(json::write_text(selection), R"({"familyId":3,"providerId":"openai","modelId":"gpt-5"})");

  const ExecutionModelSelection execution{.family_id = ModelFamilyId::unchecked(3),
                                          .provider_id = ProviderId("openai"),
                                          .adapter_id = "codex-subscription",
                                          .access_contract = "managed-runtime@1",
                                          .model_id = "gpt-5"};
  // The narrower selection keeps the family, provider and model and drops the adapter and the
  // access contract.
  EXPECT_EQ(execution.interaction_selection(), selection);
}

// The admitted forms follow member order, not alphabetical order. Version 1 has no schemaVersion
// key at all, while version 2 puts it ahead of the other members. The reviewer has no description,
// and its key is left out rather than written as null.
TEST(ExecutionPlanWrittenForms, AdmittedPlansLeaveVersionOneOutAndPutVersionTwoFirst) {
  EXPECT_EQ(json::write_text(admitted_plan(plan_v1())), stored_v1());

  const std::string v2 = json::write_text(admitted_plan(plan_v2()));
  EXPECT_EQ(
      v2,
      R"({"schemaVersion":2,"familyId":4,"familyRevision":9,)"
      R"("orchestrator":{"roles":[{"name":"orchestrator","description":"drives the run"}],"providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","adapterImplementationVersion":"7.1"},)"
      R"("roster":[{"roles":[{"name":"orchestrator","description":"drives the run"}],"providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","adapterImplementationVersion":"7.1"},)"
      R"({"roles":[{"name":"reviewer"}],"providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5-mini","adapterImplementationVersion":"7.1"}],)"
      R"("harnessPolicyDigest":"sha256:policy","digest":"sha256:plan"})");
}

// These plans go through nlohmann::json, whose objects keep their keys sorted, so the order
// differs from the admitted text above.
TEST(ExecutionPlanWrittenForms, PlanValuesComeOutSortedWithTheVersionOnlyWhenNotOne) {
  EXPECT_EQ(
      json::write_value(product::json_value(plan_v1())),
      R"({"familyId":4,"familyRevision":9,)"
      R"("orchestrator":{"accessContract":"managed-runtime@1","adapterId":"codex-subscription","modelId":"gpt-5","providerId":"openai"},)"
      R"("roster":[{"accessContract":"managed-runtime@1","adapterId":"codex-subscription","modelId":"gpt-5","providerId":"openai"}]})");

  const nlohmann::json v2 = product::json_value(plan_v2());
  EXPECT_EQ(v2.at("schemaVersion"), 2);
  const std::string text = json::write_value(v2);
  // In sorted order schemaVersion comes after roster, so the version that heads an admitted plan's
  // text closes this one.
  EXPECT_TRUE(text.ends_with(R"(],"schemaVersion":2})")) << text;
  EXPECT_EQ(
      json::write_value(v2.at("roster").at(1)),
      R"({"accessContract":"managed-runtime@1","adapterId":"codex-subscription","modelId":"gpt-5-mini","providerId":"openai","roles":[{"name":"reviewer"}]})");
}

// Absent and empty roles must stay distinguishable in the output, since a reader gives them
// different meanings: no key reads back as no roles, [] as a present list of none.
TEST(ExecutionPlanWrittenForms, AbsentRolesLeaveNoKeyAndEmptyRolesAnEmptyList) {
  EXPECT_EQ(
      json::write_value(product::json_value(route(std::nullopt))),
      R"({"accessContract":"managed-runtime@1","adapterId":"codex-subscription","modelId":"gpt-5","providerId":"openai"})");
  EXPECT_EQ(
      json::write_value(product::json_value(route(std::vector<ModelFamilyRole>{}))),
      R"({"accessContract":"managed-runtime@1","adapterId":"codex-subscription","modelId":"gpt-5","providerId":"openai","roles":[]})");
  // The admitted writer keeps the same distinction but places roles first, in member order.
  EXPECT_EQ(
      json::write_text(admitted(route(std::vector<ModelFamilyRole>{}))),
      R"({"roles":[],"providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","adapterImplementationVersion":"7.1"})");
}

// Unlike absent roles, absent rules are written out, as "modelRules":null. The hash depends on the
// written body, so dropping that null would change the digest of a policy without rules.
TEST(ExecutionPlanWrittenForms, PolicyWritesNullRulesWhenItHasNoneSoItsDigestFollowsFromTheBody) {
  const ExecutionHarnessPolicy bare{.configuration_revision = 1,
                                    .configuration_digest = "sha256:cfg",
                                    .model_rules = std::nullopt,
                                    .execution_access_contracts = {"managed-runtime@1"}};
  EXPECT_EQ(
      json::write_value(product::json_value(bare)),
      R"({"configurationDigest":"sha256:cfg","configurationRevision":1,"executionAccessContracts":["managed-runtime@1"],"modelRules":null})");
  const std::string digest = product::harness_policy_digest(bare);
  EXPECT_TRUE(digest.starts_with("sha256:e67059bd")) << digest;
  EXPECT_TRUE(digest.ends_with("4d1d2b")) << digest;
  // Pins the whole value. A change to the key names, their order or the null would alter it, and
  // digests already stored would then no longer match.
  EXPECT_EQ(digest, "sha256:e67059bde97d07b89884d3e947be85985264cc6d2a2a0360dd2a3c444f4d1d2b");

  ExecutionHarnessPolicy empty_rules = bare;
  // Rules that are present but empty write two empty lists instead of null, so the body and the
  // digest both differ from those of the bare policy.
  empty_rules.model_rules = HarnessModelRules{};
  EXPECT_EQ(
      json::write_value(product::json_value(empty_rules)),
      R"({"configurationDigest":"sha256:cfg","configurationRevision":1,"executionAccessContracts":["managed-runtime@1"],"modelRules":{"allow":[],"deny":[]}})");
  EXPECT_NE(product::harness_policy_digest(empty_rules), digest);

  ExecutionHarnessPolicy ruled = bare;
  HarnessModelRule exact;
  exact.adapter_id = "codex-subscription";
  exact.model_id_exact = "gpt-5";
  ruled.model_rules = HarnessModelRules{};
  // A rule writes the members that are set and leaves out the rest. The allow list still appears
  // as [] although only deny was filled.
  ruled.model_rules->deny.push_back(exact);
  EXPECT_EQ(json::write_value(product::json_value(ruled).at("modelRules")),
            R"({"allow":[],"deny":[{"adapterId":"codex-subscription","modelIdExact":"gpt-5"}]})");
}

// "v1", "v2", or the reader's message with its path.
std::string schema_verdict(const std::expected<AdmittedExecutionModelPlan, json::ReadError>& read) {
  // An error about the plan as a whole has an empty path, as with a repeated member, and is shown
  // without a leading colon. An error in one member's value is shown as "schemaVersion: ...".
  if (!read) return read.error().path.empty() ? read.error().message : read.error().path + ": " + read.error().message;
  return "v" + std::to_string(read->schema_version);
}

// A written 1 is refused although an absent version means 1, so each version has a single stored
// form and a stored plan's text, and with it its digest, cannot vary in that way.
TEST(AdmittedPlanReader, TakesAnAbsentVersionAsOneAndRefusesEveryPresentVersionButTwo) {
  const std::string refused = "present model plan schemaVersion must be 2; historical v1 omits the field";
  const std::string two_route =
      R"({"roles":[{"name":"orchestrator"}],"providerId":"p","adapterId":"a","accessContract":"c","modelId":"m","adapterImplementationVersion":"1"})";
  // Starts without the opening brace so that a version can be put in front. The case with the
  // version last cuts off the closing brace, adds the member and closes the object again.
  const std::string v2_body = std::string(R"("familyId":4,"familyRevision":9,"orchestrator":)") + two_route +
                              R"(,"roster":[)" + two_route + R"(],"harnessPolicyDigest":"h","digest":"d"})";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The type is checked before the rule: "2", null and -2 fail as not being a u32, while 0, 1 and
  // 3 are good numbers that the version rule then refuses. The version may also stand after the
  // other members, so the reader cannot count on having it before it reads the routes.
  const std::vector<Case> cases{
      {"absent", stored_v1(), "v1"},
      {"two", R"({"schemaVersion":2,)" + v2_body, "v2"},
      {"two after the other members", R"({)" + v2_body.substr(0, v2_body.size() - 1) + R"(,"schemaVersion":2})", "v2"},
      {"one", stored_v1(R"("schemaVersion":1,)"), "schemaVersion: " + refused},
      {"three", stored_v1(R"("schemaVersion":3,)"), "schemaVersion: " + refused},
      {"zero", stored_v1(R"("schemaVersion":0,)"), "schemaVersion: " + refused},
      {"a text", stored_v1(R"("schemaVersion":"2",)"), "schemaVersion: invalid type: string \"2\", expected u32"},
      {"null", stored_v1(R"("schemaVersion":null,)"), "schemaVersion: invalid type: null, expected u32"},
      {"negative", stored_v1(R"("schemaVersion":-2,)"), "schemaVersion: invalid value: integer `-2`, expected u32"},
      {"twice", R"({"schemaVersion":2,"schemaVersion":2,)" + v2_body, "duplicate field `schemaVersion`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_verdict(product::read_admitted_execution_model_plan(c.text)), c.expected) << c.name;
    // The parsed-value reader follows the same rules (a value cannot repeat a name).
    if (c.name != "twice") {
      EXPECT_EQ(schema_verdict(product::read_admitted_execution_model_plan_value(nlohmann::json::parse(c.text))),
                c.expected)
          << c.name;
    }
  }
}

// A missing key and a list are the two accepted forms. An explicit null is refused, so it cannot
// pass for absent roles.
TEST(AdmittedPlanReader, ReadsRolesAsAbsentOrAList) {
  const auto absent = product::read_admitted_execution_model_route(admitted_v1_route);
  ASSERT_TRUE(absent) << absent.error().with_path();
  EXPECT_FALSE(absent->roles.has_value());

  // Holds the rest of a route with its closing brace, to be joined after {"roles":..., in each
  // text below.
  const std::string tail =
      R"("providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","adapterImplementationVersion":"7.1"})";
  const auto empty = product::read_admitted_execution_model_route(R"({"roles":[],)" + tail);
  ASSERT_TRUE(empty) << empty.error().with_path();
  ASSERT_TRUE(empty->roles.has_value());
  EXPECT_TRUE(empty->roles->empty());
  EXPECT_NE(*absent, *empty);

  // The second role uses the array form, ["reviewer"], which gives the name alone. The missing
  // second element reads as no description, so a role's array may be shorter than its member list,
  // which a plan's may not.
  const auto two = product::read_admitted_execution_model_route(
      R"({"roles":[{"name":"orchestrator","description":"leads"},["reviewer"]],)" + tail);
  ASSERT_TRUE(two) << two.error().with_path();
  ASSERT_EQ(two->roles->size(), 2U);
  EXPECT_EQ((*two->roles)[0].description, "leads");
  EXPECT_EQ((*two->roles)[1].name, "reviewer");
  EXPECT_FALSE((*two->roles)[1].description.has_value());

  struct Case {
    std::string roles;
    std::string expected;
  };
  const std::vector<Case> refused{
      {"null", "roles: invalid type: null, expected a sequence"},
      {R"("orchestrator")", "roles: invalid type: string \"orchestrator\", expected a sequence"},
      {R"({"name":"orchestrator"})", "roles: invalid type: map, expected a sequence"},
  };
  for (const auto& c : refused) {
    const auto read = product::read_admitted_execution_model_route(R"({"roles":)" + c.roles + "," + tail);
    ASSERT_FALSE(read) << c.roles;
    EXPECT_EQ(read.error().path + ": " + read.error().message, c.expected);
    // The search text "roster":[{ is 11 characters long, so adding 11 to its position lands just
    // inside the first roster route. Searching for the roster matters because the orchestrator,
    // earlier in the text, holds an identical route. Both calls to stored_v1() give the same text,
    // so a position found in one holds in the other.
    const auto stored = product::read_admitted_execution_model_plan(
        stored_v1().replace(stored_v1().find(R"("roster":[{)") + 11, 0, R"("roles":)" + c.roles + ","));
    ASSERT_FALSE(stored) << c.roles;
    // The same fault one level down keeps its message and gains the route's place, giving
    // roster[0].roles as the path.
    EXPECT_EQ(stored.error().path + ": " + stored.error().message, "roster[0]." + c.expected);
  }
}

TEST(AdmittedPlanReader, IgnoresOtherMembersAndNamesMissingAndRepeatedOnes) {
  // Unknown members are skipped both in the plan and in the orchestrator. Names are matched by
  // case, so "Digest" is one of the unknown ones and neither replaces nor repeats digest. The
  // route's members also come in another order than the written one, and an empty roster is
  // accepted by the reader.
  const auto extra = product::read_admitted_execution_model_plan(
      R"({"note":{"x":[1]},"familyId":4,"familyRevision":9,"orchestrator":{"adapterImplementationVersion":"7.1","providerId":"openai","adapterId":"codex-subscription","accessContract":"managed-runtime@1","modelId":"gpt-5","label":"ignored"},"roster":[],"harnessPolicyDigest":"sha256:policy","digest":"sha256:plan","Digest":"other"})");
  ASSERT_TRUE(extra) << extra.error().with_path();
  EXPECT_EQ(extra->orchestrator.model_id, "gpt-5");
  EXPECT_EQ(extra->digest, "sha256:plan");

  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Erases from the first place the name occurs through the next comma. For "familyId",
  // {"familyId":4,"familyRevision":9 becomes {"familyRevision":9. The name must occur in the text
  // and its value must hold no comma.
  auto without = [](std::string text, std::string_view member) {
    const auto at = text.find(member);
    const auto end = text.find(',', at);
    return text.erase(at, end - at + 1);
  };
  // Replacements are inserted at position 1, just after the opening brace. A missing or repeated
  // member is reported against the object that should hold it, so at the top level there is no
  // path, while a value of the wrong type or range is reported under its own name. The zero id
  // shows that the positive rule applies while reading.
  const std::vector<Case> cases{
      {"no digest",
       R"({"familyId":4,"familyRevision":9,"orchestrator":)" + std::string(admitted_v1_route) +
           R"(,"roster":[],"harnessPolicyDigest":"h"})",
       "missing field `digest`"},
      {"no family id", without(stored_v1(), R"("familyId")"), "missing field `familyId`"},
      {"no implementation version", without(stored_v1(), R"("adapterImplementationVersion")"),
       "orchestrator: missing field `adapterImplementationVersion`"},
      {"family id twice", R"({"familyId":4,)" + stored_v1().substr(1), "duplicate field `familyId`"},
      {"family id a text", without(stored_v1(), R"("familyId")").insert(1, R"("familyId":"4",)"),
       "familyId: invalid type: string \"4\", expected i64"},
      {"family id zero", without(stored_v1(), R"("familyId")").insert(1, R"("familyId":0,)"),
       "familyId: familyId must be a positive integer"},
      {"revision a fraction", without(stored_v1(), R"("familyRevision")").insert(1, R"("familyRevision":1.5,)"),
       "familyRevision: invalid type: floating point `1.5`, expected i64"},
      {"a text", R"("plan")", "invalid type: string \"plan\", expected struct AdmittedExecutionModelPlan"},
  };
  for (const auto& c : cases) {
    const auto read = product::read_admitted_execution_model_plan(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().path.empty() ? read.error().message : read.error().path + ": " + read.error().message,
              c.expected)
        << c.name;
  }
}

TEST(AdmittedPlanReader, AcceptsTheArrayFormOfExactlyAllMembers) {
  // Six elements in member order, the roles first.
  const std::string route_array =
      R"([[{"name":"orchestrator"}],"openai","codex-subscription","managed-runtime@1","gpt-5","7.1"])";
  // Seven elements: version, family id, revision, orchestrator, roster, policy digest and plan
  // digest. Position alone says what each one is, so reordering the members would change how such
  // an array is read.
  const auto plan = product::read_admitted_execution_model_plan("[2,4,9," + route_array + ",[" + route_array +
                                                                R"(],"sha256:policy","sha256:plan"])");
  ASSERT_TRUE(plan) << plan.error().with_path();
  EXPECT_EQ(plan->schema_version, 2U);
  EXPECT_EQ(plan->roster.size(), 1U);
  EXPECT_EQ(plan->orchestrator.adapter_implementation_version, "7.1");
  EXPECT_EQ(plan->roster[0], plan->orchestrator);

  // The version heads the array, so a version 1 plan has no array form.
  const auto one = product::read_admitted_execution_model_plan("[1,4,9," + route_array + ",[" + route_array +
                                                               R"(],"sha256:policy","sha256:plan"])");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "present model plan schemaVersion must be 2; historical v1 omits the field");

  // One digest is missing, so six elements arrive where seven are needed. No default fills the
  // gap.
  const auto short_plan =
      product::read_admitted_execution_model_plan("[2,4,9," + route_array + ",[" + route_array + R"(],"sha256:p"])");
  ASSERT_FALSE(short_plan);
  EXPECT_EQ(short_plan.error().message, "invalid length 6, expected struct AdmittedExecutionModelPlan with 7 elements");

  // Eight elements, one too many, go through the parsed value, where the surplus is a matter of
  // length and not of syntax.
  const auto long_plan = product::read_admitted_execution_model_plan_value(
      nlohmann::json::parse("[2,4,9," + route_array + ",[" + route_array + R"(],"h","d","x"])"));
  ASSERT_FALSE(long_plan);

  // Without its roles the array starts with the provider in the place of the roles. A route that
  // has no roles therefore cannot be written as an array by leaving the first element out.
  const auto short_route = product::read_admitted_execution_model_route(
      R"(["openai","codex-subscription","managed-runtime@1","gpt-5","7.1"])");
  ASSERT_FALSE(short_route);
}

// Version 1 is the telling half: its text holds no version, so equality with the original shows
// that the reader put the 1 back. Both readers must give the same plan from the same text.
TEST(AdmittedPlanReader, ReadsBackWhatIsWritten) {
  for (const auto& plan : {admitted_plan(plan_v1()), admitted_plan(plan_v2())}) {
    const auto text = json::write_text(plan);
    const auto read = product::read_admitted_execution_model_plan(text);
    ASSERT_TRUE(read) << read.error().with_path();
    EXPECT_EQ(*read, plan) << text;
    const auto from_value = product::read_admitted_execution_model_plan_value(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().with_path();
    EXPECT_EQ(*from_value, plan) << text;
  }
}

TEST(ExecutionPlanEquality, AbsentRolesNeverEqualPresentOnes) {
  const auto absent = route(std::nullopt);
  const auto empty = route(std::vector<ModelFamilyRole>{});
  EXPECT_EQ(absent, route(std::nullopt));
  EXPECT_EQ(empty, route(std::vector<ModelFamilyRole>{}));
  EXPECT_NE(absent, empty);
  // The comparison is made both ways round, since a one-sided check of the optional could pass in
  // one direction and fail in the other.
  EXPECT_NE(empty, absent);

  struct Case {
    std::string name;
    RouteRoles left;
    RouteRoles right;
    bool equal;
  };
  // Roles compare as an ordered list: position, count, name by case, and description, where an
  // absent one differs from an empty one.
  const std::vector<Case> cases{
      {"same", std::vector{role("a", "x"), role("b")}, std::vector{role("a", "x"), role("b")}, true},
      {"order", std::vector{role("a"), role("b")}, std::vector{role("b"), role("a")}, false},
      {"count", std::vector{role("a")}, std::vector{role("a"), role("b")}, false},
      {"description absent against empty", std::vector{role("a")}, std::vector{role("a", "")}, false},
      {"description text", std::vector{role("a", "x")}, std::vector{role("a", "y")}, false},
      {"name case", std::vector{role("a")}, std::vector{role("A")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(product::same_roles(c.left, c.right), c.equal) << c.name;
    // Two routes that differ in nothing but roles must agree with same_roles, so the two
    // comparisons cannot drift apart.
    EXPECT_EQ(route(c.left) == route(c.right), c.equal) << c.name;
  }

  auto other = route(std::nullopt);
  other.access_contract = "secret@1";
  EXPECT_NE(other, absent);
}

// Each changed copy differs from the base in one respect, so a member forgotten by the comparison
// would show as an unexpected equality. Swapping the two roster entries keeps the same routes but
// moves them, and that alone makes the plans differ.
TEST(ExecutionPlanEquality, PlansCompareEveryMemberAndRosterPositions) {
  const auto base = plan_v2();
  EXPECT_EQ(base, plan_v2());
  auto version = base;
  version.schema_version = 1;
  auto revision = base;
  revision.family_revision = 10;
  auto family = base;
  family.family_id = ModelFamilyId::unchecked(5);
  auto reordered = base;
  std::swap(reordered.roster[0], reordered.roster[1]);
  auto shorter = base;
  shorter.roster.pop_back();
  auto lead = base;
  lead.orchestrator.model_id = "gpt-5-mini";
  for (const auto* changed : {&version, &revision, &family, &reordered, &shorter, &lead}) EXPECT_NE(*changed, base);

  const ExecutionModelSelection selection{.family_id = ModelFamilyId::unchecked(3),
                                          .provider_id = ProviderId("openai"),
                                          .adapter_id = "codex-subscription",
                                          .access_contract = "managed-runtime@1",
                                          .model_id = "gpt-5"};
  // Adapter and access contract are the two members that interaction_selection() drops, and here
  // each must make a difference by itself.
  auto adapter = selection;
  adapter.adapter_id = "openai-api";
  auto contract = selection;
  contract.access_contract = "secret@1";
  EXPECT_EQ(selection, ExecutionModelSelection(selection));
  EXPECT_NE(adapter, selection);
  EXPECT_NE(contract, selection);
}

TEST(ExecutionPlanEquality, AdmittedRoutesCorrespondWhateverTheirImplementationVersion) {
  const auto plan = plan_v2();
  const auto admitted_v2 = admitted_plan(plan);
  EXPECT_TRUE(admitted_v2.corresponds_to(plan));
  // The planned route has no implementation version, so correspondence ignores it. Plain equality
  // between admitted routes does not, as the next check shows.
  EXPECT_TRUE(admitted(plan.orchestrator, "9.9").corresponds_to(plan.orchestrator));
  EXPECT_NE(admitted(plan.orchestrator, "9.9"), admitted(plan.orchestrator, "7.1"));

  auto dropped_roles = admitted(plan.orchestrator);
  dropped_roles.roles.reset();
  EXPECT_FALSE(dropped_roles.corresponds_to(plan.orchestrator));
  // Absent roles in the plan and an empty list in the admitted route do not correspond, the same
  // distinction that equality makes.
  auto emptied = admitted(route(std::nullopt));
  emptied.roles.emplace();
  EXPECT_FALSE(emptied.corresponds_to(route(std::nullopt)));

  // Correspondence is by position and length, so neither the same routes in another order nor a
  // roster cut short will do.
  auto reordered = admitted_v2;
  std::swap(reordered.roster[0], reordered.roster[1]);
  EXPECT_FALSE(reordered.corresponds_to(plan));
  auto shorter = admitted_v2;
  shorter.roster.pop_back();
  EXPECT_FALSE(shorter.corresponds_to(plan));
  auto revision = admitted_v2;
  revision.family_revision = 8;
  EXPECT_FALSE(revision.corresponds_to(plan));
  // Nothing but the version number differs here, so it has to be compared in its own right.
  auto version = admitted_plan(plan_v1());
  version.schema_version = 2;
  EXPECT_FALSE(version.corresponds_to(plan_v1()));
}

TEST(ExecutionPlanDigests, TheUnsignedPlanLeavesOutItsOwnDigest) {
  auto v1 = admitted_plan(plan_v1());
  // The text stops after harnessPolicyDigest. A digest cannot be part of the content it is
  // computed from, so the member is left out and the rest stays as in the admitted form.
  EXPECT_EQ(product::unsigned_model_plan_text(v1),
            std::string(R"({"familyId":4,"familyRevision":9,"orchestrator":)") + std::string(admitted_v1_route) +
                R"(,"roster":[)" + std::string(admitted_v1_route) + R"(],"harnessPolicyDigest":"sha256:policy"})");
  EXPECT_TRUE(product::unsigned_model_plan_text(admitted_plan(plan_v2())).starts_with(R"({"schemaVersion":2,)"));

  const auto digest = product::unsigned_model_plan_digest(v1);
  ASSERT_TRUE(digest);
  // sha256 of "vostrek.harness-model-plan.v1", a zero byte and the text above.
  EXPECT_EQ(*digest, "sha256:7c27c27a451bdce3a33bdfd30c1776ee023a0e24c568e856ff0350c124cac464");
  // Changing the stored digest leaves the computed one as it was, so the hash can be recomputed
  // from a plan that already carries a digest and compared with it.
  v1.digest = "sha256:other";
  EXPECT_EQ(product::unsigned_model_plan_digest(v1), digest);

  // The same members under version 2 hash under the other domain.
  auto relabelled = admitted_plan(plan_v1());
  // Version 2 also writes a schemaVersion member, so the hashed text changes together with the
  // domain.
  relabelled.schema_version = 2;
  EXPECT_NE(product::unsigned_model_plan_digest(relabelled), digest);
  // An unknown version gives an error rather than a hash under some default domain.
  relabelled.schema_version = 3;
  EXPECT_FALSE(product::unsigned_model_plan_digest(relabelled));
  // The domain texts go into the hash, so editing either one would change the digest of each plan
  // of that version.
  EXPECT_EQ(product::model_plan_digest_domain(1), "vostrek.harness-model-plan.v1");
  EXPECT_EQ(product::model_plan_digest_domain(2), "vostrek.harness-model-plan.v2");
  EXPECT_FALSE(product::model_plan_digest_domain(0));
}

// Each block starts from a fresh plan that fits and changes one thing, so a false result points at
// that change.
TEST(ExecutionPlanDigests, RolesMustFitTheSchemaVersion) {
  struct Case {
    std::string name;
    AdmittedExecutionModelPlan plan;
    bool fits;
  };
  std::vector<Case> cases;
  cases.push_back({"version 1 without roles", admitted_plan(plan_v1()), true});
  cases.push_back({"version 2 with one orchestrator", admitted_plan(plan_v2()), true});
  {
    auto plan = admitted_plan(plan_v1());
    // emplace() sets an empty list, not a role. For version 1 even that is too much, since its
    // routes must have no roles.
    plan.roster[0].roles.emplace();
    cases.push_back({"version 1 with a role list", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    plan.roster[1].roles.reset();
    cases.push_back({"version 2 route without roles", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    // The reviewer becomes a second orchestrator, while the first roster entry keeps the role, so
    // the count is two.
    plan.roster[1].roles = std::vector{role("orchestrator")};
    cases.push_back({"version 2 with two orchestrators", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    // Erasing the first entry leaves the reviewer alone in the roster. The plan's separate
    // orchestrator member does not make up for the missing entry.
    plan.roster.erase(plan.roster.begin());
    cases.push_back({"version 2 without an orchestrator in the roster", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    // The roster entry now says 7.2 and the orchestrator member 7.1. Here the implementation
    // version does count, unlike in corresponds_to.
    plan.roster[0].adapter_implementation_version = "7.2";
    cases.push_back({"orchestrator differing in its implementation version", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    // Role names are matched by case, so "Orchestrator" is not taken as the known role.
    plan.roster[1].roles = std::vector{role("Orchestrator")};
    cases.push_back({"invalid roles", plan, false});
  }
  {
    auto plan = admitted_plan(plan_v2());
    plan.schema_version = 3;
    cases.push_back({"version 3", plan, false});
  }
  for (const auto& c : cases) EXPECT_EQ(product::roles_fit_schema_version(c.plan), c.fits) << c.name;
}

}  // namespace product_execution_plan_test
