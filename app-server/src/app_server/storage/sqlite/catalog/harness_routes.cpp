/*
 * Decides whether a harness may run a given provider model, once over a harness held in memory and
 * once over stored rows. A full selection check fetches one joined row, runs a fixed table of flag
 * checks over it and then passes the same row to the route check. The route check tests the access
 * contract first, then either the stored rules or, for a harness without rules, the compatibility
 * flag that the query has already computed. The stored rules are read through one shared query,
 * which also serves to rebuild them as allow and deny lists.
 */
#include "app_server/storage/sqlite/catalog/harness_routes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_pattern.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/model_settings.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using RouteResult = std::expected<T, StorageError>;

constexpr std::string_view route_unknown_matcher = "unknown harness model matcher";
constexpr std::string_view route_model_incompatible_code = "harness_model_incompatible";
constexpr std::string_view route_model_incompatible_message = "No available models for this harness";

// Sorting by effect puts allow before deny alphabetically, and the position keeps the saved order
// inside each list.
constexpr std::string_view route_rules_query =
    "SELECT effect,adapter_id,match_kind,model_pattern FROM harness_model_rules "
    "WHERE harness_configuration_name=?1 ORDER BY effect,position";

struct RouteRuleRow {
  static std::expected<HarnessRuleRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(HarnessRuleRow{.effect = columns.get<std::string>("effect"),
                                         .adapter_id = columns.get<std::string>("adapter_id"),
                                         .match_kind = columns.get<std::string>("match_kind"),
                                         .model_pattern = columns.get<std::string>("model_pattern")});
  }
};

// A boolean column of the selection row; NULL reads as false.
RouteResult<bool> route_flag(const Row& row, std::string_view column) {
  auto value = row.get<std::optional<std::int64_t>>(column);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  // Reading NULL as false matters for the computed columns. For a family that isn't active and has
  // no tombstone cause, family_kept evaluates to 0 OR NULL, which is NULL, and the selection is
  // refused as a removed family.
  return value->value_or(0) != 0;
}

RouteResult<std::string> route_text(const Row& row, std::string_view column) {
  auto value = row.get<std::string>(column);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

StorageError refuse_route(std::string_view code, std::string_view message, const product::ModelSelection& selection) {
  return StorageError::catalog(product::CatalogError::selection(code, std::string(message), selection));
}

RouteResult<bool> route_regex_matches(std::string_view pattern, std::string_view model_id) {
  auto found = product::model_pattern_search(pattern, model_id);
  // A stored pattern that the engine rejects is reported as a schema error and not as a failed
  // match, since treating it as no match could silently skip a deny rule.
  if (!found) return std::unexpected(StorageError::incompatible_schema(product::invalid_stored_regex(found.error())));
  return *found;
}

// A check passes when the column's flag equals passes_when, which lets one table hold both
// conditions that must be true and conditions that must be false.
struct RouteSelectionCheck {
  std::string_view column;
  bool passes_when;
  SelectionCheckRefusal refusal;
};

constexpr std::string_view route_family_removed = "The selected model family was removed.";

// The order decides which refusal the user sees when several checks fail. Recovery comes before
// the family checks, because a recovering family is tombstoned and would otherwise be reported as
// removed. A family tombstoned for no_eligible_models passes family_kept, so if it is disabled the
// answer is model_family_disabled; if it is enabled but not recovering, family_active refuses it
// as removed. With another cause it is refused at family_kept, whether enabled or not.
constexpr RouteSelectionCheck route_selection_checks[] = {
    {"harness_visible",
     true,
     {"harness_not_product_visible", "The selected harness is not available to product callers."}},
    {"harness_available", true, {"harness_unavailable", "No available models for this harness"}},
    {"provider_connected", true, {"provider_disconnected", "The selected provider is not connected."}},
    {"provider_active",
     true,
     {"provider_removal_pending", "The selected provider is unavailable for new interactions."}},
    {"family_in_recovery",
     false,
     {"provider_no_eligible_execution_models",
      "This model family needs model setup. Its provider has no models eligible for agent execution. Refresh the "
      "provider's models."}},
    {"model_visible", true, {"model_hidden", "The selected model is hidden."}},
    {"model_available", true, {"model_unavailable", "The selected model is unavailable."}},
    {"family_kept", true, {"model_family_removed", route_family_removed}},
    {"family_enabled", true, {"model_family_disabled", "The selected model family is disabled."}},
    {"family_active", true, {"model_family_removed", route_family_removed}},
    {"member", true, {"model_not_in_family", "The selected model is not in this family."}},
};

}  // namespace

