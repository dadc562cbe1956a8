/*
 * Adds thread icons that can be set once. The null-aware comparison allows NULL to become a value
 * and the same value to be rewritten, but aborts a change or a reset to NULL.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v41_thread_icons() {
  return {41, "thread icons", R"sql(
ALTER TABLE threads ADD COLUMN icon TEXT;
ALTER TABLE threads ADD COLUMN icon_selection_eligible INTEGER NOT NULL DEFAULT 0
  CHECK (icon_selection_eligible IN (0, 1));

CREATE TRIGGER thread_icon_write_once BEFORE UPDATE OF icon ON threads
WHEN OLD.icon IS NOT NULL AND NEW.icon IS NOT OLD.icon
BEGIN
  SELECT RAISE(ABORT, 'thread icon is immutable');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
