#pragma once
// The application state: every project, the thread list with the selected
// thread marked, and the selected thread's records.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/product_error.h"
#include "app_server/records/models.h"

namespace vostrek::app_server::product {

class ProductService;

// The projects, the thread list with the selected thread marked, the
// selected thread's interactions, invocations and approvals (one read
// transaction of the store) and the capability flags. The requested
// thread is selected when it is visible (archived or not); otherwise the
// most recently updated thread, or none.
boost::asio::awaitable<ProductResult<ProductState>> load_state(const ProductService& service,
                                                               std::optional<ThreadId> requested);

}  // namespace vostrek::app_server::product
