#include "app_server/storage/sqlite/catalog/execution_plans.h"

namespace vostrek::app_server::storage::sqlite::catalog {

bool loaded_runtime_digest(std::string_view digest) noexcept {
  return digest.starts_with("sha256:") && digest != "sha256:not-loaded" && digest != "sha256:unavailable";
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
