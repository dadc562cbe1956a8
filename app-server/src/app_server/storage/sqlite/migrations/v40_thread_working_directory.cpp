/*
 * Gives threads their own working directory, filled from the project path; threads without a
 * project keep NULL. The request table pairs each request id with one thread, since both columns
 * are unique, and a request row disappears with its thread.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v40_thread_working_directory() {
  return {40, "thread working directory", R"sql(
ALTER TABLE threads ADD COLUMN working_directory TEXT;
ALTER TABLE threads ADD COLUMN checkout_context_json TEXT;

ALTER TABLE projects ADD COLUMN group_project_id INTEGER REFERENCES projects (id);

CREATE TABLE thread_creation_requests (
  request_id TEXT PRIMARY KEY NOT NULL,
  payload TEXT NOT NULL,
  thread_id INTEGER NOT NULL UNIQUE REFERENCES threads (id) ON DELETE CASCADE
);

UPDATE threads SET working_directory = (SELECT path FROM projects WHERE projects.id = threads.project_id)
  WHERE project_id IS NOT NULL;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
