#pragma once
// The parts of an export file the validator and upload benchmarks build
// alike: an invocation inventory's calls, and a turn's navigate actions.
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_export {

// `count` accepted navigate actions of turn `turn`'s one node back to its
// own layer.
inline nlohmann::json navigate_actions(std::size_t turn, const std::string& layer_id, const std::string& node_id,
                                       std::size_t count) {
  nlohmann::json actions = nlohmann::json::array();
  for (std::size_t k = 0; k < count; ++k) {
    actions.push_back({{"id", fmt::format("action:t{}-{}", turn, k)},
                       {"sourceNodeId", node_id},
                       {"sourceLayerId", layer_id},
                       {"kind", "navigate"},
                       {"relation", "reference"},
                       {"label", "Again"},
                       {"variant", "chip"},
                       {"targetLayerId", layer_id},
                       {"state", "accepted"}});
  }
  return actions;
}

// One accepted call of the inventory, captured from turn 1's first node and
// bound to `arguments` text inputs there.

inline nlohmann::json inventory_call(std::size_t v, std::size_t arguments) {
  using nlohmann::json;
  json call = {{"schemaVersion", 1},
               {"id", fmt::format("invocation:i{}", v)},
               {"source",
                {{"interactionNodeId", "node:root1"},
                 {"actionId", fmt::format("action:call{}", v)},
                 {"parentNodeId", "node:t1-0"},
                 {"layerId", "layer:t1"},
                 {"presentingLayerId", "layer:t1"},
                 {"captureState", "accepted"},
                 {"instruction", "Plant the bed"},
                 {"label", "Plant"},
                 {"description", nullptr},
                 {"icon", "sprout"},
                 {"iconAsset", nullptr},
                 {"variant", "pill"},
                 {"inputActionIds", json::array()},
                 {"inputBindingsDefined", true},
                 {"parentTitle", "Beds"},
                 {"parentDetail", ""},
                 {"state", "accepted"}}},
               {"childInteractionNodeId", fmt::format("node:child{}", v)},
               {"lifecycle", "active"},
               {"headRevision", 4},
               {"arguments", json::array()}};
  for (std::size_t a = 0; a < arguments; ++a) {
    const std::string action = fmt::format("action:ask{}-{}", v, a);
    call["source"]["inputActionIds"].push_back(action);
    call["arguments"].push_back({{"source",
                                  {{"interactionNodeId", "node:root1"},
                                   {"layerId", "layer:t1"},
                                   {"actionId", action},
                                   {"nodeId", "node:t1-0"}}},
                                 {"action", {{"control", "text"}, {"prompt", "Which?"}}},
                                 {"value", {{"kind", "text"}, {"text", "north"}}}});
  }
  return call;
}

}  // namespace bench_export
