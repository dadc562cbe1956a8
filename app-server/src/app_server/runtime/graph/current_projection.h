#pragma once
// The graph server's page of current projections for chosen completions:
// their states and the events after a cursor. The application state asks
// for it only while the graph server's projection feature is on.
//
//   auto page = co_await runtime::current_projection_page(client, ids, after, 500);
#include <cstdint>
#include <span>

#include "app_server/runtime/runtime_client.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"

namespace vostrek::app_server::runtime {

// POST "api/control/current-projections" {"after", "completionIds",
// "limit"} with the graph control token and `request_timeout`, expecting
// 200 and a `CurrentProjectionPage`. A transport failure, the time-out,
// another status (`Remote` with status and body) or a body of another shape
// is the request layer's error.
[[nodiscard]] RuntimeTask<graph::CurrentProjectionPage> current_projection_page(
    const RuntimeClient& client, std::span<const graph::NodeId> completion_ids, std::uint64_t after,
    std::uint32_t limit);

}  // namespace vostrek::app_server::runtime
