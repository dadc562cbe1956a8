/*
 * Checks that six foreign keys refer to actions after the v12 rebuild, and leaves no lasting
 * change to the schema.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v15_repair_input_action_foreign_keys() {
  // A reference counts when its column has one foreign key and that key names actions. If five of
  // six pass, the CASE yields 0 and the CHECK rejects the insert. The temporary table is needed
  // because RAISE works only inside triggers.
  return {15, "repair input action foreign keys", R"sql(
-- The rebuild of actions must have left each of these references pointing
-- at actions, exactly once; a 0 here fails the migration.
CREATE TEMP TABLE action_foreign_key_check (intact INTEGER NOT NULL CHECK (intact = 1));

INSERT INTO temp.action_foreign_key_check (intact)
SELECT CASE WHEN count(*) = 6 THEN 1 ELSE 0 END
FROM (
  VALUES ('nodes', 'leased_action_id'),
         ('layer_actions', 'action_id'),
         ('completions', 'root_action_id'),
         ('interaction_context_actions', 'action_id'),
         ('input_action_payloads', 'action_id'),
         ('interaction_input_children', 'action_id')
) AS expected
WHERE (SELECT count(*) FROM pragma_foreign_key_list(expected.column1) fk
       WHERE fk."from" = expected.column2) = 1
  AND (SELECT fk."table" FROM pragma_foreign_key_list(expected.column1) fk
       WHERE fk."from" = expected.column2) = 'actions';

DROP TABLE temp.action_foreign_key_check;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
