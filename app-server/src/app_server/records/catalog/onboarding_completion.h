#pragma once
// What finishing a provider's onboarding asks for: the harness, the
// projection the choice was made on and the family, an existing one, the
// managed one previewed for the harness, or a new custom one.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/model_family.h"

namespace vostrek::app_server::product {

struct ExistingOnboardingFamily {
  ModelFamilyId id;
};

struct ManagedOnboardingFamily {
  std::string policy_id;
  std::uint32_t policy_version = 0;
};

struct NewOnboardingFamily {
  std::string name;
  std::vector<ModelFamilyMember> members;
};

using ProviderOnboardingFamilyIntent =
    std::variant<ExistingOnboardingFamily, ManagedOnboardingFamily, NewOnboardingFamily>;

struct CompleteProviderOnboardingCommand {
  std::string provider_id;
  std::string harness_id;
  std::string expected_projection_revision;
  ProviderOnboardingFamilyIntent family;
};

}  // namespace vostrek::app_server::product
