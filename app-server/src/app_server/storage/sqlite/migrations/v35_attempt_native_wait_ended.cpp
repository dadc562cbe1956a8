/*
 * Adds a nullable end time for an attempt's native wait; existing attempts start with NULL,
 * meaning no end is recorded.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v35_attempt_native_wait_ended() {
  return {35, "attempt native wait ended", R"sql(
ALTER TABLE interaction_attempts ADD COLUMN native_wait_ended_at TEXT;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
