/*
 * Defines the template methods of ProductService that read import records into types the caller
 * names, with two helpers for their results. Each method copies store_ and awaits one read on it.
 * Records typed by the storage call pass through from_store, while JSON text is turned into the
 * caller's type by parsed.
 */
#pragma once
// The product service's reads of imported conversations that take the
// export file's records as template arguments: a re-export carries an
// imported thread's turns and invocation records unchanged, and the import
// service reads a staged turn back while it publishes. Include this header
// where one of them is called.
//
//   auto turns = co_await product.imported_turn_export_records<ConversationExportTurn>(thread_id);
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {

namespace conversation_reads_detail {

template <class T>
ProductResult<T> from_store(std::expected<T, storage::StorageError>&& done) {
  if (!done) return std::unexpected(ProductError::storage(std::move(done.error())));
  return std::move(*done);
}

// Text that does not read as a T becomes a storage error, wrapped by serialization first, so
// callers see unreadable stored JSON in the same way as a failed read.
template <class T>
ProductResult<T> parsed(const std::string& text) {
  auto value = json::read_text<T>(text, json::Profile::app);
  if (!value)
    return std::unexpected(ProductError::storage(storage::sqlite::conversation_imports::serialization(value.error())));
  return std::move(*value);
}

}  // namespace conversation_reads_detail

template <class Turn>
boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord<Turn>>>>
ProductService::imported_turn_export_records(ThreadId thread_id) const {
  using Records = std::vector<storage::ImportedTurnExportRecord<Turn>>;
  // The frame keeps its own store, and this is not used after the copy. An asio awaitable runs its
  // body only once awaited, so the service must live until then.
  auto store = store_;
  auto work = [thread_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::imported_turn_export_records<Turn>(session, thread_id);
  };
  auto done = co_await store.template read<Records>(std::move(work));
  co_return conversation_reads_detail::from_store(std::move(done));
}

// The result type is whatever type Header gives its invocations member, so Header needs a member
// of that name and parsing must fill it.
template <class Header>
boost::asio::awaitable<ProductResult<decltype(Header::invocations)>> ProductService::imported_invocation_export_records(
    ThreadId thread_id) const {
  using Invocations = decltype(Header::invocations);
  auto store = store_;
  auto work = [thread_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::imported_header_json(session, thread_id);
  };
  auto header_json = co_await store.template read<std::optional<std::string>>(std::move(work));
  if (!header_json) co_return std::unexpected(ProductError::storage(std::move(header_json.error())));
  // The outer result holds a storage failure and the inner optional a missing header. A missing
  // header is no error: it gives an empty, default-built value and nothing is parsed.
  if (!*header_json) co_return Invocations{};
  auto header = conversation_reads_detail::parsed<Header>(**header_json);
  if (!header) co_return std::unexpected(std::move(header.error()));
  co_return std::move(header->invocations);
}

template <class Turn>
boost::asio::awaitable<ProductResult<Turn>> ProductService::staged_conversation_turn(std::string import_id,
                                                                                     std::string source_turn_id) const {
  auto store = store_;
  // Both strings are by-value parameters in this frame, so the references stay valid while the
  // read is awaited.
  auto work = [&import_id, &source_turn_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::staged_turn_completion_json(session, import_id, source_turn_id);
  };
  auto text = co_await store.template read<std::string>(std::move(work));
  if (!text) co_return std::unexpected(ProductError::storage(std::move(text.error())));
  // Parsing waits until the read is over, so it does not run inside the session's work.
  co_return conversation_reads_detail::parsed<Turn>(*text);
}

}  // namespace vostrek::app_server::product
