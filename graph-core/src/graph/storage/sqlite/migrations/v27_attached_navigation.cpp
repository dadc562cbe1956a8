/*
 * Creates tables for navigation actions attached to nodes, for a node's presentation revision, and
 * for presentations pending under an interaction.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

// Stored revisions start at 1, which leaves an expected_revision of 0 free for a node without one.
// Several interactions may hold a pending package for the same node.
sqlite::Migration v27_attached_navigation() {
  return {27, "attached navigation", R"sql(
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
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
