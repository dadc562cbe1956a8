/*
 * Decides which harness model rules may be stored and which models the rules admit. On the way in,
 * `validate_harness_model_rules` bounds the total count, then takes each list in turn, checking a
 * rule's shape and matcher before comparing it with the earlier rules of its list. On evaluation,
 * `harness_model_rules_admit` asks `harness_model_rule_matches` about one rule at a time, deny
 * before allow, and stops at the first match or error. Evaluation does not run the validator, so
 * it checks the one-matcher rule again and reports a pattern that fails as an error.
 */
#include "app_server/records/catalog/harness_model_rules.h"

#include <span>

#include "app_server/records/catalog/model_pattern.h"
#include "support/text/ascii.h"

namespace vostrek::app_server::product {

namespace {

constexpr std::string_view regex_invalid = "harness_model_regex_invalid";

CatalogError escaped_class() {
  return CatalogError::invalid(
      regex_invalid, "A model regex uses an escaped character class outside the supported cross-runtime subset.");
}

CatalogError class_set_syntax() {
  return CatalogError::invalid(
      regex_invalid, "A model regex uses character-class set syntax outside the supported cross-runtime subset.");
}

CatalogError outside_subset() {
  return CatalogError::invalid(regex_invalid, "A model regex uses syntax outside the supported cross-runtime subset.");
}

// A backslash directly followed by a byte for which `follows` holds,
// wherever it stands (an escaped backslash still counts).
template <class F>
bool backslash_followed_by(std::string_view pattern, F&& follows) {
  // Written as `i + 1 < size` because `size() - 1` would wrap on an empty pattern. Pairs overlap:
  // in `\\d` the second backslash meets `d` at i = 1, so the pattern is refused.
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\' && follows(pattern[i + 1])) return true;
  }
  return false;
}

// A class opened while one is already open.
bool nests_a_class(std::string_view pattern) noexcept {
  bool open = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped byte, so `\[` opens nothing and `\]` closes nothing.
      ++i;
    } else if (c == '[') {
      // `[a[b]` ends here at its second bracket, while `[a][b]` passes because the first class has
      // closed.
      if (open) return true;
      open = true;
    } else if (c == ']') {
      open = false;
    }
  }
  return false;
}

// The checks work on the text alone, without parsing the pattern, so that
// what passes means the same on every runtime that later reads the rule.
std::expected<void, CatalogError> check_subset(std::string_view pattern) {
  if (backslash_followed_by(pattern, text::is_ascii_alpha)) return std::unexpected(escaped_class());
  // These pairs are refused outside a class too, so `a--b` fails although its hyphens are plain
  // text there.
  if (pattern.find("&&") != std::string_view::npos || pattern.find("--") != std::string_view::npos ||
      pattern.find("~~") != std::string_view::npos || nests_a_class(pattern)) {
    return std::unexpected(class_set_syntax());
  }
  // Catches every group that starts with `(?`, and also `\(?`, an optional literal parenthesis,
  // since only the text is searched.
  if (pattern.find("(?") != std::string_view::npos ||
      backslash_followed_by(pattern, [](char c) { return c >= '1' && c <= '9'; })) {
    return std::unexpected(outside_subset());
  }
  // Compiling comes last, so syntax the engine accepts but the subset excludes has already been
  // refused.
  if (const auto compiled = ModelPattern::compile(pattern); !compiled) {
    std::string message(invalid_model_regex_prefix);
    message += compiled.error();
    return std::unexpected(CatalogError::invalid(regex_invalid, message));
  }
  return {};
}

