/*
 * Turns parsed member requests into catalog members in one pass, moving strings and roles out of
 * the list it owns; the result is the whole list or an error, never a part.
 */
#include "app_server/routes/model_settings/member_requests.h"

#include <utility>

namespace vostrek::app_server::routes::model_settings {

std::expected<std::vector<product::ModelFamilyMember>, api::ApiError> members(std::vector<MemberRequest> requests) {
  std::vector<product::ModelFamilyMember> mapped;
  mapped.reserve(requests.size());
  for (std::size_t at = 0; at < requests.size(); ++at) {
    MemberRequest& request = requests[at];
    // Checked while the id is still in the request, because the push_back below moves it away.
    if (auto valid = product::validate_stable_id(request.provider_id, "providerId"); !valid) {
      return std::unexpected(api::catalog_error(valid.error()));
    }
    mapped.push_back({.roles = std::move(request.roles),
                      .provider_id = product::ProviderId(std::move(request.provider_id)),
                      .model_id = std::move(request.model_id),
                      .position = at});
  }
  return mapped;
}

}  // namespace vostrek::app_server::routes::model_settings
