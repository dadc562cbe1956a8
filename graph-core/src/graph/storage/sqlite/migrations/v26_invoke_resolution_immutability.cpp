/*
 * Aborts updates and deletes on invoke_resolution_transitions.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// The action reference does not cascade, so with foreign keys enforced an action that has a row
// here cannot be deleted.
sqlite::Migration v26_invoke_resolution_immutability() {
  return {26, "invoke resolution immutability", R"sql(
CREATE TRIGGER invoke_resolution_no_update
BEFORE UPDATE ON invoke_resolution_transitions
BEGIN
  SELECT RAISE(ABORT, 'immutable_invoke_resolution');
END;

CREATE TRIGGER invoke_resolution_no_delete
BEFORE DELETE ON invoke_resolution_transitions
BEGIN
  SELECT RAISE(ABORT, 'immutable_invoke_resolution');
END;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
