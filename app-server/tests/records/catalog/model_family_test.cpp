/*
 * Exercises the rules for model families and their roles, and the JSON forms of roles, families
 * and policy references. Small builders make roles and members with defaults, so a case spells out
 * just what it is about. The rule tests turn each validation outcome into one string through
 * verdict and compare it with a table entry, which pins the error code, the wording and the order
 * of the checks together. The JSON tests compare whole texts, so key order, omitted keys and error
 * columns count as behaviour.
 */
#include "app_server/records/catalog/model_family.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/json/record.h"

namespace product_model_family_test {

using vostrek::app_server::product::CatalogError;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::ManagedFamilyPolicy;
using vostrek::app_server::product::ModelFamily;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyKind;
using vostrek::app_server::product::ModelFamilyMember;
using vostrek::app_server::product::ModelFamilyRole;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::validate_family;
using vostrek::app_server::product::validate_roles;
namespace json = vostrek::json;

// One text answers for a bad name, a repeated name and an overlong description alike, so a case
// expecting it cannot tell which of these rules refused the roles.
const std::string roles_message =
    "model_family_roles_invalid: Roles require unique names of 1\u201380 characters and optional descriptions of at "
    "most 240 characters. The reserved name is orchestrator.";
// Shares its code with roles_message and differs in the text, which is how a case can tell the
// count check from the name checks.
const std::string too_many_roles = "model_family_roles_invalid: A model can carry at most 32 roles.";
const std::string one_orchestrator =
    "model_family_orchestrator_required: Choose exactly one orchestrator for the family.";

// Counts units, not bytes. Repeating "é" 80 times gives 80 characters in 160 bytes, which lets the
// cases show that the limits are measured in characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Leaving out the description gives nullopt, which is not the same as "": the two compare unequal
// and are written to JSON differently.
ModelFamilyRole role(std::string name, std::optional<std::string> description = std::nullopt) {
  return {.name = std::move(name), .description = std::move(description)};
}

// The number keeps the names distinct ("role 0", "role 1" and so on), so a long list can fail on
// its length but not on a repeated name.
std::vector<ModelFamilyRole> numbered_roles(std::size_t count) {
  std::vector<ModelFamilyRole> roles;
  for (std::size_t i = 0; i < count; ++i) roles.push_back(role("role " + std::to_string(i)));
  return roles;
}

// Position is not set here, so every member built this way carries the default, which the JSON
// test below expects to be 0.
ModelFamilyMember member(std::string model, std::vector<ModelFamilyRole> roles = {}, std::string provider = "openai") {
  return {.roles = std::move(roles), .provider_id = ProviderId(std::move(provider)), .model_id = std::move(model)};
}

ModelFamilyMember orchestrator(std::string model, std::string provider = "openai") {
  return member(std::move(model), {role("orchestrator")}, std::move(provider));
}

// Flattens an outcome to "code: message" or "ok", so that one string comparison covers both
// success and failure. When the value is a string, as with validate_family, it is appended, which
// makes the returned family name part of the check. The branch must be if constexpr, because
// appending the value would not compile for other types.
template <class T>
std::string verdict(const std::expected<T, CatalogError>& outcome) {
  if (!outcome) return std::string(outcome.error().code()) + ": " + outcome.error().display();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok: " + *outcome;
  } else {
    return "ok";
  }
}

