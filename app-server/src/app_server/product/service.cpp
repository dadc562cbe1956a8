#include "app_server/product/service.h"

#include <utility>

#include "app_server/storage/sqlite/interactions.h"

namespace vostrek::app_server::product {

ProductService::ProductService(storage::sqlite::SqliteProductStore store, bool model_selection_required,
                               environment::GitOptions git)
    : store_(std::move(store)),
      lease_reconciliations_(std::make_shared<LeaseReconciliations>()),
      model_selection_required_(model_selection_required),
      git_(std::move(git)) {}

namespace service {
// The later of the clock and nothing: the clock's reading.
std::string now() { return storage::sqlite::interactions::monotonic_timestamp(""); }
}  // namespace service

}  // namespace vostrek::app_server::product
