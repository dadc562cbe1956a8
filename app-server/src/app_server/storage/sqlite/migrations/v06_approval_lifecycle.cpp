/*
 * Creates the tables that store approval requests and how they were resolved. A resolution is a
 * row of its own, so a request without one simply has no recorded outcome yet.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v06_approval_lifecycle() {
  // In approval_resolutions request_id is both primary key and foreign key, so a request is
  // resolved at most once. With foreign keys enforced, deleting an interaction removes its
  // requests and, through them, their resolutions.
  return {6, "approval lifecycle", R"sql(
CREATE TABLE approval_requests (
  request_id TEXT PRIMARY KEY NOT NULL,
  interaction_id INTEGER NOT NULL REFERENCES interactions (id) ON DELETE CASCADE,
  complete_call_id TEXT NOT NULL,
  harness_session_id TEXT NOT NULL,
  title TEXT NOT NULL,
  reason TEXT NOT NULL,
  action_json TEXT NOT NULL,
  scope_keys_json TEXT NOT NULL,
  scope_description TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at TEXT
);

CREATE INDEX approval_requests_interaction_created ON approval_requests (interaction_id, created_at);

CREATE TABLE approval_resolutions (
  request_id TEXT PRIMARY KEY NOT NULL REFERENCES approval_requests (request_id) ON DELETE CASCADE,
  outcome TEXT NOT NULL,
  actor TEXT NOT NULL,
  decision TEXT,
  rationale TEXT,
  source_request_id TEXT,
  resolved_at TEXT NOT NULL
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
