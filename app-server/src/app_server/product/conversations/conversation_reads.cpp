#include "app_server/product/conversations/conversation_reads.h"

#include <utility>

#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/storage/sqlite/action_invocations.h"

namespace vostrek::app_server::product {

namespace {

using vostrek::sqlite::Session;

boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>> asset_contents_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto work = [thread_id](Session& session) {
    return storage::sqlite::conversation_imports::imported_asset_contents(session, thread_id);
  };
  auto done = co_await store.read<std::vector<conversation_export::ExportVisualAssetContent>>(std::move(work));
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> export_invocations_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto work = [thread_id](Session& session) {
    return storage::sqlite::action_invocations::action_invocations_for_export_on(session, thread_id);
  };
  auto done = co_await store.read<std::vector<ActionInvocation>>(std::move(work));
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<void>> remove_import(storage::sqlite::SqliteProductStore store,
                                                          std::string import_id) {
  // A refused removal rolls back its own savepoint: neither delete stays.
  auto work = [&import_id](Session& session) {
    return storage::sqlite::conversation_imports::remove_staged_import(session, import_id);
  };
  auto done = co_await store.write<void>(std::move(work));
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

}  // namespace

boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>>
imported_invocation_asset_contents(const ProductService& service, ThreadId thread_id) {
  return asset_contents_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> action_invocations_for_export(
    const ProductService& service, ThreadId thread_id) {
  return export_invocations_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<void>> remove_conversation_import(const ProductService& service,
                                                                       std::string import_id) {
  return remove_import(service.store(), std::move(import_id));
}

}  // namespace vostrek::app_server::product
