/*
 * Loads the stored product state, optionally for a requested thread, and turns it into the record
 * the service hands out. The lists move through as they are, except that threads become views; the
 * capabilities come from the service's own setting, not from the store.
 */
#include <optional>
#include <utility>

#include "app_server/product/service.h"
#include "app_server/product/thread_detail.h"
#include "app_server/storage/sqlite/product_state.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<ProductState>> ProductService::load_state(
    std::optional<ThreadId> requested) const {
  auto loading = storage::sqlite::product_state::load_product_state(store_, requested);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ProductError::storage(std::move(loaded.error())));
  ProductState state{
      .projects = std::move(loaded->projects),
      .threads = thread_views(std::move(loaded->threads), loaded->selected_thread_id),
      .interactions = std::move(loaded->interactions),
      .action_invocations = std::move(loaded->action_invocations),
      .approvals = std::move(loaded->approvals),
      .capabilities = {},
  };
  // Both follow the runtime client, as a model selection does.
  state.capabilities.graph = model_selection_required_;
  state.capabilities.harness = model_selection_required_;
  co_return state;
}

}  // namespace vostrek::app_server::product
