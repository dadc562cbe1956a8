/*
 * Feeds small hand-built provider snapshots to validate_provider_snapshot and compares the
 * outcome, which verdict flattens into one string, with the expected text. The builders pass
 * snapshots and models by value, so a case nests them and changes just the part it is about.
 * Several cases break two rules at once, which makes the table fix the order of the checks as well
 * as their messages. A second test runs a refused snapshot and compares it with a copy taken
 * beforehand.
 */
#include "app_server/records/catalog/snapshot_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/catalog/model_family.h"

namespace product_snapshot_validation_test {

using vostrek::app_server::product::CatalogModelSnapshot;
using vostrek::app_server::product::FamilyPolicyReference;
using vostrek::app_server::product::ProviderCatalogSnapshot;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::SystemFamilySnapshot;
using vostrek::app_server::product::UnavailableReason;
using vostrek::app_server::product::validate_provider_snapshot;

const UnavailableReason not_now{"model_unavailable", "Not now."};

// The defaults satisfy the per-model rules: a label that is not blank, available, and no reason.
// `order` has no default because two models of one snapshot may not share it, so each caller has
// to pick distinct numbers.
CatalogModelSnapshot model(std::string id, std::uint64_t order, std::string label = "Model") {
  CatalogModelSnapshot made;
  made.id = std::move(id);
  made.label = std::move(label);
  made.order = order;
  made.visible = true;
  made.available = true;
  return made;
}

// Leaving `reason` out gives a well-formed unavailable model. Passing std::nullopt outright is the
// way to build one that breaks the rule behind reason_missing.
CatalogModelSnapshot unavailable(CatalogModelSnapshot made, std::optional<UnavailableReason> reason = not_now) {
  made.available = false;
  made.unavailable_reason = std::move(reason);
  return made;
}

// Valid as it stands, even with no models, so whatever a case reports comes from what the case
// changed.
ProviderCatalogSnapshot snapshot(std::vector<CatalogModelSnapshot> models = {}) {
  ProviderCatalogSnapshot made;
  made.provider_id = ProviderId("openai");
  made.label = "OpenAI";
  made.connected = true;
  made.models = std::move(models);
  return made;
}

// The ids come before key and name so that a case about membership can leave the identity at its
// valid defaults.
ProviderCatalogSnapshot with_family(ProviderCatalogSnapshot made, std::vector<std::string> ids, std::string key = "k",
                                    std::string name = "Family") {
  made.system_family = SystemFamilySnapshot{std::move(key), std::move(name), std::move(ids)};
  return made;
}

// Version 1 matters: the table also asks for version 2 of the same name and gets
// family_policy_unknown.
const std::optional<FamilyPolicyReference> claude{FamilyPolicyReference{"claude-default-family", 1}};
const std::optional<FamilyPolicyReference> no_policy;

// "ok", or "code: message".
std::string verdict(const ProviderCatalogSnapshot& checked, const std::optional<FamilyPolicyReference>& policy) {
  // Code and message are joined because some rules share a code: model_availability_invalid stands
  // for both a reason too many and a reason missing, and only the message tells them apart.
  const auto result = validate_provider_snapshot(checked, policy);
  if (result) return "ok";
  return std::string(result.error().code()) + ": " + result.error().display();
}

const std::string bad_provider_id =
    "stable_id_invalid: providerId: must be a non-empty string without surrounding whitespace";
const std::string bad_model_id =
    "stable_id_invalid: modelId: must be a non-empty string without surrounding whitespace";
const std::string label_required = "provider_label_required: provider label must be non-empty";
const std::string duplicate_id = "provider_model_duplicate: provider snapshot contains a duplicate model ID";
const std::string duplicate_order =
    "provider_model_order_duplicate: provider snapshot contains duplicate model ordering";
const std::string model_label = "model_label_required: model label must be non-empty";
const std::string reason_on_available =
    "model_availability_invalid: available models cannot carry an unavailable reason";
const std::string reason_missing =
    "model_availability_invalid: an unavailable model must include an unavailable reason";
const std::string family_size = "system_family_size_invalid: system family cannot contain more than five models";
const std::string family_identity = "system_family_identity_invalid: system family key and name must be non-empty";
const std::string policy_required =
    "system_family_policy_required: managed family membership requires an active product policy";
const std::string members_invalid =
    "system_family_members_invalid: managed family must match its active product policy";

// Three usable models whose claude-default-family selection is b, c, a.
std::vector<CatalogModelSnapshot> three() { return {model("a", 9), model("b", 1), model("c", 5)}; }

TEST(ProviderSnapshotValidation, FirstFailureInCheckOrder) {
  struct Case {
    std::string name;
    ProviderCatalogSnapshot checked;
    std::optional<FamilyPolicyReference> policy;
    std::string expected;
  };
  // Breaks two rules, a leading space in the ID and an empty label; the ID must be the one
  // reported.
  auto padded_provider = snapshot();
  padded_provider.provider_id = ProviderId(" openai");
  padded_provider.label = "";
  // The model's empty ID would be refused too, so this shows that the provider's label is looked
  // at before its models.
  auto blank_label = snapshot({model("", 1)});
  blank_label.label = "   ";
  // U+3000 and U+2028 take several bytes each in UTF-8, so a trim that knows only ASCII spaces
  // would take this label for a filled one.
  auto ideographic_label = snapshot();
  ideographic_label.label = "\u3000\u2028";
  auto disconnected = snapshot(three());
  disconnected.connected = false;
  disconnected.unavailable_reason = UnavailableReason{"provider_disconnected", "The provider is not connected."};
  // Neither a hidden model nor a blank replacement ID changes the verdict.
  auto odd_fields = snapshot({model("a", 1)});
  odd_fields.models[0].visible = false;
  odd_fields.models[0].replacement_model_id = "  ";
  // The rows go from provider to models to family, the order in which failures are reported.
  // Models are checked one by one, not rule by rule: with a, then b labelled by a tab, then a
  // again, the answer is b's label and not the repeated ID. For the family, orders 1, 5 and 9 read
  // b, c, a; the same three ids as c, b, a are refused, so membership is a matter of sequence too.
  const std::vector<Case> cases{
      {"no models, no family", snapshot(), no_policy, "ok"},
      {"provider id before label", padded_provider, no_policy, bad_provider_id},
      {"label of spaces before the models", blank_label, no_policy, label_required},
      {"label of Unicode white space", ideographic_label, no_policy, label_required},
      {"model id", snapshot({model("a", 1), model("b\n", 2)}), no_policy, bad_model_id},
      {"ids differ in letter case", snapshot({model("a", 1), model("A", 2)}), no_policy, "ok"},
      {"repeated id and order: id first", snapshot({model("a", 1), model("a", 1)}), no_policy, duplicate_id},
      {"repeated order before blank label", snapshot({model("a", 1), model("b", 1, " ")}), no_policy, duplicate_order},
      {"orders 5, 2, 9", snapshot({model("a", 5), model("b", 2), model("c", 9)}), no_policy, "ok"},
      {"each model before the next", snapshot({model("a", 1), model("b", 2, "\t"), model("a", 3)}), no_policy,
       model_label},
      {"available with a reason", snapshot({unavailable(model("a", 1)), model("b", 2)}), no_policy, "ok"},
      {"available model carrying a reason",
       [] {
         // unavailable() cannot build this one, since it clears `available` as it sets the reason.
         auto made = snapshot({model("a", 1)});
         made.models[0].unavailable_reason = not_now;
         return made;
       }(),
       no_policy, reason_on_available},
      {"unavailable model without a reason", snapshot({unavailable(model("a", 1), std::nullopt)}), no_policy,
       reason_missing},
      {"models before the family",
       with_family(snapshot({model("a", 1), model("a", 2)}), {"1", "2", "3", "4", "5", "6"}), no_policy, duplicate_id},
      {"disconnected, all available", disconnected, no_policy, "ok"},
      {"fields that are not examined", odd_fields, no_policy, "ok"},
      {"six ids, blank key", with_family(snapshot(three()), {"a", "b", "c", "d", "e", "f"}, " "), claude, family_size},
      {"empty family asks for nothing", with_family(snapshot(three()), {}, "", " "), no_policy, "ok"},
      {"blank key", with_family(snapshot(three()), {"b"}, " "), claude, family_identity},
      {"blank name before the policy", with_family(snapshot(three()), {"b"}, "k", ""), no_policy, family_identity},
      {"no policy", with_family(snapshot(three()), {"b", "c"}), no_policy, policy_required},
      {"unknown policy", with_family(snapshot(three()), {"b", "c"}), FamilyPolicyReference{"claude-default-family", 2},
       "family_policy_unknown: Unknown model-family policy claude-default-family@2."},
      {"derived ids", with_family(snapshot(three()), {"b", "c", "a"}), claude, "ok"},
      {"other order", with_family(snapshot(three()), {"c", "b", "a"}), claude, members_invalid},
      {"one fewer", with_family(snapshot(three()), {"b", "c"}), claude, members_invalid},
      {"one more", with_family(snapshot(three()), {"b", "c", "a", "a"}), claude, members_invalid},
      {"ids compared byte for byte", with_family(snapshot(three()), {"B", "c", "a"}), claude, members_invalid},
      {"policy deriving nothing", with_family(snapshot(three()), {"b"}),
       FamilyPolicyReference{"openrouter-default-family", 1}, members_invalid},
  };
  for (const Case& c : cases) {
    // EXPECT keeps the loop going after a mismatch, so one run shows every failing row by name.
    EXPECT_EQ(verdict(c.checked, c.policy), c.expected) << c.name;
  }
}

// Uses a family whose ids are right but misplaced, the input a validator might be tempted to
// reorder; it must refuse and leave the ids as they were.
TEST(ProviderSnapshotValidation, LeavesTheSnapshotAsPassed) {
  const auto checked = with_family(snapshot(three()), {"c", "b", "a"});
  const auto copy = checked;
  EXPECT_EQ(verdict(checked, claude), members_invalid);
  EXPECT_EQ(checked, copy);
}

}  // namespace product_snapshot_validation_test
