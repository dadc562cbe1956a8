/*
 * Adds a JSON array of roles to family members and a table that can require a provider adapter per
 * thread.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v51_model_family_roles() {
  // The member with the lowest position in each family becomes orchestrator: with positions 0, 1
  // and 2, only 0 gets the role and the others keep '[]'. Families that have members then gain one
  // revision, because their contents changed.
  return {51, "model family roles", R"sql(
ALTER TABLE model_family_members ADD COLUMN roles_json TEXT NOT NULL DEFAULT '[]'
  CHECK (json_valid(roles_json) AND json_type(roles_json) = 'array');

UPDATE model_family_members SET roles_json = '[{"name":"orchestrator"}]'
  WHERE position = (SELECT MIN(first.position) FROM model_family_members AS first
                    WHERE first.family_id = model_family_members.family_id);

UPDATE model_families SET revision = revision + 1
  WHERE EXISTS (SELECT 1 FROM model_family_members WHERE model_family_members.family_id = model_families.id);

CREATE TABLE thread_execution_constraints (
  thread_id INTEGER PRIMARY KEY REFERENCES threads (id) ON DELETE CASCADE,
  required_provider_adapter_id TEXT NOT NULL CHECK (required_provider_adapter_id = 'codex-subscription')
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
