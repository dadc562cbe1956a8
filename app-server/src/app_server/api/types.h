#pragma once
// Answer records of the API core, written in their declared member order.
#include <cstdint>
#include <string>
#include <vector>

#include "app_server/permissions/permission_catalog.h"
#include "app_server/product/models.h"

namespace vostrek::app_server::api {

struct CapabilitiesResponse {
  bool projects = true;
  bool threads = true;
  bool interactions = true;
  bool graph = false;
  bool harness = false;
  bool credentials = false;
  bool annotations = false;
  bool stop_runs = false;
};

struct PermissionProfilesResponse {
  std::string default_profile;
  std::vector<permissions::PermissionProfileAvailability> profiles;
};

// A project as the interface shows it: {"id", "name", "path", "aliases":
// [{"id", "path"}], "createdAt", "updatedAt"}.
struct ProjectResponse {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::vector<product::ProjectAlias> aliases;
  std::string created_at;
  std::string updated_at;

  static ProjectResponse from(product::Project project);
};

std::string write_json(const CapabilitiesResponse& response);
std::string write_json(const ProjectResponse& response);
std::string write_json(const PermissionProfilesResponse& response);

}  // namespace vostrek::app_server::api
