/*
 * Blocks DELETE statements on interaction_permissions, adding to the update guard from v24 and
 * raising the same error text.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v25_permission_delete_guard() {
  return {25, "permission delete guard", R"sql(
CREATE TRIGGER interaction_permissions_no_delete
BEFORE DELETE ON interaction_permissions
BEGIN
  SELECT RAISE(ABORT, 'immutable_interaction_permissions');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
