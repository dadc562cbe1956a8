/*
 * Adds an optional positive authority epoch to attempts. The trigger has no WHEN clause, so even
 * setting a NULL epoch later aborts; the value has to be supplied when the attempt is inserted.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v48_attempt_live_answer_authority() {
  return {48, "attempt live answer authority", R"sql(
ALTER TABLE interaction_attempts ADD COLUMN live_answer_authority_epoch INTEGER
  CHECK (live_answer_authority_epoch IS NULL OR live_answer_authority_epoch > 0);

CREATE TRIGGER immutable_attempt_live_answer_authority
BEFORE UPDATE OF live_answer_authority_epoch ON interaction_attempts
BEGIN
  SELECT RAISE(ABORT, 'attempt live-answer authority is immutable');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
