/*
 * Takes the records of an export file one at a time, validates them and writes them to the product
 * store as a staged import. A record passes the validator first, then joins a queue that is
 * written as a group, and the ids the store answers become the turn summaries the receipt is built
 * from. The validator keeps state between records, so they must arrive in file order. After a
 * failed step the caller is expected to call abort, which removes the staged rows.
 */
#include "app_server/conversation_import/stager.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/conversations/conversation_staging.h"
#include "app_server/product/service.h"
#include "support/async/blocking_pool.h"
#include "support/text/random_token.h"

namespace vostrek::app_server::conversation_import {

namespace {

// Both enumerations list the seven statuses in one order.
storage::ImportCompletionStatus stager_status_of(conversation_export::ExportCompletionStatus status) {
  // The reverse of export_completion_status in receipts.cpp, so a status stored in turns_ reaches
  // the receipt with the value the file gave it.
  return static_cast<storage::ImportCompletionStatus>(status);
}

}  // namespace

ConversationImportStager::ConversationImportStager(const product::ProductService& service, std::string import_id,
                                                   conversation_export::ConversationExportHeader header,
                                                   product::ThreadId thread_id,
                                                   conversation_export::ConversationExportValidator validator)
    : service_(&service),
      import_id_(std::move(import_id)),
      header_(std::move(header)),
      thread_id_(thread_id),
      validator_(std::move(validator)) {}

// The optional is empty once finish has taken the validator, so a later queue, push or second
// finish ends in this exception.
conversation_export::ConversationExportValidator& ConversationImportStager::validator() {
  if (!validator_) throw std::logic_error("unfinished import validator");
  return *validator_;
}

boost::asio::awaitable<ConversationImportStager::Result<ConversationImportStager>> ConversationImportStager::begin(
    const product::ProductService& service, conversation_export::ConversationExportHeader header) {
  // The header is borrowed from this coroutine's frame, which waits until the pool has run the
  // check.
  auto check = [&header] {
    return conversation_export::ConversationExportValidator::with_policy(
        header, conversation_export::ExportValidationPolicy::Import);
  };
  auto validator = co_await async::blocking(service.store().blocking(), std::move(check));
  if (!validator) co_return std::unexpected(ConversationImportError::from(std::move(validator.error())));
  std::string import_id = text::random_uuid_v4();
  // The header is passed before it is moved into the stager below; reversing the two would stage
  // an empty one.
  auto thread_id = co_await product::stage_conversation_import(service, import_id, header);
  if (!thread_id) co_return std::unexpected(ConversationImportError::from(std::move(thread_id.error())));
  co_return ConversationImportStager(service, std::move(import_id), std::move(header), *thread_id,
                                     std::move(*validator));
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::push_visual_asset_content(
    conversation_export::ExportVisualAssetContent content) {
  // Zero bytes are counted because the flush below writes the line at once. If the line count
  // already filled the queue, it has been written and that flush finds nothing to do.
  auto queueing = queue_visual_asset_content(std::move(content), 0);
  if (auto queued = co_await std::move(queueing); !queued) co_return queued;
  auto flushing = flush();
  co_return co_await std::move(flushing);
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::push_turn(
    conversation_export::ConversationExportTurn turn) {
  auto queueing = queue_turn(std::move(turn), 0);
  if (auto queued = co_await std::move(queueing); !queued) co_return queued;
  auto flushing = flush();
  co_return co_await std::move(flushing);
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::queue_visual_asset_content(
    conversation_export::ExportVisualAssetContent content, std::size_t line_bytes) {
  // The check borrows the content, which is moved into the queue only after it has passed. A
  // refused line is therefore not queued, and lines queued before it stay where they are.
  auto check = [this, &content] { return validator().push_visual_asset_content(content); };
  auto checked = co_await async::blocking(service_->store().blocking(), std::move(check));
  if (!checked) co_return std::unexpected(ConversationImportError::from(std::move(checked.error())));
  auto queueing = queue(product::StagedImportLine(std::move(content)), line_bytes);
  co_return co_await std::move(queueing);
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::queue_turn(
    conversation_export::ConversationExportTurn turn, std::size_t line_bytes) {
  auto check = [this, &turn] { return validator().push_turn(turn); };
  auto checked = co_await async::blocking(service_->store().blocking(), std::move(check));
  // Returns before the queue is touched, so earlier lines still wait and abort can write them
  // first.
  if (!checked) co_return std::unexpected(ConversationImportError::from(std::move(checked.error())));
  auto queueing = queue(product::StagedImportLine(std::move(turn)), line_bytes);
  co_return co_await std::move(queueing);
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::queue(
    product::StagedImportLine line, std::size_t line_bytes) {
  queued_.push_back(std::move(line));
  queued_bytes_ += line_bytes;
  // Either bound triggers the write: the 256th short line does, and so does a single line of 8
  // MiB. The line that reaches the bound is part of the group written.
  if (queued_bytes_ < queued_line_bytes && queued_.size() < queued_lines) co_return Result<void>{};
  auto flushing = flush();
  co_return co_await std::move(flushing);
}

boost::asio::awaitable<ConversationImportStager::Result<void>> ConversationImportStager::flush() {
  if (queued_.empty()) co_return Result<void>{};
  auto writing = product::append_conversation_import_lines(*service_, import_id_, queued_);
  auto interactions = co_await std::move(writing);
  // The queue is emptied whether or not the write succeeded, so a refused group is not sent again
  // by the flush in abort. The lines are kept in a local because the summaries are still read from
  // them.
  std::vector<product::StagedImportLine> written = std::exchange(queued_, {});
  queued_bytes_ = 0;
  if (!interactions) co_return std::unexpected(ConversationImportError::from(std::move(interactions.error())));
  for (std::size_t index = 0; index < written.size(); ++index) {
    // Lines and answers are matched by position: the id for written[index] is at the same index in
    // the answer. Picture lines are skipped and add no summary.
    const auto* turn = std::get_if<conversation_export::ConversationExportTurn>(&written[index]);
    if (turn == nullptr) continue;
    turns_.push_back({.source_turn_id = turn->id,
                      .sequence = turn->sequence,
                      .product_interaction_id = *(*interactions)[index],
                      .completion_status = stager_status_of(turn->completion.status)});
  }
  co_return Result<void>{};
}

boost::asio::awaitable<ConversationImportStager::Result<ConversationImportReceipt>> ConversationImportStager::finish(
    std::string digest) {
  // Taken before the flush, so the stager accepts no further lines even when a later step of
  // finish fails.
  auto validator = std::move(this->validator());
  validator_.reset();
  auto flushing = flush();
  // The remaining lines go first, so a refusal of theirs is reported ahead of the whole-file
  // checks.
  if (auto written = co_await std::move(flushing); !written) co_return std::unexpected(std::move(written.error()));
  auto check = [&validator] { return validator.finish(); };
  auto checked = co_await async::blocking(service_->store().blocking(), std::move(check));
  if (!checked) co_return std::unexpected(ConversationImportError::from(std::move(checked.error())));
  // The digest is written after the whole-file checks have passed; an import that fails them keeps
  // its pending digest.
  auto written = co_await product::finalize_conversation_import_digest(*service_, import_id_, digest);
  if (!written) co_return std::unexpected(ConversationImportError::from(std::move(written.error())));
  co_return staged_receipt(import_id_, std::move(digest), thread_id_, header_, turns_);
}

boost::asio::awaitable<ConversationImportError> ConversationImportStager::abort(std::string message) {
  auto flushing = flush();
  // When a flush in finish has already failed, the queue is empty here, so the flush succeeds and
  // the caller's message is kept.
  if (auto written = co_await std::move(flushing); !written) message = written.error().display();
  auto removed = co_await product::remove_conversation_import(*service_, import_id_);
  if (!removed) co_return ConversationImportError::cleanup_failed(std::move(message), removed.error().display());
  co_return ConversationImportError::invalid(std::move(message));
}

}  // namespace vostrek::app_server::conversation_import
