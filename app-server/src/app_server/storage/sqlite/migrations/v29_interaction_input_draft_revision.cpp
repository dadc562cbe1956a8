/*
 * Adds a nullable draft revision to interactions; rows that already exist read NULL, so readers
 * must accept its absence.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v29_interaction_input_draft_revision() {
  return {29, "interaction input draft revision", R"sql(
ALTER TABLE interactions ADD COLUMN input_draft_revision INTEGER;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
