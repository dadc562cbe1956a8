// Creating, changing, removing and ordering model families.
#include <optional>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/models/model_families.h"
#include "app_server/routes/model_settings/member_requests.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::model_settings {

// Body of a creation. Name and members have to be sent; `enabled` may be left out and then counts
// as true.
struct FamilyRequest {
  std::string name;
  std::vector<MemberRequest> members;
  bool enabled = true;
};

// Body of a change. Name and members may be absent, which the optionals keep distinct from an
// empty name or list. `enabled` has no such state: it is sent with each update, even one that only
// renames.
struct UpdateFamilyRequest {
  std::optional<std::string> name;
  bool enabled = true;
  std::optional<std::vector<MemberRequest>> members;
};

// The list is handed on in the order sent, because that order is the request's whole content.
struct ReorderFamiliesRequest {
  std::vector<std::int64_t> family_ids;
};

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

// The fallback given here for `enabled` repeats the struct's own initial value; change both
// together.
template <>
struct Shape<app_server::routes::model_settings::FamilyRequest> {
  using T = app_server::routes::model_settings::FamilyRequest;
  static constexpr std::string_view name = "FamilyRequest";
  static constexpr auto members =
      json::members(json::required("name", &T::name), json::required("members", &T::members),
                    json::defaulted("enabled", &T::enabled, true));
};

// `enabled` is required here though it is defaulted on creation. A default of true would switch a
// disabled family back on whenever a client left the member out.
template <>
struct Shape<app_server::routes::model_settings::UpdateFamilyRequest> {
  using T = app_server::routes::model_settings::UpdateFamilyRequest;
  static constexpr std::string_view name = "UpdateFamilyRequest";
  static constexpr auto members = json::members(
      json::optional("name", &T::name), json::required("enabled", &T::enabled), json::optional("members", &T::members));
};

template <>
struct Shape<app_server::routes::model_settings::ReorderFamiliesRequest> {
  using T = app_server::routes::model_settings::ReorderFamiliesRequest;
  static constexpr std::string_view name = "ReorderFamiliesRequest";
  static constexpr auto members = json::members(json::required("familyIds", &T::family_ids));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::model_settings {

namespace {

// Nothing reaches the product layer until the body, the credentials and the member list have all
// passed. Success answers 201 with the created family.
boost::asio::awaitable<http::Response> create_family(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<FamilyRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Turns the request's members into the product's form. A refusal ends the request here, so no
  // family is created with part of its members.
  auto mapped = members(std::move(body->members));
  if (!mapped) co_return mapped.error().response();
  product::CreateModelFamilyCommand command{
      .name = std::move(body->name), .members = std::move(*mapped), .enabled = body->enabled};
  auto family = co_await product::create_model_family(caller->product, std::move(command));
  if (!family) co_return api::ApiError::from(family.error()).response();
  co_return http::Response::json_text(201, json::write_text(*family));
}

// The id is tested twice: first that the path holds an integer, then, after the credentials, that
// the product accepts it as a family id. A caller without write rights thus learns nothing from
// the second test.
boost::asio::awaitable<http::Response> update_family(const state::ApiState& state, http::Request& request) {
  auto raw_id = http::path_i64(request, "id");
  if (!raw_id) co_return raw_id.error().response();
  auto body = http::read_json_body<UpdateFamilyRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto id = product::ModelFamilyId::try_from_value(*raw_id);
  if (!id) co_return api::catalog_error(id.error()).response();
  // An absent name is passed on as absent, so the product call can tell it from an empty one.
  // Members stay unset until the block below.
  product::UpdateModelFamilyCommand command{.id = *id, .name = std::move(body->name), .enabled = body->enabled};
  // Only a list that was sent is mapped. An empty list counts as sent and goes through `members`
  // like any other, while an absent one leaves the command's field untouched.
  if (body->members) {
    auto mapped = members(std::move(*body->members));
    if (!mapped) co_return mapped.error().response();
    command.members = std::move(*mapped);
  }
  auto family = co_await product::update_model_family(caller->product, std::move(command));
  if (!family) co_return api::ApiError::from(family.error()).response();
  co_return http::Response::json_text(200, json::write_text(*family));
}

// Takes no body; the path id goes through the same two tests as in `update_family`. Success is an
// empty 204.
boost::asio::awaitable<http::Response> delete_family(const state::ApiState& state, http::Request& request) {
  auto raw_id = http::path_i64(request, "id");
  if (!raw_id) co_return raw_id.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto id = product::ModelFamilyId::try_from_value(*raw_id);
  if (!id) co_return api::catalog_error(id.error()).response();
  auto removed = co_await product::delete_model_family(caller->product, *id);
  if (!removed) co_return api::ApiError::from(removed.error()).response();
  co_return http::Response::empty(204);
}

boost::asio::awaitable<http::Response> reorder_families(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<ReorderFamiliesRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Converts the list as a whole before the product call, so one unacceptable id refuses the
  // request and no partial order is applied.
  auto ids = product::ModelFamilyId::try_from_values(body->family_ids);
  if (!ids) co_return api::catalog_error(ids.error()).response();
  auto done = co_await product::reorder_model_families(caller->product, std::move(*ids));
  if (!done) co_return api::ApiError::from(done.error()).response();
  co_return http::Response::empty(204);
}

}  // namespace

// The fixed path "order" stands ahead of "{id}", which has the same method and would also fit it.
// Were such a request to land in `update_family`, "order" would fail to parse as an integer id, so
// keep the two apart when adding routes.
void add_family_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST", .path = "/api/model-families", .handler = create_family});
  routes.push_back({.method = "PUT", .path = "/api/model-families/order", .handler = reorder_families});
  routes.push_back({.method = "PUT", .path = "/api/model-families/{id}", .handler = update_family});
  routes.push_back({.method = "DELETE", .path = "/api/model-families/{id}", .handler = delete_family});
}

}  // namespace vostrek::app_server::routes::model_settings
