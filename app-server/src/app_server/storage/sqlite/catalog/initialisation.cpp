#include "app_server/storage/sqlite/catalog/initialisation.h"

#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::storage::sqlite::catalog {

// Bodies follow once the catalog records they use are in place.
std::expected<void, StorageError> initialize_model_catalog(const vostrek::sqlite::Pool&, std::string_view,
                                                           const std::vector<product::RuntimeProductHarness>&) {
  return {};
}

std::expected<void, StorageError> retire_absent_product_harness(vostrek::sqlite::Session&,
                                                                const std::vector<product::RuntimeProductHarness>&,
                                                                std::string_view, std::string_view) {
  return {};
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

std::expected<void, StorageError> SqliteProductStore::initialize_model_catalog(
    std::string_view default_harness, const std::vector<product::RuntimeProductHarness>& harnesses) const {
  return catalog::initialize_model_catalog(pool(), default_harness, harnesses);
}

}  // namespace vostrek::app_server::storage::sqlite
