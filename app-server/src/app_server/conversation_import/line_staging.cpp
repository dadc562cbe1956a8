#include "app_server/conversation_import/line_staging.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/record_stream.h"

namespace vostrek::app_server::conversation_import {

boost::asio::awaitable<std::optional<std::string>> process_line(std::string_view line, std::size_t number,
                                                                std::optional<ConversationImportStager>& slot,
                                                                const product::ProductService& service) {
  auto record = conversation_export::read_export_line(line, number);
  if (!record) co_return record.error().text();
  if (auto* header = std::get_if<0>(&*record)) {
    if (slot) co_return std::string(second_header);
    auto stager = co_await ConversationImportStager::begin(service, std::move(**header));
    if (!stager) co_return stager.error().display();
    slot.emplace(std::move(*stager));
    co_return std::nullopt;
  }
  if (!slot) co_return std::string(header_not_first);
  ConversationImportStager::Result<void> staged;
  if (auto* content = std::get_if<1>(&*record)) {
    staged = co_await slot->push_visual_asset_content(**content);
  } else {
    staged = co_await slot->push_turn(**std::get_if<2>(&*record));
  }
  if (!staged) co_return staged.error().display();
  co_return std::nullopt;
}

}  // namespace vostrek::app_server::conversation_import
