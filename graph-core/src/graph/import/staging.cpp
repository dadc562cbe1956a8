/*
 * Puts the parts of a conversation import into the staging tables. Each coroutine does its costly
 * preparation first, such as writing JSON or decoding an asset, and then hands the store one
 * lambda that does the database work in a single transaction. These lambdas borrow the coroutine's
 * parameters and locals, so what they refer to must stay unchanged until the awaited write has
 * finished. A failure inside the lambda is returned as the result of the write.
 */
#include "graph/import/staging.h"

#include <cstdint>
#include <span>
#include <utility>

#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/model/image_bytes.h"
#include "graph/storage/sqlite/import_stages.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/digest.h"
#include "support/text/white_space.h"

namespace vostrek::graph::import {

namespace {

constexpr std::string_view content_invalid = "import_asset_content_invalid";

// Shared by the size, length, digest, media type and signature checks, so the caller gets the same
// error whichever of them failed.
GraphError content_refused() {
  return GraphError::validation(content_invalid, "content",
                                "Imported content must match its bounded supported-media digest and length.");
}

// The declared media type must be what the bytes are: the renderer and the
// browser trust it, and a mislabelled file is where content sniffing starts.
bool bytes_are(std::string_view bytes, std::string_view media_type) {
  if (media_type == "image/png" || media_type == "image/jpeg") return image_bytes_match(media_type, bytes);
  if (media_type == "image/svg+xml") {
    // Text: a byte order mark and XML white space may come before the first tag.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // For "\n <svg" the first other character is at 2 and is '<', so it passes; "hello" fails.
    // Empty text or white space alone gives npos, which must be tested before indexing.
    const auto first = bytes.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && bytes[first] == '<';
  }
  return false;
}

}  // namespace

boost::asio::awaitable<GraphResult<void>> begin_imported_conversation(const GraphDatabase& database,
                                                                      ImportedConversationStage stage) {
  // Needs no database, so it comes before any JSON is written or a transaction is opened.
  if (stage.thread_id.value() == reserved_profile_thread_id) {
    co_return std::unexpected(
        GraphError::validation("reserved_personal_presentation_thread", "threadId",
                               "The personal-presentation profile thread cannot be used for conversation import."));
  }
  if (text::is_blank(stage.import_id) || text::is_blank(stage.source_sha256)) {
    co_return std::unexpected(GraphError::internal("graph import identity is empty"));
  }
  // Both texts are made before the write, so that the transaction does not stay open while they
  // are built.
  const std::string invocations = json::write_text(stage.inert_invocations);
  const std::string inputs = json::write_text(stage.standalone_inputs);
  auto work = [&stage, &invocations, &inputs](sqlite::Session& tx) -> GraphResult<void> {
    // Checked in the same transaction as the insert. Were it checked earlier, two imports with the
    // same identity could both find it free.
    auto taken = storage::import_stages::identity_taken(tx, stage.import_id, stage.thread_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(GraphError::forbidden("graph import identity already exists"));
    // An import owns its thread outright: finalising would mix the imported
    // records with live ones, and removal would delete those too.
    auto occupied = storage::import_stages::thread_holds_graph_rows(tx, stage.thread_id);
    if (!occupied) return std::unexpected(std::move(occupied.error()));
    if (*occupied) return std::unexpected(GraphError::forbidden("graph import thread already holds graph records"));
    return storage::import_stages::insert_stage(tx, storage::ImportStageRow{.import_id = stage.import_id,
                                                                            .source_sha256 = stage.source_sha256,
                                                                            .project_id = stage.project_id,
                                                                            .thread_id = stage.thread_id,
                                                                            .created_at = stage.created_at,
                                                                            .inert_invocations_json = invocations,
                                                                            .standalone_inputs_json = inputs});
  };
  co_return co_await database.store().write<void>(std::move(work));
}

boost::asio::awaitable<GraphResult<void>> stage_imported_turn(const GraphDatabase& database, std::string import_id,
                                                              ImportedTurn turn) {
  // Written from the record, so members the reader skipped never reach the store.
  const std::string text = json::write_text(turn);
  auto work = [&import_id, &turn, &text](sqlite::Session& tx) -> GraphResult<void> {
    auto inserted = storage::import_stages::append_turn(tx, import_id, turn.source_turn_id, text);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // A missing stage does not make the statement fail; it shows only in the row count, so a count
    // other than 1 has to be turned into an error here.
    if (*inserted != 1) return std::unexpected(GraphError::internal("graph import stage does not exist"));
    return {};
  };
  co_return co_await database.store().write<void>(std::move(work));
}

GraphResult<std::string> decode_imported_visual_asset_content(const ImportedVisualAssetContent& content) {
  auto bytes = text::base64_decode(content.content_base64);
  if (!bytes) {
    return std::unexpected(
        GraphError::validation(content_invalid, "contentBase64", "Imported content must be canonical base64."));
  }
  // The limit is inclusive: 8388608 bytes pass and 8388609 do not. Empty content is refused.
  if (bytes->empty() || bytes->size() > max_imported_asset_bytes) return std::unexpected(content_refused());
  // The declared length counts decoded bytes, not base64 characters: "aGk=" decodes to the two
  // bytes "hi", so it must declare 2.
  if (bytes->size() != content.byte_length) return std::unexpected(content_refused());
  // Encoding the bytes again allows one spelling only. "aGl=" differs from "aGk=" just in unused
  // bits, so even a decoder that accepted it would give "hi", which encodes back to "aGk=" and
  // does not match.
  if (text::base64_encode(*bytes) != content.content_base64) return std::unexpected(content_refused());
  // Compared as text, so the declared digest must use the same letter case as sha256_hex writes.
  if (text::sha256_hex(*bytes) != content.digest_sha256) return std::unexpected(content_refused());
  const std::string& media = content.media_type;
  if (media != "image/png" && media != "image/jpeg" && media != "image/svg+xml") {
    return std::unexpected(content_refused());
  }
  if (!bytes_are(*bytes, media)) return std::unexpected(content_refused());
  // The move is written out because *bytes is not the name of a local variable, and returning it
  // plainly would copy the whole asset.
  return std::move(*bytes);
}

boost::asio::awaitable<GraphResult<void>> stage_imported_visual_asset_content(const GraphDatabase& database,
                                                                              std::string import_id,
                                                                              ImportedVisualAssetContent content) {
  // Up to 8 MiB to decode and hash: off the network threads, and before the
  // write so that other writers do not wait on it.
  auto check = [&content] { return decode_imported_visual_asset_content(content); };
  // The lambda itself is moved into the call, but it still refers to `content` in this frame,
  // which is read again for the row below.
  auto bytes = co_await async::blocking(database.store().blocking(), std::move(check));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto work = [&import_id, &content, &bytes](sqlite::Session& tx) -> GraphResult<void> {
    const std::string& decoded = *bytes;
    // The row's content is a span over `bytes`, not a copy, so `bytes` must live until the write
    // is done. The cast only changes the view from char to unsigned bytes.
    return storage::import_stages::insert_asset_content(
        tx, storage::ImportAssetContentRow{
                .import_id = import_id,
                .digest_sha256 = content.digest_sha256,
                .media_type = content.media_type,
                .byte_length = content.byte_length,
                .content = std::span(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size())});
  };
  co_return co_await database.store().write<void>(std::move(work));
}

}  // namespace vostrek::graph::import
