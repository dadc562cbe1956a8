/*
 * Adds a route_key column to interactions and keeps it current inside the database. The view
 * interaction_route_keys is the one definition of the key; the backfill and the triggers all copy
 * their value from it, so the view has to exist before either. Triggers on interactions,
 * interaction_attempts and action_invocations recompute the key of the rows a write touches. A
 * column newly read by the view must also join the matching trigger's UPDATE OF list, or stored
 * keys go stale.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// What each message says of its conversation's route, kept on its row by
// the writes that change it, so the compatibility of a long conversation
// reads its few distinct keys through an index instead of every message.
vostrek::sqlite::Migration v56_interaction_route_keys() {
  // The key is JSON text, or NULL for an interaction that is the result of an action invocation.
  // With no graph node, status 'paused', no error, provider p, harness h and no attempts it is
  // [0,"paused",0,0,0,"p","h",0,0,null,null,null,null]. Comparing with IS 1 tests that the error
  // begins with the phrase and turns a NULL error into 0 instead of NULL. If attempts 1 and 3 were
  // accepted and 2 was not, attempt 3 supplies the last fields. The update trigger leaves
  // route_key out of its column list, so its own write does not fire it again. Triggers on moved
  // rows refresh both the OLD and the NEW interaction.
  return {56, "interaction route keys", R"sql(
ALTER TABLE interactions ADD COLUMN route_key TEXT;

CREATE VIEW interaction_route_keys AS
SELECT i.id AS id,
       CASE WHEN EXISTS (SELECT 1 FROM action_invocations invocation WHERE invocation.result_interaction_id = i.id)
            THEN NULL
            ELSE json_array(
              i.graph_node_id IS NOT NULL,
              i.completion_status,
              instr(i.completion_error, 'Stopped before it started.') IS 1
                OR instr(i.completion_error, 'Discarded after Vostrek restarted.') IS 1,
              instr(i.completion_error,
                    'This message could not run, and a later message was sent before it was retried. Send it again to run it.') IS 1,
              instr(i.completion_error,
                    'Vostrek stopped before this message had capacity to start. Send it again to run it.') IS 1,
              i.model_provider_id,
              i.harness_configuration_name,
              EXISTS (SELECT 1 FROM interaction_attempts any_attempt WHERE any_attempt.interaction_id = i.id),
              accepted.id IS NOT NULL,
              accepted.provider_id,
              accepted.adapter_id,
              accepted.access_contract,
              accepted.harness_configuration_name)
       END AS route_key
FROM interactions i
LEFT JOIN interaction_attempts accepted ON accepted.id = (
  SELECT latest.id FROM interaction_attempts latest
  WHERE latest.interaction_id = i.id AND latest.outcome = 'accepted'
  ORDER BY latest.attempt_number DESC LIMIT 1);

UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = interactions.id);

CREATE INDEX interactions_thread_route_key ON interactions (thread_id, route_key);

CREATE TRIGGER interaction_route_key_insert AFTER INSERT ON interactions
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = NEW.id)
  WHERE id = NEW.id;
END;

CREATE TRIGGER interaction_route_key_update
AFTER UPDATE OF graph_node_id, completion_status, completion_error, model_provider_id, harness_configuration_name
ON interactions
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = NEW.id)
  WHERE id = NEW.id;
END;

CREATE TRIGGER interaction_route_key_attempt_insert AFTER INSERT ON interaction_attempts
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = NEW.interaction_id)
  WHERE id = NEW.interaction_id;
END;

CREATE TRIGGER interaction_route_key_attempt_update
AFTER UPDATE OF interaction_id, attempt_number, outcome, provider_id, adapter_id, access_contract,
  harness_configuration_name ON interaction_attempts
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys k WHERE k.id = interactions.id)
  WHERE id IN (OLD.interaction_id, NEW.interaction_id);
END;

CREATE TRIGGER interaction_route_key_attempt_delete AFTER DELETE ON interaction_attempts
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = OLD.interaction_id)
  WHERE id = OLD.interaction_id;
END;

CREATE TRIGGER interaction_route_key_invocation_insert AFTER INSERT ON action_invocations
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = NEW.result_interaction_id)
  WHERE id = NEW.result_interaction_id;
END;

CREATE TRIGGER interaction_route_key_invocation_update AFTER UPDATE OF result_interaction_id ON action_invocations
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys k WHERE k.id = interactions.id)
  WHERE id IN (OLD.result_interaction_id, NEW.result_interaction_id);
END;

CREATE TRIGGER interaction_route_key_invocation_delete AFTER DELETE ON action_invocations
BEGIN
  UPDATE interactions SET route_key = (SELECT route_key FROM interaction_route_keys WHERE id = OLD.result_interaction_id)
  WHERE id = OLD.result_interaction_id;
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
