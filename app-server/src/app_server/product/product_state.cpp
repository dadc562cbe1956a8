#include <optional>
#include <utility>
#include <vector>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/product_state.h"

namespace vostrek::app_server::product {

namespace {

std::vector<ThreadView> product_state_views(std::vector<Thread> threads, std::optional<ThreadId> selected) {
  std::vector<ThreadView> views;
  views.reserve(threads.size());
  for (auto& thread : threads) {
    const bool active = selected && thread.id == *selected;
    views.push_back(ThreadView{.thread = std::move(thread), .active = active});
  }
  return views;
}

}  // namespace

boost::asio::awaitable<ProductResult<ProductState>> ProductService::load_state(
    std::optional<ThreadId> requested) const {
  auto loading = storage::sqlite::product_state::load_product_state(store_, requested);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ProductError::storage(std::move(loaded.error())));
  ProductState state{
      .projects = std::move(loaded->projects),
      .threads = product_state_views(std::move(loaded->threads), loaded->selected_thread_id),
      .interactions = std::move(loaded->interactions),
      .action_invocations = std::move(loaded->action_invocations),
      .approvals = std::move(loaded->approvals),
      .capabilities = {},
  };
  state.capabilities.graph = model_selection_required_;
  state.capabilities.harness = model_selection_required_;
  co_return state;
}

}  // namespace vostrek::app_server::product
