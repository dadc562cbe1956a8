/*
 * Deletes asset content once nothing refers to it, by a trigger for later deletes and one sweep
 * for existing leftovers.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// The trigger runs after the delete, so the removed row no longer counts. Deletes cascading from a
// node fire it too.
sqlite::Migration v20_reclaim_detail_asset_content() {
  return {20, "reclaim detail asset content", R"sql(
CREATE INDEX authored_detail_assets_digest ON authored_detail_assets (digest_sha256);

CREATE TRIGGER reclaim_deleted_detail_asset_content
AFTER DELETE ON authored_detail_assets
WHEN NOT EXISTS (SELECT 1 FROM authored_detail_assets WHERE digest_sha256 = OLD.digest_sha256)
BEGIN
  DELETE FROM authored_detail_asset_contents WHERE digest_sha256 = OLD.digest_sha256;
END;

DELETE FROM authored_detail_asset_contents
WHERE NOT EXISTS (
  SELECT 1 FROM authored_detail_assets asset
  WHERE asset.digest_sha256 = authored_detail_asset_contents.digest_sha256);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
