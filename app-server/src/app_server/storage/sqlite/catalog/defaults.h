#pragma once
// Changing the default harness, provider and family in one write: the
// checks that a concurrent change could undo are repeated here, the pair a
// request leads to is completed (a provider brings its managed family, a
// managed family its provider), a harness is picked when the stored one
// cannot run a newly chosen managed family, and the pair that results must
// be runnable. Runs on the caller's write session and never begins, commits
// or rolls back; every refusal is Catalog holding CatalogError::Invalid.
#include <expected>
#include <optional>
#include <string>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct ModelSettingsDefaults;
}

namespace vostrek::app_server::storage::sqlite::catalog {

struct DefaultsChange {
  std::optional<std::string> harness;
  std::optional<std::string> provider;
  std::optional<product::ModelFamilyId> family;
  // The --default-harness-configuration option: tried first when a harness
  // must be picked.
  std::string application_default_harness;
  // Only these are picked automatically.
  PermittedHarnesses permission_available;
};

// The stored defaults after the change, read back on the same session.
[[nodiscard]] std::expected<product::ModelSettingsDefaults, StorageError> update_model_settings_defaults_on(
    vostrek::sqlite::Session& session, const DefaultsChange& change);

}  // namespace vostrek::app_server::storage::sqlite::catalog
