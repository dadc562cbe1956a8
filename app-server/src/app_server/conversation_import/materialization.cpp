/*
 * Carries a staged import from the product store to the graph server and writes the graph's
 * answers back. `materialize_conversation` drives it in one sequence, awaiting each request before
 * the next. The staged turn list is walked to send the turns, and the finalize receipt, once it
 * matches that list, is walked to record them. Failures before the begin request return directly
 * and leave the staging as it is; later ones pass through a cleanup helper that removes the import
 * and picks the error. The helpers differ in which error survives: a plain text, a product error
 * or the receipt mismatch.
 */
#include "app_server/conversation_import/materialization.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_import/import_mapping.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/conversation_import_calls.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "app_server/storage/sqlite/import_publication.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/imported.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::conversation_import {

namespace {

using conversation_export::ConversationExportHeader;
using conversation_export::ConversationExportTurn;
using conversation_export::ExportVisualAssetContent;
using runtime::RuntimeDeadline;
using Receipt = ConversationImportReceipt;

constexpr std::string_view receipt_mismatch = "graph import receipt does not match the staged turn inventory";

// Called anew for each request, so the bound limits one request and not the import as a whole: a
// long conversation may take many times `request_timeout`.
RuntimeDeadline request_bound(const ImportBounds& bounds) { return RuntimeDeadline::within(bounds.request_timeout); }

// Copies the fields and leaves the stored content whole, because the caller still needs its digest
// to move the cursor.
graph::ImportedVisualAssetContent imported_content(const ExportVisualAssetContent& content) {
  return {.digest_sha256 = content.digest_sha256,
          .media_type = content.media_type,
          .byte_length = content.byte_length,
          .content_base64 = content.content_base64};
}

// Turn sequences count from 1; the validator's paths index from 0.
std::string turn_path(std::uint32_t sequence) {
  // Sequence 3 gives "turns[2]". Zero is held at "turns[0]", since the unsigned subtraction would
  // wrap round to 4294967295.
  return "turns[" + std::to_string(sequence == 0 ? 0 : sequence - 1) + "]";
}

// The receipt lines up with the staged turns one for one, and answers for
// this import: portable turn ids repeat across files, so a receipt of
// another import could pass the turn check alone.
bool receipt_matches(const std::string& import_id, const storage::StagedConversationImport& staged,
                     const graph::ImportedConversationReceipt& receipt) {
  // The sizes are compared first, so the loop below can index both lists by the staged count.
  if (receipt.import_id != import_id || receipt.turns.size() != staged.turns.size()) return false;
  for (std::size_t index = 0; index < staged.turns.size(); ++index) {
    // Position counts as well as membership: staged turns a, b against a receipt of b, a do not
    // match. `materialized_receipt` relies on this, as it pairs turns by index without looking at
    // their ids.
    if (receipt.turns[index].source_turn_id != staged.turns[index].source_turn_id) return false;
  }
  return true;
}

// At most one of the two is set, because a graph failure ends the undoing. Both empty means that
// both removals succeeded.
struct Removal {
  std::optional<std::string> graph_error;    // the graph server's removal failed
  std::optional<std::string> product_error;  // the product removal failed
};

// The two removals every undoing makes, graph server first; the second is
// not tried when the first fails.
async::Awaitable<Removal> remove_both(const runtime::RuntimeClient& runtime, const product::ProductService& product,
                                      std::string import_id, ImportBounds bounds) {
  // The id is passed on whole here and moved away only in the second removal, which still needs
  // it.
  auto removing = runtime::remove_imported_conversation(runtime, import_id, request_bound(bounds));
  auto removed = co_await std::move(removing);
  // Returning here leaves the product store untouched, so its record of the import is still there
  // when the graph server could not remove its side.
  if (!removed) co_return Removal{.graph_error = removed.error().to_string(), .product_error = std::nullopt};
  auto discarding = product::remove_conversation_import(product, std::move(import_id));
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return Removal{.graph_error = std::nullopt, .product_error = discarded.error().display()};
  co_return Removal{};
}

// Undoes an import whose receipt did not match. It does not use `remove_both`, because the two
// failures are answered differently: a graph failure is wrapped together with the mismatch text,
// while a product failure is returned as the product's own error. When both removals succeed, the
// mismatch itself is the answer.
async::Awaitable<ConversationImportError> receipt_cleanup(const runtime::RuntimeClient& runtime,
                                                          const product::ProductService& product, std::string import_id,
                                                          ImportBounds bounds) {
  auto removing = runtime::remove_imported_conversation(runtime, import_id, request_bound(bounds));
  auto removed = co_await std::move(removing);
  if (!removed) {
    co_return ConversationImportError::cleanup_failed(
        ConversationImportError::invalid(std::string(receipt_mismatch)).display(), removed.error().to_string());
  }
  auto discarding = product::remove_conversation_import(product, std::move(import_id));
  auto discarded = co_await std::move(discarding);
  if (!discarded) co_return ConversationImportError::from(std::move(discarded.error()));
  co_return ConversationImportError::invalid(std::string(receipt_mismatch));
}

// Undoes an import after a turn could not be recorded. Unlike `cleanup_failed_materialization`, it
// takes the product error itself, so after a full removal the caller gets that error and not an
// `Invalid` made from its text. Only a failed removal reduces it to text, inside `CleanupFailed`.
async::Awaitable<ConversationImportError> record_cleanup(product::ProductError recording,
                                                         const runtime::RuntimeClient& runtime,
                                                         const product::ProductService& product, std::string import_id,
                                                         ImportBounds bounds) {
  auto removing = remove_both(runtime, product, std::move(import_id), bounds);
  Removal removal = co_await std::move(removing);
  if (removal.graph_error) {
    co_return ConversationImportError::cleanup_failed(recording.display(), std::move(*removal.graph_error));
  }
  if (removal.product_error) {
    co_return ConversationImportError::cleanup_failed(recording.display(), std::move(*removal.product_error));
  }
  co_return ConversationImportError::from(std::move(recording));
}

// Two layers are opened here: the outer result says whether the read worked, the inner optional
// whether the import exists. A missing import is turned into the store's row-not-found error, so
// callers have one failure path.
async::Awaitable<ImportResult<storage::StagedConversationImport>> read_staged(const product::ProductService& product,
                                                                              const std::string& import_id) {
  auto reading = product.store().staged_conversation_import(import_id);
  auto staged = co_await std::move(reading);
  if (!staged) co_return std::unexpected(ConversationImportError::from(product::ProductError::from(staged.error())));
  if (!*staged) {
    co_return std::unexpected(
        ConversationImportError::from(product::ProductError::from(storage::sqlite::row_not_found())));
  }
  co_return std::move(**staged);
}

// Reads the next picture content for the cursor; an empty optional is a good answer and means
// there are no more. The work refers to the caller's id and cursor, so both must stay alive and
// unchanged until the answer is in.
async::Awaitable<std::expected<std::optional<ExportVisualAssetContent>, product::ProductError>> next_content(
    const product::ProductService& product, const std::string& import_id, const std::string& cursor) {
  auto work = [&import_id, &cursor](vostrek::sqlite::Session& session) {
    return storage::sqlite::import_publication::next_asset_content_on(session, import_id, cursor);
  };
  auto content = co_await product.store().read<std::optional<ExportVisualAssetContent>>(std::move(work));
  if (!content) co_return std::unexpected(product::ProductError::from(std::move(content.error())));
  co_return std::move(*content);
}

async::Awaitable<product::ProductResult<void>> prepare_conversation_import_turn(
    const product::ProductService& product, storage::sqlite::import_publication::MaterializedTurn turn,
    const ConversationExportTurn& stored) {
  // The row is keyed by the id in `turn`, while its completion text was written from `stored`.
  // Comparing the ids before the write keeps one turn's text from landing under another turn.
  if (turn.source_turn_id != stored.id) {
    co_return std::unexpected(product::ProductError::from(
        storage::StorageError::incompatible_schema("prepared portable turn does not match its source turn")));
  }
  // `turn` is captured by reference; it is a parameter held in this coroutine's frame, which waits
  // below until the write has finished.
  auto work = [&turn](vostrek::sqlite::Session& session) {
    return storage::sqlite::import_publication::prepare_turn_on(session, turn);
  };
  auto done = co_await product.store().write<void>(std::move(work));
  if (!done) co_return std::unexpected(product::ProductError::from(std::move(done.error())));
  co_return product::ProductResult<void>{};
}

}  // namespace

