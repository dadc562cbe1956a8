/*
 * Takes the user's decision on one approval request and answers with the receipt for it. The
 * handler reads the three path values and the JSON body, checks the write session, then the range
 * of the numeric ids, and finally awaits the decision service. Whichever step fails first gives
 * the answer, and nothing is handed to the service before all of them pass.
 */
#include "app_server/routes/runs/approval_routes.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/records/approval/approval_json.h"
#include "app_server/runs/control/approval_decision.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::run_control {

// Wraps the receipt so that the answer is an object with one "approval" member rather than the
// bare receipt.
struct ApprovalDecisionResponse {
  approval::ApprovalReceipt approval;
};

}  // namespace vostrek::app_server::routes::run_control

namespace vostrek::json {

template <>
struct Shape<app_server::routes::run_control::ApprovalDecisionResponse> {
  using T = app_server::routes::run_control::ApprovalDecisionResponse;
  static constexpr std::string_view name = "ApprovalDecisionResponse";
  static constexpr auto members = json::members(json::required("approval", &T::approval));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::run_control {

namespace {

// Empty means both ids may be used. The thread id is tested first, so with 0 for both the message
// names the thread; 1 is the smallest id accepted.
std::optional<api::ApiError> decision_ids(std::int64_t thread_id, std::int64_t interaction_id) {
  if (thread_id < 1) return api::ApiError::invalid("thread id must be a positive integer");
  if (interaction_id < 1) return api::ApiError::invalid("interaction id must be a positive integer");
  return std::nullopt;
}

boost::asio::awaitable<http::Response> decide_approval(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  auto request_id = http::path_text(request, "request_id");
  if (!request_id) co_return request_id.error().response();
  // Parsed before the session check, so a malformed body is refused as such even without
  // credentials.
  auto body = http::read_json_body<approval::ApprovalDecisionSubmission>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The range comes after the session: an id of 0 without a valid session gets the session's
  // refusal, not this one.
  if (auto refused = decision_ids(*thread_id, *interaction_id)) co_return refused->response();
  // The service pointer may be unset; that ends here as an internal error, before the pointer is
  // passed on.
  if (!state.approval_decisions) co_return api::ApiError::internal("approval decisions are not served").response();
  // Request id and body are moved into the command, so neither may be used after this call.
  auto deciding = app_server::runs::control::decide_approval(
      state.approval_decisions, caller->product, caller->runtime,
      {*thread_id, product::InteractionId{*interaction_id}, std::move(*request_id), std::move(*body)});
  auto decided = co_await std::move(deciding);
  if (!decided) co_return api::ApiError::from(decided.error()).response();
  co_return http::Response::json_text(200, json::write_text(ApprovalDecisionResponse{std::move(*decided)}));
}

}  // namespace

void add_approval_decision_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/approvals/{request_id}/decision",
                    .handler = decide_approval});
}

}  // namespace vostrek::app_server::routes::run_control
