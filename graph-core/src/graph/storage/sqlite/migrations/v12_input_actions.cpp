/*
 * Rebuilds the actions table with a kind constraint that admits 'input', and adds a table for the
 * payload of input actions. Rows are copied with their ids into actions_new, the old table is
 * dropped, and the new one is renamed. The drop also removes the old table's indexes and triggers,
 * so they are created again under the same names afterwards. The action_records view joins an
 * action to its payload, with NULL in the input columns where there is none. The payload's key is
 * the action id, so an action has at most one, deleted along with it.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Stores older than this one reach it with foreign keys switched off by
// the store's runner; the PRAGMAs here are inert inside the transaction.
sqlite::Migration v12_input_actions() {
  // Dropping a table with foreign keys enforced first deletes its rows, which would cascade into
  // interaction_context_actions, so enforcement must be off before the transaction starts. The
  // sequence value has to be copied before the drop, because dropping actions also removes its
  // sqlite_sequence entry. If the highest surviving id is 90 but ids up to 120 were used, the copy
  // alone would leave 90; replacing it with 120 makes the next id 121. The rename carries that
  // entry over to actions. A column missing from either copy list would lose its data or fall back
  // to its default.
  return {12, "input actions", R"sql(PRAGMA foreign_keys=OFF;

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

PRAGMA foreign_keys=ON;)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
