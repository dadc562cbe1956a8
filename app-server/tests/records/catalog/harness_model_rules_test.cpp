/*
 * Exercises the rules that decide which models a harness admits: validating a rule set, matching
 * an adapter and model against it, and reading and writing the rules as JSON. The validation tests
 * reduce each outcome to one string, either "ok" or code and text, so that tables can compare
 * whole messages. Matching also takes rules that were never validated, so faults can surface there
 * as plain error strings. Reading JSON checks only shape, which is why a rule can be read
 * successfully and still be refused by validation.
 */
#include "app_server/records/catalog/harness_model_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/records/catalog/model_pattern.h"
#include "support/json/record.h"

namespace product_harness_model_rules_test {

using vostrek::app_server::product::CatalogError;
using vostrek::app_server::product::harness_model_rule_matches;
using vostrek::app_server::product::harness_model_rules_admit;
using vostrek::app_server::product::HarnessModelCompatibility;
using vostrek::app_server::product::HarnessModelRule;
using vostrek::app_server::product::HarnessModelRules;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::validate_harness_model_rules;
namespace json = vostrek::json;

const std::string escaped_class =
    "harness_model_regex_invalid: A model regex uses an escaped character class outside the supported cross-runtime "
    "subset.";
const std::string class_set =
    "harness_model_regex_invalid: A model regex uses character-class set syntax outside the supported cross-runtime "
    "subset.";
const std::string outside_subset =
    "harness_model_regex_invalid: A model regex uses syntax outside the supported cross-runtime subset.";
// Covers more than its wording says: an empty pattern and one of 501 bytes end in this verdict
// too, not only rules with both matchers or neither.
const std::string one_matcher =
    "harness_model_rule_invalid: Each model rule requires exactly one exact or regex matcher.";
const std::string too_large =
    "harness_model_rules_too_large: A harness configuration cannot contain more than 100 model rules.";
const std::string duplicate =
    "harness_model_rule_duplicate: A harness configuration cannot contain duplicate model rules.";

HarnessModelRule exact(std::string model, std::string adapter = "codex-subscription") {
  return {.adapter_id = std::move(adapter), .model_id_exact = std::move(model), .model_id_regex = std::nullopt};
}

HarnessModelRule regex(std::string pattern, std::string adapter = "codex-subscription") {
  return {.adapter_id = std::move(adapter), .model_id_exact = std::nullopt, .model_id_regex = std::move(pattern)};
}

// Appending the index keeps the ids distinct, such as a0 to a59, so a long list cannot trip the
// duplicate check instead of the size check.
std::vector<HarnessModelRule> numbered(std::string_view stem, std::size_t count) {
  std::vector<HarnessModelRule> rules;
  for (std::size_t i = 0; i < count; ++i) rules.push_back(exact(std::string(stem) + std::to_string(i)));
  return rules;
}

// The error kind is checked with EXPECT because gtest's fatal ASSERT macros need a function that
// returns void. The string is still returned after a mismatch, so the caller's comparison also
// runs.
std::string verdict(const HarnessModelRules& rules) {
  const auto checked = validate_harness_model_rules(rules);
  if (checked) return "ok";
  EXPECT_EQ(checked.error().kind(), CatalogError::Kind::invalid);
  return std::string(checked.error().code()) + ": " + checked.error().display();
}

// The rule stands alone under a valid adapter id, so a refusal can only come from the pattern
// itself.
std::string pattern_verdict(std::string pattern) { return verdict({.allow = {regex(std::move(pattern))}}); }

// The limit of 100 applies to both lists added together: 60 allow plus 40 deny rules pass, and a
// 41st deny rule makes 101. Having no rules is also valid.
TEST(HarnessModelRuleChecks, CountRulesBeforeLookingAtAny) {
  EXPECT_EQ(verdict({.allow = numbered("a", 60), .deny = numbered("d", 40)}), "ok");
  // The broken rule would fail on its own; the count comes first.
  std::vector<HarnessModelRule> deny = numbered("d", 40);
  deny.push_back(regex("\\d"));
  EXPECT_EQ(verdict({.allow = numbered("a", 60), .deny = deny}), too_large);
  EXPECT_EQ(verdict({}), "ok");
}

// Some rows hold two faults, so the table also fixes the order of checks: an empty adapter id is
// reported although the matcher is missing as well, and a broken allow pattern is reported before
// the padded deny id. Duplicates are sought within one list and compare adapter, matcher kind and
// text together, so a difference in one of these makes a separate rule.
TEST(HarnessModelRuleChecks, RefuseEachBrokenRule) {
  struct Case {
    std::string name;
    HarnessModelRules rules;
    std::string expected;
  };
  HarnessModelRule both = exact("gpt-5");
  both.model_id_regex = "^gpt";
  const HarnessModelRule neither{.adapter_id = "codex-subscription"};
  const std::vector<Case> cases{
      {"adapter with a trailing space",
       {.allow = {exact("gpt-5", "codex ")}},
       "stable_id_invalid: adapterId: must be a non-empty string without surrounding whitespace"},
      {"adapter checked before the matcher",
       {.allow = {HarnessModelRule{.adapter_id = ""}}},
       "stable_id_invalid: adapterId: must be a non-empty string without surrounding whitespace"},
      {"both matchers", {.allow = {both}}, one_matcher},
      {"no matcher", {.deny = {neither}}, one_matcher},
      {"empty pattern", {.allow = {regex("")}}, one_matcher},
      {"501-byte pattern", {.allow = {regex(std::string(501, 'a'))}}, one_matcher},
      {"exact id with a tab",
       {.allow = {exact("gpt\t5")}},
       "stable_id_invalid: modelIdExact is not a valid stable identifier"},
      {"same exact rule twice in allow", {.allow = {exact("gpt-5"), exact("gpt-4"), exact("gpt-5")}}, duplicate},
      {"same pattern twice in deny", {.deny = {regex("^o"), regex("^o")}}, duplicate},
      {"same rule in allow and deny", {.allow = {exact("gpt-5")}, .deny = {exact("gpt-5")}}, "ok"},
      {"exact and pattern with one text", {.allow = {exact("gpt-5"), regex("gpt-5")}}, "ok"},
      {"same model for two adapters", {.allow = {exact("gpt-5"), exact("gpt-5", "openai-api")}}, "ok"},
      {"the allow list is walked before deny",
       {.allow = {exact("a"), regex("(")}, .deny = {exact(" b")}},
       "harness_model_regex_invalid: Invalid model regex: missing ): ("},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.rules), c.expected) << c.name;
}