// Both ids must agree: a skip of input i1 in turn t1 leaves an input i1 of turn t2 in place. With
// nothing skipped the turn stays as it was.
void retain_materialized_submitted_inputs(ConversationExportTurn& turn,
                                          const std::vector<graph::SkippedSubmittedInput>& skipped) {
  std::erase_if(turn.submitted_inputs, [&](const conversation_export::ExportSubmittedInput& input) {
    return std::any_of(skipped.begin(), skipped.end(), [&](const graph::SkippedSubmittedInput& skip) {
      return skip.source_turn_id == turn.id && skip.submitted_input_id == input.id;
    });
  });
}

Receipt materialized_receipt(Receipt staged, const graph::ImportedConversationReceipt& receipt) {
  // The shorter list sets the range, so neither is read past its end. With three staged turns and
  // two in the receipt, the third keeps the ids it came with.
  const std::size_t shared = std::min(staged.turns.size(), receipt.turns.size());
  for (std::size_t index = 0; index < shared; ++index) {
    const auto& graph_turn = receipt.turns[index];
    auto& turn = staged.turns[index];
    // Cleared before copying, so a turn without a graph node or root layer in the receipt ends
    // with none and not with an earlier value.
    turn.graph_node_id = std::nullopt;
    turn.root_layer_id = std::nullopt;
    if (graph_turn.graph_node_id) turn.graph_node_id = graph_turn.graph_node_id->value();
    if (graph_turn.root_layer_id) turn.root_layer_id = graph_turn.root_layer_id->value();
  }
  staged.skipped_submitted_inputs = receipt.skipped_submitted_inputs;
  return staged;
}

