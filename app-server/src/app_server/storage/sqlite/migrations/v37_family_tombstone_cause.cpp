/*
 * Records why a model family was tombstoned and marks, for each affected provider, one family that
 * can come back.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v37_family_tombstone_cause() {
  // A provider counts only if it is active, has no active managed family, and is disconnected or
  // reports no eligible models. In the ordering, IS yields 1 or 0 even when no default is set, and
  // the cast compares removal times as numbers, so '1000' ranks above '900'. A provider without a
  // candidate yields NULL, which matches no family. The update leaves lifecycle_state unchanged.
  return {37, "family tombstone cause", R"sql(
ALTER TABLE model_families ADD COLUMN tombstone_cause TEXT
  CHECK (tombstone_cause IS NULL OR tombstone_cause = 'no_eligible_models');

-- Per provider that lost every active managed family, the one tombstoned
-- family that recovery brings back: the default family first, then the
-- latest removal, then the highest id.
UPDATE model_families SET tombstone_cause = 'no_eligible_models', enabled = 1
  WHERE kind = 'system'
    AND id IN (
      SELECT (SELECT kept.id FROM model_families AS kept
              WHERE kept.managed_provider_id = providers.id
                AND kept.policy_id IS NOT NULL
                AND kept.policy_version IS NOT NULL
                AND kept.lifecycle_state = 'tombstoned'
              ORDER BY (kept.id IS (SELECT default_family_id FROM product_model_preferences WHERE singleton = 1)) DESC,
                       CAST(kept.removed_at AS INTEGER) DESC,
                       kept.id DESC
              LIMIT 1)
      FROM model_providers AS providers
      WHERE providers.lifecycle_state = 'active'
        AND (providers.connected = 0
             OR providers.unavailable_reason_code IS 'provider_no_eligible_execution_models')
        AND NOT EXISTS (SELECT 1 FROM model_families AS active
                        WHERE active.managed_provider_id = providers.id
                          AND active.lifecycle_state = 'active'));
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
