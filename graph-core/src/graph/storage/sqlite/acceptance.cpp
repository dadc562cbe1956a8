/*
 * Runs the UPDATE that moves one layer, node, edge or action to accepted, and the INSERT that
 * gives an action its place in an accepted layer. The four promotions differ in their table alone
 * and share one helper. Because the placement looks for a layer already in state accepted, a layer
 * has to be promoted before its actions are placed. A statement that matches no row counts as
 * success throughout, so callers learn of storage failures but not of skipped records.
 */
#include "graph/storage/sqlite/acceptance.h"

#include <string_view>
#include <utility>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::acceptance {

namespace {

// `sql` must take the id as ?1, the owner as ?2 and the revision as ?3. The count of changed rows
// is dropped on purpose of the contract: another owner's record is no error.
GraphResult<void> promote(sqlite::Session& session, std::string_view sql, std::int64_t id, NodeId owner,
                          std::optional<std::int64_t> revision) {
  auto changed = execute(session, sql, id, owner.value(), revision);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

GraphResult<void> promote_layer(sqlite::Session& session, LayerId id, NodeId owner,
                                std::optional<std::int64_t> revision) {
  // COALESCE keeps a revision already stored: a row at 4 promoted with 7 stays at 4, while a row
  // with NULL takes 7.
  return promote(session,
                 "UPDATE layers SET state='accepted',published_revision=COALESCE(published_revision,?3) "
                 "WHERE id=?1 AND owner_interaction_id=?2",
                 id.value(), owner, revision);
}

GraphResult<void> promote_node(sqlite::Session& session, NodeId id, NodeId owner,
                               std::optional<std::int64_t> revision) {
  return promote(session,
                 "UPDATE nodes SET state='accepted',published_revision=COALESCE(published_revision,?3) "
                 "WHERE id=?1 AND owner_interaction_id=?2",
                 id.value(), owner, revision);
}

GraphResult<void> promote_edge(sqlite::Session& session, EdgeId id, NodeId owner,
                               std::optional<std::int64_t> revision) {
  return promote(session,
                 "UPDATE edges SET state='accepted',published_revision=COALESCE(published_revision,?3) "
                 "WHERE id=?1 AND owner_interaction_id=?2",
                 id.value(), owner, revision);
}

GraphResult<void> promote_action(sqlite::Session& session, ActionId id, NodeId owner,
                                 std::optional<std::int64_t> revision) {
  return promote(session,
                 "UPDATE actions SET state='accepted',published_revision=COALESCE(published_revision,?3) "
                 "WHERE id=?1 AND owner_interaction_id=?2",
                 id.value(), owner, revision);
}

GraphResult<void> place_layer_action(sqlite::Session& session, LayerId layer, ActionId action, std::int64_t position,
                                     NodeId owner) {
  // INSERT from a SELECT with no table gives one row when the EXISTS holds and none otherwise, so
  // the owner and state test happens in the same statement as the write.
  auto inserted = execute(session,
                          "INSERT INTO layer_actions(layer_id,action_id,position) SELECT ?1,?2,?3 WHERE EXISTS "
                          "(SELECT 1 FROM layers WHERE id=?1 AND owner_interaction_id=?4 AND state='accepted')",
                          layer.value(), action.value(), position, owner.value());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace vostrek::graph::storage::acceptance
