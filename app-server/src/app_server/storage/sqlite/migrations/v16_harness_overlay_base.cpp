/*
 * Stores a runtime configuration revision and digest beside the harness's own pair, so that v21
 * can copy them back when it discards modified rules.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v16_harness_overlay_base() {
  return {16, "harness overlay base", R"sql(
ALTER TABLE product_harnesses ADD COLUMN runtime_configuration_revision INTEGER NOT NULL DEFAULT 1
  CHECK (runtime_configuration_revision > 0);
ALTER TABLE product_harnesses ADD COLUMN runtime_configuration_digest TEXT NOT NULL DEFAULT '';
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
