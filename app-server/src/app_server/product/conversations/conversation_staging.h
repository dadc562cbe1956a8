#pragma once
// The staging writes of an upload on the store's write road, each answered
// after the commit that holds it. The header is one write; the later lines
// go in groups, a group's lines in file order in one write, so a large file
// does not pay a transaction per line: a refused line undoes its whole
// group, which the upload then removes with the rest. What each line
// writes and refuses: storage/sqlite/conversation_import_staging.h.
//
//   auto thread_id = co_await product::stage_conversation_import(service, import_id, header);
//   auto ids = co_await product::append_conversation_import_lines(service, import_id, lines);
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::product {

class ProductService;

async::Awaitable<ProductResult<ThreadId>> stage_conversation_import(
    const ProductService& service, std::string import_id, const conversation_export::ConversationExportHeader& header);

// One line after the header: a picture's content or a turn.
using StagedImportLine =
    std::variant<conversation_export::ExportVisualAssetContent, conversation_export::ConversationExportTurn>;

// `lines` in one write, in order: each turn's interaction, none for a
// content. The first refused line's failure leaves none of them. The lines
// stay the caller's and are handed back as they came.
async::Awaitable<ProductResult<std::vector<std::optional<InteractionId>>>> append_conversation_import_lines(
    const ProductService& service, std::string import_id, std::vector<StagedImportLine>& lines);
async::Awaitable<ProductResult<void>> finalize_conversation_import_digest(const ProductService& service,
                                                                          std::string import_id, std::string digest);

}  // namespace vostrek::app_server::product
