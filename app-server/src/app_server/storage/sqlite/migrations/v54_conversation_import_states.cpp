#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// An import's state is stored after its header, which can fill megabytes of
// overflow pages; the staging checks of every uploaded line read it from
// this index instead of walking them.
vostrek::sqlite::Migration v54_conversation_import_states() {
  return {54, "conversation import states", R"sql(
CREATE UNIQUE INDEX conversation_imports_state ON conversation_imports (id, state);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
