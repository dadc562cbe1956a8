/*
 * Forwards run and thread lookups to the store and turns a StorageError into a ProductError on the
 * way out. The functions await one store call, leave early on failure, and otherwise unwrap the
 * expected and return its content. They are coroutines that hold `service` by reference, so it
 * must live until the awaited call has finished.
 */
#include "app_server/product/interactions/node_runs.h"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::product {

namespace node_store = storage::sqlite::node_runs;

async::Awaitable<ProductResult<void>> record_node_run(const ProductService& service, InteractionId run,
                                                      std::int64_t node_id) {
  auto recorded = co_await node_store::record_node_run(service.store(), run, node_id);
  if (!recorded) co_return std::unexpected(ProductError::from(std::move(recorded.error())));
  co_return ProductResult<void>{};
}

async::Awaitable<ProductResult<std::optional<node_store::NodeRunKey>>> node_run_key(const ProductService& service,
                                                                                    InteractionId run) {
  auto key = co_await node_store::node_run_key(service.store(), run);
  if (!key) co_return std::unexpected(ProductError::from(std::move(key.error())));
  // Only the expected is unwrapped; the optional inside goes to the caller, so a run without a key
  // is an empty success.
  co_return *key;
}

async::Awaitable<ProductResult<bool>> was_resumed(const ProductService& service, InteractionId run) {
  auto resumed = co_await node_store::was_resumed(service.store(), run);
  // Tests whether the read worked, not its answer: an expected holding false passes this check and
  // is returned as false below.
  if (!resumed) co_return std::unexpected(ProductError::from(std::move(resumed.error())));
  co_return *resumed;
}

async::Awaitable<ProductResult<std::optional<std::vector<InteractionId>>>> restart_chain(const ProductService& service,
                                                                                         InteractionId run) {
  auto chain = co_await node_store::restart_chain(service.store(), run);
  if (!chain) co_return std::unexpected(ProductError::from(std::move(chain.error())));
  co_return std::move(*chain);
}

async::Awaitable<ProductResult<Thread>> read_thread(const ProductService& service, ThreadId id) {
  auto thread = co_await service.store().get_thread(id);
  if (!thread) co_return std::unexpected(ProductError::from(std::move(thread.error())));
  // A missing row becomes an error here, unlike the empty optionals above; id 42 gives "thread
  // 42".
  if (!*thread) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(id)));
  // The first dereference opens the expected, the second the optional; both were checked above.
  co_return std::move(**thread);
}

}  // namespace vostrek::app_server::product
