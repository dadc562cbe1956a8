/*
 * Obtains an execution lease from the harness and returns it once the answer agrees with the
 * request. Admission first checks that the request is complete, then optionally opens the session,
 * posts plan and policy, and compares the reply with both. A reply that fails the comparison has
 * its lease released before the error goes back to the caller. No state is kept between calls: the
 * request is read again after the harness has answered, so it must stay alive and unchanged until
 * the admission ends.
 */
#include "app_server/runtime/harness/harness_execution.h"

#include <boost/asio/awaitable.hpp>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/harness/execution_digests.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {
namespace harness_execution_bodies {

// POST "sessions"; the configuration goes as the generic value the catalog
// holds.
struct SessionOpening {
  nlohmann::json configuration;
  std::string permission_profile_id;
  std::int64_t thread_id = 0;
  std::string working_directory;
};

// POST "sessions/{}/execution-leases"; plan and policy as their generic
// values, whose digests the harness checks.
struct ExecutionAdmissionRequest {
  std::string attempt_admission_id;
  nlohmann::json harness_policy;
  std::int64_t interaction_id = 0;
  nlohmann::json model_plan;
};

}  // namespace harness_execution_bodies
}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

// Maps the fields to the camelCase keys of the request body; a key changed here changes what is
// sent, while a renamed field does not.
template <>
struct Shape<app_server::runtime::harness_execution_bodies::SessionOpening> {
  using T = app_server::runtime::harness_execution_bodies::SessionOpening;
  static constexpr std::string_view name = "SessionOpening";
  static constexpr auto members = json::members(json::required("configuration", &T::configuration),
                                                json::required("permissionProfileId", &T::permission_profile_id),
                                                json::required("threadId", &T::thread_id),
                                                json::required("workingDirectory", &T::working_directory));
};

