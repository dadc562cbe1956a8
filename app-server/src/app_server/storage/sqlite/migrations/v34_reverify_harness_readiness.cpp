/*
 * Marks every available harness unavailable with a pending reason; rows that were already
 * unavailable keep their own reason code and message.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v34_reverify_harness_readiness() {
  return {34, "reverify harness readiness", R"sql(
UPDATE product_harnesses
  SET available = 0,
      unavailable_reason_code = 'harness_readiness_pending',
      unavailable_reason_message = 'This execution configuration is currently unavailable.'
  WHERE available = 1;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
