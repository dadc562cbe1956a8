#include "app_server/product/threads/application_state.h"

#include <utility>

#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/storage/sqlite/product_state.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<ProductState>> load_state(const ProductService& service,
                                                               std::optional<ThreadId> requested) {
  auto loading = storage::sqlite::product_state::load_product_state(service.store(), requested);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ProductError::from(std::move(loaded.error())));
  ProductState state{
      .projects = std::move(loaded->projects),
      .threads = thread_views(std::move(loaded->threads), loaded->selected_thread_id),
      .interactions = std::move(loaded->interactions),
      .action_invocations = std::move(loaded->action_invocations),
      .approvals = std::move(loaded->approvals),
      .capabilities = {},
  };
  // Both follow the runtime client, as a model selection does.
  state.capabilities.graph = service.model_selection_required();
  state.capabilities.harness = service.model_selection_required();
  co_return state;
}

}  // namespace vostrek::app_server::product
