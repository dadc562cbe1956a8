// The harness configuration catalog: what reads, what the checks refuse and
// in which order, what the product harness list and the lookups give, and
// the form a configuration is sent in.
#include "app_server/runtime/harness/harness_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/runtime/runtime_error.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime {
namespace harness_catalog_test {

using nlohmann::json;

// Marks a member to leave out; every other value replaces the member.
const json absent = "<left out>";

// A member is replaced whole, never merged: changing "permissionBindings" drops the default "ask"
// binding unless the new value repeats it. Only the `absent` marker removes a member; a nullptr
// writes a JSON null, which the reader may treat differently.
void change(json& value, const json& changes) {
  for (const auto& [name, member] : changes.items()) {
    if (member == absent) {
      value.erase(name);
    } else {
      value[name] = member;
    }
  }
}

// Holds the least a configuration needs to read and pass the checks. The revision, capability
// profile, contracts and model members are left out, so a test that does not set them also runs
// through their defaults.
json configuration(const json& changes = json::object()) {
  json value = {{"schemaVersion", 1},
                {"name", "codex-basic"},
                {"implementation", "codex"},
                {"implementationVersion", 1},
                {"permissionBindings", {{"ask", json::object()}}},
                {"settings", json::object()}};
  change(value, changes);
  return value;
}

// The two change sets go to different levels. Members such as "revision" or "settings" belong to
// the inner configuration, while "digest", "runtimeAvailable" and "appServerReadiness" belong to
// the entry around it. A member given at the wrong level would be skipped as unknown and the test
// would check nothing.
json entry(const json& configuration_changes = json::object(), const json& entry_changes = json::object()) {
  json value = {{"configuration", configuration(configuration_changes)}, {"digest", "sha256:abc"}};
  change(value, entry_changes);
  return value;
}

json unavailable(std::string_view name) {
  return {{"name", name}, {"reason", {{"code", "runtime_missing"}, {"message", "Not installed."}}}};
}

std::string catalog(const std::vector<json>& entries, const std::vector<json>& unavailable_entries = {}) {
  json value = {{"schemaVersion", 1}, {"configurations", entries}};
  // The list is written only when it has entries, so a catalog built without unavailable names
  // also shows that the member may be missing.
  if (!unavailable_entries.empty()) value["unavailableConfigurations"] = unavailable_entries;
  // The library sorts object members, so "configurations" comes before "schemaVersion" in the
  // text. dump() also throws on strings that are not UTF-8, so names passed in have to be valid
  // UTF-8 even where the catalog should refuse them.
  return value.dump();
}

// The configuration message of a refused catalog; empty when it read or
// failed otherwise.
std::string configuration_message(std::string_view text) {
  // A successful read and a Json error both end as an empty text. A case that expects a message
  // therefore fails on either of them.
  auto read = read_harness_catalog(text);
  if (read) return {};
  const auto* refused = read.error().get_if<RuntimeError::Configuration>();
  return refused ? refused->message : std::string{};
}

HarnessCatalog read_ok(std::string_view text) {
  auto read = read_harness_catalog(text);
  // EXPECT is used because ASSERT can only return from a void function. After a failed read the
  // caller goes on with an empty catalog, so a later at() by name throws instead of reading a
  // missing entry. The conditional keeps error() from being called on a successful result.
  EXPECT_TRUE(read.has_value()) << (read ? std::string{} : read.error().to_string()) << "\n" << text;
  return read ? *read : HarnessCatalog{};
}

// Both lists are always written, so a configuration built with this has a deny list even when it
// is empty.
json rules(const std::vector<json>& allow, const std::vector<json>& deny = {}) {
  return {{"allow", allow}, {"deny", deny}};
}
// This and regex() below build a rule with exactly one matcher, which is what the checks demand.
// Cases with both matchers or none spell the rule out by hand.
json exact(std::string_view id) { return {{"adapterId", "codex"}, {"modelIdExact", id}}; }
json regex(std::string_view pattern) { return {{"adapterId", "codex"}, {"modelIdRegex", pattern}}; }
// A configuration with model rules or compatibility is refused unless it lists access contracts.
// Cases about those members add this list so that the message they get is the one they are about.
const json contracts = json::array({"vostrek.graph@1"});

// Reading stops at the first broken rule and reports its message, so the expected text also fixes
// the order of the checks. Cases that break two rules at once exist for that order, and moving a
// check inside the reader can fail them even though the catalog is still refused.
TEST(HarnessCatalog, RefusalsNameTheFirstRuleThatFails) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Eight entry rules share this message: schema version, implementation version, revision, name,
  // implementation, bindings, settings and digest prefix. The message alone does not say which one
  // failed, so the case name matters here.
  const std::string invalid_entry = "invalid harness configuration catalog entry";
  // A contract is a name, one at sign and a version from 1 to 4294967295. So "a@0" is too low,
  // "a@4294967296" is one too high, and "a@b@1" has an at sign too many. Listing "a@1" twice gives
  // the same message.
  const std::string invalid_contracts = "invalid harness execution access contracts";
  // The text speaks of the number of matchers, but an empty regex and one of 501 bytes are refused
  // with it as well.
  const std::string one_matcher = "harness model rule requires exactly one exact or regex matcher";
  // Covers patterns that an engine may well accept, such as an inline flag or a back reference. A
  // pattern that is malformed gets another message, tested further down.
  const std::string outside_subset = "harness model regex uses syntax outside the supported cross-runtime subset";
  // Presence is what counts, not content: an empty "modelRules" object already makes the
  // configuration model-selecting.
  const std::string selecting = "model-selecting harness configurations require execution access contracts";
  // The order cases work by contrast. Schema 2 hides an entry with revision 0. Revision 0 hides
  // the contract "a@0". An inline flag in an allow rule hides a deny rule without a matcher. Two
  // entries of the same name report the second one's revision 0, because an entry is checked
  // before its name is compared. The blank name mixes a space, a tab and the ideographic space
  // U+3000, so blankness is not limited to ASCII.
  const std::vector<Case> cases = {
      {"schema 2 before any entry is looked at",
       json{{"schemaVersion", 2}, {"configurations", {entry({{"revision", 0}})}}}.dump(),
       "unsupported harness configuration catalog schema 2"},
      {"configuration schema 2", catalog({entry({{"schemaVersion", 2}})}), invalid_entry},
      {"implementation version 0", catalog({entry({{"implementationVersion", 0}})}), invalid_entry},
      {"revision 0", catalog({entry({{"revision", 0}})}), invalid_entry},
      {"a blank name", catalog({entry({{"name", " \t\u3000"}})}), invalid_entry},
      {"a blank implementation", catalog({entry({{"implementation", ""}})}), invalid_entry},
      {"no permission binding", catalog({entry({{"permissionBindings", json::object()}})}), invalid_entry},
      {"a binding that is not an object", catalog({entry({{"permissionBindings", {{"ask", true}}}})}), invalid_entry},
      {"settings that are an array", catalog({entry({{"settings", json::array()}})}), invalid_entry},
      {"a digest without its prefix", catalog({entry(json::object(), {{"digest", "sha256"}})}), invalid_entry},
      {"the entry shape before the contracts",
       catalog({entry({{"revision", 0}, {"executionAccessContracts", {"a@0"}}})}), invalid_entry},
      {"contract version 0", catalog({entry({{"executionAccessContracts", {"a@0"}}})}), invalid_contracts},
      {"contract without a name", catalog({entry({{"executionAccessContracts", {"@1"}}})}), invalid_contracts},
      {"contract without a version", catalog({entry({{"executionAccessContracts", {"a@"}}})}), invalid_contracts},
      {"contract without an at sign", catalog({entry({{"executionAccessContracts", {"a1"}}})}), invalid_contracts},
      {"contract version with a decimal point", catalog({entry({{"executionAccessContracts", {"a@1.5"}}})}),
       invalid_contracts},
      {"contract version past u32", catalog({entry({{"executionAccessContracts", {"a@4294967296"}}})}),
       invalid_contracts},
      {"contract version with a minus", catalog({entry({{"executionAccessContracts", {"a@-1"}}})}), invalid_contracts},
      {"contract name with a space", catalog({entry({{"executionAccessContracts", {"a b@1"}}})}), invalid_contracts},
      {"contract name with another at sign", catalog({entry({{"executionAccessContracts", {"a@b@1"}}})}),
       invalid_contracts},
      {"a contract listed twice", catalog({entry({{"executionAccessContracts", {"a@1", "a@1"}}})}), invalid_contracts},
      {"family policy version 0",
       catalog({entry({{"modelDefaults", {{"familyPolicy", {{"id", "codex-default-family"}, {"version", 0}}}}}})}),
       "invalid harness model-family policy reference"},
      {"family policy with a blank id",
       catalog({entry({{"modelDefaults", {{"familyPolicy", {{"id", " "}, {"version", 1}}}}}})}),
       "invalid harness model-family policy reference"},
      {"empty rules without contracts", catalog({entry({{"modelRules", json::object()}})}), selecting},
      {"compatibility without contracts", catalog({entry({{"modelCompatibility", {{{"providerId", "openai"}}}}})}),
       selecting},
      {"a rule with both matchers",
       catalog(
           {entry({{"executionAccessContracts", contracts},
                   {"modelRules", rules({{{"adapterId", "codex"}, {"modelIdExact", "x"}, {"modelIdRegex", "x"}}})}})}),
       one_matcher},
      {"a rule with neither matcher",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({{{"adapterId", "codex"}}})}})}),
       one_matcher},
      {"a regex of 501 bytes",
       catalog(
           {entry({{"executionAccessContracts", contracts}, {"modelRules", rules({regex(std::string(501, 'a'))})}})}),
       one_matcher},
      {"an empty regex",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({regex("")})}})}), one_matcher},
      {"an inline flag group",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({regex("(?i)x")})}})}),
       outside_subset},
      {"an anchor",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({regex("\\Agpt")})}})}),
       outside_subset},
      {"a back reference in a deny rule",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({}, {regex("(a)\\1")})}})}),
       outside_subset},
      {"a blank adapter id",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelRules", rules({{{"adapterId", " codex"}, {"modelIdExact", "x"}}})}})}),
       "adapterId: must be a non-empty string without surrounding whitespace"},
      {"an exact id with a control character",
       catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({exact("gpt\x01")})}})}),
       "modelIdExact is not a valid stable identifier"},
      {"allow rules before deny rules",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelRules", rules({regex("(?i)x")}, {{{"adapterId", "codex"}}})}})}),
       outside_subset},
      {"rules before compatibility",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelRules", rules({{{"adapterId", "codex"}}})},
                       {"modelCompatibility", {{{"providerId", ""}}}}})}),
       one_matcher},
      {"a provider id with spaces around it",
       catalog(
           {entry({{"executionAccessContracts", contracts}, {"modelCompatibility", {{{"providerId", " openai"}}}}})}),
       "providerId: must be a non-empty string without surrounding whitespace"},
      {"a provider given twice",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelCompatibility", {{{"providerId", "openai"}}, {{"providerId", "openai"}}}}})}),
       "duplicate harness model compatibility provider"},
      {"an empty model subset",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelCompatibility", {{{"providerId", "openai"}, {"modelIds", json::array()}}}}})}),
       "harness model compatibility subset cannot be empty"},
      {"a model id past 200 characters",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelCompatibility", {{{"providerId", "openai"}, {"modelIds", {std::string(201, 'm')}}}}}})}),
       "modelId is not a valid stable identifier"},
      {"a model id given twice",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelCompatibility", {{{"providerId", "openai"}, {"modelIds", {"a", "a"}}}}}})}),
       "duplicate harness compatible model ID"},
      {"a preferred model outside the subset",
       catalog({entry(
           {{"executionAccessContracts", contracts},
            {"modelCompatibility", {{{"providerId", "openai"}, {"modelIds", {"a"}}, {"preferredModelId", "b"}}}}})}),
       "harness preferred model must be included in its model subset"},
      {"a preferred model that is no stable id",
       catalog({entry({{"executionAccessContracts", contracts},
                       {"modelCompatibility", {{{"providerId", "openai"}, {"preferredModelId", "b "}}}}})}),
       "preferredModelId: must be a non-empty string without surrounding whitespace"},
      {"two configurations of one name", catalog({entry(), entry()}), "duplicate harness configuration codex-basic"},
      {"a refused entry before a duplicate", catalog({entry(), entry({{"revision", 0}})}), invalid_entry},
      {"an unavailable name with a space", catalog({entry()}, {unavailable("a b")}),
       "invalid unavailable harness configuration name"},
      {"an unavailable name beginning with a dash", catalog({entry()}, {unavailable("-x")}),
       "invalid unavailable harness configuration name"},
      {"an unavailable name beginning with a space", catalog({entry()}, {unavailable(" x")}),
       "invalid unavailable harness configuration name"},
      {"a non-ASCII unavailable name", catalog({entry()}, {unavailable("\xc3\xa9")}),
       "invalid unavailable harness configuration name"},
      {"an empty unavailable name", catalog({entry()}, {unavailable("")}),
       "invalid unavailable harness configuration name"},
      {"an unavailable name that is available", catalog({entry()}, {unavailable("codex-basic")}),
       "duplicate harness configuration codex-basic"},
      {"an unavailable name given twice", catalog({entry()}, {unavailable("later"), unavailable("later")}),
       "duplicate harness configuration later"},
      {"names compare with case", catalog({entry()}, {unavailable("Codex-basic"), unavailable("codex-basic")}),
       "duplicate harness configuration codex-basic"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configuration_message(c.text), c.message) << c.name;
  }
}

