/*
 * Discards modified model rules and returns those harnesses to their runtime configuration
 * revision and digest.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

vostrek::sqlite::Migration v21_reset_legacy_harness_rule_overrides() {
  // The DELETE finds its harnesses through model_rules_modified, which the UPDATE clears, so it
  // must run first. A harness at revision 5 with runtime revision 3 goes back to 3.
  return {21, "reset legacy harness rule overrides", R"sql(
DELETE FROM harness_model_rules
  WHERE harness_configuration_name IN
        (SELECT configuration_name FROM product_harnesses WHERE model_rules_modified = 1);

UPDATE product_harnesses
  SET model_rules_modified = 0,
      model_rules_present = 0,
      configuration_revision = runtime_configuration_revision,
      configuration_digest = runtime_configuration_digest
  WHERE model_rules_modified = 1;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
