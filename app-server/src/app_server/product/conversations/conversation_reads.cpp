/*
 * Answers the reads of imported threads and of a thread's export, and removes a staging import, as
 * free functions over the service's store. Each public function passes the store by value to a
 * coroutine in the unnamed namespace, which does the work and maps storage errors to ProductError.
 * Invocations, bound inputs and the project name share one path through imported_header_of, which
 * reads the header's JSON and parses it. remove_import holds the only write.
 */
#include "app_server/product/conversations/conversation_reads.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/header.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {

namespace {

using conversation_export::ConversationExportHeader;
using conversation_export::ConversationExportTurn;
using conversation_export::ExportInvocation;
using vostrek::sqlite::Session;

// A parse failure is wrapped as a storage serialization error before it becomes a ProductError, so
// unreadable stored text is told in the same way as a failing read.
template <class T>
ProductResult<T> parsed(const std::string& text) {
  auto value = json::read_text<T>(text, json::Profile::app);
  if (!value)
    return std::unexpected(ProductError::from(storage::sqlite::conversation_imports::serialization(value.error())));
  return std::move(*value);
}

boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord>>> turn_records_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  using Records = std::vector<storage::ImportedTurnExportRecord>;
  // The work captures the id by value, so it depends on nothing but the session it is given.
  auto work = [thread_id](Session& session) {
    return storage::sqlite::conversation_imports::imported_turn_export_records(session, thread_id);
  };
  auto done = co_await store.read<Records>(std::move(work));
  co_return product_result(std::move(done));
}

// The header of the thread's published import, none for any other thread.
boost::asio::awaitable<ProductResult<std::optional<ConversationExportHeader>>> imported_header_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto work = [thread_id](Session& session) {
    return storage::sqlite::conversation_imports::imported_header_json(session, thread_id);
  };
  auto header_json = co_await store.read<std::optional<std::string>>(std::move(work));
  if (!header_json) co_return std::unexpected(ProductError::from(std::move(header_json.error())));
  // No header is a success with an empty optional, which lets each caller choose its own empty
  // answer; an error is kept for a failed read or unreadable text.
  if (!*header_json) co_return std::optional<ConversationExportHeader>();
  auto header = parsed<ConversationExportHeader>(**header_json);
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return std::optional<ConversationExportHeader>(std::move(*header));
}

// Reads and parses the whole header to return one member of it. A caller that also wants the bound
// inputs or the project name pays for a further read and parse each time.
boost::asio::awaitable<ProductResult<std::vector<ExportInvocation>>> invocation_records_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto header = co_await imported_header_of(std::move(store), thread_id);
  // Two layers are tested in order: !header is a failed read or parse, !*header a thread without a
  // published import. Dereferencing twice is valid only after both.
  if (!header) co_return std::unexpected(std::move(header.error()));
  if (!*header) co_return std::vector<ExportInvocation>{};
  co_return std::move((*header)->invocations);
}

boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportAction>>> bound_input_records_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto header = co_await imported_header_of(std::move(store), thread_id);
  if (!header) co_return std::unexpected(std::move(header.error()));
  // A thread without an import gives an empty list, so a caller cannot tell it from an import
  // whose header lists no bound inputs.
  if (!*header) co_return std::vector<conversation_export::ExportAction>{};
  co_return std::move((*header)->bound_inputs);
}

boost::asio::awaitable<ProductResult<std::optional<std::string>>> project_name_of(
    storage::sqlite::SqliteProductStore store, ThreadId thread_id) {
  auto header = co_await imported_header_of(std::move(store), thread_id);
  if (!header) co_return std::unexpected(std::move(header.error()));
  // A thread without an import has no name to give, and that is an empty optional, not an error.
  if (!*header) co_return std::optional<std::string>();
  co_return std::move((*header)->conversation.project_name);
}

boost::asio::awaitable<ProductResult<ConversationExportTurn>> staged_turn_of(storage::sqlite::SqliteProductStore store,
                                                                             std::string import_id,
                                                                             std::string source_turn_id) {
  // The references point at this frame's own parameters, which outlive the awaited read.
  auto work = [&import_id, &source_turn_id](Session& session) {
    // This call already yields a ConversationExportTurn, so unlike the header's text the turn does
    // not go through parsed here.
    return storage::sqlite::conversation_imports::staged_turn(session, import_id, source_turn_id);
  };
  auto turn = co_await store.read<ConversationExportTurn>(std::move(work));
  co_return product_result(std::move(turn));
}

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
    // import_id is borrowed from this frame, which stays suspended until the write has finished.
    return storage::sqlite::conversation_imports::remove_staged_import(session, import_id);
  };
  auto done = co_await store.write<void>(std::move(work));
  // Success carries no value, so only the error needs mapping before an empty result is returned.
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

}  // namespace

boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord>>> imported_turn_export_records(
    const ProductService& service, ThreadId thread_id) {
  // Like the other public functions below, this is no coroutine: service.store() is evaluated
  // during the call and the callee's frame owns the store. The returned awaitable therefore keeps
  // no reference to service, which it would if this body used co_await.
  return turn_records_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<std::vector<ExportInvocation>>> imported_invocation_export_records(
    const ProductService& service, ThreadId thread_id) {
  return invocation_records_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportAction>>> imported_bound_input_records(
    const ProductService& service, ThreadId thread_id) {
  return bound_input_records_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<std::optional<std::string>>> imported_project_name(const ProductService& service,
                                                                                        ThreadId thread_id) {
  return project_name_of(service.store(), thread_id);
}

boost::asio::awaitable<ProductResult<ConversationExportTurn>> staged_conversation_turn(const ProductService& service,
                                                                                       std::string import_id,
                                                                                       std::string source_turn_id) {
  // The strings are moved into the coroutine's by-value parameters, so the frame owns the text
  // that its work later refers to.
  return staged_turn_of(service.store(), std::move(import_id), std::move(source_turn_id));
}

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
  // Calling this removes nothing yet: the write starts when the returned awaitable is awaited, and
  // one that is dropped leaves the import in place.
  return remove_import(service.store(), std::move(import_id));
}

}  // namespace vostrek::app_server::product
