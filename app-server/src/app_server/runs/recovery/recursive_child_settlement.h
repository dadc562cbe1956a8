#pragma once
// One agent's child that a stop of the process cut off, settled from the
// graph's canonical state: finding its graph node when the product record
// lacks it, failing it in both stores (the graph completion first), and the
// harness configuration name written on a child failed here. Every graph
// transition goes under an operation key and every product change is one
// guarded write, so each can run again for the same child: at the next
// start or from the retry task.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/ids.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "app_server/storage/storage_error.h"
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

// The reason of a graph completion start-up fails, and of a child settled
// without one of the graph's own.
inline constexpr std::string_view restart_reason = "application_restart";

// The child's graph node: the node its durable invocation prepared, checked
// against the graph's record of the call, or else the node the graph
// server's idempotent creation answers for the invocation. None when the
// child is gone. Store failures are transient; a missing occurrence or
// thread, a graph call that is missing or differs, and a lookup answered
// with a graph token are permanent.
[[nodiscard]] async::Awaitable<std::expected<std::optional<std::int64_t>, StartupReconciliationError>>
locate_agent_child_node(const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
                        product::InteractionId child);

// Fails the child's graph completion when it is still active (under
// "interrupted-recursive-child:<child>") and then the child and its reserved
// execution. A completion that stays active or succeeded is transient; a
// child that launched, moved on or is gone is the permanent "interrupted
// recursive child <id> could not be failed".
[[nodiscard]] async::Awaitable<std::expected<void, StartupReconciliationError>> fail_interrupted_recursive_child(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& runtime,
    product::InteractionId child, std::int64_t graph_node_id);

// The thread's harness configuration name, else the child's own, else
// "unknown". It only fills a name the child does not have.
[[nodiscard]] async::Awaitable<std::expected<std::string, storage::StorageError>> thread_harness(
    const storage::sqlite::SqliteProductStore& store, const product::Interaction& child);

}  // namespace vostrek::app_server::runs::recovery
