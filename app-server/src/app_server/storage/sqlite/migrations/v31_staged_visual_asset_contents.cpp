/*
 * Moves visual asset contents out of each import's header JSON into a table keyed by import and
 * digest.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v31_staged_visual_asset_contents() {
  // The copy must run before json_remove, which deletes the source array. Headers that are not
  // valid JSON are left alone, and a digest repeated within one import keeps a single row. An
  // entry without digestSha256 would break the NOT NULL rule and fail the migration.
  return {31, "staged visual asset contents", R"sql(
CREATE TABLE conversation_import_asset_contents (
  conversation_import_id TEXT NOT NULL REFERENCES conversation_imports (id) ON DELETE CASCADE,
  digest_sha256 TEXT NOT NULL,
  content_json TEXT NOT NULL,
  PRIMARY KEY (conversation_import_id, digest_sha256)
);

INSERT INTO conversation_import_asset_contents (conversation_import_id, digest_sha256, content_json)
  SELECT imports.id, json_extract(contents.value, '$.digestSha256'), contents.value
  FROM conversation_imports AS imports, json_each(imports.header_json, '$.visualAssetContents') AS contents
  WHERE json_valid(imports.header_json)
  ON CONFLICT (conversation_import_id, digest_sha256) DO NOTHING;

UPDATE conversation_imports SET header_json = json_remove(header_json, '$.visualAssetContents')
  WHERE json_valid(header_json) AND json_type(header_json, '$.visualAssetContents') IS NOT NULL;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