// The prefix comes from to_string() and is not part of the stored message, which is why the table
// above leaves it out.
TEST(HarnessCatalog, RefusedContentsDisplayAsConfigurationErrors) {
  auto read = read_harness_catalog(catalog({entry(), entry()}));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "runtime configuration error: duplicate harness configuration codex-basic");
}

TEST(HarnessCatalog, InvalidRegexCarriesTheEngineText) {
  // The bracket in "gpt-[5" is never closed, so the pattern cannot be compiled. The configuration
  // has its contracts, so nothing earlier refuses it.
  const std::string text =
      catalog({entry({{"executionAccessContracts", contracts}, {"modelRules", rules({regex("gpt-[5")})}})});
  const std::string message = configuration_message(text);
  const std::string prefix = "invalid harness model regex: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  // Only the fixed prefix is compared. What follows is the regex engine's own wording, so the test
  // asks no more than that there is some.
  EXPECT_GT(message.size(), prefix.size());
}

// A catalog that does not read gives a Json error with a position, while one that reads but breaks
// a rule gives a Configuration error without one. A negative schema version fails at the first
// stage and schema 2 at the second.
TEST(HarnessCatalog, WhatDoesNotReadIsAJsonErrorWithItsPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the reader's text
  };
  // The search value is valid, so the unknown "write" is the only thing wrong. The capability
  // profile, "complete" and the readiness object refuse unknown members, although the objects
  // around them skip theirs.
  const json profile_extra = {{"graphCapabilityProfile", {{"search", "disabled"}, {"write", "yes"}}}};
  const json readiness_extra = {{"appServerReadiness", {{"runtimeFilesValid", true}, {"extra", 1}}}};
  // Texts with a repeated member, trailing bytes or an unfinished object are written by hand,
  // because a json value cannot hold them. In the first case `{"schemaVersion":1}` is 19
  // characters long, so the missing field is reported at its closing brace, column 19. Bindings
  // given as an array fail here, whereas settings given as an array do read and are refused later
  // by the checks.
  const std::vector<Case> cases = {
      {"no configurations", R"({"schemaVersion":1})", "missing field `configurations` at line 1 column 19"},
      {"a negative schema", R"({"schemaVersion":-1,"configurations":[]})", "invalid value: integer `-1`"},
      {"a schema past u32", R"({"schemaVersion":4294967296,"configurations":[]})",
       "invalid value: integer `4294967296`"},
      {"not JSON", "{", "EOF while parsing an object"},
      {"bytes after the object", R"({"schemaVersion":1,"configurations":[]} x)", "trailing characters"},
      {"a repeated member", R"({"schemaVersion":1,"schemaVersion":1,"configurations":[]})",
       "duplicate field `schemaVersion`"},
      {"no settings", catalog({entry({{"settings", absent}})}), "missing field `settings`"},
      {"no search", catalog({entry({{"graphCapabilityProfile", {{"preview", "enabled"}}}})}), "missing field `search`"},
      {"an unknown search", catalog({entry({{"graphCapabilityProfile", {{"search", "full"}}}})}),
       "unknown variant `full`, expected `disabled` or `query-v1`"},
      {"an unknown profile member", catalog({entry(profile_extra)}),
       "unknown field `write`, expected `search` or `preview`"},
      {"an unknown member of complete", catalog({entry({{"complete", {{"agentAuthored", true}, {"model", "x"}}}})}),
       "unknown field `model`, expected `agentAuthored`"},
      {"an unknown member of readiness", catalog({entry(json::object(), readiness_extra)}),
       "unknown field `extra`, expected one of `runtimeFilesValid`, `runtimeRecipe`, `runtimeUpdated`"},
      {"bindings that are an array", catalog({entry({{"permissionBindings", json::array({1})}})}),
       "invalid type: sequence, expected a map"},
      {"an unavailable entry without a reason", catalog({entry()}, {json{{"name", "x"}}}), "missing field `reason`"},
  };
  for (const Case& c : cases) {
    auto read = read_harness_catalog(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    ASSERT_NE(read.error().get_if<RuntimeError::Json>(), nullptr) << c.name << ": " << read.error().to_string();
    // Only the start is compared, so most cases need not spell out the position; the next check
    // makes sure that there is one.
    EXPECT_TRUE(read.error().to_string().starts_with(c.message)) << c.name << ": " << read.error().to_string();
    EXPECT_NE(read.error().to_string().find(" at line "), std::string::npos) << c.name;
  }
}

