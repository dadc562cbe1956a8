#pragma once
// The user's projects: the list (either desktop session), registering a
// folder and regrouping the projects by Git repository (the write session).
#include <optional>
#include <string>
#include <vector>

#include "app_server/api/route.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::routes::projects {

// The body of POST /api/projects; other members are ignored, a member given
// twice is refused.
struct CreateProjectRequest {
  std::string path;
  std::optional<std::string> name;
  bool reuse_existing = false;
  // Register the folder itself even inside a Git checkout.
  bool separate_subfolder = false;
};

async::Awaitable<http::Response> list(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> create(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> consolidate(const state::ApiState& state, http::Request& request);

void add_project_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::projects
