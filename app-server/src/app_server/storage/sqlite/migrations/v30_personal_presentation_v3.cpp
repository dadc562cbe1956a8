/*
 * Seeds the V3 presentation profile as interaction -4 in thread -1, waiting in 'profile_pending',
 * then registers its version key. The interaction goes in first because the version row names its
 * id.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v30_personal_presentation_v3() {
  return {30, "personal presentation v3", R"sql(
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, permission_profile_id)
  VALUES (-4, -1, 4, 'Personal presentation V3', '0', 'profile_pending', 'auto');

INSERT INTO personal_presentation_versions (version_key, profile_interaction_id)
  VALUES ('personal-presentation-v3', -4);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
