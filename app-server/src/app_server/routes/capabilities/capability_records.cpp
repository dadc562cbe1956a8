#include "app_server/routes/capabilities/capability_records.h"

#include "support/json/record.h"

namespace vostrek::json {

template <>
struct Shape<app_server::permissions::PermissionProfileAvailability> {
  using T = app_server::permissions::PermissionProfileAvailability;
  static constexpr std::string_view name = "PermissionProfileAvailability";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label), json::required("authority", &T::authority),
      json::required("reviewer", &T::reviewer), json::required("enabled", &T::enabled),
      json::required("available", &T::available), json::optional("unavailableReason", &T::unavailable_reason));
};

template <>
struct Shape<app_server::routes::PermissionProfilesResponse> {
  using T = app_server::routes::PermissionProfilesResponse;
  static constexpr std::string_view name = "PermissionProfilesResponse";
  static constexpr auto members =
      json::members(json::required("defaultProfile", &T::default_profile), json::required("profiles", &T::profiles));
};

}  // namespace vostrek::json

namespace vostrek::app_server::routes {

std::string write_json(const PermissionProfilesResponse& response) { return json::write_text(response); }

}  // namespace vostrek::app_server::routes
