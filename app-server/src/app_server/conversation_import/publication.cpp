/*
 * Publishes a staged conversation import and removes one that should not be kept. Publishing
 * builds the conversation on the graph server, then marks the import published in one store write.
 * If that write fails, the graph copy is removed first and the product rows after it. Removal
 * follows the same order but first asks the store whether the import is still staged. A failure
 * halfway through an undo is reported as a cleanup failure that carries both texts.
 */
#include "app_server/conversation_import/publication.h"

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/import_publication.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::conversation_import {

namespace {

constexpr std::string_view not_staged = "conversation import is not staged";

// Whole milliseconds since the Unix epoch in decimal digits.
ImportResult<std::string> publication_time() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The sign is tested on the raw count because the cast to milliseconds truncates toward zero:
  // half a millisecond before the epoch would become 0 and pass for a valid time.
  if (since.count() < 0)
    return std::unexpected(ConversationImportError::invalid("system clock is before the Unix epoch"));
  return std::to_string(millis);
}

// Takes the time before the store is asked, so a clock error returns with nothing written. The id
// is held by reference and must outlive the await; publish_conversation keeps it in its own
// parameter.
async::Awaitable<ImportResult<void>> publish_write(const product::ProductService& product,
                                                   const std::string& import_id) {
  auto time = publication_time();
  if (!time) co_return std::unexpected(std::move(time.error()));
  // The references point into this coroutine's frame, which stays alive while the write is
  // awaited.
  auto work = [&import_id, &time](vostrek::sqlite::Session& session) {
    return storage::sqlite::import_publication::publish_on(session, import_id, *time);
  };
  auto done = co_await product.store().write<void>(std::move(work));
  if (!done)
    co_return std::unexpected(ConversationImportError::from(product::ProductError::from(std::move(done.error()))));
  co_return ImportResult<void>{};
}

}  // namespace

async::Awaitable<ImportResult<void>> publish_conversation(const runtime::RuntimeClient& runtime,
                                                          const product::ProductService& product, std::string import_id,
                                                          ImportBounds bounds) {
  auto writing = publish_write(product, import_id);
  auto published = co_await std::move(writing);
  if (published) co_return published;
  // The graph server finalized the import: undo both sides.
  const std::string failure = published.error().display();
  // The graph side goes first. If it fails, the function returns before the product rows are
  // touched.
  auto removing = runtime::remove_imported_conversation(runtime, import_id,
                                                        runtime::RuntimeDeadline::within(bounds.request_timeout));
  auto removed = co_await std::move(removing);
  if (!removed)
    co_return std::unexpected(ConversationImportError::cleanup_failed(failure, removed.error().to_string()));
  auto discarding = product::remove_conversation_import(product, std::move(import_id));
  auto discarded = co_await std::move(discarding);
  if (!discarded)
    co_return std::unexpected(ConversationImportError::cleanup_failed(failure, discarded.error().display()));
  // Still holds the error of the write, so a complete undo is answered with the original failure
  // and not with success.
  co_return published;
}

async::Awaitable<ImportResult<ConversationImportReceipt>> materialize_and_publish_conversation(
    const runtime::RuntimeClient& runtime, const product::ProductService& product, std::string import_id,
    ImportBounds bounds) {
  // The id is passed without a move because publishing needs it again below.
  auto materializing = materialize_conversation(product, runtime, import_id, bounds);
  auto receipt = co_await std::move(materializing);
  // A failed materialization is returned as it is; no removal is started from here.
  if (!receipt) co_return receipt;
  VOSTREK_CO_TRY(published, publish_conversation(runtime, product, std::move(import_id), bounds));
  co_return receipt;
}

async::Awaitable<ImportResult<void>> remove_conversation(const runtime::RuntimeClient& runtime,
                                                         const product::ProductService& product, std::string import_id,
                                                         ImportBounds bounds) {
  auto reading = product.store().staged_conversation_import(import_id);
  auto staged = co_await std::move(reading);
  // Two different refusals follow: this one means the store could not answer, the next that it
  // answered and found no staged import.
  if (!staged)
    co_return std::unexpected(ConversationImportError::from(product::ProductError::from(std::move(staged.error()))));
  if (!*staged) {
    co_return std::unexpected(ConversationImportError::from(
        product::ProductError::from(storage::StorageError::incompatible_schema(not_staged))));
  }
  VOSTREK_CO_TRY(removed,
                 runtime::remove_imported_conversation(runtime, import_id,
                                                       runtime::RuntimeDeadline::within(bounds.request_timeout)),
                 ConversationImportError::from);
  auto discarding = product::remove_conversation_import(product, std::move(import_id));
  auto discarded = co_await std::move(discarding);
  // The graph copy is already gone at this point, so the first text says what was done and the
  // second why the product rows remain.
  if (!discarded) {
    co_return std::unexpected(
        ConversationImportError::cleanup_failed("removed staged graph import", discarded.error().display()));
  }
  co_return ImportResult<void>{};
}

}  // namespace vostrek::app_server::conversation_import
