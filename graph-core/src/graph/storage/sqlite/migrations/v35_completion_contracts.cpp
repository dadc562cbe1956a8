#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v35_completion_contracts() {
  return {35, "completion contracts", R"sql(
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
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
