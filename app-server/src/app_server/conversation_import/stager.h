#pragma once
// One staging of an uploaded export file, from its header line to its end.
// `begin` checks the header under the import policy and makes the import
// (state 'staging', digest "pending") with its hidden thread; each later
// record is checked by the same validator before anything of it is
// written; `finish` runs the checks that need the whole file and writes the
// body's digest; `abort` removes what was staged. Nothing is sent to the
// graph server.
//
//   auto stager = co_await ConversationImportStager::begin(service, header);
//   if (!stager) ...;                                  // nothing was written
//   auto added = co_await stager->push_turn(turn);     // committed on return
//   auto receipt = co_await stager->finish(digest);
//   if (!receipt) auto answer = co_await stager->abort(receipt.error().display());
//
// An upload queues its lines instead (`queue_turn`, `queue_visual_asset_content`)
// and the stager writes them in groups: when the queue holds
// `queued_line_bytes` of lines or `queued_lines` lines, on `flush` (the
// upload's before it waits for the client) and before `finish` and `abort`.
// The answers stay those of a line-by-line staging: a queued line the store
// refuses fails the flush that writes it, and `abort` flushes first, so an
// earlier line's refusal is the one reported, as it would have come first.
//
// Every check of the validator runs on the product store's blocking pool,
// one at a time, so that a long line never holds a serving thread.
//
// The stager borrows the product service, which outlives the request; one
// request uses it, one step at a time.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/conversation_import/import_error.h"
#include "app_server/conversation_import/receipts.h"
#include "app_server/product/conversations/conversation_staging.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/conversation_imports.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::conversation_import {

class ConversationImportStager {
 public:
  template <class T>
  using Result = std::expected<T, ConversationImportError>;

  // A header the validator refuses is Export and writes nothing; a failed
  // write is Product and leaves nothing (its transaction rolls back).
  [[nodiscard]] static async::Awaitable<Result<ConversationImportStager>> begin(
      const product::ProductService& service, conversation_export::ConversationExportHeader header);

  // Checked, then written with whatever is queued before it: committed on
  // return.
  [[nodiscard]] async::Awaitable<Result<void>> push_visual_asset_content(
      conversation_export::ExportVisualAssetContent content);
  // The turn's rows, then its summary.
  [[nodiscard]] async::Awaitable<Result<void>> push_turn(conversation_export::ConversationExportTurn turn);
  // Checked and queued; `line_bytes` (the line's length) counts toward the
  // queue's bound, and a full queue is written before the call returns.
  [[nodiscard]] async::Awaitable<Result<void>> queue_visual_asset_content(
      conversation_export::ExportVisualAssetContent content, std::size_t line_bytes);
  [[nodiscard]] async::Awaitable<Result<void>> queue_turn(conversation_export::ConversationExportTurn turn,
                                                          std::size_t line_bytes);
  // The queued lines in one write; nothing when none waits. A refusal
  // leaves none of them, and the staging is then for `abort`.
  [[nodiscard]] async::Awaitable<Result<void>> flush();
  bool has_queued() const noexcept { return !queued_.empty(); }
  // Takes the validator: call once.
  [[nodiscard]] async::Awaitable<Result<ConversationImportReceipt>> finish(std::string digest);
  // Removes the staged import: Invalid with `message` when that worked,
  // CleanupFailed with the removal's text when it did not; never success.
  // Queued lines are written first, and a refusal of theirs replaces
  // `message`: it belongs to an earlier line.
  [[nodiscard]] async::Awaitable<ConversationImportError> abort(std::string message);

  // The queue's bounds: a few lines of the usual size, so that a queue
  // never holds much more than the longest line the upload already holds.
  static constexpr std::size_t queued_line_bytes = std::size_t{8} << 20;
  static constexpr std::size_t queued_lines = 256;

  const std::string& import_id() const noexcept { return import_id_; }
  product::ThreadId thread_id() const noexcept { return thread_id_; }
  const std::vector<storage::StagedConversationTurnSummary>& turns() const noexcept { return turns_; }

 private:
  ConversationImportStager(const product::ProductService& service, std::string import_id,
                           conversation_export::ConversationExportHeader header, product::ThreadId thread_id,
                           conversation_export::ConversationExportValidator validator);
  conversation_export::ConversationExportValidator& validator();
  [[nodiscard]] async::Awaitable<Result<void>> queue(product::StagedImportLine line, std::size_t line_bytes);

  const product::ProductService* service_;
  std::string import_id_;
  conversation_export::ConversationExportHeader header_;
  product::ThreadId thread_id_ = 0;
  std::vector<storage::StagedConversationTurnSummary> turns_;
  // Checked lines not yet written, in file order, and their bytes.
  std::vector<product::StagedImportLine> queued_;
  std::size_t queued_bytes_ = 0;
  // From `begin` until `finish` takes it.
  std::optional<conversation_export::ConversationExportValidator> validator_;
};

}  // namespace vostrek::app_server::conversation_import
