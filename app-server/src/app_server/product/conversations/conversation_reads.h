#pragma once
// The reads of imported conversations and of a thread's export, and the
// removal of a staging import. Those that take the export file's records
// as template arguments are defined here: a re-export carries an imported
// thread's turns and invocation records unchanged, and the import service
// reads a staged turn back while it publishes. The three reads of an
// imported thread look only at a published import and are empty for any
// other thread.
//
//   auto turns = co_await product::imported_turn_export_records<ConversationExportTurn>(service, thread_id);
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/product/product_error.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {

namespace conversation_reads_detail {

template <class T>
ProductResult<T> parsed(const std::string& text) {
  auto value = json::read_text<T>(text, json::Profile::app);
  if (!value)
    return std::unexpected(ProductError::from(storage::sqlite::conversation_imports::serialization(value.error())));
  return std::move(*value);
}

}  // namespace conversation_reads_detail

template <class Turn>
boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord<Turn>>>>
imported_turn_export_records(const ProductService& service, ThreadId thread_id);
boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>>
imported_invocation_asset_contents(const ProductService& service, ThreadId thread_id);
// The "invocations" of the import's header as they stand; `Header` is the
// export file's header record.
template <class Header>
boost::asio::awaitable<ProductResult<decltype(Header::invocations)>> imported_invocation_export_records(
    const ProductService& service, ThreadId thread_id);
// Every invocation, authoritative or not, whose source and result both
// lie in the thread.
boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> action_invocations_for_export(
    const ProductService& service, ThreadId thread_id);
// The source completion of a turn of a staging import; a turn it does not
// have (or an import that is not staging) is Database.
template <class Turn>
boost::asio::awaitable<ProductResult<Turn>> staged_conversation_turn(const ProductService& service,
                                                                     std::string import_id, std::string source_turn_id);
// Removes a staging import with its one thread in one write; anything
// else is IncompatibleSchema "conversation import is not staged" and
// removes nothing.
boost::asio::awaitable<ProductResult<void>> remove_conversation_import(const ProductService& service,
                                                                       std::string import_id);

template <class Turn>
boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord<Turn>>>>
imported_turn_export_records(const ProductService& service, ThreadId thread_id) {
  using Records = std::vector<storage::ImportedTurnExportRecord<Turn>>;
  auto store = service.store();
  auto work = [thread_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::imported_turn_export_records<Turn>(session, thread_id);
  };
  auto done = co_await store.template read<Records>(std::move(work));
  co_return product_result(std::move(done));
}

template <class Header>
boost::asio::awaitable<ProductResult<decltype(Header::invocations)>> imported_invocation_export_records(
    const ProductService& service, ThreadId thread_id) {
  using Invocations = decltype(Header::invocations);
  auto store = service.store();
  auto work = [thread_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::imported_header_json(session, thread_id);
  };
  auto header_json = co_await store.template read<std::optional<std::string>>(std::move(work));
  if (!header_json) co_return std::unexpected(ProductError::from(std::move(header_json.error())));
  if (!*header_json) co_return Invocations{};
  auto header = conversation_reads_detail::parsed<Header>(**header_json);
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return std::move(header->invocations);
}

template <class Turn>
boost::asio::awaitable<ProductResult<Turn>> staged_conversation_turn(const ProductService& service,
                                                                     std::string import_id,
                                                                     std::string source_turn_id) {
  auto store = service.store();
  auto work = [&import_id, &source_turn_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::staged_turn_completion_json(session, import_id, source_turn_id);
  };
  auto text = co_await store.template read<std::string>(std::move(work));
  if (!text) co_return std::unexpected(ProductError::from(std::move(text.error())));
  co_return conversation_reads_detail::parsed<Turn>(*text);
}

}  // namespace vostrek::app_server::product
