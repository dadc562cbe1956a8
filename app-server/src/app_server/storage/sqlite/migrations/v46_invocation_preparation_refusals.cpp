/*
 * Records one refusal status per result interaction, limited to the listed codes. There is no
 * cascade, so with foreign keys enforced a refusal row blocks deletion of its interaction.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v46_invocation_preparation_refusals() {
  return {46, "invocation preparation refusals", R"sql(
CREATE TABLE invocation_preparation_refusals (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id),
  native_status INTEGER NOT NULL CHECK (native_status IN (400, 401, 403, 404, 409, 422))
);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