TEST(HarnessCatalog, AbsentMembersTakeTheirDefaultsAndUnknownOnesAreSkipped) {
  // An unknown member sits at each of three levels: one in the configuration, one in the entry
  // and, in the next line, one in the catalog itself. That text is built by hand because catalog()
  // has no way to add a top-level member.
  json with_unknown = entry({{"futureMember", {1, 2}}}, {{"note", "kept out"}});
  json text = {{"schemaVersion", 1}, {"configurations", {with_unknown}}, {"writtenBy", "desktop"}};
  const HarnessCatalog read = read_ok(text.dump());
  ASSERT_EQ(read.configurations.size(), 1U);
  EXPECT_TRUE(read.unavailable_configurations.empty());
  const CatalogEntry& only = read.configurations.at("codex-basic");
  EXPECT_EQ(only.configuration.revision, 1U);
  // With no profile at all, search defaults to query-v1. A profile that is present has to name its
  // search, as the "no search" case above shows, so the default belongs to the whole profile and
  // not to that member.
  EXPECT_EQ(only.configuration.graph_capability_profile,
            (GraphCapabilityProfile{GraphSearchCapability::query_v1, GraphPreviewCapability::disabled}));
  EXPECT_TRUE(only.runtime_available);
  EXPECT_FALSE(only.app_server_readiness.has_value());
  EXPECT_FALSE(only.configuration.model_rules.has_value());

  // Nulls of "or null" members mean absent; a profile without preview has
  // preview disabled.
  const HarnessCatalog nulls =
      read_ok(catalog({entry({{"graphCapabilityProfile", {{"search", "disabled"}}}},
                             {{"unavailableReason", nullptr}, {"appServerReadiness", nullptr}})}));
  const CatalogEntry& second = nulls.configurations.at("codex-basic");
  EXPECT_EQ(second.configuration.graph_capability_profile,
            (GraphCapabilityProfile{GraphSearchCapability::disabled, GraphPreviewCapability::disabled}));
  EXPECT_FALSE(second.unavailable_reason.has_value());
}

