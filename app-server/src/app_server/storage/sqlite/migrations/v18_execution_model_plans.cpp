/*
 * Records the admitted plan of an attempt as an admission id, a JSON text and a digest. Existing
 * attempts keep nulls in all three, and an admission id that is present must be unique.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v18_execution_model_plans() {
  // The triggers reject a partly filled plan: with id and JSON set but no digest, both accepted
  // cases are false and the write aborts. Fill or clear the three columns in one UPDATE. The
  // update trigger fires just when a statement names one of them, so finishing an attempt does not
  // run it. Dropping the table in a rebuild would drop these triggers, so they would have to be
  // created again.
  return {18, "execution model plans", R"sql(
ALTER TABLE interaction_attempts ADD COLUMN attempt_admission_id TEXT;
ALTER TABLE interaction_attempts ADD COLUMN admitted_plan_json TEXT;
ALTER TABLE interaction_attempts ADD COLUMN admitted_plan_digest TEXT;

CREATE UNIQUE INDEX interaction_attempts_admission_id ON interaction_attempts (attempt_admission_id)
  WHERE attempt_admission_id IS NOT NULL;

CREATE TRIGGER interaction_attempt_plan_pair_insert BEFORE INSERT ON interaction_attempts
WHEN NOT ((NEW.attempt_admission_id IS NULL AND NEW.admitted_plan_json IS NULL AND NEW.admitted_plan_digest IS NULL)
       OR (NEW.attempt_admission_id IS NOT NULL AND NEW.admitted_plan_json IS NOT NULL
           AND NEW.admitted_plan_digest IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'interaction attempt admission plan fields must be all null or all present');
END;

CREATE TRIGGER interaction_attempt_plan_pair_update
BEFORE UPDATE OF attempt_admission_id, admitted_plan_json, admitted_plan_digest ON interaction_attempts
WHEN NOT ((NEW.attempt_admission_id IS NULL AND NEW.admitted_plan_json IS NULL AND NEW.admitted_plan_digest IS NULL)
       OR (NEW.attempt_admission_id IS NOT NULL AND NEW.admitted_plan_json IS NOT NULL
           AND NEW.admitted_plan_digest IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'interaction attempt admission plan fields must be all null or all present');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
