#pragma once
// The reads that resolve the inert invocations of an imported thread to
// the rows its finalisation created. Each runs as one statement on the
// caller's connection, outside any transaction. Row ids come back as
// stored; the caller answers them as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::import_invocations {

// `graph_imports.inert_invocations_json` of the thread's import; none
// without an import.
[[nodiscard]] GraphResult<std::optional<std::string>> inert_invocations(sqlite::Session& session, ThreadId thread);
// The stored turn texts of the thread's import, in position order.
[[nodiscard]] GraphResult<std::vector<std::string>> turn_texts(sqlite::Session& session, ThreadId thread);

// A node of the thread with that client key whose completion authority is
// the imported read-only one.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> imported_interaction_node(sqlite::Session& session,
                                                                                 ThreadId thread,
                                                                                 std::string_view client_key);
// A node of the thread with that client key that is `interaction` itself or
// a content node keyed by an import of the thread.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> imported_source_node(sqlite::Session& session, ThreadId thread,
                                                                            std::string_view client_key,
                                                                            std::int64_t interaction);
// Accepted invoke actions of the thread from `source_node` with that key.
[[nodiscard]] GraphResult<std::vector<std::int64_t>> accepted_invoke_actions(sqlite::Session& session, ThreadId thread,
                                                                             std::int64_t source_node,
                                                                             std::string_view client_key);
// An accepted layer of the thread with that client key holding `node`.
[[nodiscard]] GraphResult<std::optional<std::int64_t>> presenting_layer(sqlite::Session& session, ThreadId thread,
                                                                        std::string_view client_key, std::int64_t node);

}  // namespace vostrek::graph::storage::import_invocations
