/*
 * Adds a flag marking harnesses with modified model rules; v21 later uses it to choose which rules
 * to clear.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v14_editable_harness_model_rules() {
  return {14, "editable harness model rules", R"sql(
ALTER TABLE product_harnesses ADD COLUMN model_rules_modified INTEGER NOT NULL DEFAULT 0
  CHECK (model_rules_modified IN (0, 1));
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
