/*
 * Gives each provider a connection generation that starts at 1, also for existing rows, and can
 * never be stored below 1.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v36_provider_connection_generation() {
  return {36, "provider connection generation", R"sql(
ALTER TABLE model_providers ADD COLUMN connection_generation INTEGER NOT NULL DEFAULT 1
  CHECK (connection_generation >= 1);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
