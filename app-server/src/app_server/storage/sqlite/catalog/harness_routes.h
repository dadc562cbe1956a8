#pragma once
// Whether a harness configuration can run a provider's model (its route),
// and the check of a whole model selection against the stored catalog.
// Everything here only reads; the `_on` functions and
// `validate_harness_route` run on the session their caller passes and never
// begin, commit or roll back.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
struct HarnessModelRules;
struct ModelSelection;
struct ProductHarness;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The route rule over a harness held in memory: its access contracts, then
// its model rules (deny list first, then allow list) or, without rules, its
// provider compatibility. A rule with no or two matchers is
// IncompatibleSchema "unknown harness model matcher"; a pattern that does
// not compile is IncompatibleSchema "invalid stored harness regex: " and the
// engine's text.
[[nodiscard]] std::expected<bool, StorageError> harness_route_is_usable(const product::ProductHarness& harness,
                                                                        std::string_view provider_id,
                                                                        std::string_view adapter_id,
                                                                        std::string_view access_contract,
                                                                        std::string_view model_id);

// The same rule over the stored harness. `selection_row` carries the
// columns adapter_id, access_contract, execution_access_contracts_json,
// model_rules_present and compatible (read by name); `selection` gives the
// ids copied into a refusal. A refusal is Catalog holding a selection
// failure; contracts that are no JSON array of strings are Serialization.
[[nodiscard]] std::expected<void, StorageError> validate_harness_route(vostrek::sqlite::Session& session,
                                                                       std::string_view harness_configuration_name,
                                                                       std::string_view model_id,
                                                                       const vostrek::sqlite::Row& selection_row,
                                                                       const product::ModelSelection& selection);

// The full check of a selection: one query over harness, provider, model
// and family, eleven checks in a fixed order, then the route. Unknown ids
// refuse with "model_selection_unknown".
[[nodiscard]] std::expected<void, StorageError> validate_model_selection_on(vostrek::sqlite::Session& session,
                                                                            const product::ModelSelection& selection);

// The selection query: ?1 the harness configuration name, ?2 the provider
// id, ?3 the model id, ?4 the family id. At most one row, whose columns
// the selection checks and the route check read by name.
inline constexpr std::string_view selection_check_query =
    "SELECT h.product_visible AS harness_visible,h.available AS harness_available,"
    "h.model_rules_present AS model_rules_present,"
    "h.execution_access_contracts_json AS execution_access_contracts_json,"
    "p.connected AS provider_connected,p.lifecycle_state='active' AS provider_active,"
    "p.adapter_id AS adapter_id,p.access_contract AS access_contract,"
    "m.visible AS model_visible,m.available AS model_available,"
    "f.enabled AS family_enabled,f.lifecycle_state='active' AS family_active,"
    "(f.lifecycle_state='active' OR f.tombstone_cause='no_eligible_models') AS family_kept,"
    "(f.kind='system' AND f.managed_provider_id IS NOT NULL AND f.lifecycle_state='tombstoned' "
    "AND f.tombstone_cause='no_eligible_models' AND f.enabled=1 AND EXISTS (SELECT 1 FROM model_providers mp "
    "WHERE mp.id=f.managed_provider_id AND mp.lifecycle_state='active' AND (mp.connected=0 OR "
    "mp.unavailable_reason_code='provider_no_eligible_execution_models'))) AS family_in_recovery,"
    "EXISTS (SELECT 1 FROM harness_provider_compatibility c WHERE c.harness_configuration_name=h.configuration_name "
    "AND c.provider_id=p.id AND (c.all_models=1 OR EXISTS (SELECT 1 FROM harness_model_compatibility mc "
    "WHERE mc.harness_configuration_name=h.configuration_name AND mc.provider_id=p.id "
    "AND mc.model_id=m.model_id))) AS compatible,"
    "EXISTS (SELECT 1 FROM model_family_members fm WHERE fm.family_id=f.id AND fm.provider_id=p.id "
    "AND fm.model_id=m.model_id) AS member "
    "FROM product_harnesses h JOIN model_providers p ON p.id=?2 "
    "JOIN provider_models m ON m.provider_id=p.id AND m.model_id=?3 "
    "JOIN model_families f ON f.id=?4 WHERE h.configuration_name=?1";

// The first of the eleven selection checks that a selection row fails, in
// their fixed order (harness, provider, recovery, model, family,
// membership), as the refusal's code and message; none when all pass. The
// row carries the columns of the selection query, read by name; NULL reads
// as false.
struct SelectionCheckRefusal {
  std::string_view code;
  std::string_view message;
};
[[nodiscard]] std::expected<std::optional<SelectionCheckRefusal>, StorageError> first_failed_selection_check(
    const vostrek::sqlite::Row& selection_row);

// One stored harness model rule as its row holds it; the caller reads its
// effect and matcher.
struct HarnessRuleRow {
  std::string effect;
  std::string adapter_id;
  std::string match_kind;
  std::string model_pattern;
};

// The stored model rules of a harness configuration, allow rules before
// deny rules, each list in its stored position.
[[nodiscard]] std::expected<std::vector<HarnessRuleRow>, StorageError> harness_rule_rows_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name);

// The same rules as a harness holds them: a rule of another matcher kind
// keeps neither matcher; an effect other than allow or deny is
// IncompatibleSchema "unknown harness model rule effect".
[[nodiscard]] std::expected<product::HarnessModelRules, StorageError> stored_harness_model_rules_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name);

// True only for a product-visible, available harness without model rules
// and without any provider or model compatibility row: it runs the model of
// its own configuration. An unknown or hidden harness answers false.
[[nodiscard]] std::expected<bool, StorageError> harness_uses_configuration_model_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name);

}  // namespace vostrek::app_server::storage::sqlite::catalog
