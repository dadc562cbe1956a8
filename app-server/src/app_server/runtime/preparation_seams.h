#pragma once
// Stand-ins for calls whose homes are not built yet; each goes when its
// home lands.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_server/runtime/harness_catalog.h"
#include "app_server/runtime/personal_presentation_execution.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime::preparation_seams {

inline std::string effective_execution_digest(std::string_view configuration_digest,
                                              std::string_view permission_profile_id,
                                              const std::optional<product::ExecutionModelSelection>&,
                                              const PersonalPresentationExecution*) {
  return "sha256:" + std::string(configuration_digest) + ":" + std::string(permission_profile_id);
}

}  // namespace vostrek::app_server::runtime::preparation_seams
