#include "graph/storage/sqlite/migrations/versions.h"

namespace vostrek::graph::storage::migration_texts {

sqlite::Migration v43_closure_member_indexes() {
  return {43, "closure member indexes", R"sql(
-- An accepted closure's checks (attached navigation of the completion or of
-- its nodes, invocations from its nodes) find their rows through the
-- closure's own ids instead of walking every action and invocation.
CREATE INDEX attached_navigation_actions_interaction ON attached_navigation_actions (interaction_node_id);
CREATE INDEX attached_navigation_actions_node ON attached_navigation_actions (node_id);
CREATE INDEX durable_invocations_parent ON durable_invocations (parent_node_id);
)sql"};
}

}  // namespace vostrek::graph::storage::migration_texts
