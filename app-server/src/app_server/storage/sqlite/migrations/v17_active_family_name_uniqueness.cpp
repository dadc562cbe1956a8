/*
 * Limits unique family names to active families, so a tombstoned family's name can be reused. The
 * old index goes first because its replacement takes the same name.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v17_active_family_name_uniqueness() {
  return {17, "active family name uniqueness", R"sql(
DROP INDEX model_families_name_nocase;
CREATE UNIQUE INDEX model_families_name_nocase ON model_families (name COLLATE NOCASE)
  WHERE lifecycle_state = 'active';
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
