#pragma once
// The digests that bind an execution to what the app server resolved for
// it. Each is "sha256:" and the lowercase hex SHA-256 of a domain text, one
// zero byte and the covered bytes; the harness service and stored attempts
// compare them as texts, so every byte of the input is fixed here.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime {

struct PersonalPresentationExecution;

inline constexpr std::string_view effective_execution_digest_domain = "vostrek.effective-execution.v2";

// The digest the harness must return as an admitted plan's
// "harnessPolicyDigest": the policy as a JSON value (members sorted at every
// depth, "modelRules" null when none) written compactly. Json when a text
// of the policy is not UTF-8, so no JSON value holds it.
std::expected<std::string, RuntimeError> execution_harness_policy_digest(const product::ExecutionHarnessPolicy& policy);

// The digest the harness must return as an admitted plan's "digest", over
// the plan without it, under its schema version's domain. Protocol "invalid
// model-plan role version or orchestrator membership" when the roles do not
// fit the version (or the version is neither 1 nor 2); Json when a text is
// not UTF-8.
std::expected<std::string, RuntimeError> admitted_model_plan_digest(const product::AdmittedExecutionModelPlan& plan);

// Over the configuration digest, the permission profile, the selection's
// provider and model (not its adapter or access contract) and the pinned
// presentation version's key and node, each piece raw and separated from the
// next by one zero byte. Null for no selection and no pinned version.
std::string effective_execution_digest(std::string_view configuration_digest, std::string_view permission_profile_id,
                                       const product::ExecutionModelSelection* model_selection,
                                       const PersonalPresentationExecution* personal_presentation);

inline constexpr std::string_view invalid_model_plan_roles_message =
    "invalid model-plan role version or orchestrator membership";

}  // namespace vostrek::app_server::runtime
