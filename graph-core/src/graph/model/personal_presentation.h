#pragma once
// A user's personal presentation: the accepted graph of one completion
// published as an immutable version of a profile, and pinned to later
// interactions.
#include <cstdint>
#include <string_view>

#include "graph/model/accepted_graph.h"
#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// A version pinned to an interaction.
struct PersonalPresentationAttachment {
  NodeId interaction_node_id;
  NodeId version_interaction_node_id;
  LayerId root_layer_id;

  friend bool operator==(const PersonalPresentationAttachment&, const PersonalPresentationAttachment&) = default;
};

// A completion's accepted graph published into a profile.
struct PublishedPersonalPresentationVersion {
  std::int64_t profile_thread_id = 0;
  NodeId version_interaction_node_id;
  LayerId root_layer_id;

  friend bool operator==(const PublishedPersonalPresentationVersion&,
                         const PublishedPersonalPresentationVersion&) = default;
};

// An attachment with the accepted graph of the version it pins.
struct ResolvedPersonalPresentation {
  PersonalPresentationAttachment attachment;
  AcceptedGraphClosure graph;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::PersonalPresentationAttachment> {
  using T = graph::PersonalPresentationAttachment;
  static constexpr std::string_view name = "PersonalPresentationAttachment";
  static constexpr auto members =
      json::members(json::required("interactionNodeId", &T::interaction_node_id),
                    json::required("versionInteractionNodeId", &T::version_interaction_node_id),
                    json::required("rootLayerId", &T::root_layer_id));
};

template <>
struct Shape<graph::PublishedPersonalPresentationVersion> {
  using T = graph::PublishedPersonalPresentationVersion;
  static constexpr std::string_view name = "PublishedPersonalPresentationVersion";
  static constexpr auto members =
      json::members(json::required("profileThreadId", &T::profile_thread_id),
                    json::required("versionInteractionNodeId", &T::version_interaction_node_id),
                    json::required("rootLayerId", &T::root_layer_id));
};

template <>
struct Shape<graph::ResolvedPersonalPresentation> {
  using T = graph::ResolvedPersonalPresentation;
  static constexpr std::string_view name = "ResolvedPersonalPresentation";
  static constexpr auto members =
      json::members(json::required("attachment", &T::attachment), json::required("graph", &T::graph));
};

}  // namespace vostrek::json
