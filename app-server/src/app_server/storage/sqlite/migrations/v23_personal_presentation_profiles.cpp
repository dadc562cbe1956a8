/*
 * Introduces versioned presentation profiles and pins a version to new conversation interactions.
 * One special thread holds the profile interactions, a one-row policy names the active version,
 * and a thread may override that choice. A trigger on interactions copies the chosen version's
 * graph ids into a pin row, so later policy changes do not affect it.
 */
#include "app_server/storage/sqlite/migrations/versions.h"

namespace vostrek::app_server::storage::sqlite::migration_texts {

// Existing interactions are listed as legacy before the profile rows are inserted; otherwise -1
// and -2 would be listed too, since their thread has no import. The seeds then go in reference
// order: thread, interactions, versions, policy. A version's graph node, root layer and publish
// time are all null or all set, so publishing takes a single UPDATE.
vostrek::sqlite::Migration v23_personal_presentation_profiles() {
  // The trigger skips imported and profile threads, and does nothing until some version has a
  // graph node. From then on the thread's own version wins over the policy's, and a chosen version
  // that is retired or has no graph node aborts the insert. For example, with only v0 published
  // and the policy on v1, a thread without an override cannot take new interactions, while one set
  // to v0 gets a v0 pin.
  return {23, "personal presentation profiles", R"sql(
ALTER TABLE threads ADD COLUMN surface TEXT NOT NULL DEFAULT 'conversation'
  CHECK (surface IN ('conversation', 'personal_presentation_profile'));

CREATE UNIQUE INDEX one_personal_presentation_profile_thread ON threads (surface)
  WHERE surface = 'personal_presentation_profile';

CREATE TABLE personal_presentation_versions (
  version_key TEXT PRIMARY KEY NOT NULL,
  profile_interaction_id INTEGER NOT NULL UNIQUE REFERENCES interactions (id) ON DELETE RESTRICT,
  graph_node_id INTEGER UNIQUE,
  root_layer_id INTEGER UNIQUE,
  published_at TEXT,
  retired INTEGER NOT NULL DEFAULT 0 CHECK (retired IN (0, 1)),
  CHECK ((graph_node_id IS NULL AND root_layer_id IS NULL AND published_at IS NULL)
      OR (graph_node_id IS NOT NULL AND root_layer_id IS NOT NULL AND published_at IS NOT NULL))
);

CREATE TABLE personal_presentation_policy (
  singleton INTEGER PRIMARY KEY NOT NULL CHECK (singleton = 1),
  profile_thread_id INTEGER NOT NULL UNIQUE REFERENCES threads (id) ON DELETE RESTRICT,
  active_version_key TEXT NOT NULL
    REFERENCES personal_presentation_versions (version_key) ON DELETE RESTRICT
);

CREATE TABLE interaction_personal_presentation_pins (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  version_key TEXT NOT NULL REFERENCES personal_presentation_versions (version_key) ON DELETE RESTRICT,
  version_interaction_node_id INTEGER NOT NULL,
  root_layer_id INTEGER NOT NULL,
  pinned_at TEXT NOT NULL
);

CREATE TABLE legacy_unpinned_personal_presentation_interactions (
  interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE
);

ALTER TABLE threads ADD COLUMN personal_presentation_version_key TEXT
  REFERENCES personal_presentation_versions (version_key) ON DELETE RESTRICT;

INSERT INTO legacy_unpinned_personal_presentation_interactions (interaction_id)
  SELECT interactions.id FROM interactions
  JOIN threads ON threads.id = interactions.thread_id
  WHERE threads.conversation_import_id IS NULL;

INSERT INTO threads
  (id, title, project_id, created_at, updated_at, harness_configuration_name, permission_profile_id,
   conversation_import_id, surface)
  VALUES (-1, 'Personal presentation profile', NULL, '0', '0', 'codex-basic', 'auto', NULL,
          'personal_presentation_profile');

INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, permission_profile_id)
  VALUES (-1, -1, 1, 'Personal presentation V0', '0', 'profile_pending', 'auto'),
         (-2, -1, 2, 'Personal presentation V1', '0', 'profile_pending', 'auto');

INSERT INTO personal_presentation_versions (version_key, profile_interaction_id)
  VALUES ('personal-presentation-v0', -1), ('personal-presentation-v1', -2);

INSERT INTO personal_presentation_policy (singleton, profile_thread_id, active_version_key)
  VALUES (1, -1, 'personal-presentation-v1');

CREATE TRIGGER pin_personal_presentation_on_interaction_insert AFTER INSERT ON interactions
WHEN (SELECT surface = 'conversation' AND conversation_import_id IS NULL FROM threads WHERE id = NEW.thread_id)
  AND EXISTS (SELECT 1 FROM personal_presentation_versions WHERE graph_node_id IS NOT NULL)
BEGIN
  SELECT RAISE(ABORT, 'personal presentation version is unavailable')
  WHERE NOT EXISTS (
    SELECT 1 FROM personal_presentation_versions
    WHERE version_key = COALESCE(
            (SELECT personal_presentation_version_key FROM threads WHERE id = NEW.thread_id),
            (SELECT active_version_key FROM personal_presentation_policy WHERE singleton = 1))
      AND graph_node_id IS NOT NULL
      AND retired = 0);
  INSERT INTO interaction_personal_presentation_pins
    (interaction_id, version_key, version_interaction_node_id, root_layer_id, pinned_at)
    SELECT NEW.id, version_key, graph_node_id, root_layer_id, NEW.created_at
    FROM personal_presentation_versions
    WHERE version_key = COALESCE(
            (SELECT personal_presentation_version_key FROM threads WHERE id = NEW.thread_id),
            (SELECT active_version_key FROM personal_presentation_policy WHERE singleton = 1));
END;
)sql"};
}

}  // namespace vostrek::app_server::storage::sqlite::migration_texts
