#pragma once
// What the settlement of one interrupted interaction asks of the recursive
// children's half: where an agent's child sits on the graph, its failure in
// both stores, and the harness name recorded on a child failed at start-up.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app_server/records/ids.h"
#include "app_server/runs/recovery/startup_clock.h"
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

namespace vostrek::app_server::runs::recovery {

// The graph node of an agent's child whose product row may lack it; none
// when the graph holds none for it.
[[nodiscard]] async::Awaitable<std::expected<std::optional<std::int64_t>, StartupReconciliationError>>
locate_agent_child_node(const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
                        product::InteractionId child);

// Fails an interrupted child in both stores: its graph completion first,
// then the product rows.
[[nodiscard]] async::Awaitable<std::expected<void, StartupReconciliationError>> fail_interrupted_recursive_child(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    product::InteractionId child, std::int64_t graph_node_id);

// The thread's harness configuration name when the thread is visible, else
// the interaction's own, else "unknown".
[[nodiscard]] async::Awaitable<std::expected<std::string, storage::StorageError>> thread_harness(
    const storage::sqlite::SqliteProductStore& store, const product::Interaction& interaction);

}  // namespace vostrek::app_server::runs::recovery