RouteResult<bool> harness_route_is_usable(const product::ProductHarness& harness, std::string_view provider_id,
                                          std::string_view adapter_id, std::string_view access_contract,
                                          std::string_view model_id) {
  const auto& contracts = harness.execution_access_contracts;
  // An empty contract list places no restriction on the provider's contract.
  if (!contracts.empty() && std::ranges::find(contracts, access_contract) == contracts.end()) return false;
  // Once a harness has rules they alone decide, and the compatibility entries below are not
  // consulted.
  if (harness.model_rules) {
    auto admitted = product::harness_model_rules_admit(*harness.model_rules, adapter_id, model_id);
    if (!admitted) return std::unexpected(StorageError::incompatible_schema(admitted.error()));
    return *admitted;
  }
  for (const auto& entry : harness.model_compatibility) {
    if (entry.provider_id.text() != provider_id) continue;
    // An entry without a model list covers all models of its provider, while a list that is
    // present but empty covers none. A miss doesn't end the search, as a later entry for the same
    // provider may still match.
    if (!entry.model_ids || std::ranges::find(*entry.model_ids, model_id) != entry.model_ids->end()) return true;
  }
  return false;
}

RouteResult<std::optional<SelectionCheckRefusal>> first_failed_selection_check(const Row& selection_row) {
  for (const auto& check : route_selection_checks) {
    auto value = route_flag(selection_row, check.column);
    if (!value) return std::unexpected(std::move(value.error()));
    // The views in the refusal point at string literals of the constant table, so they stay valid
    // after the selection row is gone.
    if (*value != check.passes_when) return check.refusal;
  }
  return std::nullopt;
}

RouteResult<void> validate_harness_route(Session& session, std::string_view harness_configuration_name,
                                         std::string_view model_id, const Row& selection_row,
                                         const product::ModelSelection& selection) {
  auto adapter_id = route_text(selection_row, "adapter_id");
  if (!adapter_id) return std::unexpected(std::move(adapter_id.error()));
  auto access_contract = route_text(selection_row, "access_contract");
  if (!access_contract) return std::unexpected(std::move(access_contract.error()));
  auto contracts_json = route_text(selection_row, "execution_access_contracts_json");
  if (!contracts_json) return std::unexpected(std::move(contracts_json.error()));

  std::vector<std::string> contracts;
  // Blank text means no contracts, the same as an empty JSON array, and is caught here because it
  // wouldn't parse as JSON.
  if (!vostrek::text::trim_white_space(*contracts_json).empty()) {
    auto parsed = json::read_text<std::vector<std::string>>(*contracts_json);
    if (!parsed) return std::unexpected(StorageError::serialization(parsed.error().with_path()));
    contracts = std::move(*parsed);
  }
  if (!contracts.empty() && std::ranges::find(contracts, *access_contract) == contracts.end()) {
    return std::unexpected(refuse_route("harness_access_contract_incompatible",
                                        "The selected provider access contract is not supported by this harness.",
                                        selection));
  }

  auto rules_present = route_flag(selection_row, "model_rules_present");
  if (!rules_present) return std::unexpected(std::move(rules_present.error()));
  // Without rules the answer comes from the compatible column, which is true when the harness
  // covers all models of the provider or lists this one.
  if (!*rules_present) {
    auto compatible = route_flag(selection_row, "compatible");
    if (!compatible) return std::unexpected(std::move(compatible.error()));
    if (*compatible) return {};
    return std::unexpected(refuse_route(route_model_incompatible_code, route_model_incompatible_message, selection));
  }

  auto rules = harness_rule_rows_on(session, harness_configuration_name);
  if (!rules) return std::unexpected(std::move(rules.error()));
  std::int64_t allow_count = 0;
  bool allowed = false;
  for (const auto& rule : *rules) {
    // Any effect other than allow is handled as deny in this loop, unlike in
    // stored_harness_model_rules_on, which reports an unknown effect as an error.
    const bool allow = rule.effect == "allow";
    // Counted before the adapter is compared, so an allow rule for one adapter also restricts the
    // others. With a single allow rule for adapter a, a model on adapter b ends with a count of 1
    // and no match, and is refused.
    if (allow) ++allow_count;
    // Rules of other adapters are skipped before their matcher is looked at, so an unknown matcher
    // kind or a broken pattern there doesn't fail this route.
    if (rule.adapter_id != *adapter_id) continue;
    bool matches = false;
    if (rule.match_kind == "exact") {
      matches = rule.model_pattern == model_id;
    } else if (rule.match_kind == "regex") {
      auto found = route_regex_matches(rule.model_pattern, model_id);
      if (!found) return std::unexpected(std::move(found.error()));
      matches = *found;
    } else {
      return std::unexpected(StorageError::incompatible_schema(route_unknown_matcher));
    }
    if (!matches) continue;
    // An allow match is only noted, because a deny rule may still follow. A deny match refuses at
    // once, so deny wins over allow.
    if (allow) {
      allowed = true;
    } else {
      return std::unexpected(refuse_route(route_model_incompatible_code, route_model_incompatible_message, selection));
    }
  }
  // Reached when no deny rule matched. Having no allow rules at all means that everything not
  // denied is accepted.
  if (allow_count == 0 || allowed) return {};
  return std::unexpected(refuse_route(route_model_incompatible_code, route_model_incompatible_message, selection));
}

