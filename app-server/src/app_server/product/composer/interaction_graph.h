#pragma once
// The interaction graph projection: for one sent message, the earlier
// messages whose layers its node contexts point into (its sources), the
// nodes it points at in each, and the message whose action invocation
// started it. It reads layer owners and the message's metadata from the
// graph server and the sources from the product database, and always
// answers in bounded time: the projections of one request share one
// deadline, taken once with `projection_deadline`.
//
//   const auto deadline = product::projection_deadline();
//   for (auto& message : messages)
//     message.graph = co_await product::project(service, runtime, thread_id, node, contexts, deadline);
//
// Nothing in it fails: what cannot be read lowers `complete` and leaves
// out what it would have given, and a projection that the deadline
// overtakes (or that starts after it) is the incomplete one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"
#include "support/json/shape.h"

#include "app_server/product/threads/thread_records.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

struct ProjectedLayer {
  std::int64_t layer_id = 0;
  std::vector<std::int64_t> node_ids;  // first seen first, each once

  friend bool operator==(const ProjectedLayer&, const ProjectedLayer&) = default;
};

struct ProjectionSource {
  std::int64_t interaction_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t graph_node_id = 0;
  std::string text;
  std::string completion_status;
  std::vector<ProjectedLayer> layers;  // ascending by layer; empty for the invocation's source alone
  std::optional<std::int64_t> invocation_action_id;

  friend bool operator==(const ProjectionSource&, const ProjectionSource&) = default;
};

struct InteractionGraphProjection {
  bool enabled = true;
  std::optional<bool> complete;           // none exactly when not enabled
  std::vector<ProjectionSource> sources;  // ascending by graph node

  // {enabled: true, complete: false, sources: []}: the deadline's answer.
  static InteractionGraphProjection incomplete() { return {.enabled = true, .complete = false, .sources = {}}; }
  // {enabled: false, sources: []}: no graph server is configured.
  static InteractionGraphProjection disabled() { return {.enabled = false, .complete = std::nullopt, .sources = {}}; }

  friend bool operator==(const InteractionGraphProjection&, const InteractionGraphProjection&) = default;
};

// The monotonic clock's now plus 5 s: the one deadline of a request's
// projections and of the graph checks that follow its draft writes.
std::chrono::steady_clock::time_point projection_deadline();

// The message's projection from its navigation contexts (one per node
// context, in order: the layer the node was picked in, and the node), run
// under `deadline`: started only before it,
// dropped (the incomplete projection) when it passes. At most one owner
// request per distinct layer and one metadata request.
async::Awaitable<InteractionGraphProjection> project(const ProductService& service,
                                                     const runtime::RuntimeClient* runtime, ThreadId thread_id,
                                                     std::int64_t graph_node_id,
                                                     std::vector<NavigationContext> contexts,
                                                     std::chrono::steady_clock::time_point deadline);
// The same for a message of `projected`, the visible thread its caller has
// read already (a list of one thread's messages reads it once).
async::Awaitable<InteractionGraphProjection> project(const ProductService& service,
                                                     const runtime::RuntimeClient* runtime, const Thread& projected,
                                                     std::int64_t graph_node_id,
                                                     std::vector<NavigationContext> contexts,
                                                     std::chrono::steady_clock::time_point deadline);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ProjectedLayer> {
  using T = app_server::product::ProjectedLayer;
  static constexpr std::string_view name = "ProjectedLayer";
  static constexpr auto members =
      json::members(json::required("layerId", &T::layer_id), json::required("nodeIds", &T::node_ids));
};

template <>
struct Shape<app_server::product::ProjectionSource> {
  using T = app_server::product::ProjectionSource;
  static constexpr std::string_view name = "ProjectionSource";
  static constexpr auto members =
      json::members(json::required("interactionId", &T::interaction_id), json::required("threadId", &T::thread_id),
                    json::required("graphNodeId", &T::graph_node_id), json::required("text", &T::text),
                    json::required("completionStatus", &T::completion_status), json::required("layers", &T::layers),
                    json::optional("invocationActionId", &T::invocation_action_id));
};

template <>
struct Shape<app_server::product::InteractionGraphProjection> {
  using T = app_server::product::InteractionGraphProjection;
  static constexpr std::string_view name = "InteractionGraphProjection";
  static constexpr auto members =
      json::members(json::required("enabled", &T::enabled), json::optional("complete", &T::complete, json::omit),
                    json::required("sources", &T::sources));
};

}  // namespace vostrek::json
