/*
 * Seeds the V4 presentation profile as interaction -5 at sequence 5 of thread -1, then maps its
 * version key to that id. Both statements must keep using the same id.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v33_personal_presentation_v4() {
  return {33, "personal presentation v4", R"sql(
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, permission_profile_id)
  VALUES (-5, -1, 5, 'Personal presentation V4', '0', 'profile_pending', 'auto');

INSERT INTO personal_presentation_versions (version_key, profile_interaction_id)
  VALUES ('personal-presentation-v4', -5);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
