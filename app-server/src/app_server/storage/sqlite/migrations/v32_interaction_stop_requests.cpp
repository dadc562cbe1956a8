/*
 * Stores at most one stop request per interaction, with an optional error text, and drops it when
 * the interaction is deleted.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v32_interaction_stop_requests() {
  return {32, "interaction stop requests", R"sql(
CREATE TABLE interaction_stop_requests (
  interaction_id INTEGER PRIMARY KEY NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  error TEXT
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
