#pragma once
// The two writes of harness configuration rows the product makes itself:
// the user's model rules of one harness under a revision guard, and a batch
// of readiness results from the readiness publisher. Both run on the
// caller's write session and never begin, commit or roll back; a refusal
// is Catalog holding CatalogError::Invalid and leaves the caller's write to
// be rolled back whole.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct HarnessModelRules;
struct HarnessRuntimeAvailabilityUpdate;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// Replaces every rule row of a product-visible harness whose revision is
// still `expected_revision`, raises the revision by one and chains the
// configuration digest over the stored one (overlay_digest).
[[nodiscard]] std::expected<void, StorageError> update_harness_model_rules_on(vostrek::sqlite::Session& session,
                                                                              std::string_view harness,
                                                                              std::uint32_t expected_revision,
                                                                              const product::HarnessModelRules& rules);

// Applies every update in order or refuses the batch: the provider
// connections it names must still authorize a route, harnesses are unique
// and generations positive and not older than `published`, availability
// agrees with its reason, and the runtime digest is the stored one.
[[nodiscard]] std::expected<void, StorageError> update_harness_runtime_availability_on(
    vostrek::sqlite::Session& session, std::span<const product::HarnessRuntimeAvailabilityUpdate> updates,
    const std::map<std::string, std::uint64_t>& published);

// Product-visible harnesses whose readiness must be published again, by
// name.
[[nodiscard]] std::expected<std::vector<std::string>, StorageError> harness_readiness_updates_due_on(
    vostrek::sqlite::Session& session);

}  // namespace vostrek::app_server::storage::sqlite::catalog
