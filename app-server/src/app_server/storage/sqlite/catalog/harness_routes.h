#pragma once
// Whether a harness configuration can run a provider's model (its route),
// and the check of a whole model selection against the stored catalog.
// Everything here only reads; the `_on` functions and
// `validate_harness_route` run on the session their caller passes and never
// begin, commit or roll back.
#include <expected>
#include <optional>
#include <string_view>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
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

// True only for a product-visible, available harness without model rules
// and without any provider or model compatibility row: it runs the model of
// its own configuration. An unknown or hidden harness answers false.
[[nodiscard]] std::expected<bool, StorageError> harness_uses_configuration_model_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name);

}  // namespace vostrek::app_server::storage::sqlite::catalog