RouteResult<void> validate_model_selection_on(Session& session, const product::ModelSelection& selection) {
  // The route check runs its own statement while the selection row is held.
  auto validate = [&](const Row& row) -> RouteResult<bool> {
    auto failed = first_failed_selection_check(row);
    if (!failed) return std::unexpected(std::move(failed.error()));
    // The flag checks come before the route check, so a hidden or disconnected selection is
    // refused for that reason and the rules are never read.
    if (*failed) return std::unexpected(refuse_route((*failed)->code, (*failed)->message, selection));
    auto route = validate_harness_route(session, selection.harness_id, selection.model_id, row, selection);
    if (!route) return std::unexpected(std::move(route.error()));
    // The value itself carries no meaning; it makes the fetched result non-empty, which separates
    // a row that passed from no row at all.
    return true;
  };
  auto validated =
      fetch_optional_row_with(session, validate, selection_check_query, selection.harness_id,
                              selection.provider_id.text(), selection.model_id, selection.family_id.value());
  if (!validated) return std::unexpected(std::move(validated.error()));
  // The query joins harness, provider, model and family, so one unknown id is enough to leave no
  // row. The refusal can't tell which of the four it was.
  if (!*validated) {
    return std::unexpected(refuse_route("model_selection_unknown",
                                        "The selected harness, family, provider, or model is unknown.", selection));
  }
  return {};
}

RouteResult<std::vector<HarnessRuleRow>> harness_rule_rows_on(Session& session,
                                                              std::string_view harness_configuration_name) {
  return fetch_rows<RouteRuleRow>(session, route_rules_query, harness_configuration_name);
}

RouteResult<product::HarnessModelRules> stored_harness_model_rules_on(Session& session,
                                                                      std::string_view harness_configuration_name) {
  auto rows = harness_rule_rows_on(session, harness_configuration_name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  product::HarnessModelRules rules;
  for (auto& stored : *rows) {
    product::HarnessModelRule rule{
        .adapter_id = std::move(stored.adapter_id), .model_id_exact = {}, .model_id_regex = {}};
    // A kind other than these two leaves both matchers empty. Such a rule can't be saved back as
    // it stands, since insert_rules_on throws for a rule with neither matcher.
    if (stored.match_kind == "exact") {
      rule.model_id_exact = std::move(stored.model_pattern);
    } else if (stored.match_kind == "regex") {
      rule.model_id_regex = std::move(stored.model_pattern);
    }
    // Appending in row order keeps each list in its stored positions.
    if (stored.effect == "allow") {
      rules.allow.push_back(std::move(rule));
    } else if (stored.effect == "deny") {
      rules.deny.push_back(std::move(rule));
    } else {
      return std::unexpected(StorageError::incompatible_schema("unknown harness model rule effect"));
    }
  }
  return rules;
}

RouteResult<bool> harness_uses_configuration_model_on(Session& session, std::string_view harness_configuration_name) {
  auto uses = fetch_scalar<std::optional<std::int64_t>>(
      session,
      "SELECT h.available=1 AND h.model_rules_present=0 "
      "AND NOT EXISTS (SELECT 1 FROM harness_provider_compatibility c "
      "WHERE c.harness_configuration_name=h.configuration_name) "
      "AND NOT EXISTS (SELECT 1 FROM harness_model_compatibility mc "
      "WHERE mc.harness_configuration_name=h.configuration_name) "
      "FROM product_harnesses h WHERE h.configuration_name=?1 AND h.product_visible=1",
      harness_configuration_name);
  if (!uses) return std::unexpected(std::move(uses.error()));
  // Two layers are unwrapped: the outer one is empty when no visible harness has this name, the
  // inner one when the expression is NULL. Both give false.
  return uses->value_or(std::nullopt).value_or(0) != 0;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
