#pragma once
// The answer of GET /api/permission-profiles: the default profile and each
// profile with whether a run may use it now.
#include <string>
#include <vector>

#include "app_server/records/permissions/permission_catalog.h"

namespace vostrek::app_server::routes {

struct PermissionProfilesResponse {
  std::string default_profile;
  std::vector<permissions::PermissionProfileAvailability> profiles;
};

// Compact, members in the record's order.
std::string write_json(const PermissionProfilesResponse& response);

}  // namespace vostrek::app_server::routes
