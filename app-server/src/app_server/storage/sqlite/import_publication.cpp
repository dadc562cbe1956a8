/*
 * Moves a staged import to published, on a session whose transaction the caller owns. The contents
 * can be walked with next_asset_content_on, each digest serving as the cursor for the next call.
 * Each accepted turn needs its graph node and output, which prepare_turn_on writes, before
 * publish_on will flip the state; after that flip the staging guards shut out further preparation.
 * A statement that fails becomes a Database error, while one that finds no row to change is
 * refused through require_one.
 */
#include "app_server/storage/sqlite/import_publication.h"

#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::import_publication {

namespace {

template <class T>
using Result = std::expected<T, StorageError>;

// The cursor is compared with the digest itself, so no position has to be kept between calls: with
// digests a, b and c stored, cursor b yields c, and cursor c yields no row.
constexpr std::string_view next_content_sql =
    "SELECT content.content_json FROM conversation_import_asset_contents content JOIN conversation_imports ci ON "
    "ci.id=content.conversation_import_id WHERE ci.id=?1 AND ci.state='staging' AND content.digest_sha256>?2 "
    "ORDER BY content.digest_sha256 LIMIT 1";
// For an unknown turn or an import that is not staging the inner SELECT gives NULL, `id=NULL`
// matches nothing, and the count of 0 is what require_one refuses.
constexpr std::string_view prepare_interaction_sql =
    "UPDATE interactions SET graph_node_id=?1,completion_output_json=?2 WHERE id=(SELECT it.product_interaction_id "
    "FROM imported_turns it JOIN conversation_imports ci ON ci.id=it.conversation_import_id WHERE ci.id=?3 AND "
    "ci.state='staging' AND it.source_turn_id=?4)";
constexpr std::string_view prepare_imported_turn_sql =
    "UPDATE imported_turns SET source_completion_json=?1 WHERE conversation_import_id=?2 AND source_turn_id=?3 AND "
    "EXISTS(SELECT 1 FROM conversation_imports WHERE id=?2 AND state='staging')";
// Only accepted turns can hold publication back: a failed or stopped one may lack its graph node
// and output, and an import without turns passes this test.
constexpr std::string_view publish_sql =
    "UPDATE conversation_imports SET state='published',published_at=?1 WHERE id=?2 AND state='staging' AND "
    "source_sha256 LIKE 'sha256:%' AND NOT EXISTS(SELECT 1 FROM imported_turns it JOIN interactions i ON "
    "i.id=it.product_interaction_id WHERE it.conversation_import_id=?2 AND i.completion_status='accepted' AND "
    "(i.graph_node_id IS NULL OR i.completion_output_json IS NULL))";
// A published import keeps only the pictures its re-export needs: those its
// invocations and bound inputs pin, at any depth.
constexpr std::string_view prune_sql =
    "DELETE FROM conversation_import_asset_contents WHERE conversation_import_id=?1 AND digest_sha256 NOT IN "
    "(SELECT pins.value FROM conversation_imports imported,json_tree(imported.header_json,'$.invocations') pins "
    "WHERE imported.id=?1 AND pins.key='digestSha256' AND pins.type='text' UNION SELECT pins.value FROM "
    "conversation_imports imported,json_tree(imported.header_json,'$.boundInputs') pins WHERE imported.id=?1 AND "
    "pins.key='digestSha256' AND pins.type='text')";
constexpr std::string_view turn_not_staged = "conversation import turn is missing or not staged";
constexpr std::string_view import_incomplete = "conversation import is incomplete or not staged";

}  // namespace

Result<std::optional<conversation_export::ExportVisualAssetContent>> next_asset_content_on(
    vostrek::sqlite::Session& session, std::string_view import_id, std::string_view cursor) {
  auto statement = session.query(next_content_sql, import_id, cursor);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
  // The end of the walk and an import that is not staging look the same here: both give none, not
  // an error.
  if (!*row) return std::nullopt;
  auto content = conversation_imports::asset_content_from_row(**row);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::move(*content);
}

Result<void> prepare_turn_on(vostrek::sqlite::Session& session, const MaterializedTurn& turn) {
  auto interaction = session.execute(prepare_interaction_sql, turn.graph_node_id, turn.output_json, turn.import_id,
                                     turn.source_turn_id);
  if (!interaction) return std::unexpected(StorageError::database(std::move(interaction.error())));
  if (auto one = conversation_imports::require_one(*interaction, turn_not_staged); !one) return one;
  auto imported =
      session.execute(prepare_imported_turn_sql, turn.source_completion_json, turn.import_id, turn.source_turn_id);
  if (!imported) return std::unexpected(StorageError::database(std::move(imported.error())));
  // A refusal here comes after the interaction was already updated, so the caller has to roll back
  // to keep the two rows in step.
  return conversation_imports::require_one(*imported, turn_not_staged);
}

Result<void> publish_on(vostrek::sqlite::Session& session, std::string_view import_id, std::string_view published_at) {
  auto published = session.execute(publish_sql, published_at, import_id);
  if (!published) return std::unexpected(StorageError::database(std::move(published.error())));
  if (auto one = conversation_imports::require_one(*published, import_incomplete); !one) return one;
  // Pins are limited to text values, so the NOT IN list holds no NULL, which would stop every
  // delete. A header without pins leaves the list empty, and all contents of the import go.
  auto pruned = session.execute(prune_sql, import_id);
  if (!pruned) return std::unexpected(StorageError::database(std::move(pruned.error())));
  return {};
}

}  // namespace vostrek::app_server::storage::sqlite::import_publication
