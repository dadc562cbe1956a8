#pragma once
// Execution leases of the harness service: the grant under which the
// harness runs exactly the model plan and harness policy the app server
// resolved for one attempt. Nothing in the harness's answer is trusted:
// the admitted plan is checked against the request and its digests are
// recomputed, and a lease granted under an answer that disagrees is
// released at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;
struct InteractionPreparationRequest;
struct HarnessConfiguration;

// A lease that passed every check; the caller stores it with the attempt
// and releases it by its id when the attempt ends.
struct RuntimeExecutionAdmission {
  std::string execution_lease_id;
  product::AdmittedExecutionModelPlan admitted_plan;
  std::uint32_t adapter_implementation_version = 0;  // never 0

  friend bool operator==(const RuntimeExecutionAdmission&, const RuntimeExecutionAdmission&) = default;
};

// The harness's answer to an admission; other members are ignored.
struct ExecutionAdmissionResponse {
  std::string execution_lease_id;
  std::string adapter_implementation_version;  // decimal text, compared as text
  product::AdmittedExecutionModelPlan admitted_plan;
};

inline constexpr std::chrono::milliseconds execution_release_timeout{5'000};

// An unsigned 32-bit decimal of at least 1, one leading "+" allowed;
// nothing else (no "-", no spaces, no other characters).
std::optional<std::uint32_t> parse_adapter_implementation_version(std::string_view text);

// The admitted plan against the requested one: version, family, revision
// and roster length; then the orchestrator and each roster route by
// position (roles, provider, adapter, access contract, model, and a valid
// implementation version); then the policy digest; then the plan's own
// digest.
std::expected<void, RuntimeError> validate_admitted_plan(const product::ExecutionModelPlan& requested_plan,
                                                         const product::ExecutionHarnessPolicy& requested_policy,
                                                         const product::AdmittedExecutionModelPlan& admitted_plan);

// POST "sessions" {"threadId", "configuration", "permissionProfileId",
// "workingDirectory"}; 201 expected, the answer's content unused. The
// harness takes the same session being opened again.
async::Awaitable<std::expected<void, RuntimeError>> open_harness_session(const RuntimeClient& client,
                                                                         std::int64_t thread_id,
                                                                         const HarnessConfiguration& configuration,
                                                                         std::string_view permission_profile_id,
                                                                         std::string_view working_directory);

// Opens the session first when `open_session` is set (a child completion
// runs in a session that already exists), then POST
// "sessions/{thread}/execution-leases"; 201 expected. Neither request has a
// deadline: the harness may take as long as it needs to grant.
async::Awaitable<std::expected<RuntimeExecutionAdmission, RuntimeError>> admit_execution(
    const RuntimeClient& client, const InteractionPreparationRequest& request, bool open_session);

// A provider-backed run: the session is opened first.
async::Awaitable<std::expected<RuntimeExecutionAdmission, RuntimeError>> admit_provider_execution(
    const RuntimeClient& client, const InteractionPreparationRequest& request);

// DELETE "sessions/{thread}/execution-leases/{lease}" under its own
// deadline; 200 expected. Not retried: a lease whose release failed is left
// to the lease reconciliation.
async::Awaitable<std::expected<void, RuntimeError>> release_provider_execution(
    const RuntimeClient& client, std::int64_t thread_id, std::string_view execution_lease_id,
    std::chrono::milliseconds timeout = execution_release_timeout);

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::ExecutionAdmissionResponse> {
  using T = app_server::runtime::ExecutionAdmissionResponse;
  static constexpr std::string_view name = "ExecutionAdmissionResponse";
  static constexpr auto members =
      json::members(json::required("executionLeaseId", &T::execution_lease_id),
                    json::required("adapterImplementationVersion", &T::adapter_implementation_version),
                    json::required("admittedPlan", &T::admitted_plan));
};

}  // namespace vostrek::json
