/*
 * Lets a node lease an action, the mark that live_answers::started_by_invocation looks for.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v05_interaction_action_leases() {
  // The CHECK compares two null tests, so both lease columns are set or neither; the partial index
  // limits an action to one leasing node.
  return {5, "interaction action leases", R"sql(
ALTER TABLE nodes ADD COLUMN leased_action_id INTEGER REFERENCES actions (id);
ALTER TABLE nodes ADD COLUMN lease_source_interaction_id INTEGER REFERENCES nodes (id)
  CHECK ((leased_action_id IS NULL) = (lease_source_interaction_id IS NULL));

CREATE UNIQUE INDEX nodes_unique_leased_action ON nodes (leased_action_id)
  WHERE leased_action_id IS NOT NULL;
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
