#pragma once
// A message whose preparation a stop cut off before its graph node was
// recorded: prepared again on the graph server, which finds the node it
// may already hold, and bound to the product row.
#include <cstdint>
#include <expected>
#include <optional>

#include "app_server/records/interaction_input.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
struct Interaction;
}
namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::permissions {
class PermissionCatalog;
}

namespace vostrek::app_server::runs::recovery {

// What the settlement read of the interaction before it decided.
struct InterruptedFacts {
  std::optional<storage::sqlite::action_invocations::InvocationGraphOccurrence> occurrence;
  std::optional<product::DurableInteractionInput> input;
  std::optional<std::int64_t> located_node;
};

// The graph node now bound to the interaction. An unsent interaction is
// claimed first and stays claimed whatever follows; a prepared capability
// whose binding failed is revoked.
[[nodiscard]] async::Awaitable<std::expected<std::int64_t, StartupReconciliationError>> rebind_interrupted_preparation(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    const permissions::PermissionCatalog& catalog, const product::Interaction& interaction,
    const InterruptedFacts& facts);

}  // namespace vostrek::app_server::runs::recovery
