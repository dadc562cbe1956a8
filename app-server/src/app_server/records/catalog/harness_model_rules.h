#pragma once
// Which provider models a harness configuration may run: either a
// compatibility list (one entry per provider) or model rules (allow and
// deny lists matching model ids exactly or by a pattern). The store writes
// the rules as compact JSON and digests the bytes, so the written member
// order and the left-out matchers are part of the stored form.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/catalog_ids.h"
#include "support/json/codec.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

inline constexpr std::size_t max_harness_model_rules = 100;

// Well-formed with exactly one matcher; the reader does not check that,
// `validate_harness_model_rules` does.
struct HarnessModelRule {
  std::string adapter_id;
  std::optional<std::string> model_id_exact;  // left out when none
  std::optional<std::string> model_id_regex;  // left out when none; searched anywhere in the id

  friend bool operator==(const HarnessModelRule&, const HarnessModelRule&) = default;
};

// Both lists are always written, also when empty; null is refused.
struct HarnessModelRules {
  std::vector<HarnessModelRule> allow;
  std::vector<HarnessModelRule> deny;

  friend bool operator==(const HarnessModelRules&, const HarnessModelRules&) = default;
};

// One provider a harness accepts when it has no model rules.
struct HarnessModelCompatibility {
  ProviderId provider_id;
  std::optional<std::vector<std::string>> model_ids;  // none: every model of the provider; left out when none
  std::optional<std::string> preferred_model_id;      // left out when none

  friend bool operator==(const HarnessModelCompatibility&, const HarnessModelCompatibility&) = default;
};

// The first refusal of the rules, or nothing: the rule count, then each
// rule of allow and then deny (adapter id, one matcher, an exact id or a
// pattern inside the supported cross-runtime subset that compiles), then
// no rule repeated within its list.
std::expected<void, CatalogError> validate_harness_model_rules(const HarnessModelRules& rules);

// How the store evaluates rules held in memory. The error is the stored-
// rule fault's text ("unknown harness model matcher" or "invalid stored
// harness regex: " and the engine's text), for the caller to wrap.
//
// A rule matches when its adapter is the provider's adapter and its
// matcher matches the model id; a rule of another adapter is never
// evaluated.
std::expected<bool, std::string> harness_model_rule_matches(const HarnessModelRule& rule, std::string_view adapter_id,
                                                            std::string_view model_id);
// Deny rules first, in order: a match refuses. Then an empty allow list
// admits, else the first matching allow rule does.
std::expected<bool, std::string> harness_model_rules_admit(const HarnessModelRules& rules, std::string_view adapter_id,
                                                           std::string_view model_id);

inline constexpr std::string_view unknown_harness_model_matcher = "unknown harness model matcher";

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::HarnessModelRule> {
  using T = app_server::product::HarnessModelRule;
  static constexpr std::string_view name = "HarnessModelRule";
  static constexpr auto members =
      json::members(json::required("adapterId", &T::adapter_id),
                    json::optional("modelIdExact", &T::model_id_exact, json::omit, json::may_be_left_off),
                    json::optional("modelIdRegex", &T::model_id_regex, json::omit, json::may_be_left_off));
};

template <>
struct Shape<app_server::product::HarnessModelRules> {
  using T = app_server::product::HarnessModelRules;
  static constexpr std::string_view name = "HarnessModelRules";
  static constexpr auto members = json::members(json::defaulted("allow", &T::allow), json::defaulted("deny", &T::deny));
};

template <>
struct Shape<app_server::product::HarnessModelCompatibility> {
  using T = app_server::product::HarnessModelCompatibility;
  static constexpr std::string_view name = "HarnessModelCompatibility";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id),
                    json::optional("modelIds", &T::model_ids, json::omit, json::may_be_left_off),
                    json::optional("preferredModelId", &T::preferred_model_id, json::omit, json::may_be_left_off));
};

}  // namespace vostrek::json
