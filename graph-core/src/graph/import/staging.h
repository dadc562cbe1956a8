#pragma once
// Staging a conversation import: the stage record, then its turns and the
// bytes of its visual assets in any interleaving. Each operation is one write
// transaction on the graph store alone; nothing inside a turn is checked
// before finalisation.
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/imported.h"

namespace vostrek::graph {
class GraphDatabase;
}

namespace vostrek::graph::import {

// Largest staged asset.
inline constexpr std::size_t max_imported_asset_bytes = 8 * 1024 * 1024;

// Refuses the reserved thread (Validation), a blank import id or source
// digest (Internal "graph import identity is empty"), an import id or thread
// that a stage holds and a thread that already holds graph rows (Forbidden).
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> begin_imported_conversation(const GraphDatabase& database,
                                                                                    ImportedConversationStage stage);

// Stores the turn's written form at the next position. No stage: Internal
// "graph import stage does not exist"; a repeated source turn id: Storage.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> stage_imported_turn(const GraphDatabase& database,
                                                                            std::string import_id, ImportedTurn turn);

// The decoded bytes, once canonical base64, size, length, digest, media type
// and the bytes' own signature all agree; else Validation
// "import_asset_content_invalid" at "contentBase64" or "content".
[[nodiscard]] GraphResult<std::string> decode_imported_visual_asset_content(const ImportedVisualAssetContent& content);

// Checks the content as above, then stores the bytes. No stage, or a digest
// already staged for the import: Storage (the table's keys refuse them).
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> stage_imported_visual_asset_content(
    const GraphDatabase& database, std::string import_id, ImportedVisualAssetContent content);

}  // namespace vostrek::graph::import
