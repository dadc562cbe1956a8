/*
 * Seeds the V6 presentation profile as interaction -7 at sequence 7 of thread -1, then registers
 * its version key. The id in the second insert must match the first.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v47_personal_presentation_v6() {
  return {47, "personal presentation v6", R"sql(
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, permission_profile_id)
  VALUES (-7, -1, 7, 'Personal presentation V6', '0', 'profile_pending', 'auto');

INSERT INTO personal_presentation_versions (version_key, profile_interaction_id)
  VALUES ('personal-presentation-v6', -7);
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