TEST(HarnessCatalog, AcceptsTheEdgesOfEveryRule) {
  // These values sit just inside the rules. A name may have spaces around it as long as it is not
  // blank, and the digest may end right after its prefix. Contract versions may carry a plus or a
  // leading zero, and "a.b_c-D9@7" and "a.b_c-D9@+8" are no duplicates, since their versions
  // differ. A preferred model without a "modelIds" list has no subset to belong to; with one, "b"
  // has to be in it.
  const std::vector<json> entries = {
      entry({{"name", " spaced name "}}, {{"digest", "sha256:"}}),
      entry({{"name", "contracts"},
             {"executionAccessContracts", {"a.b_c-D9@7", "a.b_c-D9@+8", "x@4294967295", "n@07"}},
             {"modelRules", rules({exact("gpt-5"), regex("^gpt-[0-9]+$")}, {regex("mini")})}}),
      entry({{"name", "compatible"},
             {"executionAccessContracts", contracts},
             {"modelCompatibility",
              {{{"providerId", "openai"}, {"preferredModelId", "gpt-5"}},
               {{"providerId", "anthropic"}, {"modelIds", {"a", "b"}}, {"preferredModelId", "b"}}}},
             {"modelDefaults", {{"familyPolicy", {{"id", "codex-default-family"}, {"version", 1}}}}}}),
  };
  // Unavailable names follow a stricter form than configuration names: " spaced name " is accepted
  // above, but " x" is refused in an unavailable entry.
  const HarnessCatalog read = read_ok(catalog(entries, {unavailable("x.y_z-1"), unavailable("9x")}));
  EXPECT_EQ(read.configurations.size(), 3U);
  // The key is the name exactly as written.
  EXPECT_TRUE(has_configuration(read, " spaced name "));
  EXPECT_FALSE(has_configuration(read, "spaced name"));
  EXPECT_EQ(read.unavailable_configurations.size(), 2U);
}

