#include "graph/completion/initialization.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "graph/database.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/permissions.h"
#include "graph/storage/sqlite/values.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph {

namespace {

constexpr std::string_view state_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_states WHERE interaction_node_id=?1)";

constexpr std::string_view insert_state_sql =
    "INSERT OR IGNORE INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,"
    "final_layer_id,temporal_config_version,temporal_schema_read,temporal_root_current_write,"
    "temporal_projection_ui,temporal_invoke_resolution,temporal_provider_recursion) "
    "SELECT ?1,'active',0,NULL,NULL,config_version,schema_read,root_current_write,projection_ui,"
    "invoke_resolution,provider_recursion FROM temporal_feature_config WHERE singleton=1";

constexpr std::string_view insert_revision_sql =
    "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,current_layer_id,lifecycle) "
    "VALUES (?1,0,'initial',NULL,NULL,'active')";

constexpr std::string_view insert_authority_sql =
    "INSERT INTO completion_authorities(interaction_node_id,author_eligible,read_entitlement,"
    "read_entitlement_digest,authority_epoch) VALUES (?1,?2,?3,?4,0)";

constexpr std::string_view insert_event_sql =
    "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES (?1,0,'initialized')";

constexpr std::string_view mark_digest_sql =
    "UPDATE completion_states SET completion_contract_digest=json_extract((SELECT description FROM "
    "completion_contracts WHERE interaction_node_id=?1),'$.digest') WHERE interaction_node_id=?1 AND "
    "completion_contract_digest IS NULL";

boost::asio::awaitable<GraphResult<InteractionScope>> ensure_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto transaction = co_await store.begin_write();
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  auto open_scope = [&]() -> GraphResult<InteractionScope> {
    auto scope = InteractionScope::read(*transaction, interaction);
    if (scope) {
      auto initialised = initialize_completion_scope(*transaction, *scope);
      if (!initialised) scope = std::unexpected(std::move(initialised.error()));
    }
    if (!scope) {
      (void)transaction->rollback();
      return scope;
    }
    if (auto committed = storage::commit(*transaction); !committed) return std::unexpected(committed.error());
    return scope;
  };
  co_return co_await async::blocking(store.blocking(), std::move(open_scope));
}

}  // namespace

GraphResult<void> initialize_completion(const std::optional<ProjectId>& project, sqlite::Session& connection,
                                        const GraphNode& node, ThreadId thread) {
  const InteractionScope scope{.project = project, .thread = thread, .root = node.id, .imported = false};
  const std::int64_t id = node.id.value();

  // Checked before anything is written: without it the completion state
  // cannot be made, and a contract without a state would seal nothing.
  auto initialised = storage::fetch_exists(connection, state_exists_sql, id);
  if (!initialised) return std::unexpected(std::move(initialised.error()));
  if (!*initialised) {
    if (auto config = storage::currents::temporal_features(connection); !config) {
      return std::unexpected(std::move(config.error()));
    }
  }

  if (auto permissions = storage::permissions::prepare(connection, node.id); !permissions) return permissions;
  if (auto contract = storage::contracts::prepare(connection, scope.reader_scope()); !contract) return contract;
  if (auto completion = initialize_completion_scope(connection, scope); !completion) return completion;
  auto marked = storage::execute(connection, mark_digest_sql, id);
  if (!marked) return std::unexpected(std::move(marked.error()));
  return {};
}

GraphResult<void> initialize_completion_scope(sqlite::Session& connection, const InteractionScope& scope) {
  const auto entitlement = scope.read_entitlement();
  const bool author_eligible = !scope.imported;
  const std::int64_t id = scope.root.value();

  auto inserted = storage::execute(connection, insert_state_sql, id);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted == 0) {
    // Either the completion exists (nothing to do) or the configuration row
    // that the state is copied from is missing.
    auto present = storage::fetch_exists(connection, state_exists_sql, id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::unexpected(GraphError::internal(missing_temporal_config_text));
    return {};
  }

  if (auto revision = storage::execute(connection, insert_revision_sql, id); !revision) {
    return std::unexpected(std::move(revision.error()));
  }
  if (auto authority = storage::execute(connection, insert_authority_sql, id, author_eligible, entitlement.text,
                                        entitlement.digest);
      !authority) {
    return std::unexpected(std::move(authority.error()));
  }
  if (auto event = storage::execute(connection, insert_event_sql, id); !event) {
    return std::unexpected(std::move(event.error()));
  }
  return {};
}

boost::asio::awaitable<GraphResult<InteractionScope>> ensure_completion_scope(const GraphDatabase& database,
                                                                              NodeId interaction) {
  return ensure_on(database.store(), interaction);
}

}  // namespace vostrek::graph
