#pragma once
// The reads of imported conversations and of a thread's export, and the
// removal of a staging import. A re-export carries an imported thread's
// turns and invocation records unchanged, and the import service reads a
// staged turn back while it publishes, so these answer the export file's
// own records. The reads of an imported thread look only at a
// published import and are empty for any other thread.
//
//   auto turns = co_await product::imported_turn_export_records(service, thread_id);
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/invocation.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/product/product_error.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/conversation_imports.h"

namespace vostrek::app_server::product {

class ProductService;

async::Awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord>>> imported_turn_export_records(
    const ProductService& service, ThreadId thread_id);
async::Awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>>
imported_invocation_asset_contents(const ProductService& service, ThreadId thread_id);
// The "invocations" of the import's header as they stand.
async::Awaitable<ProductResult<std::vector<conversation_export::ExportInvocation>>> imported_invocation_export_records(
    const ProductService& service, ThreadId thread_id);
// The "boundInputs" of the import's header as they stand.
async::Awaitable<ProductResult<std::vector<conversation_export::ExportAction>>> imported_bound_input_records(
    const ProductService& service, ThreadId thread_id);
// The project name of the import's header: an imported thread has no
// project of its own, and its file keeps the name it left with.
async::Awaitable<ProductResult<std::optional<std::string>>> imported_project_name(const ProductService& service,
                                                                                  ThreadId thread_id);
// Every invocation, authoritative or not, whose source and result both
// lie in the thread.
async::Awaitable<ProductResult<std::vector<ActionInvocation>>> action_invocations_for_export(
    const ProductService& service, ThreadId thread_id);
// The source completion of a turn of a staging import; a turn it does not
// have (or an import that is not staging) is Database.
async::Awaitable<ProductResult<conversation_export::ConversationExportTurn>> staged_conversation_turn(
    const ProductService& service, std::string import_id, std::string source_turn_id);
// Removes a staging import with its one thread in one write; anything
// else is IncompatibleSchema "conversation import is not staged" and
// removes nothing.
async::Awaitable<ProductResult<void>> remove_conversation_import(const ProductService& service, std::string import_id);

}  // namespace vostrek::app_server::product