TEST(ModelFamilyRoles, KeepEveryRuleOfNamesAndDescriptions) {
  struct Case {
    std::string name;
    std::vector<ModelFamilyRole> roles;
    std::string expected;
  };
  // 32 good roles plus one with an empty name break two rules at once. The expected answer is the
  // count error, so the count has to be checked before any name is.
  std::vector<ModelFamilyRole> bad_and_too_many = numbered_roles(32);
  bad_and_too_many.push_back(role(""));
  // The reserved name passes in exactly this spelling and is refused in any other case shown.
  // Repeats are found by lower-casing beyond ASCII: "ÄRGER" becomes "ärger" and collides.
  // "STRASSE" becomes "strasse", which still differs from "straße", so that pair passes; full case
  // folding would wrongly join them. The 80 "é" and 240 "ü" entries would fail if the limits
  // counted bytes.
  const std::vector<Case> cases{
      {"no roles", {}, "ok"},
      {"32 roles", numbered_roles(32), "ok"},
      {"33 roles, one of them badly named", bad_and_too_many, too_many_roles},
      {"empty name", {role("")}, roles_message},
      {"trailing space", {role("reviewer ")}, roles_message},
      {"leading no-break space", {role("\u00A0reviewer")}, roles_message},
      {"inner space", {role("code reviewer")}, "ok"},
      {"80 characters", {role(repeat("é", 80))}, "ok"},
      {"81 characters", {role(repeat("a", 81))}, roles_message},
      {"orchestrator", {role("orchestrator")}, "ok"},
      {"Orchestrator", {role("Orchestrator")}, roles_message},
      {"ORCHESTRATOR", {role("ORCHESTRATOR")}, roles_message},
      {"orchestrator and others", {role("orchestrator"), role("planner", "plans")}, "ok"},
      {"names differing in case", {role("Planner"), role("planner")}, roles_message},
      {"names equal under full lower-casing", {role("ÄRGER"), role("ärger")}, roles_message},
      {"ß against SS is no repeat", {role("straße"), role("STRASSE")}, "ok"},
      {"empty description", {role("planner", "")}, "ok"},
      {"240-character description", {role("planner", repeat("ü", 240))}, "ok"},
      {"241-character description", {role("planner", repeat("u", 241))}, roles_message},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(validate_roles(c.roles)), c.expected) << c.name;
}

