/*
 * Seeds version V2 as the third interaction of the profile thread from v23. It starts without
 * graph ids, and the policy keeps its current active version.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v25_personal_presentation_v2() {
  return {25, "personal presentation v2", R"sql(
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, permission_profile_id)
  VALUES (-3, -1, 3, 'Personal presentation V2', '0', 'profile_pending', 'auto');

INSERT INTO personal_presentation_versions (version_key, profile_interaction_id)
  VALUES ('personal-presentation-v2', -3);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
