/*
 * Runs the product service's export reads and its removal of an import as work on the store. The
 * service methods only forward: each passes a copy of store_ to a coroutine in the unnamed
 * namespace, which awaits one piece of session work and turns a storage failure into a
 * ProductError.
 */
#include "app_server/product/conversation_reads.h"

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
  co_return conversation_reads_detail::from_store(std::move(done));
}

boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> export_invocations_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto work = [thread_id](Session& session) {
    return storage::sqlite::action_invocations::action_invocations_for_export_on(session, thread_id);
  };
  auto done = co_await store.read<std::vector<ActionInvocation>>(std::move(work));
  // Only the error type changes here; the list is moved through as the store gave it.
  co_return conversation_reads_detail::from_store(std::move(done));
}

boost::asio::awaitable<ProductResult<void>> remove_import(storage::sqlite::SqliteProductStore store,
                                                          std::string import_id) {
  // A refused removal rolls back its own savepoint: neither delete stays.
  auto work = [&import_id](Session& session) {
    // import_id is held by reference, which works because it lives in this coroutine's frame and
    // the frame stays suspended until the write is over.
    return storage::sqlite::conversation_imports::remove_staged_import(session, import_id);
  };
  auto done = co_await store.write<void>(std::move(work));
  // from_store moves a value out of its result, and a void result has none, so the error is mapped
  // here instead.
  if (!done) co_return std::unexpected(ProductError::storage(std::move(done.error())));
  co_return ProductResult<void>{};
}

}  // namespace

boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>>
ProductService::imported_invocation_asset_contents(ThreadId thread_id) const {
  // This is not a coroutine: store_ is copied into the callee's frame during the call, so the
  // returned awaitable no longer needs this object.
  return asset_contents_of(store_, thread_id);
}

boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> ProductService::action_invocations_for_export(
    ThreadId thread_id) const {
  return export_invocations_of(store_, thread_id);
}

boost::asio::awaitable<ProductResult<void>> ProductService::remove_conversation_import(std::string import_id) const {
  return remove_import(store_, std::move(import_id));
}

}  // namespace vostrek::app_server::product
