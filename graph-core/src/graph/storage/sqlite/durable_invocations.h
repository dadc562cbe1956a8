#pragma once
// `durable_invocations`: which child interaction a completion's invocation
// key created, the whole invocation of a child, and the children of one
// action. Rows are written once by invocation preparation and never change;
// every statement runs on the caller's connection so it sees its own inserts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/invocation.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

// One invocation as `invocations::for_child` selects it.
struct InvocationRow {
  std::int64_t id = 0;
  std::string invocation_key;
  std::int64_t source_completion_id = 0;
  std::int64_t source_action_id = 0;
  std::int64_t parent_node_id = 0;
  std::string action_snapshot;

  [[nodiscard]] static std::expected<InvocationRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

namespace invocations {

// Internal "Invalid invocation node" for a stored value of 0 or less.
[[nodiscard]] GraphResult<NodeId> node(std::int64_t value);

// Whether the action's owner is the interaction; a missing action is
// Storage (the statement must yield a row).
[[nodiscard]] GraphResult<bool> action_owned(sqlite::Session& session, ActionId action, NodeId interaction);

// The invocation of the completion under exactly this key.
[[nodiscard]] GraphResult<std::optional<GraphInvocation>> for_key(sqlite::Session& session, NodeId source_completion,
                                                                  std::string_view invocation_key);

// The invocation that created the child, with the child completion's state
// (NotFound "completion <id>" when the child has none).
[[nodiscard]] GraphResult<std::optional<GraphInvocation>> for_child(sqlite::Session& session, NodeId child);

// Child interactions of the action's invocations, oldest first.
[[nodiscard]] GraphResult<std::vector<NodeId>> for_action(sqlite::Session& session, ActionId action);

// One new invocation row, on the caller's write transaction; the store's
// triggers (single-call, immutability) and unique keys refuse as Storage.
struct NewInvocation {
  NodeId source_completion;
  ActionId source_action;
  NodeId parent_node;
  std::string_view invocation_key;
  std::string_view action_snapshot;  // compact JSON text
  NodeId child_interaction;
};
[[nodiscard]] GraphResult<void> insert(sqlite::Session& session, const NewInvocation& invocation);

// Whether the action has been invoked at all, under any key.
[[nodiscard]] GraphResult<bool> any_for_action(sqlite::Session& session, ActionId action);

// Whether a durable invocation starts from the completion, leads into it,
// or hangs off one of the closure's nodes (their ids as one JSON array).
[[nodiscard]] GraphResult<bool> touch_closure(sqlite::Session& session, NodeId completion,
                                              const std::string& closure_nodes);

}  // namespace invocations

}  // namespace vostrek::graph::storage
