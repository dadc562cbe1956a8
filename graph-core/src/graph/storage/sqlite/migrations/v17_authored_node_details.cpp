/*
 * Adds an optional authored_detail column to nodes, which must hold well-formed JSON when it is
 * not NULL.
 */
#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v17_authored_node_details() {
  return {17, "authored node details", R"sql(
ALTER TABLE nodes ADD COLUMN authored_detail TEXT
  CHECK (authored_detail IS NULL OR json_valid(authored_detail));
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
