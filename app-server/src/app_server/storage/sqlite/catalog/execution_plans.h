#pragma once
// A selected model family turned into the execution model plan of one
// harness configuration, the check of one provider model for execution, and
// the harness's execution policy. Everything here only reads and runs on
// the session its caller passes (inside the caller's transaction when there
// is one); the store's own methods of the same names open a transaction.
//
// The records are those of product/catalog/execution_plan.h; include it
// where the results are used.
#include <expected>
#include <string_view>
#include <utility>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
struct ExecutionHarnessPolicy;
struct ExecutionModelPlan;
struct ExecutionModelSelection;
struct InteractionModelSelection;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The plan and the orchestrator's checked selection.
using ResolvedExecutionModelPlan = std::pair<product::ExecutionModelPlan, product::ExecutionModelSelection>;

// The selection check of one provider model of a family under a harness,
// answering the provider's adapter and access contract. Unknown ids refuse
// with "model_selection_unknown" and "The selected harness, provider, or
// model is unknown."; every other refusal is that of the selection check.
[[nodiscard]] std::expected<product::ExecutionModelSelection, StorageError> validate_execution_model_selection_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name,
    const product::InteractionModelSelection& selection);

// Only the selection's family steers the plan; its provider and model go
// into the ids of the refusals made for the selection itself. The
// orchestrator must pass; other members that the catalog refuses are left
// out of the roster. A missing family is a plain Invalid
// "model_family_removed" without ids.
[[nodiscard]] std::expected<ResolvedExecutionModelPlan, StorageError> resolve_execution_model_plan_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name,
    const product::InteractionModelSelection& selection);

// The stored policy of a product-visible, available harness, with its rules
// when the rules flag is set (the rule rows are not read otherwise). Any
// other harness is a plain Invalid "harness_unavailable"; a rule effect
// other than allow or deny is IncompatibleSchema "unknown harness model rule
// effect"; contracts that are no JSON array of strings are Serialization.
[[nodiscard]] std::expected<product::ExecutionHarnessPolicy, StorageError> load_execution_harness_policy_on(
    vostrek::sqlite::Session& session, std::string_view harness_configuration_name);

// Whether a stored runtime configuration digest is a real one: "sha256:"
// and anything, except the two markers "sha256:not-loaded" and
// "sha256:unavailable". Byte for byte, case-sensitive.
[[nodiscard]] bool loaded_runtime_digest(std::string_view digest) noexcept;

}  // namespace vostrek::app_server::storage::sqlite::catalog