// The first character has to be an ASCII letter or digit; after it dots, underscores and dashes
// are allowed too. So "9x" passes and "_a" does not, although both consist of allowed characters.
// Accented letters fail in any position.
TEST(HarnessCatalog, MachineIdentifiers) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {{"a", true},   {"a.b-c_d", true}, {"9x", true},     {"", false},
                        {"-a", false}, {".a", false},     {"a b", false},   {"a\xc3\xa9", false},
                        {"_a", false}, {"a/b", false},    {"A-Z.0_9", true}};
  for (const Case& c : cases) EXPECT_EQ(machine_identifier(c.text), c.accepted) << '"' << c.text << '"';
}

// The answer is true when no configuration has an implementation other than "test", so a catalog
// without configurations counts as a test catalog. Unavailable entries have no implementation and
// do not affect it.
TEST(HarnessCatalog, TestCatalogsHaveOnlyTestImplementations) {
  struct Case {
    const char* name;
    std::vector<json> entries;
    std::vector<json> unavailable_entries;
    bool test;
  };
  const std::vector<Case> cases = {
      {"no configurations", {}, {}, true},
      {"only test", {entry({{"implementation", "test"}})}, {unavailable("other")}, true},
      {"test and another", {entry({{"implementation", "test"}}), entry({{"name", "b"}})}, {}, false},
      {"letter case counts", {entry({{"implementation", "Test"}})}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_test_catalog(read_ok(catalog(c.entries, c.unavailable_entries))), c.test) << c.name;
  }
}

