/*
 * Gives completions a numbered history: completion_states holds the head state of an interaction,
 * current_revisions its steps, and graph_projection_outbox an ordered list of events that point at
 * those steps. It also adds published_revision columns, a table of authorities and a one-row
 * feature config with its flags at 0. Existing completions are converted when their root action is
 * an accepted navigate action that expands to a layer; others get no row in the new tables.
 * completion_states is filled first because the later backfills read from it and their foreign
 * keys refer to it.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// A succeeded state needs a final layer, and a current layer that differs from it is refused;
// other states have no final layer. Stopped and failed states need a safe_reason, which active and
// succeeded ones must leave NULL. Revision 0 is the initial step, without base or operation key.
// Later steps need a key and build on the step before, so revision 3 with base 1 is refused. A key
// can be used once per interaction, which keeps a repeated operation from adding a second
// revision. The outbox takes one event per revision, and that revision must already exist.
sqlite::Migration v11_temporal_completions() {
  // Take a completion whose root action targets layer 40. Its state becomes succeeded with head
  // revision 1 and layer 40 as both current and final. Revision 0 is written as active with no
  // layer, then revision 1 as a return to layer 40 with base 0. The outbox gets one 'returned'
  // event for revision 1 and none for revision 0. All converted rows share one operation key,
  // which is allowed because keys are unique per interaction. Their authority has author_eligible
  // at 0. Sorting the outbox insert makes the sequence follow interaction ids.
  return {11, "temporal completions", R"sql(
ALTER TABLE nodes ADD COLUMN published_revision INTEGER
  CHECK (published_revision IS NULL OR published_revision > 0);
ALTER TABLE edges ADD COLUMN published_revision INTEGER
  CHECK (published_revision IS NULL OR published_revision > 0);
ALTER TABLE layers ADD COLUMN published_revision INTEGER
  CHECK (published_revision IS NULL OR published_revision > 0);
ALTER TABLE actions ADD COLUMN published_revision INTEGER
  CHECK (published_revision IS NULL OR published_revision > 0);

CREATE TABLE completion_states (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('active', 'succeeded', 'stopped', 'failed')),
  head_revision INTEGER NOT NULL CHECK (head_revision >= 0),
  current_layer_id INTEGER REFERENCES layers (id),
  final_layer_id INTEGER REFERENCES layers (id),
  safe_reason TEXT,
  temporal_config_version INTEGER NOT NULL DEFAULT 1 CHECK (temporal_config_version > 0),
  temporal_schema_read INTEGER NOT NULL DEFAULT 0 CHECK (temporal_schema_read IN (0, 1)),
  temporal_root_current_write INTEGER NOT NULL DEFAULT 0 CHECK (temporal_root_current_write IN (0, 1)),
  temporal_projection_ui INTEGER NOT NULL DEFAULT 0 CHECK (temporal_projection_ui IN (0, 1)),
  temporal_invoke_resolution INTEGER NOT NULL DEFAULT 0 CHECK (temporal_invoke_resolution IN (0, 1)),
  temporal_provider_recursion INTEGER NOT NULL DEFAULT 0 CHECK (temporal_provider_recursion IN (0, 1)),
  CHECK ((lifecycle = 'succeeded' AND final_layer_id IS NOT NULL AND current_layer_id = final_layer_id)
      OR (lifecycle <> 'succeeded' AND final_layer_id IS NULL)),
  CHECK ((lifecycle IN ('stopped', 'failed') AND safe_reason IS NOT NULL)
      OR (lifecycle IN ('active', 'succeeded') AND safe_reason IS NULL))
);

CREATE TABLE current_revisions (
  interaction_node_id INTEGER NOT NULL REFERENCES completion_states (interaction_node_id),
  revision INTEGER NOT NULL CHECK (revision >= 0),
  transition TEXT NOT NULL CHECK (transition IN ('initial', 'advance', 'return', 'stop', 'fail')),
  base_revision INTEGER CHECK (base_revision IS NULL OR base_revision >= 0),
  current_layer_id INTEGER REFERENCES layers (id),
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('active', 'succeeded', 'stopped', 'failed')),
  operation_key TEXT,
  request_digest TEXT,
  snapshot_digest TEXT,
  safe_reason TEXT,
  PRIMARY KEY (interaction_node_id, revision),
  UNIQUE (interaction_node_id, operation_key),
  CHECK ((revision = 0 AND transition = 'initial' AND base_revision IS NULL AND operation_key IS NULL)
      OR (revision > 0 AND transition <> 'initial' AND base_revision = revision - 1
          AND operation_key IS NOT NULL))
);

CREATE TABLE completion_authorities (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES completion_states (interaction_node_id),
  author_eligible INTEGER NOT NULL CHECK (author_eligible IN (0, 1)),
  read_entitlement TEXT NOT NULL,
  read_entitlement_digest TEXT NOT NULL,
  authority_epoch INTEGER NOT NULL DEFAULT 0 CHECK (authority_epoch >= 0)
);

CREATE TABLE graph_projection_outbox (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  interaction_node_id INTEGER NOT NULL REFERENCES completion_states (interaction_node_id),
  revision INTEGER NOT NULL,
  event_kind TEXT NOT NULL CHECK (event_kind IN ('initialized', 'advanced', 'returned', 'stopped', 'failed')),
  UNIQUE (interaction_node_id, revision),
  FOREIGN KEY (interaction_node_id, revision) REFERENCES current_revisions (interaction_node_id, revision)
);

CREATE INDEX graph_projection_outbox_completion ON graph_projection_outbox (interaction_node_id, sequence);

CREATE TABLE temporal_feature_config (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  config_version INTEGER NOT NULL CHECK (config_version > 0),
  schema_read INTEGER NOT NULL CHECK (schema_read IN (0, 1)),
  root_current_write INTEGER NOT NULL CHECK (root_current_write IN (0, 1)),
  projection_ui INTEGER NOT NULL CHECK (projection_ui IN (0, 1)),
  invoke_resolution INTEGER NOT NULL CHECK (invoke_resolution IN (0, 1)),
  provider_recursion INTEGER NOT NULL CHECK (provider_recursion IN (0, 1))
);

-- Completions accepted before currents existed become succeeded currents
-- that returned once to the layer their root action expands to.
INSERT INTO completion_states (interaction_node_id, lifecycle, head_revision, current_layer_id, final_layer_id)
SELECT c.interaction_node_id, 'succeeded', 1, a.target_layer_id, a.target_layer_id
FROM completions c
JOIN actions a ON a.id = c.root_action_id
WHERE a.state = 'accepted'
  AND a.kind = 'navigate'
  AND a.relation = 'expand'
  AND a.target_layer_id IS NOT NULL
ORDER BY c.interaction_node_id;

INSERT INTO current_revisions
  (interaction_node_id, revision, transition, base_revision, current_layer_id, lifecycle,
   operation_key, request_digest, snapshot_digest, safe_reason)
SELECT interaction_node_id, 0, 'initial', NULL, NULL, 'active', NULL, NULL, NULL, NULL
FROM completion_states
ORDER BY interaction_node_id;

INSERT INTO current_revisions
  (interaction_node_id, revision, transition, base_revision, current_layer_id, lifecycle,
   operation_key, request_digest, snapshot_digest, safe_reason)
SELECT interaction_node_id, 1, 'return', 0, current_layer_id, 'succeeded',
       'legacy-flat-return', 'legacy-flat-return', 'legacy-accepted-closure', NULL
FROM completion_states
ORDER BY interaction_node_id;

INSERT INTO completion_authorities
  (interaction_node_id, author_eligible, read_entitlement, read_entitlement_digest, authority_epoch)
SELECT interaction_node_id, 0, 'imported-or-legacy-read-only', 'legacy', 0
FROM completion_states
ORDER BY interaction_node_id;

INSERT INTO graph_projection_outbox (interaction_node_id, revision, event_kind)
SELECT interaction_node_id, 1, 'returned'
FROM completion_states
ORDER BY interaction_node_id;

INSERT INTO temporal_feature_config
  (singleton, config_version, schema_read, root_current_write, projection_ui, invoke_resolution, provider_recursion)
VALUES (1, 1, 0, 0, 0, 0, 0);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
