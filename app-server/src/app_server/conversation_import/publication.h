#pragma once
// A staged import published (materialized on the graph server, then marked
// published in one guarded write that keeps only the pictures a re-export
// needs) and a staged import removed (graph server first, then the product
// rows). Neither keeps two requests for one import apart: the routes hold
// the import's lock around them (state/import_locks.h).
//
//   auto publishing = conversation_import::materialize_and_publish_conversation(runtime, product, id);
//   auto receipt = co_await std::move(publishing);
#include <string>

#include "app_server/conversation_import/materialization.h"

namespace vostrek::app_server::conversation_import {

[[nodiscard]] async::Awaitable<ImportResult<ConversationImportReceipt>> materialize_and_publish_conversation(
    const runtime::RuntimeClient& runtime, const product::ProductService& product, std::string import_id,
    ImportBounds bounds = ImportBounds());

// The publication write; when it fails the import goes on both sides and
// the failure (or the removal's, as `CleanupFailed`) is the answer.
[[nodiscard]] async::Awaitable<ImportResult<void>> publish_conversation(const runtime::RuntimeClient& runtime,
                                                                        const product::ProductService& product,
                                                                        std::string import_id,
                                                                        ImportBounds bounds = ImportBounds());

// Only a staging import is removed: any other (a published one above all)
// is refused as the product side refuses it, before the graph server is
// asked, so a published conversation keeps its graph.
[[nodiscard]] async::Awaitable<ImportResult<void>> remove_conversation(const runtime::RuntimeClient& runtime,
                                                                       const product::ProductService& product,
                                                                       std::string import_id,
                                                                       ImportBounds bounds = ImportBounds());

}  // namespace vostrek::app_server::conversation_import
