#pragma once
// One imported action as an accepted action row of the imported thread,
// inside the finalisation's transaction (never committed or rolled back
// here).
#include <map>
#include <optional>
#include <set>
#include <string>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/imported.h"
#include "graph/model/input_action.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::import {

// What finalising has materialised so far, by portable id.
struct ImportContext {
  std::optional<ProjectId> project;
  ThreadId thread;
  const std::map<std::string, std::int64_t>& nodes;
  const std::map<std::string, std::int64_t>& layers;
  // Layers materialised with their topology; provenance-only layers are not.
  const std::set<std::string>& response_layers;
  const std::map<std::string, InputAction>& frozen_inputs;
};

// Checks the action against the context, writes its row (and conversion or
// input payload row) and records the row id under the action's id. The
// validation refusals come before anything is written.
[[nodiscard]] GraphResult<void> insert_action(sqlite::Session& transaction, const ImportContext& context,
                                              const ImportedAction& action,
                                              std::map<std::string, std::int64_t>& materialized_actions,
                                              std::int64_t owner, bool response);

}  // namespace vostrek::graph::import
