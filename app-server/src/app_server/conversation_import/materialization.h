#pragma once
// Publishing a staged import to the graph server, before the product side
// marks it published: begin the stage, check and stage each picture in
// digest order (one content held at a time), stage each turn in sequence
// order, finalize, check the receipt against the staged turns, then record
// each turn's graph node and output. A failure after the first graph request
// removes the import on both sides (graph server first) before it returns.
//
//   auto publishing = conversation_import::materialize_conversation(product, runtime, import_id);
//   auto receipt = co_await std::move(publishing);
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "app_server/conversation_import/import_error.h"
#include "app_server/conversation_import/receipts.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::graph {
struct ImportedConversationReceipt;
struct SkippedSubmittedInput;
}  // namespace vostrek::graph

namespace vostrek::app_server::conversation_export {
struct ConversationExportTurn;
}  // namespace vostrek::app_server::conversation_export

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::conversation_import {

template <class T>
using ImportResult = std::expected<T, ConversationImportError>;

// How long each graph request of an import may take; a passing deadline is a
// failure that takes the cleanup road. Finalize indexes the conversation (up
// to a minute on the graph side), so it has the longer bound.
struct ImportBounds {
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds finalize_timeout{120'000};
};

[[nodiscard]] async::Awaitable<ImportResult<ConversationImportReceipt>> materialize_conversation(
    const product::ProductService& product, const runtime::RuntimeClient& runtime, std::string import_id,
    ImportBounds bounds = ImportBounds());

// Removes the import on the graph server, then in the product store, and
// answers the error that says how far that came: `Invalid` with `failure`
// when both went, else `CleanupFailed` with the removal's text.
[[nodiscard]] async::Awaitable<ConversationImportError> cleanup_failed_materialization(
    std::string failure, const runtime::RuntimeClient& runtime, const product::ProductService& product,
    std::string import_id, ImportBounds bounds = ImportBounds());

// The staged receipt with the graph ids of the receipt's turns by position
// and the graph server's skipped inputs.
[[nodiscard]] ConversationImportReceipt materialized_receipt(ConversationImportReceipt staged,
                                                             const graph::ImportedConversationReceipt& receipt);

// Drops from the turn the submitted inputs the graph server skipped for
// that turn; the others keep their order.
void retain_materialized_submitted_inputs(conversation_export::ConversationExportTurn& turn,
                                          const std::vector<graph::SkippedSubmittedInput>& skipped);

}  // namespace vostrek::app_server::conversation_import
