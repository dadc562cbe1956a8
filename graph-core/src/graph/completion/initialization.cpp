#include "graph/completion/initialization.h"

#include <optional>
#include <string>
#include <utility>

#include "graph/database.h"
#include "graph/model/node.h"
#include "graph/storage/sqlite/authorities.h"
#include "graph/storage/sqlite/completion_states.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/permissions.h"
#include "graph/storage/sqlite/values.h"

namespace vostrek::graph {

namespace {

// The scope when its completion already exists, none when it must be made.
// A read, so a control read of a live interaction never queues behind writes.
GraphResult<std::optional<InteractionScope>> initialised_scope(sqlite::Session& snapshot, NodeId interaction) {
  auto scope = InteractionScope::read(snapshot, interaction);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto present = storage::completion_states::exists(snapshot, interaction);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::nullopt;
  return std::move(*scope);
}

boost::asio::awaitable<GraphResult<InteractionScope>> ensure_on(storage::SqliteGraphStore store, NodeId interaction) {
  auto find_scope = [interaction](sqlite::Session& snapshot) { return initialised_scope(snapshot, interaction); };
  auto found = co_await store.read<std::optional<InteractionScope>>(std::move(find_scope));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::move(**found);

  // Missing (an older store): made in the queued write, which reads the
  // scope again, since another write may have made it meanwhile.
  auto open_scope = [interaction](sqlite::Session& transaction) -> GraphResult<InteractionScope> {
    auto scope = InteractionScope::read(transaction, interaction);
    if (!scope) return scope;
    if (auto initialised = initialize_completion_scope(transaction, *scope); !initialised) {
      return std::unexpected(std::move(initialised.error()));
    }
    return scope;
  };
  co_return co_await store.write<InteractionScope>(std::move(open_scope));
}

// The completion scope's rows, the state carrying `contract_digest` when
// given; whether the state was inserted here.
GraphResult<bool> insert_scope(sqlite::Session& connection, const InteractionScope& scope,
                               const std::optional<std::string>& contract_digest) {
  const auto entitlement = scope.read_entitlement();
  const bool author_eligible = !scope.imported;

  auto inserted = storage::completion_states::insert_initial(connection, scope.root, contract_digest);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!*inserted) {
    // Either the completion exists (nothing to do) or the configuration row
    // that the state is copied from is missing.
    auto present = storage::completion_states::exists(connection, scope.root);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::unexpected(GraphError::internal(missing_temporal_config_text));
    return false;
  }

  if (auto revision = storage::completion_states::insert_initial_revision(connection, scope.root); !revision) {
    return std::unexpected(std::move(revision.error()));
  }
  if (auto authority =
          storage::authorities::insert(connection, scope.root, author_eligible, entitlement.text, entitlement.digest);
      !authority) {
    return std::unexpected(std::move(authority.error()));
  }
  if (auto event = storage::completion_states::insert_initialized_event(connection, scope.root); !event) {
    return std::unexpected(std::move(event.error()));
  }
  return true;
}

}  // namespace

GraphResult<void> initialize_completion(const std::optional<ProjectId>& project, sqlite::Session& connection,
                                        const GraphNode& node, ThreadId thread) {
  // Checked before anything is written: without it the completion state
  // cannot be made, and a contract without a state would seal nothing.
  auto initialised = storage::completion_states::exists(connection, node.id);
  if (!initialised) return std::unexpected(std::move(initialised.error()));
  return initialize_completion(project, connection, node, thread, *initialised);
}

GraphResult<void> initialize_completion(const std::optional<ProjectId>& project, sqlite::Session& connection,
                                        const GraphNode& node, ThreadId thread, bool initialised) {
  const InteractionScope scope{.project = project, .thread = thread, .root = node.id, .imported = false};
  if (!initialised) {
    if (auto config = storage::currents::temporal_features(connection); !config) {
      return std::unexpected(std::move(config.error()));
    }
  }

  // Nothing below writes a completion state before the scope's own insert,
  // so `initialised` holds throughout, and the record and the digest written
  // here are carried along instead of being read back.
  auto recorded = storage::permissions::prepare(connection, node.id, initialised);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto digest = storage::contracts::prepare(connection, scope.reader_scope(), initialised, *recorded);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto inserted = insert_scope(connection, scope, *digest);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (*inserted && *digest) return {};
  return storage::completion_states::mark_contract_digest(connection, node.id);
}

GraphResult<void> initialize_completion_scope(sqlite::Session& connection, const InteractionScope& scope) {
  auto inserted = insert_scope(connection, scope, std::nullopt);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

boost::asio::awaitable<GraphResult<InteractionScope>> ensure_completion_scope(const GraphDatabase& database,
                                                                              NodeId interaction) {
  return ensure_on(database.store(), interaction);
}

}  // namespace vostrek::graph
