/*
 * Computes the digests that tie an execution to its harness policy, its model plan and its
 * effective settings. The policy and plan digests first walk the record's texts through one UTF-8
 * check and hash only when it passes, so a bad text comes back as an error naming its path. The
 * effective digest hashes raw bytes directly and has no error result.
 */
#include "app_server/runtime/harness/execution_digests.h"

#include <array>
#include <string>

#include "app_server/runtime/graph/personal_presentation_execution.h"
#include "support/text/digest.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::runtime {

namespace {

// The first text of a record that no JSON value can hold, by its path.
class Utf8Check {
 public:
  // Only the first invalid text is kept, so the order of the calls decides which path is reported
  // when several are bad.
  void text(std::string_view value, std::string path) {
    if (!failed_path_ && !text::is_valid_utf8(value)) failed_path_ = std::move(path);
  }

  std::expected<void, RuntimeError> result() const {
    if (!failed_path_) return {};
    return std::unexpected(
        RuntimeError::json(json::ReadError{json::ReadError::Kind::data, "text is not valid UTF-8", *failed_path_, {}}));
  }

 private:
  std::optional<std::string> failed_path_;
};

// Paths are built to match the JSON form, so a bad adapter id in the first allow rule is reported
// as "modelRules.allow[0].adapterId". Absent optional texts are skipped.
void check_rules(Utf8Check& check, const std::vector<product::HarnessModelRule>& rules, const std::string& path) {
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const std::string at = path + "[" + std::to_string(index) + "]";
    check.text(rules[index].adapter_id, at + ".adapterId");
    if (rules[index].model_id_exact) check.text(*rules[index].model_id_exact, at + ".modelIdExact");
    if (rules[index].model_id_regex) check.text(*rules[index].model_id_regex, at + ".modelIdRegex");
  }
}

// Role texts are checked before the route's own, so a bad role name wins over a bad model id in
// the same route.
void check_route(Utf8Check& check, const product::AdmittedExecutionModelRoute& route, const std::string& path) {
  if (route.roles) {
    for (std::size_t index = 0; index < route.roles->size(); ++index) {
      const auto& role = (*route.roles)[index];
      const std::string at = path + ".roles[" + std::to_string(index) + "]";
      check.text(role.name, at + ".name");
      if (role.description) check.text(*role.description, at + ".description");
    }
  }
  check.text(route.provider_id.text(), path + ".providerId");
  check.text(route.adapter_id, path + ".adapterId");
  check.text(route.access_contract, path + ".accessContract");
  check.text(route.model_id, path + ".modelId");
  check.text(route.adapter_implementation_version, path + ".adapterImplementationVersion");
}

}  // namespace

std::expected<std::string, RuntimeError> execution_harness_policy_digest(
    const product::ExecutionHarnessPolicy& policy) {
  Utf8Check check;
  check.text(policy.configuration_digest, "configurationDigest");
  for (std::size_t index = 0; index < policy.execution_access_contracts.size(); ++index) {
    check.text(policy.execution_access_contracts[index], "executionAccessContracts[" + std::to_string(index) + "]");
  }
  if (policy.model_rules) {
    check_rules(check, policy.model_rules->allow, "modelRules.allow");
    check_rules(check, policy.model_rules->deny, "modelRules.deny");
  }
  // This must come before the digest, which covers the policy as JSON and so needs valid text
  // throughout.
  if (auto valid = check.result(); !valid) return std::unexpected(std::move(valid.error()));
  return product::harness_policy_digest(policy);
}

std::expected<std::string, RuntimeError> admitted_model_plan_digest(const product::AdmittedExecutionModelPlan& plan) {
  // Roles are checked before any text, so a plan with both faults reports the protocol error
  // rather than the UTF-8 one.
  if (!product::roles_fit_schema_version(plan)) {
    return std::unexpected(RuntimeError::protocol(std::string(invalid_model_plan_roles_message)));
  }
  Utf8Check check;
  check_route(check, plan.orchestrator, "orchestrator");
  for (std::size_t index = 0; index < plan.roster.size(); ++index) {
    check_route(check, plan.roster[index], "roster[" + std::to_string(index) + "]");
  }
  check.text(plan.harness_policy_digest, "harnessPolicyDigest");
  if (auto valid = check.result(); !valid) return std::unexpected(std::move(valid.error()));
  auto digest = product::unsigned_model_plan_digest(plan);
  // The roles check above refuses every version without a domain.
  if (!digest) return std::unexpected(RuntimeError::protocol(std::string(invalid_model_plan_roles_message)));
  return std::move(*digest);
}

// The order of the pieces and their labels is part of the digest; changing either changes every
// result. An absent selection or presentation adds nothing at all, not even its label, so digests
// without them depend only on the first four pieces.
std::string effective_execution_digest(std::string_view configuration_digest, std::string_view permission_profile_id,
                                       const product::ExecutionModelSelection* model_selection,
                                       const PersonalPresentationExecution* personal_presentation) {
  text::Sha256Hasher hasher;
  hasher.update(effective_execution_digest_domain);
  const auto piece = [&hasher](std::string_view bytes) {
    // The explicit length of 1 is needed: built from the literal alone, the view would stop at the
    // zero byte and be empty, and no separator would be hashed.
    hasher.update(std::string_view("\0", 1));
    hasher.update(bytes);
  };
  piece("harness");
  piece(configuration_digest);
  piece("permission");
  piece(permission_profile_id);
  if (model_selection != nullptr) {
    piece("model-provider");
    piece(model_selection->provider_id.text());
    piece("provider-model");
    piece(model_selection->model_id);
  }
  if (personal_presentation != nullptr) {
    piece("personal-presentation-version");
    piece(personal_presentation->version_key);
    // The node id is hashed as its text form, not as the bytes of a number.
    piece(personal_presentation->version_interaction_node_id.to_string());
  }
  const auto hash = hasher.finish();
  // The 32 hash bytes become 64 hex digits, so the result is 71 characters with its prefix.
  return "sha256:" + text::hex_lower(hash);
}

}  // namespace vostrek::app_server::runtime
