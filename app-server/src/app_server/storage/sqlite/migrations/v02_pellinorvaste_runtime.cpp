/*
 * Adds a harness choice to threads, and graph node, completion and harness columns to
 * interactions.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v02_pellinorvaste_runtime() {
  // SQLite accepts a new NOT NULL column only with a non-null default, which existing rows then
  // show. The partial index lets many interactions have no graph node, while a node that is set
  // belongs to one interaction at most.
  return {2, "pellinorvaste runtime", R"sql(
ALTER TABLE threads ADD COLUMN harness_configuration_name TEXT NOT NULL DEFAULT 'codex-basic';

ALTER TABLE interactions ADD COLUMN graph_node_id INTEGER;
ALTER TABLE interactions ADD COLUMN completion_status TEXT NOT NULL DEFAULT 'not_started';
ALTER TABLE interactions ADD COLUMN harness_configuration_name TEXT;
ALTER TABLE interactions ADD COLUMN harness_configuration_digest TEXT;
ALTER TABLE interactions ADD COLUMN completion_output_json TEXT;
ALTER TABLE interactions ADD COLUMN completion_error TEXT;

CREATE UNIQUE INDEX interactions_graph_node ON interactions (graph_node_id)
  WHERE graph_node_id IS NOT NULL;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
