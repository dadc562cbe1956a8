#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v42_import_receipts() {
  return {42, "import receipts", R"sql(
-- A finalised import keeps its receipt, so a repeated finalize answers it
-- instead of writing the import twice.
CREATE TABLE graph_import_receipts (
  import_id TEXT PRIMARY KEY NOT NULL REFERENCES graph_imports (import_id) ON DELETE CASCADE,
  receipt_json TEXT NOT NULL CHECK (json_valid(receipt_json))
);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
