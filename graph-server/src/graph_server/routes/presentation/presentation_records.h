#pragma once
// The bodies and answers of the presentation routes: staging a node's
// presentation, and publishing and attaching personal presentation
// versions. Each body refuses unknown members and may also be given in its
// array form.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// The body of POST "/api/graph/nodes/{id}/presentation". Any value is read
// as the package; the package validator refuses what is not one.
struct StageNodePresentation {
  std::uint64_t expected_revision = 0;
  nlohmann::json authored_detail;
};

struct StagedNodePresentation {
  bool staged = true;
};

// The body of POST "/api/control/personal-presentation/versions".
struct PublishPersonalPresentationVersionRequest {
  graph::NodeId version_interaction_node_id;
};

// The body of POST "/api/control/interactions/{id}/personal-presentation".
struct AttachPersonalPresentationRequest {
  graph::NodeId version_interaction_node_id;
};

// GET "/api/control/personal-presentation": the schema the app server
// requires before it publishes or attaches anything.
struct PersonalPresentationContract {
  std::uint64_t schema_version = 1;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::StageNodePresentation> {
  using T = graph_server::StageNodePresentation;
  static constexpr std::string_view name = "StageNodePresentation";
  static constexpr auto members = json::members(json::required("expectedRevision", &T::expected_revision),
                                                json::required("authoredDetail", &T::authored_detail));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::StagedNodePresentation> {
  using T = graph_server::StagedNodePresentation;
  static constexpr std::string_view name = "StagedNodePresentation";
  static constexpr auto members = json::members(json::required("staged", &T::staged));
};

template <>
struct Shape<graph_server::PublishPersonalPresentationVersionRequest> {
  using T = graph_server::PublishPersonalPresentationVersionRequest;
  static constexpr std::string_view name = "PublishPersonalPresentationVersionRequest";
  static constexpr auto members =
      json::members(json::required("versionInteractionNodeId", &T::version_interaction_node_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::AttachPersonalPresentationRequest> {
  using T = graph_server::AttachPersonalPresentationRequest;
  static constexpr std::string_view name = "AttachPersonalPresentationRequest";
  static constexpr auto members =
      json::members(json::required("versionInteractionNodeId", &T::version_interaction_node_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::PersonalPresentationContract> {
  using T = graph_server::PersonalPresentationContract;
  static constexpr std::string_view name = "PersonalPresentationContract";
  static constexpr auto members = json::members(json::required("schemaVersion", &T::schema_version));
};

}  // namespace vostrek::json
