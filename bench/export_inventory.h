#pragma once
// One accepted call of an export header's invocation inventory, captured
// from turn 1's first node and bound to `arguments` text inputs there, as
// the validator and upload benchmarks build their inventories.
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bench_export {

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
