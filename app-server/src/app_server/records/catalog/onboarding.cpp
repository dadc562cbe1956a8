/*
 * Computes the digest that identifies the content of an onboarding projection. Both entry points
 * blank the revision before hashing, so sealing a sealed projection again yields the same value.
 */
#include "app_server/records/catalog/onboarding.h"

#include <utility>

#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::app_server::product {

namespace {

// The written projection must carry an empty revision, whatever it holds.
std::string revision_of_unsealed(const ProviderOnboardingProjection& unsealed) {
  std::string bytes(projection_revision_domain);
  bytes.push_back('\0');
  json::append(bytes, unsealed);
  return text::sha256_digest("sha256:", bytes);
}

}  // namespace

std::string projection_revision(const ProviderOnboardingProjection& projection) {
  if (projection.projection_revision.empty()) return revision_of_unsealed(projection);
  // The argument is const, so a copy is blanked; an already empty revision avoids that copy.
  ProviderOnboardingProjection unsealed = projection;
  unsealed.projection_revision.clear();
  return revision_of_unsealed(unsealed);
}

void seal_projection_revision(ProviderOnboardingProjection& projection) {
  // Must come first, or the old revision would be hashed into the new one.
  projection.projection_revision.clear();
  projection.projection_revision = revision_of_unsealed(projection);
}

}  // namespace vostrek::app_server::product
