#pragma once
// The statements of removing an imported conversation: where the import
// lives, the checks made inside the removal's transaction, and the deletion
// of its thread's graph and its staging row. Rows that hang off the deleted
// rows (contexts, payloads, client keys, placements, staged turns and
// contents ...) go with them through the schema's cascading foreign keys.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::import_removal {

// The graph_imports row of an import, as stored (ids not yet checked).
struct ImportPlace {
  std::optional<std::int64_t> project_id;
  std::int64_t thread_id = 0;
};

[[nodiscard]] GraphResult<std::optional<ImportPlace>> locate(sqlite::Session& session, std::string_view import_id);
[[nodiscard]] GraphResult<bool> exists(sqlite::Session& session, std::string_view import_id);
// Whether an action of another thread targets one of the thread's layers.
[[nodiscard]] GraphResult<bool> referenced_by_other_thread(sqlite::Session& session, ThreadId thread);
// A completion of the thread with its current layer, as stored.
struct CurrentCompletion {
  std::int64_t interaction_node_id = 0;
  std::int64_t current_layer_id = 0;
};
// The thread's completions that have a current layer, ascending by id.
[[nodiscard]] GraphResult<std::vector<CurrentCompletion>> current_completions(sqlite::Session& session,
                                                                              ThreadId thread);
// Every graph row of the thread, then the staging row.
[[nodiscard]] GraphResult<void> delete_imported_rows(sqlite::Session& session, ThreadId thread,
                                                     std::string_view import_id);

}  // namespace vostrek::graph::storage::import_removal
