/*
 * Adds presentation columns to actions; existing rows become 'pill', as SQLite requires a non-null
 * default for a NOT NULL column added later.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v02_action_presentation() {
  return {2, "action presentation", R"sql(
ALTER TABLE actions ADD COLUMN variant TEXT NOT NULL DEFAULT 'pill'
  CHECK (variant IN ('chip', 'pill', 'wide', 'card'));
ALTER TABLE actions ADD COLUMN icon TEXT;
ALTER TABLE actions ADD COLUMN description TEXT;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