// Refusals depend on the written text as well as on whether the pattern compiles. A backslash
// followed by a letter is refused even where that backslash is itself escaped, and two hyphens in
// a row are refused even outside brackets. Patterns that fail to compile get the regex engine's
// message after a fixed prefix.
TEST(HarnessModelRuleChecks, HoldPatternsToTheCrossRuntimeSubset) {
  struct Case {
    std::string pattern;
    std::string expected;
  };
  // C++ escaping adds a layer: "\\\\d" is the three-character pattern of two backslashes and a d.
  // The length limit is inclusive, since 500 bytes pass here while the table above refuses 501. An
  // escaped opening bracket inside a class passes, but a bare nested one counts as set syntax.
  const std::vector<Case> cases{
      {"^gpt-5", "ok"},
      {"^(gpt|o)[0-9a-z.]+-mini$", "ok"},
      {"^o[^x]{1,3}\\.?\\$", "ok"},
      {std::string(500, 'a'), "ok"},
      {"^gpt-\\d+", escaped_class},
      {"\\Agpt", escaped_class},
      {"\\p{L}", escaped_class},
      {"\\k<name>", escaped_class},
      {"\\\\d", escaped_class},  // a literal backslash followed by a letter
      {"[a-z&&[^x]]", class_set},
      {"gpt--mini", class_set},
      {"a~~b", class_set},
      {"[a[b]]", class_set},
      {"[\\[a]x", "ok"},
      {"a]b", "ok"},
      {"(?i)gpt", outside_subset},
      {"(gpt)\\1", outside_subset},
      {"(?P<name>x)", outside_subset},
      {"\\\\1", outside_subset},  // a literal backslash followed by a digit
      {"(gpt", "harness_model_regex_invalid: Invalid model regex: missing ): (gpt"},
      {"a{1001}", "harness_model_regex_invalid: Invalid model regex: invalid repetition size: {1001}"},
      {"gpt)", "harness_model_regex_invalid: Invalid model regex: unexpected ): gpt)"},
      {"*gpt", "harness_model_regex_invalid: Invalid model regex: no argument for repetition operator: *"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_verdict(c.pattern), c.expected) << c.pattern;
}

TEST(HarnessModelRuleChecks, FailEveryBrokenPatternOnlyWhereItStands) {
  // A later broken pattern does not hide behind an earlier good one, and
  // a cached good compile does not let a different pattern through.
  EXPECT_EQ(verdict({.allow = {regex("^gpt")}, .deny = {regex("^gpt("), regex("^gpt")}}),
            "harness_model_regex_invalid: Invalid model regex: missing ): ^gpt(");
  // Asks twice about one broken pattern, because a result remembered from the first call must not
  // change the second answer.
  EXPECT_EQ(pattern_verdict("(gpt"), pattern_verdict("(gpt"));
}

// A model is admitted when no deny rule matches and, if there are allow rules, at least one of
// them does. A rule matches only under its own adapter, but the presence of an allow list binds
// all adapters: anthropic-api has no allow rule here, so claude is refused.
TEST(HarnessModelRuleMatching, DenyWinsAndAllowListsCountEveryAdapter) {
  // The model gpt-5-mini shows the precedence: the allow pattern ^gpt-5 matches it, yet mini$ in
  // the deny list refuses it.
  const HarnessModelRules rules{.allow = {regex("^gpt-5"), exact("o3", "openai-api")},
                                .deny = {regex("mini$"), exact("gpt-5-nano")}};
  struct Case {
    std::string adapter;
    std::string model;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"codex-subscription", "gpt-5", true},
      {"codex-subscription", "gpt-5-codex", true},
      {"codex-subscription", "my-gpt-5", false},  // anchored by the pattern itself
      {"codex-subscription", "gpt-5-mini", false},
      {"codex-subscription", "gpt-5-nano", false},
      {"codex-subscription", "GPT-5", false},  // case-sensitive
      {"openai-api", "o3", true},
      {"openai-api", "gpt-5", false},  // the pattern belongs to another adapter
      {"anthropic-api", "claude", false},
  };
  for (const auto& c : cases) {
    const auto admitted = harness_model_rules_admit(rules, c.adapter, c.model);
    ASSERT_TRUE(admitted) << c.model;
    EXPECT_EQ(*admitted, c.admitted) << c.adapter << " " << c.model;
  }
  // No allow rules: whatever no deny rule matches.
  const HarnessModelRules deny_only{.deny = {regex("mini")}};
  EXPECT_TRUE(*harness_model_rules_admit(deny_only, "anthropic-api", "claude"));
  // A pattern is searched for anywhere in the id, so mini is found in the middle of o4-mini-high
  // because nothing anchors it.
  EXPECT_FALSE(*harness_model_rules_admit(deny_only, "codex-subscription", "o4-mini-high"));
}

