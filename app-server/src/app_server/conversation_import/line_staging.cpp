/*
 * Reads one line on the store's blocking pool and follows the kind of record it holds. The
 * caller's optional slot is the state between calls: a header fills an empty slot, and contents
 * and turns need it filled. So lines must arrive in file order, one awaited before the next. The
 * answer is an error text, or nothing on success.
 */
#include "app_server/conversation_import/line_staging.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/product/service.h"
#include "support/async/blocking_pool.h"

namespace vostrek::app_server::conversation_import {

boost::asio::awaitable<std::optional<std::string>> process_line(std::string_view line, std::size_t number,
                                                                std::optional<ConversationImportStager>& slot,
                                                                const product::ProductService& service,
                                                                LineWrite write) {
  auto read = [line, number] { return conversation_export::read_export_line(line, number); };
  auto record = co_await async::blocking(service.store().blocking(), std::move(read));
  if (!record) co_return record.error().text();
  if (auto* header = std::get_if<0>(&*record)) {
    if (slot) co_return std::string(second_header);
    auto stager = co_await ConversationImportStager::begin(service, std::move(**header));
    if (!stager) co_return stager.error().display();
    // The slot is filled once begin has succeeded, so after a failed begin a later turn still gets
    // `header_not_first`.
    slot.emplace(std::move(*stager));
    co_return std::nullopt;
  }
  if (!slot) co_return std::string(header_not_first);
  ConversationImportStager::Result<void> staged;
  if (auto* content = std::get_if<1>(&*record)) {
    auto queueing = slot->queue_visual_asset_content(std::move(**content), line.size());
    staged = co_await std::move(queueing);
  } else {
    auto queueing = slot->queue_turn(std::move(**std::get_if<2>(&*record)), line.size());
    staged = co_await std::move(queueing);
  }
  // A failed queueing skips the flush, which would otherwise overwrite its error.
  if (staged && write == LineWrite::committed) {
    auto flushing = slot->flush();
    staged = co_await std::move(flushing);
  }
  if (!staged) co_return staged.error().display();
  co_return std::nullopt;
}

}  // namespace vostrek::app_server::conversation_import
