#pragma once
// Answer records of the API core, written in their declared member order.
#include <string>
#include <vector>

#include "app_server/permissions/permission_catalog.h"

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

std::string write_json(const CapabilitiesResponse& response);
std::string write_json(const PermissionProfilesResponse& response);

}  // namespace vostrek::app_server::api