// When readiness is present, its "runtimeFilesValid" decides availability and "runtimeAvailable"
// is ignored, in both directions. Without readiness "runtimeAvailable" decides, and it defaults to
// true.
TEST(HarnessCatalog, ProductHarnessAvailabilityFollowsReadinessFirst) {
  struct Case {
    const char* name;
    json entry_changes;
    bool available;
    // Follows from the mere presence of readiness, not from its content: the last case has invalid
    // runtime files and is still coordinated. The updated flag and the recipe are also taken from
    // readiness, so without it they are false and absent.
    bool coordinated;
    bool updated;
    std::optional<std::string> recipe;
  };
  const std::vector<Case> cases = {
      {"neither", json::object(), true, false, false, std::nullopt},
      {"runtime unavailable", {{"runtimeAvailable", false}}, false, false, false, std::nullopt},
      {"readiness valid over runtime unavailable",
       {{"runtimeAvailable", false}, {"appServerReadiness", {{"runtimeFilesValid", true}}}},
       true,
       true,
       false,
       std::nullopt},
      {"readiness invalid over runtime available",
       {{"runtimeAvailable", true},
        {"appServerReadiness", {{"runtimeFilesValid", false}, {"runtimeUpdated", true}, {"runtimeRecipe", "r1"}}}},
       false,
       true,
       true,
       "r1"},
  };
  for (const Case& c : cases) {
    const auto harnesses = product_harnesses(read_ok(catalog({entry(json::object(), c.entry_changes)})));
    ASSERT_EQ(harnesses.size(), 1U) << c.name;
    EXPECT_EQ(harnesses[0].runtime_available, c.available) << c.name;
    EXPECT_EQ(harnesses[0].coordinated, c.coordinated) << c.name;
    EXPECT_EQ(harnesses[0].runtime_updated, c.updated) << c.name;
    EXPECT_EQ(harnesses[0].runtime_recipe, c.recipe) << c.name;
  }
}

TEST(HarnessCatalog, ProductHarnessesCarryEveryConfigurationSortedByName) {
  // Sets the optional members that the product harness copies, with values that differ from the
  // defaults, such as revision 3 and policy version 2. A field that is not carried over then
  // cannot pass by accident.
  json b = entry({{"name", "b"},
                  {"revision", 3},
                  {"executionAccessContracts", contracts},
                  {"modelRules", rules({exact("gpt-5")})},
                  {"modelCompatibility", {{{"providerId", "openai"}}}},
                  {"modelDefaults", {{"familyPolicy", {{"id", "codex-default-family"}, {"version", 2}}}}}},
                 {{"digest", "sha256:b"}, {"unavailableReason", {{"code", "c"}, {"message", "m"}}}});
  // The diagnostics member is extra to what unavailable() writes; the entry has to read with it
  // and still give the same reason.
  json unavailable_a = unavailable("a");
  unavailable_a["diagnostics"] = {{"missing", "bin"}};
  // The input order is "b", then "B", and "a" comes from the other list. The result has to merge
  // both lists before sorting, or "a" could not end up between the two.
  const auto harnesses = product_harnesses(read_ok(catalog({b, entry({{"name", "B"}})}, {unavailable_a})));
  ASSERT_EQ(harnesses.size(), 3U);
  // Byte order: "B" < "a" < "b".
  EXPECT_EQ(harnesses[0].configuration_name, "B");
  EXPECT_EQ(harnesses[1].configuration_name, "a");
  EXPECT_EQ(harnesses[2].configuration_name, "b");

  const product::RuntimeProductHarness& got_a = harnesses[1];
  // An unavailable entry has no configuration to take a digest or revision from, so it gets this
  // fixed text and revision 1. Neither value identifies a real configuration.
  EXPECT_EQ(got_a.runtime_configuration_digest, "sha256:unavailable");
  EXPECT_EQ(got_a.runtime_configuration_revision, 1U);
  EXPECT_EQ(got_a.unavailable_reason, (product::RuntimeProductHarness::Reason{"runtime_missing", "Not installed."}));
  EXPECT_FALSE(got_a.runtime_available);
  EXPECT_FALSE(got_a.coordinated);
  EXPECT_TRUE(got_a.model_compatibility.empty());
  EXPECT_TRUE(got_a.execution_access_contracts.empty());
  EXPECT_FALSE(got_a.model_rules.has_value());
  EXPECT_FALSE(got_a.family_policy.has_value());

  const product::RuntimeProductHarness& got_b = harnesses[2];
  EXPECT_EQ(got_b.runtime_configuration_digest, "sha256:b");
  EXPECT_EQ(got_b.runtime_configuration_revision, 3U);
  EXPECT_EQ(got_b.execution_access_contracts, std::vector<std::string>{"vostrek.graph@1"});
  ASSERT_TRUE(got_b.model_rules.has_value());
  EXPECT_EQ(got_b.model_rules->allow.size(), 1U);
  ASSERT_EQ(got_b.model_compatibility.size(), 1U);
  EXPECT_EQ(got_b.model_compatibility[0].provider_id.text(), "openai");
  EXPECT_EQ(got_b.family_policy, (product::RuntimeProductHarness::FamilyPolicy{"codex-default-family", 2}));
  // A reason alone does not make a harness unavailable. This entry has one, but neither
  // "runtimeAvailable" nor readiness, so it still counts as available below.
  EXPECT_EQ(got_b.unavailable_reason, (product::RuntimeProductHarness::Reason{"c", "m"}));
  EXPECT_TRUE(got_b.runtime_available);
}

