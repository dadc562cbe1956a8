/*
 * Serves the project list, the creation of a project and the consolidation, and registers their
 * paths together with the environment route. Each handler settles its session first, a read one
 * for the list and a write one for the two that change projects, and then passes the caller's
 * product handle to the product layer. List and consolidate share one writer for their answer,
 * while create answers with a single project.
 */
#include "app_server/routes/projects/project_routes.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/projects/projects.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/projects/environment_route.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::json {

// Ties the JSON keys to the struct's fields. The keys are what clients send, so renaming a field
// such as reuse_existing must leave "reuseExisting" as it is.
template <>
struct Shape<app_server::routes::projects::CreateProjectRequest> {
  using T = app_server::routes::projects::CreateProjectRequest;
  static constexpr std::string_view name = "CreateProjectRequest";
  static constexpr auto members = json::members(json::required("path", &T::path), json::optional("name", &T::name),
                                                json::defaulted("reuseExisting", &T::reuse_existing),
                                                json::defaulted("separateSubfolder", &T::separate_subfolder));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes::projects {

namespace {

// {"projects":[...]}: the list as the service returns it.
http::Response projects_response(std::vector<product::Project> projects) {
  std::string body = R"({"projects":[)";
  // The comma goes before each element but the first, so an empty list gives {"projects":[]} and
  // two projects are joined by one comma.
  bool first = true;
  for (auto& project : projects) {
    if (!first) body += ',';
    first = false;
    body += product::write_json(product::ProjectResponse::from(std::move(project)));
  }
  body += "]}";
  return http::Response::json_text(200, std::move(body));
}

}  // namespace

boost::asio::awaitable<http::Response> list(const state::ApiState& state, http::Request& request) {
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto projects = co_await product::list_projects(caller->product);
  if (!projects) co_return api::ApiError::from(projects.error()).response();
  co_return projects_response(std::move(*projects));
}

// Needs the write session although it takes no body, and answers with the list that the
// consolidation returns, so no second read is made here.
boost::asio::awaitable<http::Response> consolidate(const state::ApiState& state, http::Request& request) {
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto projects = co_await product::consolidate_projects(caller->product);
  if (!projects) co_return api::ApiError::from(projects.error()).response();
  co_return projects_response(std::move(*projects));
}

boost::asio::awaitable<http::Response> create(const state::ApiState& state, http::Request& request) {
  // The body's refusals come before the session check.
  auto body = http::read_json_body<CreateProjectRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Path and name are moved out of the body here. The flags are plain bools, so separate_subfolder
  // can still be read from the body in the call below.
  product::CreateProjectCommand command{
      .path = std::move(body->path), .name = std::move(body->name), .reuse_existing = body->reuse_existing};
  auto created =
      co_await product::create_project_with_scope(caller->product, std::move(command), body->separate_subfolder);
  if (!created) co_return api::ApiError::from(created.error()).response();
  // Emptied before the conversion, so the answer to a creation carries no aliases, whatever the
  // service returned.
  created->project.aliases.clear();
  // 201 when a project was inserted, 200 when the call succeeded without inserting one. It is
  // taken before the project is moved into the response.
  const unsigned status = created->inserted ? 201 : 200;
  co_return http::Response::json_text(status,
                                      product::write_json(product::ProjectResponse::from(std::move(created->project))));
}

// The name in braces must be the one the handler asks for: the environment handler reads "id" from
// the path.
void add_project_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = "/api/projects", .handler = list});
  routes.push_back({.method = "POST", .path = "/api/projects", .handler = create});
  routes.push_back({.method = "POST", .path = "/api/projects/consolidate", .handler = consolidate});
  routes.push_back({.method = "GET", .path = "/api/projects/{id}/environment", .handler = environment});
}

}  // namespace vostrek::app_server::routes::projects
