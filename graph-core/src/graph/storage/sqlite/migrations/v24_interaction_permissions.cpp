/*
 * Creates a one-row enabled flag that starts at 0, a table of permission descriptions per
 * interaction, and a table linking an action to an interaction and a target layer.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// The trigger blocks updates only; v25 adds the delete guard. In invoke_resolution_transitions an
// action and an interaction can each appear once, so they pair one to one.
sqlite::Migration v24_interaction_permissions() {
  return {24, "interaction permissions", R"sql(
CREATE TABLE interaction_permission_config (
  singleton INTEGER PRIMARY KEY CHECK (singleton=1),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
);

INSERT INTO interaction_permission_config (singleton, enabled) VALUES (1, 0);

-- No backfill: an interaction without a row keeps the legacy authority.
CREATE TABLE interaction_permissions (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  description TEXT NOT NULL
);

CREATE TRIGGER interaction_permissions_immutable
BEFORE UPDATE ON interaction_permissions
BEGIN
  SELECT RAISE(ABORT, 'immutable_interaction_permissions');
END;

CREATE TABLE invoke_resolution_transitions (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id),
  interaction_node_id INTEGER NOT NULL UNIQUE REFERENCES nodes (id),
  target_layer_id INTEGER NOT NULL REFERENCES layers (id)
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
