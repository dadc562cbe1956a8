// A harness's model rules (the desktop interface) and harness readiness
// (the outside publisher).
#include <string>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/models/harness_settings.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/json/writer.h"

namespace vostrek::app_server::routes::model_settings {

struct HarnessRulesRequest {
  std::uint32_t expected_revision = 0;
  std::vector<product::HarnessModelRule> allow;
  std::vector<product::HarnessModelRule> deny;
};

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

template <>
struct Shape<app_server::routes::model_settings::HarnessRulesRequest> {
  using T = app_server::routes::model_settings::HarnessRulesRequest;
  static constexpr std::string_view name = "HarnessRulesRequest";
  // Only the revision is required: a body of {"expectedRevision": 3} gives revision 3 and leaves
  // both rule lists empty.
  static constexpr auto members = json::members(json::required("expectedRevision", &T::expected_revision),
                                                json::defaulted("allow", &T::allow), json::defaulted("deny", &T::deny));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::model_settings {

namespace {

// Checks run in the order path, body, caller, and the first refusal is the answer, so a request
// with several faults reports just one. The revision is handed to the product call without being
// compared here; a mismatch can surface only through that call's error.
boost::asio::awaitable<http::Response> update_harness_model_rules(const state::ApiState& state,
                                                                  http::Request& request) {
  auto harness = http::path_text(request, "id");
  if (!harness) co_return harness.error().response();
  auto body = http::read_json_body<HarnessRulesRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // The path id and both lists are moved here, so neither harness nor the body's lists may be read
  // after this point.
  product::UpdateHarnessModelRulesCommand command{
      .harness_id = std::move(*harness),
      .expected_revision = body->expected_revision,
      .rules = {.allow = std::move(body->allow), .deny = std::move(body->deny)}};
  auto done = co_await product::update_harness_model_rules(caller->product, std::move(command));
  // Product errors need ApiError::from to become a response, while the extraction and caller
  // errors above already have one of their own.
  if (!done) co_return api::ApiError::from(done.error()).response();
  co_return http::Response::empty(204);
}

// Writes its one-key object by hand, with no Shape declared for it: the answer has the form
// {"updateDue": ...}, holding whatever json::write makes of the product's result.
boost::asio::awaitable<http::Response> harness_readiness_state(const state::ApiState& state, http::Request& request) {
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto due = co_await product::harness_readiness_updates_due(caller->product);
  if (!due) co_return api::ApiError::from(due.error()).response();
  std::string body;
  // The writer fills body in place, so the object must be closed before body is moved into the
  // response.
  json::Writer writer(body);
  writer.begin_object();
  writer.key("updateDue");
  json::write(writer, *due);
  writer.end_object();
  co_return http::Response::json_text(200, std::move(body));
}

// The body is a bare JSON array, not an object around one; the whole list goes to the product in a
// single call.
boost::asio::awaitable<http::Response> publish_harness_readiness(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<std::vector<product::HarnessRuntimeAvailabilityUpdate>>(request);
  if (!body) co_return body.error().response();
  auto caller = api::publisher_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto done = co_await product::update_harness_runtime_availability(caller->product, std::move(*body));
  if (!done) co_return api::ApiError::from(done.error()).response();
  co_return http::Response::empty(204);
}

}  // namespace

// The {id} in the path must keep the name under which update_harness_model_rules asks path_text
// for it.
void add_harness_rules_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back(
      {.method = "PUT", .path = "/api/harness-configurations/{id}/model-rules", .handler = update_harness_model_rules});
}

// Both entries share one path, so the method alone tells reading the due state from publishing.
void add_readiness_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = "/api/internal/harness-readiness", .handler = harness_readiness_state});
  routes.push_back({.method = "PUT", .path = "/api/internal/harness-readiness", .handler = publish_harness_readiness});
}

}  // namespace vostrek::app_server::routes::model_settings