async::Awaitable<ConversationImportError> cleanup_failed_materialization(std::string failure,
                                                                         const runtime::RuntimeClient& runtime,
                                                                         const product::ProductService& product,
                                                                         std::string import_id, ImportBounds bounds) {
  // The removals run before any error is built, since their outcome decides which one it is.
  // `failure` is kept in all three: as the text of `Invalid`, or beside the removal's own text.
  auto removing = remove_both(runtime, product, std::move(import_id), bounds);
  Removal removal = co_await std::move(removing);
  if (removal.graph_error) co_return ConversationImportError::cleanup_failed(std::move(failure), *removal.graph_error);
  if (removal.product_error) {
    co_return ConversationImportError::cleanup_failed(std::move(failure), *removal.product_error);
  }
  co_return ConversationImportError::invalid(std::move(failure));
}

async::Awaitable<ImportResult<Receipt>> materialize_conversation(const product::ProductService& product,
                                                                 const runtime::RuntimeClient& runtime,
                                                                 std::string import_id, ImportBounds bounds) {
  // 1. The staged import; nothing has reached the graph server yet.
  VOSTREK_CO_TRY(staged, read_staged(product, import_id));
  // A header that cannot be read returns without cleanup: the graph server has nothing to remove
  // yet, and the staged import stays in the product store.
  auto header = json::read_text<ConversationExportHeader>(staged->header_json, json::Profile::app);
  if (!header) {
    co_return std::unexpected(ConversationImportError::from(
        product::ProductError::from(storage::sqlite::conversation_imports::serialization(header.error()))));
  }
  // Must come before the stage is built, because `ThreadId::unchecked` takes the number as it is.
  // This is thrown and not returned, so it reaches the awaiting caller as an exception and skips
  // the cleanup.
  if (staged->thread_id <= 0) throw std::logic_error("a staged import's thread id is not positive");

  // 2. The stage, invocations passed on as their written values.
  graph::ImportedConversationStage stage{.import_id = import_id,
                                         .source_sha256 = staged->source_sha256,
                                         .project_id = std::nullopt,
                                         .thread_id = graph::ThreadId::unchecked(staged->thread_id),
                                         .created_at = header->exported_at,
                                         .inert_invocations = {},
                                         .standalone_inputs = {}};
  for (const auto& invocation : header->invocations) {
    // The `false` turns off parse exceptions; bad text comes back as a discarded value, which the
    // next check turns into an ordinary error.
    auto value = nlohmann::json::parse(json::write_text(invocation), nullptr, false);
    if (value.is_discarded()) {
      co_return std::unexpected(ConversationImportError::invalid("invocation " + invocation.id + " is not JSON"));
    }
    stage.inert_invocations.push_back(std::move(value));
  }
  // The bound inputs are copied, not moved out, because the header is used again for the receipt
  // at the end.
  for (const auto& bound_input : header->bound_inputs) stage.standalone_inputs.push_back(import_action(bound_input));

  // From here every failure undoes what reached either side.
  auto general = [&](std::string failure) -> async::Awaitable<ImportResult<Receipt>> {
    // This lambda is a coroutine, and its captures live in the `general` object, not in its own
    // frame. Each use is therefore awaited while this function still holds `general`. The import
    // id is copied, so a cleanup never empties the one used here.
    auto cleaning = cleanup_failed_materialization(std::move(failure), runtime, product, import_id, bounds);
    ConversationImportError error = co_await std::move(cleaning);
    co_return std::unexpected(std::move(error));
  };

  // 3. Begin.
  auto beginning = runtime::begin_imported_conversation(runtime, stage, request_bound(bounds));
  // A failed begin is cleaned up too: a request that ran out of time may still have taken effect
  // on the graph server.
  if (auto begun = co_await std::move(beginning); !begun) {
    auto failing = general(begun.error().to_string());
    co_return co_await std::move(failing);
  }

  // 4. The pictures, one at a time by ascending digest, each checked first.
  std::string cursor;
  // Digests 1a and 7c take three rounds: the first reads 1a, the second 7c, the third finds
  // nothing and leaves the loop. An import without pictures leaves in the first round.
  while (true) {
    auto reading_content = next_content(product, import_id, cursor);
    auto content = co_await std::move(reading_content);
    if (!content) {
      auto failing = general(content.error().display());
      co_return co_await std::move(failing);
    }
    if (!*content) break;
    // Both requests below use this one object, so what is staged is exactly what was checked.
    const graph::ImportedVisualAssetContent bytes = imported_content(**content);
    auto checking = runtime::validate_visual_asset_import(runtime, stage.thread_id, bytes, request_bound(bounds));
    if (auto checked = co_await std::move(checking); !checked) {
      auto failing = general(checked.error().to_string());
      co_return co_await std::move(failing);
    }
    auto staging = runtime::stage_imported_visual_asset_content(runtime, import_id, bytes, request_bound(bounds));
    if (auto staged_content = co_await std::move(staging); !staged_content) {
      auto failing = general(staged_content.error().to_string());
      co_return co_await std::move(failing);
    }
    // Moves on only after the content is staged. Without this step the next round would read the
    // same picture again and the loop would not end.
    cursor = (*content)->digest_sha256;
  }

  // 5. The turns, in sequence order, each read back from the store alone.
  for (const auto& summary : staged->turns) {
    auto reading_turn = product::staged_conversation_turn(product, import_id, summary.source_turn_id);
    auto stored = co_await std::move(reading_turn);
    if (!stored) {
      auto failing = general(stored.error().display());
      co_return co_await std::move(failing);
    }
    // The stored turn is used up by the mapping, so step 8 reads it from the store a second time.
    // In return, the turns are not all held in memory across finalize.
    const graph::ImportedTurn turn = import_turn(std::move(*stored));
    auto staging = runtime::stage_imported_turn(runtime, import_id, turn, request_bound(bounds));
    if (auto staged_turn = co_await std::move(staging); !staged_turn) {
      auto failing = general(staged_turn.error().to_string());
      co_return co_await std::move(failing);
    }
  }

  // 6. Finalize.
  auto finalizing =
      runtime::finalize_imported_conversation(runtime, import_id, RuntimeDeadline::within(bounds.finalize_timeout));
  auto receipt = co_await std::move(finalizing);
  if (!receipt) {
    auto failing = general(receipt.error().to_string());
    co_return co_await std::move(failing);
  }

  // 7. The receipt against the staged turns.
  if (!receipt_matches(import_id, *staged, *receipt)) {
    auto cleaning = receipt_cleanup(runtime, product, import_id, bounds);
    ConversationImportError error = co_await std::move(cleaning);
    co_return std::unexpected(std::move(error));
  }

  // 8. Each turn recorded in its own write.
  for (const auto& graph_turn : receipt->turns) {
    // Since every turn has its own write, a failure at the third leaves two already recorded; the
    // cleanup then removes the import as a whole.
    auto reading_turn = product::staged_conversation_turn(product, import_id, graph_turn.source_turn_id);
    auto stored = co_await std::move(reading_turn);
    if (!stored) {
      auto failing = general(stored.error().display());
      co_return co_await std::move(failing);
    }
    // Comes before both the check and the JSON below, so the text that is stored is that of the
    // turn that was checked, without the skipped inputs.
    retain_materialized_submitted_inputs(*stored, receipt->skipped_submitted_inputs);
    // The turn is checked again because dropping inputs may have changed what was accepted at
    // upload.
    if (auto content = conversation_export::validate_materialized_turn_content(*stored, turn_path(stored->sequence));
        !content) {
      auto failing = general(content.error().text());
      co_return co_await std::move(failing);
    }
    storage::sqlite::import_publication::MaterializedTurn turn{
        .import_id = import_id,
        .source_turn_id = graph_turn.source_turn_id,
        .graph_node_id = std::nullopt,
        .output_json = std::nullopt,
        .source_completion_json = storage::sqlite::conversation_imports::stored_turn_json(*stored)};
    // The node and the output are set independently; one that the receipt lacks stays null in the
    // recorded turn.
    if (graph_turn.graph_node_id) turn.graph_node_id = graph_turn.graph_node_id->value();
    if (graph_turn.output) turn.output_json = runtime::compact_json(*graph_turn.output);
    auto recording = prepare_conversation_import_turn(product, std::move(turn), *stored);
    if (auto recorded = co_await std::move(recording); !recorded) {
      // Goes through `record_cleanup` and not `general`, which would keep just the text of the
      // product error.
      auto cleaning = record_cleanup(std::move(recorded.error()), runtime, product, import_id, bounds);
      ConversationImportError error = co_await std::move(cleaning);
      co_return std::unexpected(std::move(error));
    }
  }

  // 9. The staged receipt with the graph's ids.
  co_return materialized_receipt(
      staged_receipt(import_id, staged->source_sha256, staged->thread_id, *header, staged->turns), *receipt);
}

}  // namespace vostrek::app_server::conversation_import
