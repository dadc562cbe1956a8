/*
 * Extends model providers with an adapter, an access contract, an endpoint, a credential reference
 * and a removal lifecycle, then fills the adapter for existing rows.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v12_provider_definitions() {
  // The first UPDATE replaces the 'legacy' default with the provider's own id; the 'codex' UPDATE
  // must follow it or its adapter would be overwritten. A tombstoned provider frees its label for
  // reuse, but one in 'removal_pending' still holds it. Labels differing only in ASCII case
  // collide.
  return {12, "provider definitions", R"sql(
ALTER TABLE model_providers ADD COLUMN adapter_id TEXT NOT NULL DEFAULT 'legacy';
ALTER TABLE model_providers ADD COLUMN access_contract TEXT NOT NULL DEFAULT 'secret@1';
ALTER TABLE model_providers ADD COLUMN endpoint TEXT;
ALTER TABLE model_providers ADD COLUMN credential_reference TEXT;
ALTER TABLE model_providers ADD COLUMN lifecycle_state TEXT NOT NULL DEFAULT 'active'
  CHECK (lifecycle_state IN ('active', 'removal_pending', 'tombstoned'));
ALTER TABLE model_providers ADD COLUMN removed_at TEXT;

UPDATE model_providers SET adapter_id = id;
UPDATE model_providers SET adapter_id = 'codex-subscription', access_contract = 'managed-runtime@1'
  WHERE id = 'codex';

CREATE UNIQUE INDEX model_providers_active_label_nocase ON model_providers (label COLLATE NOCASE)
  WHERE lifecycle_state IN ('active', 'removal_pending');
CREATE UNIQUE INDEX model_providers_credential_reference ON model_providers (credential_reference)
  WHERE credential_reference IS NOT NULL;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
