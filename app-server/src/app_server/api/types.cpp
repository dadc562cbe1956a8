/*
 * Maps answer records to JSON: each Shape specialization pairs wire keys with the members that
 * hold their values, and the write_json overloads hand a record to the JSON support, which finds
 * the table by the record's type. A nested record is written through its own table, so a new
 * record type inside an answer needs one here too. ProjectResponse::from fills its record from the
 * product's project before it is written.
 */
#include "app_server/api/types.h"

#include <utility>

#include "support/json/record.h"

namespace vostrek::json {

// The keys are the interface's contract and are spelled apart from the members: stop_runs goes out
// as "stopRuns". Renaming a member leaves the wire form alone.
template <>
struct Shape<app_server::api::CapabilitiesResponse> {
  using T = app_server::api::CapabilitiesResponse;
  static constexpr std::string_view name = "CapabilitiesResponse";
  static constexpr auto members =
      json::members(json::required("projects", &T::projects), json::required("threads", &T::threads),
                    json::required("interactions", &T::interactions), json::required("graph", &T::graph),
                    json::required("harness", &T::harness), json::required("credentials", &T::credentials),
                    json::required("annotations", &T::annotations), json::required("stopRuns", &T::stop_runs));
};

// The reason is the one member declared optional here; the other six are required.
template <>
struct Shape<app_server::permissions::PermissionProfileAvailability> {
  using T = app_server::permissions::PermissionProfileAvailability;
  static constexpr std::string_view name = "PermissionProfileAvailability";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label), json::required("authority", &T::authority),
      json::required("reviewer", &T::reviewer), json::required("enabled", &T::enabled),
      json::required("available", &T::available), json::optional("unavailableReason", &T::unavailable_reason));
};

// The profiles list uses the table above, which has to be declared before anything instantiates
// this one.
template <>
struct Shape<app_server::api::PermissionProfilesResponse> {
  using T = app_server::api::PermissionProfilesResponse;
  static constexpr std::string_view name = "PermissionProfilesResponse";
  static constexpr auto members =
      json::members(json::required("defaultProfile", &T::default_profile), json::required("profiles", &T::profiles));
};

template <>
struct Shape<app_server::product::ProjectAlias> {
  using T = app_server::product::ProjectAlias;
  static constexpr std::string_view name = "ProjectAlias";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("path", &T::path));
};

template <>
struct Shape<app_server::api::ProjectResponse> {
  using T = app_server::api::ProjectResponse;
  static constexpr std::string_view name = "ProjectResponse";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("name", &T::name), json::required("path", &T::path),
                    json::required("aliases", &T::aliases), json::required("createdAt", &T::created_at),
                    json::required("updatedAt", &T::updated_at));
};

}  // namespace vostrek::json

namespace vostrek::app_server::api {

// Takes the project by value so that its strings and aliases can be moved out; a caller that is
// done with its project can move it in and avoid the copies. Designated initializers must keep the
// order in which the members are declared.
ProjectResponse ProjectResponse::from(product::Project project) {
  return ProjectResponse{.id = project.id,
                         .name = std::move(project.name),
                         .path = std::move(project.path),
                         .aliases = std::move(project.aliases),
                         .created_at = std::move(project.created_at),
                         .updated_at = std::move(project.updated_at)};
}

// These overloads stay below the specializations, since instantiating write_text for a type before
// its Shape is specialized would be ill-formed.
std::string write_json(const CapabilitiesResponse& response) { return json::write_text(response); }
std::string write_json(const ProjectResponse& response) { return json::write_text(response); }
std::string write_json(const PermissionProfilesResponse& response) { return json::write_text(response); }

}  // namespace vostrek::app_server::api
