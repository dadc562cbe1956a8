#include "graph/storage/sqlite/migrations.h"

// Each text below is fixed once released: stores record its SHA-384, and a
// single changed byte makes them refuse to open. Add new versions; never
// edit an old one, not even its white space.

namespace vostrek::graph::storage {

namespace {

std::vector<sqlite::Migration> build() {
  std::vector<sqlite::Migration> list;
  list.reserve(39);

  list.push_back({1, "graph schema", R"sql(
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL CHECK (thread_id > 0),
  kind TEXT NOT NULL,
  icon TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('draft', 'accepted', 'stopped')),
  owner_interaction_id INTEGER REFERENCES nodes (id),
  client_key TEXT,
  UNIQUE (owner_interaction_id, client_key)
);

CREATE TABLE edges (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL CHECK (thread_id > 0),
  left_id INTEGER NOT NULL REFERENCES nodes (id),
  right_id INTEGER NOT NULL REFERENCES nodes (id),
  state TEXT NOT NULL CHECK (state IN ('draft', 'accepted', 'stopped')),
  owner_interaction_id INTEGER NOT NULL REFERENCES nodes (id),
  client_key TEXT NOT NULL,
  UNIQUE (owner_interaction_id, client_key),
  CHECK (left_id < right_id)
);

CREATE TABLE layers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL CHECK (thread_id > 0),
  state TEXT NOT NULL CHECK (state IN ('draft', 'accepted', 'stopped')),
  owner_interaction_id INTEGER NOT NULL REFERENCES nodes (id),
  client_key TEXT NOT NULL,
  UNIQUE (owner_interaction_id, client_key)
);

CREATE TABLE layer_nodes (
  layer_id INTEGER NOT NULL REFERENCES layers (id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL REFERENCES nodes (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (layer_id, node_id),
  UNIQUE (layer_id, position)
);

CREATE TABLE layer_edges (
  layer_id INTEGER NOT NULL REFERENCES layers (id) ON DELETE CASCADE,
  edge_id INTEGER NOT NULL REFERENCES edges (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (layer_id, edge_id),
  UNIQUE (layer_id, position)
);

CREATE TABLE actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL CHECK (thread_id > 0),
  source_node_id INTEGER NOT NULL REFERENCES nodes (id),
  kind TEXT NOT NULL CHECK (kind IN ('navigate', 'invoke')),
  label TEXT NOT NULL,
  target_layer_id INTEGER REFERENCES layers (id),
  interaction_text TEXT,
  response INTEGER NOT NULL DEFAULT 0 CHECK (response IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('draft', 'accepted', 'stopped')),
  owner_interaction_id INTEGER NOT NULL REFERENCES nodes (id),
  client_key TEXT NOT NULL,
  UNIQUE (owner_interaction_id, source_node_id, client_key)
);

CREATE TABLE layer_actions (
  layer_id INTEGER NOT NULL REFERENCES layers (id) ON DELETE CASCADE,
  action_id INTEGER NOT NULL REFERENCES actions (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (layer_id, action_id),
  UNIQUE (layer_id, position)
);

CREATE TABLE completions (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  root_action_id INTEGER NOT NULL UNIQUE REFERENCES actions (id)
);

CREATE INDEX nodes_project ON nodes (project_id);
CREATE INDEX nodes_thread ON nodes (thread_id);
CREATE INDEX edges_endpoints ON edges (project_id, thread_id, left_id, right_id);
CREATE UNIQUE INDEX accepted_project_edges ON edges (project_id, left_id, right_id)
  WHERE state = 'accepted' AND project_id IS NOT NULL;
CREATE UNIQUE INDEX accepted_standalone_edges ON edges (thread_id, left_id, right_id)
  WHERE state = 'accepted' AND project_id IS NULL;
CREATE INDEX actions_source ON actions (project_id, thread_id, source_node_id);
)sql"});

  list.push_back({2, "action presentation", R"sql(
ALTER TABLE actions ADD COLUMN variant TEXT NOT NULL DEFAULT 'pill'
  CHECK (variant IN ('chip', 'pill', 'wide', 'card'));
ALTER TABLE actions ADD COLUMN icon TEXT;
ALTER TABLE actions ADD COLUMN description TEXT;
)sql"});

  list.push_back({3, "navigation relations", R"sql(
ALTER TABLE actions ADD COLUMN source_layer_id INTEGER REFERENCES layers (id);
ALTER TABLE actions ADD COLUMN relation TEXT CHECK (relation IS NULL OR relation IN ('expand', 'reference'));

UPDATE actions SET relation = 'expand' WHERE kind = 'navigate';

-- An action shown in several layers was authored in the earliest of them.
UPDATE actions
SET source_layer_id = (SELECT min(la.layer_id) FROM layer_actions la WHERE la.action_id = actions.id)
WHERE source_node_id <> owner_interaction_id;

CREATE INDEX actions_source_layer ON actions (owner_interaction_id, source_layer_id);
CREATE INDEX actions_target_relation ON actions (owner_interaction_id, target_layer_id, relation);
)sql"});

  list.push_back({4, "imported conversations", R"sql(
CREATE TABLE graph_imports (
  import_id TEXT PRIMARY KEY NOT NULL,
  source_sha256 TEXT NOT NULL,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL UNIQUE CHECK (thread_id > 0),
  created_at TEXT NOT NULL
);

CREATE TABLE graph_import_turns (
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  source_turn_id TEXT NOT NULL,
  turn_json TEXT NOT NULL,
  PRIMARY KEY (import_id, position),
  UNIQUE (import_id, source_turn_id)
);
)sql"});

  list.push_back({5, "interaction action leases", R"sql(
ALTER TABLE nodes ADD COLUMN leased_action_id INTEGER REFERENCES actions (id);
ALTER TABLE nodes ADD COLUMN lease_source_interaction_id INTEGER REFERENCES nodes (id)
  CHECK ((leased_action_id IS NULL) = (lease_source_interaction_id IS NULL));

CREATE UNIQUE INDEX nodes_unique_leased_action ON nodes (leased_action_id)
  WHERE leased_action_id IS NOT NULL;
)sql"});

  list.push_back({6, "layer layout", R"sql(
ALTER TABLE layers ADD COLUMN layout_schema_version INTEGER
  CHECK (layout_schema_version IS NULL OR layout_schema_version > 0);

CREATE TABLE layer_placements (
  layer_id INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  x REAL NOT NULL CHECK (typeof(x) IN ('real', 'integer') AND x >= 0 AND x <= 1),
  y REAL NOT NULL CHECK (typeof(y) IN ('real', 'integer') AND y >= 0 AND y <= 1),
  PRIMARY KEY (layer_id, node_id),
  UNIQUE (layer_id, position),
  FOREIGN KEY (layer_id, node_id) REFERENCES layer_nodes (layer_id, node_id) ON DELETE CASCADE
);
)sql"});

  list.push_back({7, "active root action guard", R"sql(
CREATE TRIGGER actions_one_active_root_insert
BEFORE INSERT ON actions
WHEN NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TRIGGER actions_one_active_root_update
BEFORE UPDATE OF owner_interaction_id, source_node_id, source_layer_id, state ON actions
WHEN NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.id <> OLD.id
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;
)sql"});

  list.push_back({8, "interaction context actions", R"sql(
ALTER TABLE actions ADD COLUMN type_id TEXT NOT NULL DEFAULT 'graph.action'
  CHECK (type_id IN ('graph.action', 'interaction.context'));

CREATE TABLE interaction_context_actions (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id) ON DELETE CASCADE,
  interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  target_node_id INTEGER NOT NULL REFERENCES nodes (id),
  source_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  source_layer_id INTEGER NOT NULL,
  UNIQUE (action_id, target_node_id),
  FOREIGN KEY (source_layer_id, target_node_id) REFERENCES layer_nodes (layer_id, node_id)
);

CREATE UNIQUE INDEX interaction_context_one_target_per_interaction
  ON interaction_context_actions (interaction_node_id, target_node_id);

CREATE TABLE interaction_context_annotations (
  action_id INTEGER NOT NULL REFERENCES interaction_context_actions (action_id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  text TEXT NOT NULL CHECK (length(trim(text)) > 0),
  PRIMARY KEY (action_id, position)
);

-- Context actions are not root actions of their interaction.
DROP TRIGGER actions_one_active_root_insert;
DROP TRIGGER actions_one_active_root_update;

CREATE TRIGGER actions_one_active_root_insert
BEFORE INSERT ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TRIGGER actions_one_active_root_update
BEFORE UPDATE OF owner_interaction_id, source_node_id, source_layer_id, state, type_id ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.id <> OLD.id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;
)sql"});

  list.push_back({9, "interaction input identity", R"sql(
ALTER TABLE nodes ADD COLUMN input_identity TEXT;
ALTER TABLE nodes ADD COLUMN input_digest TEXT;

CREATE TRIGGER interaction_input_identity_pair_insert
BEFORE INSERT ON nodes
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE TRIGGER interaction_input_identity_pair_update
BEFORE UPDATE OF input_identity, input_digest ON nodes
WHEN (NEW.input_identity IS NULL) <> (NEW.input_digest IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_identity_pair_required');
END;

CREATE UNIQUE INDEX interaction_input_identity ON nodes (thread_id, input_identity)
  WHERE input_identity IS NOT NULL;

ALTER TABLE interaction_context_actions ADD COLUMN position INTEGER
  CHECK (position IS NULL OR position >= 0);

-- Existing contexts are numbered 0, 1, 2, ... in action id order.
UPDATE interaction_context_actions
SET position = (
  SELECT count(*) FROM interaction_context_actions earlier
  WHERE earlier.interaction_node_id = interaction_context_actions.interaction_node_id
    AND earlier.action_id < interaction_context_actions.action_id);

CREATE UNIQUE INDEX interaction_context_position
  ON interaction_context_actions (interaction_node_id, position);
)sql"});

  list.push_back({10, "personal presentation attachments", R"sql(
CREATE TABLE personal_presentation_profiles (
  thread_id INTEGER PRIMARY KEY CHECK (thread_id > 0)
);

CREATE TABLE personal_presentation_versions (
  version_interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  profile_thread_id INTEGER NOT NULL REFERENCES personal_presentation_profiles (thread_id),
  root_layer_id INTEGER NOT NULL UNIQUE REFERENCES layers (id),
  retired INTEGER NOT NULL DEFAULT 0 CHECK (retired IN (0, 1))
);

CREATE TABLE personal_presentation_attachments (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  version_interaction_node_id INTEGER NOT NULL
    REFERENCES personal_presentation_versions (version_interaction_node_id),
  root_layer_id INTEGER NOT NULL REFERENCES layers (id),
  UNIQUE (interaction_node_id, version_interaction_node_id),
  UNIQUE (interaction_node_id, root_layer_id)
);

CREATE INDEX personal_presentation_attachment_versions
  ON personal_presentation_attachments (version_interaction_node_id);
)sql"});

  list.push_back({11, "temporal completions", R"sql(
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
)sql"});

  // Stores older than this one reach it with foreign keys switched off by
  // the store's runner; the PRAGMAs here are inert inside the transaction.
  list.push_back({12, "input actions", R"sql(PRAGMA foreign_keys=OFF;

CREATE TABLE actions_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER CHECK (project_id IS NULL OR project_id > 0),
  thread_id INTEGER NOT NULL CHECK (thread_id > 0),
  source_node_id INTEGER NOT NULL REFERENCES nodes (id),
  kind TEXT NOT NULL CHECK (kind IN ('navigate', 'invoke', 'input')),
  label TEXT NOT NULL,
  target_layer_id INTEGER REFERENCES layers (id),
  interaction_text TEXT,
  response INTEGER NOT NULL DEFAULT 0 CHECK (response IN (0, 1)),
  state TEXT NOT NULL CHECK (state IN ('draft', 'accepted', 'stopped')),
  owner_interaction_id INTEGER NOT NULL REFERENCES nodes (id),
  client_key TEXT NOT NULL,
  variant TEXT NOT NULL DEFAULT 'pill' CHECK (variant IN ('chip', 'pill', 'wide', 'card')),
  icon TEXT,
  description TEXT,
  source_layer_id INTEGER REFERENCES layers (id),
  relation TEXT CHECK (relation IS NULL OR relation IN ('expand', 'reference')),
  type_id TEXT NOT NULL DEFAULT 'graph.action' CHECK (type_id IN ('graph.action', 'interaction.context')),
  published_revision INTEGER CHECK (published_revision IS NULL OR published_revision > 0),
  UNIQUE (owner_interaction_id, source_node_id, client_key)
);

INSERT INTO actions_new
  (id, project_id, thread_id, source_node_id, kind, label, target_layer_id, interaction_text, response,
   state, owner_interaction_id, client_key, variant, icon, description, source_layer_id, relation,
   type_id, published_revision)
SELECT id, project_id, thread_id, source_node_id, kind, label, target_layer_id, interaction_text, response,
       state, owner_interaction_id, client_key, variant, icon, description, source_layer_id, relation,
       type_id, published_revision
FROM actions
ORDER BY id;

-- Keep the high-water mark, so ids of deleted actions are never handed out again.
DELETE FROM sqlite_sequence WHERE name = 'actions_new';
INSERT INTO sqlite_sequence (name, seq) SELECT 'actions_new', seq FROM sqlite_sequence WHERE name = 'actions';

-- The new table takes the old one's name, so references to actions stay valid.
DROP TABLE actions;
ALTER TABLE actions_new RENAME TO actions;

CREATE INDEX actions_source ON actions (project_id, thread_id, source_node_id);
CREATE INDEX actions_source_layer ON actions (owner_interaction_id, source_layer_id);
CREATE INDEX actions_target_relation ON actions (owner_interaction_id, target_layer_id, relation);

CREATE TRIGGER actions_one_active_root_insert
BEFORE INSERT ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TRIGGER actions_one_active_root_update
BEFORE UPDATE OF owner_interaction_id, source_node_id, source_layer_id, state, type_id ON actions
WHEN NEW.type_id <> 'interaction.context'
  AND NEW.state IN ('draft', 'accepted')
  AND NEW.source_node_id = NEW.owner_interaction_id
  AND NEW.source_layer_id IS NULL
  AND EXISTS (
    SELECT 1 FROM actions a
    WHERE a.owner_interaction_id = NEW.owner_interaction_id
      AND a.id <> OLD.id
      AND a.type_id <> 'interaction.context'
      AND a.state IN ('draft', 'accepted')
      AND a.source_node_id = a.owner_interaction_id
      AND a.source_layer_id IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'root_action_already_exists');
END;

CREATE TABLE input_action_payloads (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id) ON DELETE CASCADE,
  control TEXT NOT NULL CHECK (control IN ('text', 'single_select', 'multi_select')),
  prompt TEXT NOT NULL,
  options_json TEXT NOT NULL,
  minimum_selections INTEGER CHECK (minimum_selections IS NULL OR minimum_selections > 0)
);

-- actions.* so that columns added later show up here too.
CREATE VIEW action_records AS
SELECT actions.*,
       payload.control AS input_control,
       payload.prompt AS input_prompt,
       payload.options_json AS input_options_json,
       payload.minimum_selections AS input_minimum_selections
FROM actions
LEFT JOIN input_action_payloads payload ON payload.action_id = actions.id;

PRAGMA foreign_keys=ON;)sql"});

  list.push_back({13, "interaction input children", R"sql(
CREATE TABLE interaction_input_children (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  presenting_interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  presenting_layer_id INTEGER NOT NULL REFERENCES layers (id),
  action_id INTEGER NOT NULL REFERENCES actions (id),
  source_node_id INTEGER NOT NULL REFERENCES nodes (id),
  action_snapshot_json TEXT NOT NULL,
  value_snapshot_json TEXT NOT NULL,
  attempt_key TEXT NOT NULL,
  authority_digest TEXT NOT NULL,
  semantic_digest TEXT NOT NULL,
  UNIQUE (parent_interaction_node_id, position),
  UNIQUE (parent_interaction_node_id, presenting_interaction_node_id, presenting_layer_id, action_id)
);

CREATE INDEX interaction_input_children_parent ON interaction_input_children (parent_interaction_node_id);
CREATE INDEX interaction_input_children_provenance
  ON interaction_input_children (presenting_interaction_node_id, presenting_layer_id, action_id);

CREATE TRIGGER interaction_input_children_immutable_update
BEFORE UPDATE ON interaction_input_children
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;

CREATE TRIGGER interaction_input_children_immutable_delete
BEFORE DELETE ON interaction_input_children
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;
)sql"});

  list.push_back({14, "imported input children", R"sql(
DROP TRIGGER interaction_input_children_immutable_delete;

-- Removing an imported conversation takes its submitted inputs with it.
CREATE TRIGGER interaction_input_children_immutable_delete
BEFORE DELETE ON interaction_input_children
WHEN NOT EXISTS (
  SELECT 1 FROM nodes n
  JOIN graph_imports g ON g.thread_id = n.thread_id
  WHERE n.id = OLD.parent_interaction_node_id)
BEGIN
  SELECT RAISE(ABORT, 'interaction_input_child_immutable');
END;
)sql"});

  list.push_back({15, "repair input action foreign keys", R"sql(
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
)sql"});

  list.push_back({16, "search index", R"sql(
CREATE TABLE search_index_targets (
  target_kind TEXT NOT NULL CHECK (target_kind IN ('project', 'thread')),
  target_id INTEGER NOT NULL CHECK (target_id > 0),
  revision INTEGER NOT NULL CHECK (revision > 0),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (target_kind, target_id)
);

CREATE TABLE search_index_versions (
  component TEXT PRIMARY KEY NOT NULL
    CHECK (component IN ('engine', 'storage_format', 'vostrek_schema', 'query_contract', 'derived_index')),
  version TEXT NOT NULL
);
)sql"});

  list.push_back({17, "authored node details", R"sql(
ALTER TABLE nodes ADD COLUMN authored_detail TEXT
  CHECK (authored_detail IS NULL OR json_valid(authored_detail));
)sql"});

  list.push_back({18, "authored detail assets", R"sql(
CREATE TABLE authored_detail_asset_contents (
  digest_sha256 TEXT PRIMARY KEY NOT NULL CHECK (length(digest_sha256) = 64),
  media_type TEXT NOT NULL CHECK (media_type IN ('image/png', 'image/jpeg', 'image/svg+xml')),
  byte_length INTEGER NOT NULL CHECK (byte_length > 0),
  content BLOB NOT NULL CHECK (length(content) = byte_length)
);

CREATE TABLE authored_detail_assets (
  node_id INTEGER NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL,
  digest_sha256 TEXT NOT NULL REFERENCES authored_detail_asset_contents (digest_sha256),
  media_type TEXT NOT NULL CHECK (media_type IN ('image/png', 'image/jpeg', 'image/svg+xml')),
  byte_length INTEGER NOT NULL CHECK (byte_length > 0),
  provenance_source TEXT NOT NULL CHECK (provenance_source IN ('user', 'system')),
  provenance_file_name TEXT NOT NULL,
  PRIMARY KEY (node_id, asset_id)
);
)sql"});

  list.push_back({19, "imported visual asset content", R"sql(
CREATE TABLE graph_import_asset_contents (
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  digest_sha256 TEXT NOT NULL CHECK (length(digest_sha256) = 64),
  media_type TEXT NOT NULL CHECK (media_type IN ('image/png', 'image/jpeg', 'image/svg+xml')),
  byte_length INTEGER NOT NULL CHECK (byte_length > 0 AND byte_length <= 8388608),
  content BLOB NOT NULL CHECK (length(content) = byte_length),
  PRIMARY KEY (import_id, digest_sha256)
);
)sql"});

  list.push_back({20, "reclaim detail asset content", R"sql(
CREATE INDEX authored_detail_assets_digest ON authored_detail_assets (digest_sha256);

CREATE TRIGGER reclaim_deleted_detail_asset_content
AFTER DELETE ON authored_detail_assets
WHEN NOT EXISTS (SELECT 1 FROM authored_detail_assets WHERE digest_sha256 = OLD.digest_sha256)
BEGIN
  DELETE FROM authored_detail_asset_contents WHERE digest_sha256 = OLD.digest_sha256;
END;

DELETE FROM authored_detail_asset_contents
WHERE NOT EXISTS (
  SELECT 1 FROM authored_detail_assets asset
  WHERE asset.digest_sha256 = authored_detail_asset_contents.digest_sha256);
)sql"});

  list.push_back({21, "layer default node", R"sql(
ALTER TABLE layers ADD COLUMN default_node_id INTEGER REFERENCES nodes (id);
)sql"});

  list.push_back({24, "interaction permissions", R"sql(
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
)sql"});

  list.push_back({25, "permission delete guard", R"sql(
CREATE TRIGGER interaction_permissions_no_delete
BEFORE DELETE ON interaction_permissions
BEGIN
  SELECT RAISE(ABORT, 'immutable_interaction_permissions');
END;
)sql"});

  list.push_back({26, "invoke resolution immutability", R"sql(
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
)sql"});

  list.push_back({27, "attached navigation", R"sql(
CREATE TABLE attached_navigation_actions (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id),
  interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  node_id INTEGER NOT NULL REFERENCES nodes (id)
);

CREATE TABLE node_presentation_revisions (
  node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  revision INTEGER NOT NULL CHECK (revision >= 1)
);

CREATE TABLE pending_node_presentations (
  interaction_node_id INTEGER NOT NULL REFERENCES nodes (id),
  node_id INTEGER NOT NULL REFERENCES nodes (id),
  expected_revision INTEGER NOT NULL CHECK (expected_revision >= 0),
  package TEXT NOT NULL,
  assets TEXT NOT NULL,
  PRIMARY KEY (interaction_node_id, node_id)
);
)sql"});

  list.push_back({28, "imported action conversions", R"sql(
CREATE TABLE imported_action_conversions (
  action_id INTEGER PRIMARY KEY REFERENCES actions (id) ON DELETE CASCADE,
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  target_layer_id INTEGER NOT NULL REFERENCES layers (id)
);

CREATE TRIGGER imported_action_conversion_shape
BEFORE INSERT ON imported_action_conversions
WHEN NOT EXISTS (
  SELECT 1 FROM actions a
  JOIN graph_imports g ON g.import_id = NEW.import_id AND g.thread_id = a.thread_id
  JOIN layers l ON l.id = a.target_layer_id AND l.thread_id = g.thread_id
  WHERE a.id = NEW.action_id
    AND a.target_layer_id = NEW.target_layer_id
    AND a.kind = 'navigate'
    AND a.relation = 'expand'
    AND a.state = 'accepted'
    AND a.interaction_text IS NULL
    AND a.response = 0)
BEGIN
  SELECT RAISE(ABORT, 'invalid_imported_action_conversion');
END;

CREATE TRIGGER imported_action_conversion_no_update
BEFORE UPDATE ON imported_action_conversions
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_action_conversion');
END;

-- Rows go only with their action, so cascades from a removed import pass.
CREATE TRIGGER imported_action_conversion_no_delete
BEFORE DELETE ON imported_action_conversions
WHEN EXISTS (SELECT 1 FROM actions WHERE id = OLD.action_id)
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_action_conversion');
END;

CREATE TABLE imported_node_client_keys (
  node_id INTEGER PRIMARY KEY REFERENCES nodes (id) ON DELETE CASCADE,
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  client_key TEXT NOT NULL
);

CREATE TABLE imported_layer_client_keys (
  layer_id INTEGER PRIMARY KEY REFERENCES layers (id) ON DELETE CASCADE,
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  client_key TEXT NOT NULL
);

CREATE TRIGGER imported_node_key_scope
BEFORE INSERT ON imported_node_client_keys
WHEN NOT EXISTS (
  SELECT 1 FROM nodes n
  JOIN graph_imports g ON g.import_id = NEW.import_id AND g.thread_id = n.thread_id
  WHERE n.id = NEW.node_id AND n.state = 'accepted')
BEGIN
  SELECT RAISE(ABORT, 'invalid_imported_node_key');
END;

CREATE TRIGGER imported_layer_key_scope
BEFORE INSERT ON imported_layer_client_keys
WHEN NOT EXISTS (
  SELECT 1 FROM layers l
  JOIN graph_imports g ON g.import_id = NEW.import_id AND g.thread_id = l.thread_id
  WHERE l.id = NEW.layer_id AND l.state = 'accepted')
BEGIN
  SELECT RAISE(ABORT, 'invalid_imported_layer_key');
END;

CREATE TRIGGER imported_node_key_no_update
BEFORE UPDATE ON imported_node_client_keys
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_node_key');
END;

CREATE TRIGGER imported_layer_key_no_update
BEFORE UPDATE ON imported_layer_client_keys
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_layer_key');
END;

CREATE TRIGGER imported_node_key_no_delete
BEFORE DELETE ON imported_node_client_keys
WHEN EXISTS (SELECT 1 FROM nodes WHERE id = OLD.node_id)
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_node_key');
END;

CREATE TRIGGER imported_layer_key_no_delete
BEFORE DELETE ON imported_layer_client_keys
WHEN EXISTS (SELECT 1 FROM layers WHERE id = OLD.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_layer_key');
END;
)sql"});

  list.push_back({29, "imported provenance layers", R"sql(
CREATE TABLE imported_provenance_layers (
  layer_id INTEGER PRIMARY KEY REFERENCES layers (id) ON DELETE CASCADE,
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE
);

-- Imports made before the marker existed; filled before the guards below,
-- which would refuse layers that an old action already targets.
INSERT INTO imported_provenance_layers (layer_id, import_id)
SELECT k.layer_id, k.import_id
FROM imported_layer_client_keys k
WHERE EXISTS (SELECT 1 FROM actions a WHERE a.source_layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_nodes m WHERE m.layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_edges m WHERE m.layer_id = k.layer_id)
  AND NOT EXISTS (SELECT 1 FROM layer_actions m WHERE m.layer_id = k.layer_id)
ORDER BY k.layer_id;

CREATE TRIGGER imported_provenance_layer_shape
BEFORE INSERT ON imported_provenance_layers
WHEN NOT EXISTS (
    SELECT 1 FROM layers l
    JOIN graph_imports g ON g.import_id = NEW.import_id AND g.thread_id = l.thread_id
    WHERE l.id = NEW.layer_id AND l.state = 'accepted')
  OR EXISTS (SELECT 1 FROM actions WHERE target_layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_nodes WHERE layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_edges WHERE layer_id = NEW.layer_id)
  OR EXISTS (SELECT 1 FROM layer_actions WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'invalid_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_layer_no_update
BEFORE UPDATE ON imported_provenance_layers
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_layer_no_delete
BEFORE DELETE ON imported_provenance_layers
WHEN EXISTS (SELECT 1 FROM layers WHERE id = OLD.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'immutable_imported_provenance_layer');
END;

CREATE TRIGGER imported_provenance_no_nodes
BEFORE INSERT ON layer_nodes
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_edges
BEFORE INSERT ON layer_edges
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_actions
BEFORE INSERT ON layer_actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_nodes_update
BEFORE UPDATE OF layer_id ON layer_nodes
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_edges_update
BEFORE UPDATE OF layer_id ON layer_edges
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_no_actions_update
BEFORE UPDATE OF layer_id ON layer_actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_has_no_topology');
END;

CREATE TRIGGER imported_provenance_target_insert
BEFORE INSERT ON actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.target_layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_is_not_target');
END;

CREATE TRIGGER imported_provenance_target_update
BEFORE UPDATE OF target_layer_id ON actions
WHEN EXISTS (SELECT 1 FROM imported_provenance_layers WHERE layer_id = NEW.target_layer_id)
BEGIN
  SELECT RAISE(ABORT, 'imported_provenance_layer_is_not_target');
END;
)sql"});

  list.push_back({30, "layer edge shape", R"sql(
ALTER TABLE layers ADD COLUMN layout_edge_shape TEXT;
)sql"});

  list.push_back({31, "layer edge routes", R"sql(
ALTER TABLE layers ADD COLUMN layout_edge_routes TEXT;
)sql"});

  list.push_back({32, "thread icon proposals", R"sql(
CREATE TABLE thread_icon_proposals (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id) ON DELETE CASCADE,
  icon TEXT NOT NULL
);
)sql"});

  list.push_back({33, "graph image icons", R"sql(
CREATE TABLE graph_icon_assets (
  node_id INTEGER NOT NULL REFERENCES nodes (id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL,
  digest_sha256 TEXT NOT NULL REFERENCES authored_detail_asset_contents (digest_sha256),
  media_type TEXT NOT NULL CHECK (media_type IN ('image/png', 'image/jpeg', 'image/svg+xml')),
  byte_length INTEGER NOT NULL CHECK (byte_length > 0),
  provenance_source TEXT NOT NULL CHECK (provenance_source IN ('user', 'system')),
  provenance_file_name TEXT NOT NULL
);

CREATE UNIQUE INDEX graph_icon_assets_identity ON graph_icon_assets (node_id, asset_id);
CREATE INDEX graph_icon_assets_digest ON graph_icon_assets (digest_sha256);

-- Icons share the content rows: a content goes with the last asset or icon naming it.
DROP TRIGGER reclaim_deleted_detail_asset_content;

CREATE TRIGGER reclaim_deleted_detail_asset_content
AFTER DELETE ON authored_detail_assets
WHEN NOT EXISTS (SELECT 1 FROM authored_detail_assets WHERE digest_sha256 = OLD.digest_sha256)
  AND NOT EXISTS (SELECT 1 FROM graph_icon_assets WHERE digest_sha256 = OLD.digest_sha256)
BEGIN
  DELETE FROM authored_detail_asset_contents WHERE digest_sha256 = OLD.digest_sha256;
END;

CREATE TRIGGER reclaim_deleted_icon_asset_content
AFTER DELETE ON graph_icon_assets
WHEN NOT EXISTS (SELECT 1 FROM authored_detail_assets WHERE digest_sha256 = OLD.digest_sha256)
  AND NOT EXISTS (SELECT 1 FROM graph_icon_assets WHERE digest_sha256 = OLD.digest_sha256)
BEGIN
  DELETE FROM authored_detail_asset_contents WHERE digest_sha256 = OLD.digest_sha256;
END;
)sql"});

  list.push_back({34, "artifact layers", R"sql(
ALTER TABLE layers ADD COLUMN renderer TEXT CHECK (renderer IS NULL OR renderer = 'artifact');
ALTER TABLE nodes ADD COLUMN artifact TEXT CHECK (artifact IS NULL OR json_valid(artifact));
)sql"});

  list.push_back({35, "completion contracts", R"sql(
CREATE TABLE completion_contracts (
  interaction_node_id INTEGER PRIMARY KEY REFERENCES nodes (id),
  description TEXT NOT NULL
);

ALTER TABLE completion_states ADD COLUMN completion_contract_digest TEXT;

CREATE TRIGGER completion_contract_update_guard
BEFORE UPDATE ON completion_contracts
BEGIN
  SELECT RAISE(ABORT, 'CompletionContract is immutable');
END;

CREATE TRIGGER completion_contract_delete_guard
BEFORE DELETE ON completion_contracts
WHEN NOT EXISTS (
  SELECT 1 FROM nodes n
  JOIN graph_imports g ON g.thread_id = n.thread_id
  WHERE n.id = OLD.interaction_node_id)
BEGIN
  SELECT RAISE(ABORT, 'CompletionContract is immutable');
END;

CREATE TRIGGER completion_contract_marker_guard
BEFORE UPDATE OF completion_contract_digest ON completion_states
WHEN OLD.completion_contract_digest IS NOT NULL
  AND NEW.completion_contract_digest IS NOT OLD.completion_contract_digest
BEGIN
  SELECT RAISE(ABORT, 'CompletionContract identity is immutable');
END;
)sql"});

  list.push_back({36, "durable invocations", R"sql(
CREATE TABLE durable_invocations (
  id INTEGER PRIMARY KEY,
  source_completion_id INTEGER NOT NULL REFERENCES nodes (id),
  source_action_id INTEGER NOT NULL REFERENCES actions (id),
  parent_node_id INTEGER NOT NULL REFERENCES nodes (id),
  invocation_key TEXT NOT NULL,
  action_snapshot TEXT NOT NULL,
  child_interaction_node_id INTEGER NOT NULL UNIQUE REFERENCES nodes (id),
  UNIQUE (source_completion_id, invocation_key)
);

CREATE INDEX durable_invocations_action ON durable_invocations (source_action_id, id);

CREATE TRIGGER durable_invocations_immutable
BEFORE UPDATE ON durable_invocations
BEGIN
  SELECT RAISE(ABORT, 'durable invocation identity is immutable');
END;

CREATE TRIGGER durable_invocations_no_delete
BEFORE DELETE ON durable_invocations
BEGIN
  SELECT RAISE(ABORT, 'durable invocation history is immutable');
END;
)sql"});

  list.push_back({37, "invoke input bindings", R"sql(
CREATE TABLE invoke_input_bindings (
  invoke_action_id INTEGER NOT NULL REFERENCES actions (id),
  input_action_id INTEGER NOT NULL REFERENCES actions (id),
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (invoke_action_id, input_action_id),
  UNIQUE (invoke_action_id, position)
);

-- An unknown invoke action has no state: the foreign key refuses it instead.
CREATE TRIGGER invoke_input_bindings_accepted_insert
BEFORE INSERT ON invoke_input_bindings
WHEN (SELECT state FROM actions WHERE id = NEW.invoke_action_id) <> 'draft'
BEGIN
  SELECT RAISE(ABORT, 'accepted invoke input bindings are immutable');
END;

CREATE TRIGGER invoke_input_bindings_accepted_delete
BEFORE DELETE ON invoke_input_bindings
WHEN (SELECT state FROM actions WHERE id = OLD.invoke_action_id) <> 'draft'
BEGIN
  SELECT RAISE(ABORT, 'accepted invoke input bindings are immutable');
END;

CREATE TRIGGER invoke_input_bindings_no_update
BEFORE UPDATE ON invoke_input_bindings
BEGIN
  SELECT RAISE(ABORT, 'replace draft invoke input bindings explicitly');
END;
)sql"});

  list.push_back({38, "inert imported invocations", R"sql(
ALTER TABLE graph_imports ADD COLUMN inert_invocations_json TEXT NOT NULL DEFAULT '[]'
  CHECK (json_valid(inert_invocations_json) AND json_type(inert_invocations_json) = 'array');

CREATE TABLE imported_invoke_input_bindings (
  invoke_action_id INTEGER NOT NULL REFERENCES actions (id) ON DELETE CASCADE,
  input_action_id INTEGER NOT NULL REFERENCES actions (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (invoke_action_id, input_action_id),
  UNIQUE (invoke_action_id, position)
);

CREATE TABLE inert_import_asset_contents (
  import_id TEXT NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  digest_sha256 TEXT NOT NULL,
  media_type TEXT NOT NULL,
  byte_length INTEGER NOT NULL,
  content BLOB NOT NULL,
  PRIMARY KEY (import_id, digest_sha256)
);

ALTER TABLE graph_imports ADD COLUMN standalone_inputs_json TEXT NOT NULL DEFAULT '[]';
)sql"});

  list.push_back({39, "invoke reuse policy", R"sql(
-- NULL keeps the reuse that older actions implied.
ALTER TABLE actions ADD COLUMN reusable INTEGER CHECK (reusable IS NULL OR reusable IN (0, 1));

CREATE TRIGGER accepted_invoke_reuse_immutable
BEFORE UPDATE OF reusable ON actions
WHEN OLD.state <> 'draft' AND NEW.reusable IS NOT OLD.reusable
BEGIN
  SELECT RAISE(ABORT, 'accepted invoke reuse policy is immutable');
END;

CREATE TRIGGER durable_invocations_single_call
BEFORE INSERT ON durable_invocations
WHEN (SELECT reusable FROM actions WHERE id = NEW.source_action_id) = 0
  AND EXISTS (SELECT 1 FROM durable_invocations WHERE source_action_id = NEW.source_action_id)
BEGIN
  SELECT RAISE(ABORT, 'single-call Invoke already has an Invocation');
END;
)sql"});

  list.push_back({40, "live answers", R"sql(
CREATE TABLE live_answers (
  sequence INTEGER PRIMARY KEY,
  completion_id INTEGER NOT NULL REFERENCES nodes (id),
  attempt_id INTEGER NOT NULL CHECK (attempt_id > 0),
  authority_epoch INTEGER NOT NULL,
  current_revision INTEGER NOT NULL,
  presenting_layer_id INTEGER NOT NULL REFERENCES layers (id),
  action_id INTEGER NOT NULL REFERENCES actions (id),
  operation_key TEXT NOT NULL,
  request_json TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  UNIQUE (completion_id, operation_key),
  UNIQUE (completion_id, presenting_layer_id, action_id)
);

CREATE TRIGGER live_answers_immutable
BEFORE UPDATE ON live_answers
BEGIN
  SELECT RAISE(ABORT, 'accepted live answers are immutable');
END;

CREATE TRIGGER live_answers_no_delete
BEFORE DELETE ON live_answers
BEGIN
  SELECT RAISE(ABORT, 'accepted live answer history is immutable');
END;
)sql"});

  list.push_back({41, "completion scoped live answers", R"sql(
CREATE TABLE live_answers_new (
  sequence INTEGER NOT NULL,
  completion_id INTEGER NOT NULL REFERENCES nodes (id),
  attempt_id INTEGER NOT NULL CHECK (attempt_id > 0),
  authority_epoch INTEGER NOT NULL,
  current_revision INTEGER NOT NULL,
  presenting_layer_id INTEGER NOT NULL REFERENCES layers (id),
  action_id INTEGER NOT NULL REFERENCES actions (id),
  operation_key TEXT NOT NULL,
  request_json TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  PRIMARY KEY (completion_id, sequence),
  UNIQUE (completion_id, operation_key),
  UNIQUE (completion_id, presenting_layer_id, action_id)
);

-- Historical sequence numbers keep their values and gaps.
INSERT INTO live_answers_new
  (sequence, completion_id, attempt_id, authority_epoch, current_revision, presenting_layer_id, action_id,
   operation_key, request_json, receipt_json)
SELECT sequence, completion_id, attempt_id, authority_epoch, current_revision, presenting_layer_id, action_id,
       operation_key, request_json, receipt_json
FROM live_answers
ORDER BY sequence;

DROP TRIGGER live_answers_immutable;
DROP TRIGGER live_answers_no_delete;
DROP TABLE live_answers;
ALTER TABLE live_answers_new RENAME TO live_answers;

CREATE TRIGGER live_answers_immutable
BEFORE UPDATE ON live_answers
BEGIN
  SELECT RAISE(ABORT, 'accepted live answers are immutable');
END;

CREATE TRIGGER live_answers_no_delete
BEFORE DELETE ON live_answers
BEGIN
  SELECT RAISE(ABORT, 'accepted live answer history is immutable');
END;
)sql"});

  return list;
}

}  // namespace

const std::vector<sqlite::Migration>& graph_store_migrations() {
  static const std::vector<sqlite::Migration> migrations = build();
  return migrations;
}

}  // namespace vostrek::graph::storage
