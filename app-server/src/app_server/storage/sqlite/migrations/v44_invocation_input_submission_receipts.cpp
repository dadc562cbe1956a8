/*
 * Keeps one receipt per result interaction with the submitted attachments as valid JSON and an
 * optional draft revision. The trigger aborts every update, so a receipt must be complete when
 * inserted; deletes, including the cascade, still work.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v44_invocation_input_submission_receipts() {
  return {44, "invocation input submission receipts", R"sql(
CREATE TABLE invocation_input_submission_receipts (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  input_draft_revision INTEGER,
  attachments_json TEXT NOT NULL CHECK (json_valid(attachments_json))
);

CREATE TRIGGER invocation_input_submission_receipts_immutable
BEFORE UPDATE ON invocation_input_submission_receipts
BEGIN
  SELECT RAISE(ABORT, 'invocation input submission receipts are immutable');
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
