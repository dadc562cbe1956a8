/*
 * Adds a readiness update flag and a runtime recipe to harnesses, then flags visible ones whose
 * readiness is pending and whose digest is real. The two placeholder digests also start with
 * 'sha256:', so the prefix test alone would let them through.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v39_harness_readiness_update_due() {
  return {39, "harness readiness update due", R"sql(
ALTER TABLE product_harnesses ADD COLUMN readiness_update_due INTEGER NOT NULL DEFAULT 0
  CHECK (readiness_update_due IN (0, 1));
ALTER TABLE product_harnesses ADD COLUMN runtime_recipe TEXT NOT NULL DEFAULT '';

UPDATE product_harnesses SET readiness_update_due = 1
  WHERE product_visible = 1
    AND available = 0
    AND unavailable_reason_code = 'harness_readiness_pending'
    AND substr(runtime_configuration_digest, 1, 7) = 'sha256:'
    AND runtime_configuration_digest NOT IN ('sha256:not-loaded', 'sha256:unavailable');
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
