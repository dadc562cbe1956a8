// Stands for the settlement of one interrupted interaction until it lands:
// every interaction is answered as not reconcilable yet.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "app_server/runs/recovery/recovery_road.h"

namespace vostrek::app_server::runs::recovery {

boost::asio::awaitable<std::expected<void, StartupReconciliationError>> reconcile_interrupted_interaction(
    const storage::sqlite::SqliteProductStore&, const runtime::RuntimeClient&, const permissions::PermissionCatalog&,
    const product::Interaction&) {
  co_return std::unexpected(
      StartupReconciliationError(false, std::string("interaction reconciliation is not available")));
}

}  // namespace vostrek::app_server::runs::recovery
