#pragma once
// The reads of one interaction's graph that the interaction views follow:
// a layer with its input availability, the submitted inputs a message
// carried, a node's detail asset under the presenting layer's ownership
// checks, and where an invoke action led. Each first checks, in the product
// database, that the interaction belongs to the thread of the path; a
// graph server failure is the answer (a route about one graph object never
// degrades), as the runtime error's mapping passes it on.
//
//   auto layer = co_await product::interaction_layer(service, runtime, thread_id, interaction_id, layer_id);
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// What the views refuse beyond the product's errors: an asset outside the
// presentation (403 "forbidden") and an answer of the graph server that
// contradicts what was asked (500 with the text).
struct ViewForbidden {
  std::string message;
};
struct ViewInternal {
  std::string message;
};
using ViewRefusal = std::variant<ProductError, ViewForbidden, ViewInternal>;
template <class T>
using ViewResult = std::expected<T, ViewRefusal>;

inline constexpr std::string_view runtime_unavailable_message = "Pellinorvaste runtime is unavailable";
inline constexpr std::string_view foreign_interaction_message = "interaction does not belong to this thread";
inline constexpr std::string_view no_accepted_graph_message = "interaction has no accepted graph";

// The layer as the graph server answers it, its input actions told whether
// they can take an answer now. The JSON text.
async::Awaitable<ProductResult<std::string>> interaction_layer(const ProductService& service,
                                                               const runtime::RuntimeClient* runtime,
                                                               ThreadId thread_id, InteractionId interaction_id,
                                                               std::int64_t layer_id);
// The graph server's input children of the bound interaction, or without
// a runtime or a graph node the product's evidence {"children": [...]}.
async::Awaitable<ProductResult<std::string>> interaction_input_children(const ProductService& service,
                                                                        const runtime::RuntimeClient* runtime,
                                                                        ThreadId thread_id,
                                                                        InteractionId interaction_id);
// The graph server's answer for the asset, once the node and the asset
// belong to the presented layer.
async::Awaitable<ViewResult<std::string>> interaction_detail_asset(const ProductService& service,
                                                                   const runtime::RuntimeClient* runtime,
                                                                   ThreadId thread_id, InteractionId interaction_id,
                                                                   std::int64_t node_id, std::string asset_id,
                                                                   std::int64_t layer_id);

struct ActionDestination {
  std::int64_t action_id = 0;
  std::string action_kind;
  std::int64_t target_layer_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  std::int64_t root_layer_id = 0;
};

// Where an accepted invoke action of the interaction led: the interaction
// it started and that interaction's checked root layer. A quarantined
// destination is settled first through `settle`; what stops it settling is
// the answer.
async::Awaitable<ViewResult<ActionDestination>> interaction_action_destination(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    InteractionId interaction_id, std::int64_t action_id, QuarantineSettlement settle = QuarantineSettlement());

}  // namespace vostrek::app_server::product