TEST(HarnessCatalog, LookupsKnowOnlyAvailableConfigurations) {
  // The name "later" is known to the catalog, but only as unavailable, so the lookups must treat
  // it like a name that was never listed.
  const HarnessCatalog read =
      read_ok(catalog({entry({{"permissionBindings", {{"ask", {{"sandbox", "ro"}}}, {"auto", json::object()}}}})},
                      {unavailable("later")}));
  EXPECT_TRUE(has_configuration(read, "codex-basic"));
  EXPECT_FALSE(has_configuration(read, "later"));
  EXPECT_FALSE(has_configuration(read, "Codex-basic"));

  auto bindings = permission_bindings(read, "codex-basic");
  ASSERT_TRUE(bindings.has_value());
  // The bindings come back whole, with the nested objects as they were written and the empty
  // "auto" binding kept.
  EXPECT_EQ(bindings->value(), (json{{"ask", {{"sandbox", "ro"}}}, {"auto", json::object()}}));
  // An unavailable name and an unlisted one get the same error, so a caller cannot tell them apart
  // from this result.
  for (const char* name : {"later", "nope", ""}) {
    auto refused = permission_bindings(read, name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().to_string(),
              std::string("runtime configuration error: unknown harness configuration ") + name);
  }
}

// The version key is looked up in the free-form settings and not in a member of its own. The
// result has three outcomes: a key, success without a key, and an error.
TEST(HarnessCatalog, PersonalPresentationVersionKeyOfTheSettings) {
  struct Case {
    const char* name;
    json settings;
    std::optional<std::string> key;
    // Kept apart from the key because an absent key has two meanings here: with false the lookup
    // succeeds and finds none, with true it fails.
    bool refused;
  };
  // The accepted keys are a fixed set with a gap: "personal-presentation-v5" is refused although
  // v6 is accepted. A check that only compares the number with an upper limit would let it
  // through. A null setting counts as absent, but a number is an error and not a missing key.
  const std::vector<Case> cases = {
      {"absent", json::object(), std::nullopt, false},
      {"null", {{"personalPresentationVersion", nullptr}}, std::nullopt, false},
      {"a known key", {{"personalPresentationVersion", "personal-presentation-v2"}}, "personal-presentation-v2", false},
      {"the last key",
       {{"personalPresentationVersion", "personal-presentation-v6"}},
       "personal-presentation-v6",
       false},
      {"a key that was never built", {{"personalPresentationVersion", "personal-presentation-v5"}}, std::nullopt, true},
      {"not a string", {{"personalPresentationVersion", 2}}, std::nullopt, true},
      {"letter case counts", {{"personalPresentationVersion", "Personal-presentation-v1"}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    json changed = configuration();
    changed["settings"] = c.settings;
    // The catalog reads even when the version setting is invalid, since reading checks only that
    // the settings are an object. The refusal comes later, from the lookup.
    const HarnessCatalog read = read_ok(catalog({json{{"configuration", changed}, {"digest", "sha256:x"}}}));
    auto key = personal_presentation_version_key(read, "codex-basic");
    ASSERT_EQ(key.has_value(), !c.refused) << c.name;
    if (key) {
      EXPECT_EQ(*key, c.key) << c.name;
    } else {
      EXPECT_EQ(key.error().to_string(),
                "runtime configuration error: harness configuration codex-basic has an invalid personal presentation "
                "version")
          << c.name;
    }
  }
  // An unknown name gives the general lookup error, not the one about an invalid version, so the
  // configuration is looked up before its settings.
  auto unknown = personal_presentation_version_key(read_ok(catalog({entry()})), "other");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "runtime configuration error: unknown harness configuration other");
}

TEST(HarnessCatalog, ConfigurationIsSentInItsOwnFormWithEmptyMembersLeftOut) {
  struct Case {
    const char* name;
    json configuration;
    std::string written;
  };
  // Written members keep a fixed order, while the keys inside bindings and settings are sorted, so
  // {"z":1,"a":2} becomes {"a":2,"z":1}. Revision 1 and the default search are written out even
  // when the input left them out, and so are empty settings. Empty compatibility and contract
  // lists are dropped. Empty model rules stay, because their presence alone makes a configuration
  // model-selecting. A null inside the settings stays as well.
  const std::vector<Case> cases = {
      {"the least configuration",
       configuration({{"permissionBindings", {{"full", json::object()}, {"ask", {{"z", 1}, {"a", 2}}}}}}),
       R"({"schemaVersion":1,"name":"codex-basic","implementation":"codex","implementationVersion":1,"revision":1,)"
       R"("permissionBindings":{"ask":{"a":2,"z":1},"full":{}},"graphCapabilityProfile":{"search":"query-v1"},)"
       R"("settings":{}})"},
      {"every member",
       configuration({{"revision", 4},
                      {"modelCompatibility", {{{"providerId", "openai"}, {"modelIds", {"gpt-5"}}}}},
                      {"modelRules", rules({regex("^gpt")})},
                      {"executionAccessContracts", contracts},
                      {"modelDefaults", {{"familyPolicy", {{"id", "f"}, {"version", 2}}}}},
                      {"complete", {{"agentAuthored", true}}},
                      {"graphCapabilityProfile", {{"search", "disabled"}, {"preview", "enabled"}}},
                      {"settings", {{"z", true}, {"personalPresentationVersion", nullptr}}}}),
       R"({"schemaVersion":1,"name":"codex-basic","implementation":"codex","implementationVersion":1,"revision":4,)"
       R"("permissionBindings":{"ask":{}},"modelCompatibility":[{"providerId":"openai","modelIds":["gpt-5"]}],)"
       R"("modelRules":{"allow":[{"adapterId":"codex","modelIdRegex":"^gpt"}],"deny":[]},)"
       R"("executionAccessContracts":["vostrek.graph@1"],"modelDefaults":{"familyPolicy":{"id":"f","version":2}},)"
       R"("complete":{"agentAuthored":true},"graphCapabilityProfile":{"search":"disabled","preview":"enabled"},)"
       R"("settings":{"personalPresentationVersion":null,"z":true}})"},
      {"empty rules are kept, empty lists are not",
       configuration({{"modelRules", json::object()},
                      {"executionAccessContracts", contracts},
                      {"modelCompatibility", json::array()}}),
       R"({"schemaVersion":1,"name":"codex-basic","implementation":"codex","implementationVersion":1,"revision":1,)"
       R"("permissionBindings":{"ask":{}},"modelRules":{"allow":[],"deny":[]},)"
       R"("executionAccessContracts":["vostrek.graph@1"],"graphCapabilityProfile":{"search":"query-v1"},)"
       R"("settings":{}})"},
  };
  for (const Case& c : cases) {
    const HarnessCatalog read = read_ok(catalog({json{{"configuration", c.configuration}, {"digest", "sha256:x"}}}));
    // A reference into `read`, so the catalog has to stay alive through the checks below. The
    // cases all keep the default name, which makes this key valid for each of them.
    const HarnessConfiguration& got = read.configurations.at("codex-basic").configuration;
    // Comparing texts checks the order of the members too. The comparison of parsed values below
    // ignores order and so checks only that the same members and values are there.
    EXPECT_EQ(vostrek::json::write_text(got), c.written) << c.name;
    // The value form holds the same members (sorted when written).
    EXPECT_EQ(harness_configuration_json(got), json::parse(c.written)) << c.name;
  }
}

// Leaving out a disabled preview loses nothing, because the reader takes a profile without preview
// as disabled. Search has to be written in either state, since the reader refuses a profile
// without it.
TEST(HarnessCatalog, CapabilityProfileWritesPreviewOnlyWhenEnabled) {
  EXPECT_EQ(graph_capability_profile_json({GraphSearchCapability::disabled, GraphPreviewCapability::disabled}),
            (json{{"search", "disabled"}}));
  EXPECT_EQ(graph_capability_profile_json({GraphSearchCapability::query_v1, GraphPreviewCapability::enabled}),
            (json{{"search", "query-v1"}, {"preview", "enabled"}}));
}

}  // namespace harness_catalog_test
}  // namespace vostrek::app_server::runtime
