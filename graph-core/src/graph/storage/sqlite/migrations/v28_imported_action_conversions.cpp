/*
 * Records converted actions of imported threads with their target layers, and client keys for
 * imported nodes and layers. Insert triggers check that a row matches the thread of the import it
 * names, and update triggers then freeze it. Delete triggers let a row go only after its action,
 * node or layer is gone.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// The action, the import and the target layer must share a thread, and the action must be an
// accepted navigate action that expands, with no interaction text and response 0. If action 12
// targets layer 40, a row naming layer 41 aborts. Node and layer keys need an accepted owner.
// These tests run at insert, so the owner must be in its final state first.
sqlite::Migration v28_imported_action_conversions() {
  // A cascade runs after the parent row is removed, so the EXISTS test finds nothing and the
  // delete passes. Deleting a graph_imports row also cascades here, but aborts while the action,
  // node or layer still exists, so those have to go before the import.
  return {28, "imported action conversions", R"sql(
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
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
