#pragma once
// Inputs and answers of the control reads that follow completions from
// outside: the projection outbox (a query string and a page request), the
// canonical occurrences of context nodes and Input actions, and the
// completions whose accepted root changed after acceptance.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph/model/input_action.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

inline constexpr std::uint32_t default_projection_limit = 100;

// GET "/api/control/current-projections"?after=&limit=; other names are
// ignored (followers may send more than this version reads).
struct ProjectionQuery {
  std::uint64_t after = 0;
  std::uint32_t limit = default_projection_limit;
};

// POST "/api/control/current-projections".
struct ProjectionPageRequest {
  std::vector<graph::NodeId> completion_ids;
  std::uint64_t after = 0;
  std::uint32_t limit = default_projection_limit;
};

// The GET answer: no "hasMore"; a follower asks again until a page comes
// back short.
struct ProjectionEventsAnswer {
  std::uint64_t cursor = 0;
  std::vector<graph::CurrentProjectionEvent> events;
};

// POST "/api/control/context-occurrences/canonical".
struct CanonicalContextOccurrenceRequest {
  graph::NodeId node_id;
  graph::NodeId source_interaction_node_id;
  graph::LayerId source_layer_id;
};

// POST "/api/control/input-action-occurrences/canonical".
struct CanonicalInputActionOccurrenceRequest {
  bool require_editable = false;
  bool include_consumer_state = false;
  std::optional<graph::ProjectId> destination_project_id;
  graph::ThreadId destination_thread_id;
  graph::PresentingInputOccurrence occurrence;
};

// POST "/api/control/resolved-invoke-roots" and
// "/api/control/attached-navigation-roots".
struct ResolvedInvokeRootsRequest {
  std::vector<graph::NodeId> completion_ids;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::ProjectionPageRequest> {
  using T = graph_server::ProjectionPageRequest;
  static constexpr std::string_view name = "ProjectionPageRequest";
  static constexpr auto members =
      json::members(json::required("completionIds", &T::completion_ids), json::defaulted("after", &T::after),
                    json::defaulted("limit", &T::limit, graph_server::default_projection_limit));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::ProjectionEventsAnswer> {
  using T = graph_server::ProjectionEventsAnswer;
  static constexpr std::string_view name = "ProjectionEventsAnswer";
  static constexpr auto members =
      json::members(json::required("cursor", &T::cursor), json::required("events", &T::events));
};

template <>
struct Shape<graph_server::CanonicalContextOccurrenceRequest> {
  using T = graph_server::CanonicalContextOccurrenceRequest;
  static constexpr std::string_view name = "CanonicalContextOccurrenceRequest";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
      json::required("sourceLayerId", &T::source_layer_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::CanonicalInputActionOccurrenceRequest> {
  using T = graph_server::CanonicalInputActionOccurrenceRequest;
  static constexpr std::string_view name = "CanonicalInputActionOccurrenceRequest";
  static constexpr auto members = json::members(json::defaulted("requireEditable", &T::require_editable),
                                                json::defaulted("includeConsumerState", &T::include_consumer_state),
                                                json::optional("destinationProjectId", &T::destination_project_id),
                                                json::required("destinationThreadId", &T::destination_thread_id),
                                                json::required("occurrence", &T::occurrence));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::ResolvedInvokeRootsRequest> {
  using T = graph_server::ResolvedInvokeRootsRequest;
  static constexpr std::string_view name = "ResolvedInvokeRootsRequest";
  static constexpr auto members = json::members(json::required("completionIds", &T::completion_ids));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