std::expected<void, CatalogError> check_rule(const HarnessModelRule& rule) {
  if (auto adapter = validate_stable_id(rule.adapter_id, "adapterId"); !adapter) return adapter;
  // True for exactly one matcher; with both or neither set the two sides are equal.
  const bool one_matcher = rule.model_id_exact.has_value() != rule.model_id_regex.has_value();
  // An empty pattern would be found in every model id, so it is refused. The upper limit counts
  // bytes, not characters.
  if (!one_matcher || (rule.model_id_regex &&
                       (rule.model_id_regex->empty() || rule.model_id_regex->size() > max_model_pattern_bytes))) {
    return std::unexpected(CatalogError::invalid("harness_model_rule_invalid",
                                                 "Each model rule requires exactly one exact or regex matcher."));
  }
  if (rule.model_id_exact) return validate_stable_id(*rule.model_id_exact, "modelIdExact");
  return check_subset(*rule.model_id_regex);
}

// Same list, adapter, matcher kind and matcher text. Both lists hold at
// most 100 rules together, so the earlier rules are simply walked.
bool repeats_an_earlier_rule(std::span<const HarnessModelRule> list, std::size_t index) {
  // Comparing both optionals covers the matcher kind: exact `x` and regex `x` differ, since each
  // leaves empty what the other sets.
  const HarnessModelRule& rule = list[index];
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    const HarnessModelRule& other = list[earlier];
    if (other.adapter_id == rule.adapter_id && other.model_id_exact == rule.model_id_exact &&
        other.model_id_regex == rule.model_id_regex) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, CatalogError> validate_harness_model_rules(const HarnessModelRules& rules) {
  // The limit is on the sum, so 60 allow and 41 deny rules are refused. Checking it first also
  // bounds the pairwise duplicate search below.
  if (rules.allow.size() + rules.deny.size() > max_harness_model_rules) {
    return std::unexpected(CatalogError::invalid("harness_model_rules_too_large",
                                                 "A harness configuration cannot contain more than 100 model rules."));
  }
  // Each list is searched for duplicates on its own, so the same rule may stand in both; deny then
  // wins on evaluation.
  for (const std::span<const HarnessModelRule> list : {std::span(rules.allow), std::span(rules.deny)}) {
    for (std::size_t index = 0; index < list.size(); ++index) {
      if (auto checked = check_rule(list[index]); !checked) return checked;
      if (repeats_an_earlier_rule(list, index)) {
        return std::unexpected(CatalogError::invalid("harness_model_rule_duplicate",
                                                     "A harness configuration cannot contain duplicate model rules."));
      }
    }
  }
  return {};
}

std::expected<bool, std::string> harness_model_rule_matches(const HarnessModelRule& rule, std::string_view adapter_id,
                                                            std::string_view model_id) {
  // Must precede the matcher check, so that a malformed rule of another adapter cannot fail this
  // lookup.
  if (rule.adapter_id != adapter_id) return false;
  if (rule.model_id_exact.has_value() == rule.model_id_regex.has_value()) {
    return std::unexpected(std::string(unknown_harness_model_matcher));
  }
  if (rule.model_id_exact) return *rule.model_id_exact == model_id;
  auto found = model_pattern_search(*rule.model_id_regex, model_id);
  if (!found) return std::unexpected(invalid_stored_regex(found.error()));
  return *found;
}

std::expected<bool, std::string> harness_model_rules_admit(const HarnessModelRules& rules, std::string_view adapter_id,
                                                           std::string_view model_id) {
  for (const HarnessModelRule& rule : rules.deny) {
    auto matched = harness_model_rule_matches(rule, adapter_id, model_id);
    // An error is passed on rather than skipped, so a deny rule that cannot be evaluated never
    // lets the model through to the allow list.
    if (!matched || *matched) return matched ? std::expected<bool, std::string>(false) : matched;
  }
  // Only a list with no rules at all admits here. If the sole allow rule names another adapter,
  // the loop finds no match and the model is refused.
  if (rules.allow.empty()) return true;
  for (const HarnessModelRule& rule : rules.allow) {
    auto matched = harness_model_rule_matches(rule, adapter_id, model_id);
    if (!matched || *matched) return matched;
  }
  return false;
}

}  // namespace vostrek::app_server::product
