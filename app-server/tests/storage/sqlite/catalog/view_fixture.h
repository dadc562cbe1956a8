/*
 * Gives catalog tests a store opened from a real database and one script of linked rows to put in
 * it. A test passes base_catalog to sql() first, then runs short updates through the same helper
 * and reads the catalog back. The script inserts providers before their models, and harnesses and
 * families before the rows that name them, so every reference points at a row already present. It
 * ends by making family 4 the default, although that family is tombstoned, so a test that needs a
 * live default has to change the preference itself.
 */
#pragma once
// A real product.sqlite3 in a temporary folder, opened through the store so
// every migration ran, with one pooled connection for fixture SQL and for
// the catalog reads under test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/temp_dir.h"
#include "storage/sqlite/opened_store.h"

namespace catalog_view_fixture {

// Adds only the sql() helper; opening the store and holding the connection are the work of
// OpenedProductStore. Nothing here loads base_catalog, so a test that skips that call sees just
// the rows the store was opened with.
class CatalogStoreTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  // Runs a whole script, which may hold several statements, on the inherited connection. It
  // returns void because ASSERT_TRUE leaves a function with a plain return. That return ends this
  // helper only: after a failed script the calling test carries on with its next line unless it
  // checks HasFatalFailure() or wraps the call in ASSERT_NO_FATAL_FAILURE.
  void sql(std::string_view script) {
    auto done = connection->execute_script(script);
    // The script is printed after the database error because one test may call this many times,
    // and the error text need not tell which script failed.
    ASSERT_TRUE(done) << done.error().text() << "\n" << script;
  }
};

// Rows every catalog test starts from, beside the seeded "codex" provider
// and "codex-basic" harness: providers with models, harnesses with rules
// or compatibility, and families. Tests change single columns from here.
inline constexpr std::string_view base_catalog = R"sql(
INSERT INTO model_providers(id,label,connected,unavailable_reason_code,unavailable_reason_message,refreshed_at,
  adapter_id,access_contract,lifecycle_state) VALUES
 ('alpha','Alpha',1,NULL,NULL,'0','openai-api','secret@1','active'),
 ('beta','Beta',1,NULL,NULL,'0','anthropic-api','secret@1','active'),
 ('gamma','Gamma',1,'provider_no_available_execution_configurations',
   'This provider currently has no available execution configurations.','0','openrouter','secret@1','active'),
 ('delta','Delta',0,'provider_disconnected','Delta is offline.','0','openai-api','secret@1','active'),
 ('old','Old',1,NULL,NULL,'0','openai-api','secret@1','removal_pending');
INSERT INTO provider_models(provider_id,model_id,label,provider_order,visible,available,unavailable_reason_code,
  unavailable_reason_message,provider_default,replacement_model_id) VALUES
 ('alpha','a-1','A One',0,1,1,NULL,NULL,1,NULL),
 ('alpha','a-2','A Two',1,1,1,NULL,NULL,0,'a-1'),
 ('alpha','a-hidden','A Hidden',2,0,1,NULL,NULL,0,NULL),
 ('beta','b-1','B One',0,1,1,NULL,NULL,1,NULL),
 ('gamma','g-1','G One',0,1,1,NULL,NULL,0,NULL),
 ('delta','d-1','D One',0,1,0,'model_unavailable','Offline.',1,NULL),
 ('old','o-1','O One',0,1,1,NULL,NULL,0,NULL);
INSERT INTO product_harnesses(configuration_name,label,product_visible,available,unavailable_reason_code,
  unavailable_reason_message,configuration_revision,model_rules_present,execution_access_contracts_json,
  family_policy_id,family_policy_version,runtime_configuration_digest) VALUES
 ('main-harness','Main',1,1,NULL,NULL,3,1,'["secret@1"]',NULL,NULL,'sha256:main'),
 ('repair-harness','Repair',1,0,'harness_readiness_pending','This execution configuration is currently unavailable.',
   2,0,'["secret@1"]','provider-default-family',1,'sha256:repair'),
 ('retired','Retired',0,0,'harness_retired','This product harness has been retired.',1,0,'[]',NULL,NULL,'');
INSERT INTO harness_model_rules(harness_configuration_name,effect,position,adapter_id,match_kind,model_pattern) VALUES
 ('main-harness','allow',0,'openai-api','exact','a-1'),
 ('main-harness','allow',1,'openrouter','regex','^g-'),
 ('main-harness','deny',0,'openai-api','regex','hidden');
INSERT INTO harness_provider_compatibility(harness_configuration_name,provider_id,all_models,preferred_model_id) VALUES
 ('repair-harness','alpha',0,'a-2'),
 ('retired','beta',1,NULL);
INSERT INTO harness_model_compatibility(harness_configuration_name,provider_id,model_id) VALUES
 ('repair-harness','alpha','a-2');
INSERT INTO model_families(id,name,kind,system_key,enabled,position,revision,managed_provider_id,policy_id,
  policy_version,lifecycle_state,removed_at,tombstone_cause) VALUES
 (1,'Work','custom',NULL,1,0,2,NULL,NULL,NULL,'active',NULL,NULL),
 (2,'Gamma family','custom',NULL,1,1,1,NULL,NULL,NULL,'active',NULL,NULL),
 (3,'Off','custom',NULL,0,2,4,NULL,NULL,NULL,'active',NULL,NULL),
 (4,'Delta defaults','system','delta:provider-default-family@1',1,3,1,'delta','provider-default-family',1,
   'tombstoned','1700000000','no_eligible_models');
INSERT INTO model_family_members(family_id,position,provider_id,model_id,roles_json) VALUES
 (1,0,'alpha','a-1','[{"name":"orchestrator"}]'),
 (1,1,'gamma','g-1','[{"name":"reviewer","description":"Checks the work"}]'),
 (2,0,'gamma','g-1','[{"name":"orchestrator"}]'),
 (3,0,'alpha','a-2','[{"name":"orchestrator"}]'),
 (4,0,'delta','d-1','[{"name":"orchestrator"}]');
UPDATE product_model_preferences SET default_family_id=4;
)sql";

}  // namespace catalog_view_fixture
