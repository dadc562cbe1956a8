#pragma once
// The staging writes of an upload, one write on the store's write road
// each, answered after the commit that holds it, so a line's rows are
// durable before the next line is read. What each writes and refuses:
// storage/sqlite/conversation_import_staging.h.
//
//   auto thread_id = co_await product::stage_conversation_import(service, import_id, header);
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/records/models.h"

namespace vostrek::app_server::product {

class ProductService;

async::Awaitable<ProductResult<ThreadId>> stage_conversation_import(
    const ProductService& service, std::string import_id, const conversation_export::ConversationExportHeader& header);
async::Awaitable<ProductResult<void>> append_conversation_import_visual_asset_content(
    const ProductService& service, std::string import_id, const conversation_export::ExportVisualAssetContent& content);
async::Awaitable<ProductResult<InteractionId>> append_conversation_import_turn(
    const ProductService& service, std::string import_id, const conversation_export::ConversationExportTurn& turn);
async::Awaitable<ProductResult<void>> finalize_conversation_import_digest(const ProductService& service,
                                                                          std::string import_id, std::string digest);

}  // namespace vostrek::app_server::product
