#pragma once
// A completion's durable current read back: its state row, the receipt of a
// transition by operation key, and projection events after a cursor. Every
// stored value is range-checked; nothing is repaired on read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace currents {
// Validation "invalid_revision" at `name`, "<name> is too large", above 2^63 - 1.
[[nodiscard]] GraphResult<std::int64_t> as_i64(std::uint64_t value, std::string_view name);
// Internal "database returned invalid <name>" below 0.
[[nodiscard]] GraphResult<std::uint64_t> as_u64(std::int64_t value, std::string_view name);
}  // namespace currents

struct StateRow {
  std::int64_t interaction_node_id = 0;
  std::string lifecycle;
  std::int64_t head_revision = 0;
  std::optional<std::int64_t> current_layer_id;
  std::optional<std::int64_t> final_layer_id;
  std::optional<std::string> safe_reason;
  std::int64_t temporal_config_version = 0;
  bool temporal_schema_read = false;
  bool temporal_root_current_write = false;
  bool temporal_projection_ui = false;
  bool temporal_invoke_resolution = false;
  bool temporal_provider_recursion = false;

  [[nodiscard]] static std::expected<StateRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct ReceiptRow {
  std::int64_t interaction_node_id = 0;
  std::int64_t revision = 0;
  std::string lifecycle;
  std::optional<std::int64_t> current_layer_id;
  std::string operation_key;
  std::string request_digest;
  std::string snapshot_digest;
  std::int64_t sequence = 0;

  [[nodiscard]] static std::expected<ReceiptRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct ProjectionRow {
  std::int64_t sequence = 0;
  std::int64_t interaction_node_id = 0;
  std::int64_t revision = 0;
  std::optional<std::int64_t> base_revision;
  std::string lifecycle;
  std::optional<std::int64_t> current_layer_id;
  std::optional<std::int64_t> final_layer_id;
  std::optional<std::string> safe_reason;

  [[nodiscard]] static std::expected<ProjectionRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct PublishedCurrentRow {
  std::int64_t interaction_node_id = 0;
  std::int64_t current_layer_id = 0;

  [[nodiscard]] static std::expected<PublishedCurrentRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

struct PublishedCurrent {
  NodeId completion;
  LayerId current_layer;

  friend bool operator==(const PublishedCurrent&, const PublishedCurrent&) = default;
};

namespace currents {
[[nodiscard]] GraphResult<CompletionState> state_from_row(StateRow row);
[[nodiscard]] GraphResult<CurrentTransitionReceipt> receipt_from_row(ReceiptRow row);
[[nodiscard]] GraphResult<CurrentProjectionEvent> projection_from_row(ProjectionRow row);
// In order; Internal "database returned an invalid completion interaction" /
// "... completion current layer" for the first bad row.
[[nodiscard]] GraphResult<std::vector<PublishedCurrent>> published_currents(std::vector<PublishedCurrentRow> rows);
}  // namespace currents

namespace currents {
// NotFound "completion <id>" without a state row.
[[nodiscard]] GraphResult<CompletionState> state(sqlite::Session& session, NodeId completion);
[[nodiscard]] GraphResult<std::optional<CurrentTransitionReceipt>> receipt(sqlite::Session& session, NodeId completion,
                                                                           std::string_view operation_key);
// Ordered by completion id; ids without a state are left out.
[[nodiscard]] GraphResult<std::vector<CompletionState>> states_for(sqlite::Session& session,
                                                                   const std::vector<NodeId>& completions);
// The completions whose current layer shows a change: a layer holding the
// converted action or one of the nodes, or, repeatedly, one with an
// accepted navigate action into such a layer. Project completions first,
// then by project, thread and completion. Without an action and without
// nodes it would be every completion with a current layer, so a caller
// passes at least one.
[[nodiscard]] GraphResult<std::vector<PublishedCurrent>> published_currents_for_changes(
    sqlite::Session& session, std::optional<ActionId> converted, const std::vector<NodeId>& nodes);
// Every completion with a current layer, in the same order: what a rebuild
// of the search index publishes.
[[nodiscard]] GraphResult<std::vector<PublishedCurrent>> published_currents(sqlite::Session& session);
// Events after the cursor of completions whose projection flag is on.
[[nodiscard]] GraphResult<std::vector<CurrentProjectionEvent>> projections_after(sqlite::Session& session,
                                                                                 std::uint64_t cursor,
                                                                                 std::int64_t limit);
[[nodiscard]] GraphResult<std::vector<CurrentProjectionEvent>> projections_after_for(
    sqlite::Session& session, std::uint64_t cursor, const std::vector<NodeId>& completions, std::int64_t limit);

// One transition as `current_revisions` keeps it.
struct RevisionInsert {
  NodeId completion;
  std::uint64_t revision = 0;
  std::string_view transition;
  std::uint64_t base_revision = 0;
  std::optional<LayerId> current_layer;
  CompletionLifecycle lifecycle = CompletionLifecycle::active;
  std::string_view operation_key;
  std::string_view request_digest;
  std::string_view snapshot_digest;
  std::optional<std::string_view> safe_reason;
};

struct HeadMove {
  NodeId completion;
  CompletionLifecycle lifecycle = CompletionLifecycle::active;
  std::uint64_t revision = 0;
  std::optional<LayerId> current_layer;
  std::optional<LayerId> final_layer;
  std::optional<std::string_view> safe_reason;
  std::uint64_t expected_revision = 0;
};

[[nodiscard]] GraphResult<void> append_revision(sqlite::Session& session, const RevisionInsert& revision);
// Only an active head at the expected revision moves; false when none did.
[[nodiscard]] GraphResult<bool> move_head(sqlite::Session& session, const HeadMove& move);
// The event's projection sequence.
[[nodiscard]] GraphResult<std::uint64_t> append_projection(sqlite::Session& session, NodeId completion,
                                                           std::uint64_t revision, std::string_view event_kind);
}  // namespace currents

}  // namespace vostrek::graph::storage
