#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v34_artifact_layers() {
  return {34, "artifact layers", R"sql(
ALTER TABLE layers ADD COLUMN renderer TEXT CHECK (renderer IS NULL OR renderer = 'artifact');
ALTER TABLE nodes ADD COLUMN artifact TEXT CHECK (artifact IS NULL OR json_valid(artifact));
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
