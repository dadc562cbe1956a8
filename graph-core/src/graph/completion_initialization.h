#pragma once
// Gives a freshly inserted interaction its completion: the permission
// record, the sealed contract, the completion state at revision 0, the
// completion authority and the first projection event, all on the caller's
// write transaction. Running it again for an existing completion proves the
// stored contract and writes nothing new but a missing digest marker.
//
// Nothing is undone here: after an error the caller must roll back.
#include <optional>
#include <string_view>

#include "error.h"
#include "graph/model/ids.h"
#include "graph/scope.h"
#include "storage/sqlite/feature_config.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

struct GraphNode;

inline constexpr std::string_view missing_temporal_config_text = storage::currents::missing_temporal_features_text;

// `node` is the interaction node just inserted in `thread` (and `project`).
GraphResult<void> initialize_completion(const std::optional<ProjectId>& project, sqlite::Session& connection,
                                        const GraphNode& node, ThreadId thread);

// The completion state, revision 0, the authority (author eligible unless
// the scope is imported) and the 'initialized' event; nothing when the
// state exists. A missing temporal feature configuration is Internal, since
// a completion without its state would fail every later read.
GraphResult<void> initialize_completion_scope(sqlite::Session& connection, const InteractionScope& scope);

}  // namespace vostrek::graph
