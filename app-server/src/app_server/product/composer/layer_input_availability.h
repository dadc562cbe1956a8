#pragma once
// Whether the input actions of one projected layer can take an answer now,
// told on the layer itself: "inputCanAcceptAnswer" on every input action
// and, while the layer's run takes live answers, "liveInput" with what the
// desktop needs to answer it live. The graph server is asked at most once
// for the layer's live answers and once per input action that they leave
// undecided, every request cut off at the caller's deadline. It only reads.
//
//   auto told = co_await product::project_layer_input_availability(
//       service, runtime, thread_id, presenting_node, layer, deadline);
//
// What the graph server cannot say in time never fails the call: the live
// state becomes the reduced "liveInput", a consumer state false.
#include <chrono>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// Whether `layer` holds an input action: the only layers told anything.
bool layer_has_input_actions(const nlohmann::json& layer);

// `layer` is {"layer": {"id", ...}, "actions": [{"id", "kind", ...}]}; its
// input actions gain (or have replaced) their two members in place. A
// layer without input actions is left as it is, with no read at all.
// Refusals: the thread's read (NotFound "thread <id>"), the stored epoch's
// (Storage, or InvalidInput "Invalid live-answer authority epoch").
async::Awaitable<ProductResult<void>> project_layer_input_availability(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    std::int64_t presenting_interaction_node_id, nlohmann::json& layer, std::chrono::steady_clock::time_point deadline);
// The same for a layer of `presenting`, a message of `thread` that its
// caller read in this request: the thread is not read again, so a list of
// the thread's messages reads it once.
async::Awaitable<ProductResult<void>> project_layer_input_availability(
    const ProductService& service, const runtime::RuntimeClient* runtime, const Thread& thread,
    const Interaction& presenting, nlohmann::json& layer, std::chrono::steady_clock::time_point deadline);

}  // namespace vostrek::app_server::product
