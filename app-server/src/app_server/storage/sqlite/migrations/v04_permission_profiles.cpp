/*
 * Adds permission profiles to threads and interactions, then moves the rows of two harness
 * configurations from the default to 'full'.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v04_permission_profiles() {
  // The threads are updated first because the second UPDATE finds its interactions through threads
  // already set to 'full'. In the other order it would match none, and they would stay 'auto'.
  return {4, "permission profiles", R"sql(
ALTER TABLE threads ADD COLUMN permission_profile_id TEXT NOT NULL DEFAULT 'auto';

ALTER TABLE interactions ADD COLUMN permission_profile_id TEXT NOT NULL DEFAULT 'auto';
ALTER TABLE interactions ADD COLUMN effective_execution_digest TEXT;
ALTER TABLE interactions ADD COLUMN effective_permission_receipt_json TEXT;

UPDATE threads SET permission_profile_id = 'full'
  WHERE harness_configuration_name IN ('olvex-agent-basic', 'olvex-agent-deep');
UPDATE interactions SET permission_profile_id = 'full'
  WHERE thread_id IN (SELECT id FROM threads WHERE permission_profile_id = 'full');
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
