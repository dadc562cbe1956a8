#pragma once
// One model of a family as requests name it, read alike wherever a member
// list arrives (family creation and change, onboarding's new family), and
// its mapping to the catalog's members.
#include <expected>
#include <string>
#include <vector>

#include "app_server/api/error.h"
#include "app_server/records/catalog/model_family.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::model_settings {

struct MemberRequest {
  std::string provider_id;
  std::string model_id;
  std::vector<product::ModelFamilyRole> roles;
};

// Positions from the list order; the first provider id that is no stable
// id is the catalog's refusal.
std::expected<std::vector<product::ModelFamilyMember>, api::ApiError> members(std::vector<MemberRequest> requests);

}  // namespace vostrek::app_server::routes::model_settings

namespace vostrek::json {

template <>
struct Shape<app_server::routes::model_settings::MemberRequest> {
  using T = app_server::routes::model_settings::MemberRequest;
  static constexpr std::string_view name = "MemberRequest";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("modelId", &T::model_id),
                    json::defaulted("roles", &T::roles));
};

}  // namespace vostrek::json