template <>
struct Shape<app_server::runtime::harness_execution_bodies::ExecutionAdmissionRequest> {
  using T = app_server::runtime::harness_execution_bodies::ExecutionAdmissionRequest;
  static constexpr std::string_view name = "ExecutionAdmissionRequest";
  static constexpr auto members =
      json::members(json::required("attemptAdmissionId", &T::attempt_admission_id),
                    json::required("harnessPolicy", &T::harness_policy),
                    json::required("interactionId", &T::interaction_id), json::required("modelPlan", &T::model_plan));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

namespace {

// Texts for an answer that fails its checks. The invalid version is reported as a configuration
// error, the other six as protocol errors.
constexpr std::string_view changed_plan = "provider broker changed the requested model plan";
// Also given when the orchestrator's route differs, not just a roster entry.
constexpr std::string_view changed_roster = "provider broker changed the requested model plan roster";
constexpr std::string_view different_policy = "provider broker admitted a different harness policy";
constexpr std::string_view invalid_plan_digest = "provider broker returned an invalid admitted model-plan digest";
constexpr std::string_view invalid_version = "provider broker returned an invalid adapter implementation version";
constexpr std::string_view inconsistent_versions =
    "provider broker returned inconsistent orchestrator adapter versions";
constexpr std::string_view changed_orchestrator = "provider broker changed the selected orchestrator";

// Configuration error: the request lacks something admission needs, or the answer's version text
// cannot be parsed.
std::unexpected<RuntimeError> harness_execution_refusal(std::string_view message) {
  return std::unexpected(RuntimeError::configuration(std::string(message)));
}

// Protocol error: the answer is readable but disagrees with the request or with itself.
std::unexpected<RuntimeError> harness_execution_contradiction(std::string_view message) {
  return std::unexpected(RuntimeError::protocol(std::string(message)));
}

// The version has no counterpart in the requested route, so it is only required to parse; the
// number itself is dropped here.
bool harness_execution_route_matches(const product::AdmittedExecutionModelRoute& admitted,
                                     const product::ExecutionModelRoute& requested) {
  return admitted.corresponds_to(requested) &&
         parse_adapter_implementation_version(admitted.adapter_implementation_version).has_value();
}

// Shared by admission and release, so a lease is given back under the same path that granted it.
std::string harness_execution_leases_path(std::int64_t thread_id) {
  return "sessions/" + std::to_string(thread_id) + "/execution-leases";
}

// What stands between the answer and a usable lease, once its id is known.
std::expected<RuntimeExecutionAdmission, RuntimeError> harness_execution_check_answer(
    const InteractionPreparationRequest& request, ExecutionAdmissionResponse answer) {
  // Parsed before the plan is looked at, so a bad version is the error reported even when the plan
  // differs too. The number is kept for the result.
  const auto version = parse_adapter_implementation_version(answer.adapter_implementation_version);
  if (!version) return harness_execution_refusal(invalid_version);
  // The plan, the policy and the selection below are dereferenced without a check; admit_execution
  // has already refused a request where one of them is null.
  if (auto valid = validate_admitted_plan(*request.model_plan, *request.harness_policy, answer.admitted_plan); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Refers into the answer, so it may be read only until the plan is moved out at the end.
  const auto& orchestrator = answer.admitted_plan.orchestrator;
  // Compared as texts: "07" is not "7".
  if (answer.adapter_implementation_version != orchestrator.adapter_implementation_version) {
    // Both texts have parsed by now, so this catches different numbers as well as different
    // spellings of one number, such as "+7" and "7".
    return harness_execution_contradiction(inconsistent_versions);
  }
  // The plan check compared the orchestrator with the requested plan; this compares it with the
  // separately supplied model selection. A request whose plan and selection name different
  // orchestrators therefore fails here even when the harness echoed the plan faithfully.
  const auto& selection = *request.model_selection;
  if (orchestrator.provider_id != selection.provider_id || orchestrator.adapter_id != selection.adapter_id ||
      orchestrator.access_contract != selection.access_contract || orchestrator.model_id != selection.model_id) {
    return harness_execution_contradiction(changed_orchestrator);
  }
  return RuntimeExecutionAdmission{.execution_lease_id = std::move(answer.execution_lease_id),
                                   .admitted_plan = std::move(answer.admitted_plan),
                                   .adapter_implementation_version = *version};
}

}  // namespace

// Leading zeros are accepted, so "+007" gives 7. A lone "+" is empty once the sign is removed and
// gives none, and "++1" fails because the second sign is not a digit.
std::optional<std::uint32_t> parse_adapter_implementation_version(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, which keeps the 64-bit value from overflowing however long the
    // text is: at most 4294967295 enters the next round, and ten times that plus 9 still fits.
    // "4294967296" is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // Reached by texts made of zeros alone, such as "0" or "000".
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Goes from the cheap field comparisons to the digests and stops at the first difference, so the
// error names just one. An error from computing a digest is passed on as it is, not turned into a
// contradiction.
std::expected<void, RuntimeError> validate_admitted_plan(const product::ExecutionModelPlan& requested_plan,
                                                         const product::ExecutionHarnessPolicy& requested_policy,
                                                         const product::AdmittedExecutionModelPlan& admitted_plan) {
  // Equal roster sizes are a precondition of the loop below, which indexes both rosters with one
  // counter.
  if (admitted_plan.schema_version != requested_plan.schema_version ||
      admitted_plan.family_id != requested_plan.family_id ||
      admitted_plan.family_revision != requested_plan.family_revision ||
      admitted_plan.roster.size() != requested_plan.roster.size()) {
    return harness_execution_contradiction(changed_plan);
  }
  if (!harness_execution_route_matches(admitted_plan.orchestrator, requested_plan.orchestrator)) {
    return harness_execution_contradiction(changed_roster);
  }
  // Position counts: the same routes in another order do not match. Two empty rosters pass.
  for (std::size_t index = 0; index < admitted_plan.roster.size(); ++index) {
    if (!harness_execution_route_matches(admitted_plan.roster[index], requested_plan.roster[index])) {
      return harness_execution_contradiction(changed_roster);
    }
  }
  // Computed from the policy that was requested, then compared with the digest the admitted plan
  // carries, which shows whether the harness bound its plan to that policy.
  auto policy_digest = execution_harness_policy_digest(requested_policy);
  if (!policy_digest) return std::unexpected(std::move(policy_digest.error()));
  if (*policy_digest != admitted_plan.harness_policy_digest) return harness_execution_contradiction(different_policy);
  // Computed from the admitted plan itself, so it tests that the plan and its stated digest belong
  // together; agreement with the request was settled above.
  auto plan_digest = admitted_model_plan_digest(admitted_plan);
  if (!plan_digest) return std::unexpected(std::move(plan_digest.error()));
  if (*plan_digest != admitted_plan.digest) return harness_execution_contradiction(invalid_plan_digest);
  return {};
}

// The coroutine starts only when awaited, and references and views are not copied into it. The
// configuration and both texts must therefore outlive the await.
boost::asio::awaitable<std::expected<void, RuntimeError>> open_harness_session(
    const RuntimeClient& client, std::int64_t thread_id, const HarnessConfiguration& configuration,
    std::string_view permission_profile_id, std::string_view working_directory) {
  const harness_execution_bodies::SessionOpening body{.configuration = harness_configuration_json(configuration),
                                                      .permission_profile_id = std::string(permission_profile_id),
                                                      .thread_id = thread_id,
                                                      .working_directory = std::string(working_directory)};
  VOSTREK_CO_TRY(opened, client.request({.peer = RuntimePeer::harness,
                                         .method = "POST",
                                         .path = "sessions",
                                         .status = 201,
                                         .deadline = RuntimeDeadline::none()},
                                        body));
  co_return std::expected<void, RuntimeError>{};
}

// The result is either a lease that passed all checks or an error. When the reply was read but
// refused, the error is the one from the check, whatever became of the release.
boost::asio::awaitable<std::expected<RuntimeExecutionAdmission, RuntimeError>> admit_execution(
    const RuntimeClient& client, const InteractionPreparationRequest& request, bool open_session) {
  // Looked up even when no session is to be opened, so an unknown configuration name ends the
  // admission in both cases.
  auto entry = catalog_entry(*client.catalog, request.harness_configuration_name);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // This and the following checks come before the first request, so an incomplete preparation
  // leaves neither a session nor a lease at the harness.
  if (request.model_selection == nullptr) {
    co_return harness_execution_refusal("provider execution admission requires a model selection");
  }
  if (request.harness_policy == nullptr) {
    co_return harness_execution_refusal("provider execution admission requires a current harness policy");
  }
  if (request.model_plan == nullptr) {
    co_return harness_execution_refusal("provider execution admission requires a model plan");
  }
  if (!request.attempt_admission_id) {
    co_return harness_execution_refusal("provider execution admission requires an attempt admission id");
  }
  if (request.permission_profile == nullptr) {
    // A programming fault of the caller; refused rather than dereferenced.
    co_return harness_execution_refusal("provider execution admission requires a permission profile");
  }

  // Awaited to its end before the lease is requested; if opening fails, no lease is asked for.
  if (open_session) {
    VOSTREK_CO_TRY(opened, open_harness_session(client, request.thread_id, (*entry)->configuration,
                                                request.permission_profile->id, request.working_directory));
  }

  // Built from the same plan and policy objects that the answer is later checked against. Changing
  // them while the request is under way would make a correct answer look contradictory.
  const harness_execution_bodies::ExecutionAdmissionRequest body{
      .attempt_admission_id = std::string(*request.attempt_admission_id),
      .harness_policy = product::json_value(*request.harness_policy),
      .interaction_id = request.interaction_id,
      .model_plan = product::json_value(*request.model_plan)};
  VOSTREK_CO_TRY(admitted, client.request({.peer = RuntimePeer::harness,
                                           .method = "POST",
                                           .path = harness_execution_leases_path(request.thread_id),
                                           .status = 201,
                                           .deadline = RuntimeDeadline::none()},
                                          body));
  auto answer = read_answer<ExecutionAdmissionResponse>(*admitted);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  // Copied because the answer is moved into the check on the next line, while a refusal still
  // needs the id. The release takes it as a view, so the copy must live until that await is over.
  const std::string lease_id = answer->execution_lease_id;
  auto checked = harness_execution_check_answer(request, std::move(*answer));
  if (checked) co_return std::move(*checked);
  // The lease was granted under an answer we refuse; give it back. A failed
  // release leaves it to the reconciliation and the refusal stands.
  auto releasing = release_provider_execution(client, request.thread_id, lease_id);
  // The refusal is held back until the release has finished or reached its default limit of 5
  // seconds.
  auto released = co_await std::move(releasing);
  static_cast<void>(released);
  co_return std::unexpected(std::move(checked.error()));
}

boost::asio::awaitable<std::expected<RuntimeExecutionAdmission, RuntimeError>> admit_provider_execution(
    const RuntimeClient& client, const InteractionPreparationRequest& request) {
  auto admitting = admit_execution(client, request, true);
  co_return co_await std::move(admitting);
}

// For thread 12 and lease "a/b" the path is "sessions/12/execution-leases/" and the suffix
// "a%2Fb", so the id stays a single segment. The view must remain valid until the call is awaited.
boost::asio::awaitable<std::expected<void, RuntimeError>> release_provider_execution(
    const RuntimeClient& client, std::int64_t thread_id, std::string_view execution_lease_id,
    std::chrono::milliseconds timeout) {
  // The id is one segment as the harness gave it. Appended after the
  // resolution, which would turn an encoded "/" back into a separator.
  VOSTREK_CO_TRY(released, client.request({.peer = RuntimePeer::harness,
                                           .method = "DELETE",
                                           .path = harness_execution_leases_path(thread_id) + "/",
                                           .deadline = RuntimeDeadline::limit(timeout),
                                           .suffix = encode_path_segment(execution_lease_id)}));
  co_return std::expected<void, RuntimeError>{};
}

}  // namespace vostrek::app_server::runtime
