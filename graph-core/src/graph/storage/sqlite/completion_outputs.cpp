/*
 * Reads and writes two records kept per interaction: the root action of its completion and the
 * icon proposed for its thread. A failed query is returned as an error, apart from a value that is
 * absent.
 */
#include "graph/storage/sqlite/completion_outputs.h"

#include <cstdint>
#include <utility>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::completion_outputs {

GraphResult<std::optional<ActionId>> root_action(sqlite::Session& session, NodeId interaction) {
  auto stored = fetch_scalar<std::int64_t>(
      session, "SELECT root_action_id FROM completions WHERE interaction_node_id=?1", interaction.value());
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored_optional_id<ActionId>(*stored);
}

// There is no conflict clause, so a constraint violation is an error here, unlike in
// propose_thread_icon.
GraphResult<void> insert(sqlite::Session& session, NodeId interaction, ActionId root_action) {
  auto inserted = execute(session, "INSERT INTO completions(interaction_node_id,root_action_id) VALUES (?1,?2)",
                          interaction.value(), root_action.value());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

GraphResult<std::optional<std::string>> thread_icon_proposal(sqlite::Session& session, NodeId interaction) {
  return fetch_scalar<std::string>(session, "SELECT icon FROM thread_icon_proposals WHERE interaction_node_id=?1",
                                   interaction.value());
}

// The first proposal wins: after "a", proposing "b" succeeds but leaves "a" stored. Use
// thread_icon_proposal to learn which icon was kept.
GraphResult<void> propose_thread_icon(sqlite::Session& session, NodeId interaction, std::string_view icon) {
  auto inserted = execute(session,
                          "INSERT INTO thread_icon_proposals(interaction_node_id,icon) VALUES (?1,?2) "
                          "ON CONFLICT(interaction_node_id) DO NOTHING",
                          interaction.value(), icon);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace vostrek::graph::storage::completion_outputs