// Several cases break more than one rule, and the expected error shows which check runs first: the
// name, then the number of members, then the members one after another, then the orchestrator
// count. Reordering the checks in validate_family changes the answers even if each rule stays the
// same.
TEST(ModelFamilies, AreCheckedInTheirOrder) {
  struct Case {
    std::string name;
    std::string family_name;
    std::vector<ModelFamilyMember> members;
    std::string expected;
  };
  // Two spaces, 80 letters and a tab make 83 characters. It passes because the length is taken
  // after trimming, and the name handed back is the trimmed one.
  const std::string padded_80 = "  " + repeat("n", 80) + "\t";
  // The sixth member has both an empty role name and a provider id with a leading space. Getting
  // the size error shows that the count is settled before any member is looked at.
  const std::vector<ModelFamilyMember> six{orchestrator("m0"), member("m1"), member("m2"),
                                           member("m3"),       member("m4"), member("m5", {role("")}, " bad")};
  // Within one member the roles are checked before the provider id. A member is finished before
  // the next one starts, so bad roles in the second member win over the repeated model in the
  // third. A repeat means the same provider and model together: "m0" under openai and under
  // anthropic is allowed. The orchestrator may hold further roles, but exactly one member may have
  // that role.
  const std::vector<Case> cases{
      {"one orchestrator", "Team", {orchestrator("gpt-5")}, "ok: Team"},
      {"80 characters inside white space", padded_80, {orchestrator("gpt-5")}, "ok: " + repeat("n", 80)},
      {"81 characters after trimming",
       " " + repeat("n", 81) + " ",
       {orchestrator("gpt-5")},
       "model_family_name_too_long: model family name must contain at most 80 characters"},
      {"spaces only, no members", "   ", {}, "model_family_name_required: model family name must be non-empty"},
      {"no members", "Team", {}, "model_family_empty: model family must contain at least one model"},
      {"five members",
       "Team",
       {orchestrator("m0"), member("m1"), member("m2"), member("m3"), member("m4")},
       "ok: Team"},
      {"six members, before any member is examined", "Team", six,
       "model_family_too_large: model family cannot contain more than 5 models"},
      {"bad provider id",
       "Team",
       {orchestrator("m0"), member("m1", {}, "open ai ")},
       "stable_id_invalid: providerId: must be a non-empty string without surrounding whitespace"},
      {"bad model id",
       "Team",
       {orchestrator("m0"), member("m\u2028x")},
       "stable_id_invalid: modelId is not a valid stable identifier"},
      {"same provider model twice",
       "Team",
       {orchestrator("m0"), member("m0")},
       "model_family_duplicate_model: model family cannot contain the same provider model twice"},
      {"same model under two providers", "Team", {orchestrator("m0"), member("m0", {}, "anthropic")}, "ok: Team"},
      {"roles error in member 2 before a repeat in member 3",
       "Team",
       {orchestrator("m0"), member("m1", {role("x "), role("y")}), member("m0")},
       roles_message},
      {"roles error before a bad provider id in member 1", "Team", {member("m0", {role("")}, " p")}, roles_message},
      {"no orchestrator", "Team", {member("m0", {role("planner")}), member("m1")}, one_orchestrator},
      {"two orchestrators", "Team", {orchestrator("m0"), orchestrator("m1")}, one_orchestrator},
      {"orchestrator beside other roles",
       "Team",
       {member("m0", {role("planner"), role("orchestrator", "drives the run")}), member("m1", {role("planner")})},
       "ok: Team"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(validate_family(c.family_name, c.members)), c.expected) << c.name;
}

// A role can be read from an object or from an array in the order name, description. The
// description may be absent in both forms, but an explicit null is refused.
TEST(ModelFamilyRoleJson, IsReadStrictlyInBothForms) {
  const auto plain = json::read_text<ModelFamilyRole>(R"({"name":"orchestrator"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, role("orchestrator"));
  // The keys come in reverse order, and the empty description must survive as "" instead of
  // turning into no description.
  const auto described = json::read_text<ModelFamilyRole>(R"({"description":"","name":"planner"})");
  ASSERT_TRUE(described);
  EXPECT_EQ(*described, role("planner", ""));
  const auto short_array = json::read_text<ModelFamilyRole>(R"(["planner"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(*short_array, role("planner"));
  const auto long_array = json::read_text<ModelFamilyRole>(R"(["planner","plans"])");
  ASSERT_TRUE(long_array);
  EXPECT_EQ(*long_array, role("planner", "plans"));
  // Reads from an already parsed JSON value instead of from text, and must give the same role.
  const auto parsed = json::read_value<ModelFamilyRole>(nlohmann::json::parse(R"({"name":"a","description":"b"})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, role("a", "b"));

  struct Refused {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and point at the character where reading gave up. In the first entry null
  // fills columns 33 to 36, so the error names 36, its last character. An unknown or repeated key
  // is reported at the end of that key, a missing one at the closing brace, and a third array
  // element at its first character, column 10. Errors inside a value carry a path in front, such
  // as "description: " or "[1]: ", with array indexes counted from 0.
  const std::vector<Refused> refused{
      {R"({"name":"planner","description":null})",
       "description: invalid type: null, expected a string at line 1 column 36"},
      {R"({"name":"planner","label":"x"})",
       "unknown field `label`, expected `name` or `description` at line 1 column 25"},
      {R"({"description":"plans"})", "missing field `name` at line 1 column 23"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct ModelFamilyRole with 2 elements at line 1 column 2"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(["a",null])", "[1]: invalid type: null, expected a string at line 1 column 9"},
      {R"("planner")", "invalid type: string \"planner\", expected struct ModelFamilyRole at line 1 column 9"},
  };
  for (const auto& r : refused) {
    const auto read = json::read_text<ModelFamilyRole>(r.text);
    // Must stop the test, because the next line reads the error, and a successful result has none.
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().with_path(), r.message) << r.text;
  }
}

// The key is left out for nullopt but kept for "", so a role that is written and read back stays
// equal to itself.
TEST(ModelFamilyRoleJson, WritesADescriptionOnlyWhenThereIsOne) {
  EXPECT_EQ(json::write_text(role("orchestrator")), R"({"name":"orchestrator"})");
  EXPECT_EQ(json::write_text(role("planner", "")), R"({"name":"planner","description":""})");
}

// A family without a policy writes "managedPolicy":null, unlike a role's description, which is
// dropped when absent.
TEST(ModelFamilyJson, WritesEveryMemberAndNullForNoPolicy) {
  ModelFamily custom{
      .id = ModelFamilyId::unchecked(7),
      .name = "Team",
      .kind = ModelFamilyKind::custom,
      .revision = 3,
      .managed_policy = std::nullopt,
      .enabled = true,
      .position = 2,
      .members = {orchestrator("gpt-5"), member("claude", {role("reviewer", "reads diffs")}, "anthropic")}};
  // The builder leaves both members at position 0, so the second is numbered by hand.
  custom.members[1].position = 1;
  EXPECT_EQ(json::write_text(custom),
            R"({"id":7,"name":"Team","kind":"custom","revision":3,"managedPolicy":null,"enabled":true,"position":2,)"
            R"("members":[{"roles":[{"name":"orchestrator"}],"providerId":"openai","modelId":"gpt-5","position":0},)"
            R"({"roles":[{"name":"reviewer","description":"reads diffs"}],"providerId":"anthropic",)"
            R"("modelId":"claude","position":1}]})");

  // Starting from a copy keeps the id, name, revision and position, so the second expected text
  // differs just in the kind, the policy and the members.
  ModelFamily system = custom;
  system.kind = ModelFamilyKind::system;
  system.managed_policy =
      ManagedFamilyPolicy{.provider_id = ProviderId("codex"), .policy_id = "codex-default-family", .policy_version = 2};
  // With no roles the key is still written, as an empty array.
  system.members = {member("gpt-5", {}, "codex")};
  EXPECT_EQ(
      json::write_text(system),
      R"({"id":7,"name":"Team","kind":"system","revision":3,)"
      R"("managedPolicy":{"providerId":"codex","policyId":"codex-default-family","policyVersion":2},)"
      R"("enabled":true,"position":2,"members":[{"roles":[],"providerId":"codex","modelId":"gpt-5","position":0}]})");
}

// The reader ignores an unknown key, where the one for ModelFamilyRole refuses it. Keys may come
// in either order.
TEST(FamilyPolicyReferenceJson, NeedsBothMembersAndAThirtyTwoBitVersion) {
  const FamilyPolicyReference reference{.id = "codex-default-family", .version = 1};
  EXPECT_EQ(json::write_text(reference), R"({"id":"codex-default-family","version":1})");
  // 4294967295 is the largest unsigned 32-bit value and must be accepted; the loop below refuses
  // the next number up.
  const auto read = json::read_text<FamilyPolicyReference>(R"({"version":4294967295,"id":"p","extra":[1]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (FamilyPolicyReference{.id = "p", .version = 4294967295U}));

  // In turn: no version, no id, a negative version, one past the 32-bit range, and a repeated id.
  for (const std::string_view text : {R"({"id":"p"})", R"({"version":1})", R"({"id":"p","version":-1})",
                                      R"({"id":"p","version":4294967296})", R"({"id":"p","id":"q","version":1})"}) {
    EXPECT_FALSE(json::read_text<FamilyPolicyReference>(text)) << text;
  }
  EXPECT_EQ(json::read_text<FamilyPolicyReference>(R"({"id":"p"})").error().with_path(),
            "missing field `version` at line 1 column 10");
  EXPECT_EQ(json::read_text<FamilyPolicyReference>(R"({"version":1})").error().with_path(),
            "missing field `id` at line 1 column 13");
}

}  // namespace product_model_family_test
