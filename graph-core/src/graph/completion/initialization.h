#pragma once
// Gives a freshly inserted interaction its completion: the permission
// record, the sealed contract, the completion state at revision 0, the
// completion authority and the first projection event, all on the caller's
// write transaction. Running it again for an existing completion proves the
// stored contract and writes nothing new but a missing digest marker.
//
// Nothing is undone here: after an error the caller must roll back; only
// ensure_completion_scope runs a transaction of its own.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/feature_config.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

class GraphDatabase;
struct GraphNode;

inline constexpr std::string_view missing_temporal_config_text = storage::currents::missing_temporal_features_text;

// `node` is the interaction node just inserted in `thread` (and `project`).
[[nodiscard]] GraphResult<void> initialize_completion(const std::optional<ProjectId>& project,
                                                      sqlite::Session& connection, const GraphNode& node,
                                                      ThreadId thread);
// The same when the caller has already read whether its completion state
// exists (`initialised`), on the same transaction.
[[nodiscard]] GraphResult<void> initialize_completion(const std::optional<ProjectId>& project,
                                                      sqlite::Session& connection, const GraphNode& node,
                                                      ThreadId thread, bool initialised);

// The completion state, revision 0, the authority (author eligible unless
// the scope is imported) and the 'initialized' event; nothing when the
// state exists. A missing temporal feature configuration is Internal, since
// a completion without its state would fail every later read.
[[nodiscard]] GraphResult<void> initialize_completion_scope(sqlite::Session& connection, const InteractionScope& scope);

// The scope of an accepted top-level user-interaction node (Forbidden
// "graph writer requires an accepted user-interaction node" otherwise),
// with its completion scope initialised when an older store lacks it. The
// check is a read; only a missing scope takes a write transaction of its
// own, so an interaction that has its scope never waits behind writes.
[[nodiscard]] boost::asio::awaitable<GraphResult<InteractionScope>> ensure_completion_scope(
    const GraphDatabase& database, NodeId interaction);

}  // namespace vostrek::graph