// A faulty rule is reported as an error instead of counting as a non-match, but only once its
// adapter has matched. The same broken rule therefore gives an error for codex-subscription and a
// plain false for openai-api.
TEST(HarnessModelRuleMatching, ReportsStoredFaultsOnlyForRulesItEvaluates) {
  const HarnessModelRule broken{.adapter_id = "codex-subscription"};
  const auto unknown = harness_model_rule_matches(broken, "codex-subscription", "gpt-5");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown harness model matcher");
  const auto bad_regex = harness_model_rule_matches(regex("(gpt"), "codex-subscription", "gpt-5");
  ASSERT_FALSE(bad_regex);
  EXPECT_EQ(bad_regex.error(), "invalid stored harness regex: missing ): (gpt");
  // A rule of another adapter is never evaluated.
  EXPECT_FALSE(*harness_model_rule_matches(broken, "openai-api", "gpt-5"));
  // The deny list is met first.
  const auto first = harness_model_rules_admit({.allow = {broken}, .deny = {regex("[")}}, "codex-subscription", "x");
  // Both lists hold a fault, and the error text tells which was reached: the missing bracket
  // belongs to the deny pattern, whereas the allow rule would have reported an unknown matcher.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "invalid stored harness regex: missing ]: [");
}

// A null matcher and an absent one both read as unset, and an unknown member is skipped. Members
// are written in a fixed order, whatever order they were read in.
TEST(HarnessModelRuleJson, ReadsMatchersAsOptionalAndWritesOnlyThosePresent) {
  const auto no_matcher = json::read_text<HarnessModelRule>(R"({"adapterId":"codex","modelIdExact":null,"x":1})");
  ASSERT_TRUE(no_matcher);
  EXPECT_EQ(*no_matcher, (HarnessModelRule{.adapter_id = "codex"}));
  EXPECT_EQ(verdict({.allow = {*no_matcher}}), one_matcher);
  EXPECT_EQ(json::write_text(*no_matcher), R"({"adapterId":"codex"})");

  const auto both = json::read_text<HarnessModelRule>(R"({"modelIdRegex":"^g","adapterId":"c","modelIdExact":"g"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(json::write_text(*both), R"({"adapterId":"c","modelIdExact":"g","modelIdRegex":"^g"})");
  EXPECT_EQ(json::write_text(regex("^g", "c")), R"({"adapterId":"c","modelIdRegex":"^g"})");

  // In the array form values are taken by position, adapter id first and exact id second. The
  // pattern left off the end reads as absent.
  const auto positional = json::read_text<HarnessModelRule>(R"(["c","g"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, exact("g", "c"));

  // Columns count from one and mark where the reader noticed the fault: 20 is the closing brace,
  // where the member is known to be missing, and 28 is the closing quote of the repeated key.
  EXPECT_EQ(json::read_text<HarnessModelRule>(R"({"modelIdExact":"g"})").error().with_path(),
            "missing field `adapterId` at line 1 column 20");
  EXPECT_EQ(json::read_text<HarnessModelRule>(R"({"adapterId":"a","adapterId":"b"})").error().with_path(),
            "duplicate field `adapterId` at line 1 column 28");
  EXPECT_EQ(json::read_text<HarnessModelRule>("7").error().with_path(),
            "invalid type: integer `7`, expected struct HarnessModelRule at line 1 column 1");
}

// A missing list reads as empty, but an explicit null is refused. On output both lists appear even
// when they are empty.
TEST(HarnessModelRulesJson, DefaultsMissingListsAndAlwaysWritesBoth) {
  const auto empty = json::read_text<HarnessModelRules>(R"({"deny":[{"adapterId":"c","modelIdRegex":"x"}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->allow.empty());
  ASSERT_EQ(empty->deny.size(), 1U);
  EXPECT_EQ(json::write_text(HarnessModelRules{}), R"({"allow":[],"deny":[]})");
  EXPECT_EQ(json::write_text(*empty), R"({"allow":[],"deny":[{"adapterId":"c","modelIdRegex":"x"}]})");

  EXPECT_EQ(json::read_text<HarnessModelRules>(R"({"allow":null})").error().with_path(),
            "allow: invalid type: null, expected a sequence at line 1 column 13");
  EXPECT_EQ(json::read_text<HarnessModelRules>(R"({"deny":[],"deny":[]})").error().with_path(),
            "duplicate field `deny` at line 1 column 17");
  EXPECT_EQ(json::read_text<HarnessModelRules>(R"("x")").error().with_path(),
            "invalid type: string \"x\", expected struct HarnessModelRules at line 1 column 3");
}

// Optional members behave differently from the rule lists above: null is accepted and reads as
// unset, and an unset member is left out of the output instead of being written as an empty list.
TEST(HarnessModelCompatibilityJson, LeavesOutWhatIsAbsent) {
  const auto all = json::read_text<HarnessModelCompatibility>(R"({"providerId":"openai","modelIds":null})");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (HarnessModelCompatibility{.provider_id = ProviderId("openai")}));
  EXPECT_EQ(json::write_text(*all), R"({"providerId":"openai"})");

  const HarnessModelCompatibility listed{.provider_id = ProviderId("openai"),
                                         .model_ids = std::vector<std::string>{"gpt-5", "o3"},
                                         .preferred_model_id = "o3"};
  const std::string text = json::write_text(listed);
  EXPECT_EQ(text, R"({"providerId":"openai","modelIds":["gpt-5","o3"],"preferredModelId":"o3"})");
  EXPECT_EQ(*json::read_text<HarnessModelCompatibility>(text), listed);

  EXPECT_EQ(json::read_text<HarnessModelCompatibility>(R"({"modelIds":[]})").error().with_path(),
            "missing field `providerId` at line 1 column 15");
  EXPECT_EQ(json::read_text<HarnessModelCompatibility>("true").error().with_path(),
            "invalid type: boolean `true`, expected struct HarnessModelCompatibility at line 1 column 4");
}

}  // namespace product_harness_model_rules_test
