#pragma once
// The invoked completions of a harness session: a child completion an
// agent launched, started in its thread's session, and the long wait for
// its provider's end.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/async/awaitable_fwd.h"
#include <nlohmann/json_fwd.hpp>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/runtime/graph/control_records.h"
#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;

// What the start request carries.
struct InvokedCompletionStart {
  std::int64_t thread_id = 0;
  std::int64_t product_interaction_id = 0;
  std::int64_t action_id = 0;
  std::int64_t source_completion_id = 0;
  std::int64_t graph_node_id = 0;
  std::string graph_token;
  std::optional<std::int64_t> personal_presentation_version_id;
  std::optional<std::string> personal_presentation_version_key;
  // providerId, adapterId, modelId.
  std::optional<nlohmann::json> model;
  std::optional<nlohmann::json> harness_policy;
  // url, token.
  std::optional<nlohmann::json> completion_broker;
  std::optional<nlohmann::json> model_plan;
  std::optional<std::string> execution_lease_id;
  std::optional<std::string> attempt_admission_id;
  // Both must hold, else the start is refused before any request.
  bool provider_recursion = false;
  bool agent_authored_complete = false;
};

// The request body of a start, members in name order.
[[nodiscard]] std::expected<std::string, RuntimeError> invoked_completion_start_body(
    const RuntimeClient& client, const InvokedCompletionStart& start);

// POST "sessions/{thread}/invoked-completions"; 200 or 201 expected, no
// time-out of its own. The answer must name the child's node.
vostrek::async::Awaitable<std::expected<RuntimeInvokedCompletionStart, RuntimeError>> start_invoked_completion(
    const RuntimeClient& client, InvokedCompletionStart start);

// max(1, four fifths of the window in whole milliseconds).
std::int64_t invoked_completion_wait_ms(const RuntimeClient& client) noexcept;

// GET "sessions/{session}/invoked-completions/{id}?waitMs=": the answer as
// received, under a time-out of the whole window. Both ids must be
// positive.
vostrek::async::Awaitable<std::expected<nlohmann::json, RuntimeError>> observe_invoked_completion(
    const RuntimeClient& client, std::int64_t session_id, std::int64_t completion_id, std::int64_t wait_ms);

}  // namespace vostrek::app_server::runtime
