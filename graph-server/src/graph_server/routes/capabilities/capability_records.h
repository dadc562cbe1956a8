/*
 * Each message is a plain struct paired with a Shape that names its JSON members, and the two
 * capability enums are paired with tables of their wire words. A re-mint body nests a profile, and
 * the profile's own Shape applies inside it with stricter rules than the body around it. The
 * revoke body's Shape accepts more than the handler does, so a body that reads well is not yet a
 * valid request.
 */
#pragma once
// The JSON forms of graph capability profiles and of the bodies and answers
// of the capability routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/model/ids.h"
#include "graph_server/state/runtime_authority.h"
#include "support/json/enum.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// The body of POST "/api/control/capabilities".
struct RemintCapabilityRequest {
  graph::NodeId node;
  // None: the server makes one.
  std::optional<std::string> graph_token;
  GraphCapabilityProfile profile;
};

struct RemintCapabilityResponse {
  std::string graph_token;
  std::uint64_t authority_epoch = 0;
};

// The body of DELETE "/api/control/capabilities"; the handler demands
// exactly one of the two.
struct RevokeCapabilityRequest {
  std::optional<std::string> graph_token;
  std::optional<graph::NodeId> node;
};

struct RevokeCapabilityResponse {
  bool revoked = false;
  std::uint64_t revoked_count = 0;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Enum<graph_server::GraphSearchCapability> {
  // These words are the wire form. An enumerator can be renamed freely, but changing a word here
  // breaks callers that send it.
  static constexpr std::pair<std::string_view, graph_server::GraphSearchCapability> values[] = {
      {"disabled", graph_server::GraphSearchCapability::disabled},
      {"query-v1", graph_server::GraphSearchCapability::query_v1}};
};

template <>
struct Enum<graph_server::GraphPreviewCapability> {
  static constexpr std::pair<std::string_view, graph_server::GraphPreviewCapability> values[] = {
      {"disabled", graph_server::GraphPreviewCapability::disabled},
      {"enabled", graph_server::GraphPreviewCapability::enabled}};
};

// "search" is required whenever the profile is given at all; only a request
// that leaves the whole profile out gets the default search right.
template <>
struct Shape<graph_server::GraphCapabilityProfile> {
  using T = graph_server::GraphCapabilityProfile;
  static constexpr std::string_view name = "GraphCapabilityProfile";
  // With search "query-v1" alone, preview reads as disabled. With preview "enabled" alone, the
  // profile is refused because search is missing.
  static constexpr auto members =
      json::members(json::required("search", &T::search),
                    json::defaulted("preview", &T::preview, graph_server::GraphPreviewCapability::disabled));
  // A misspelt "preview" would otherwise be dropped, and the profile would silently read as
  // disabled.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::RemintCapabilityRequest> {
  using T = graph_server::RemintCapabilityRequest;
  static constexpr std::string_view name = "RemintCapabilityRequest";
  // No unknown rule is set here, so a stray member beside "node" is ignored, while the same member
  // inside "graphCapabilityProfile" is refused by the profile's Shape. Leaving the profile out
  // gives the default profile, and leaving "graphToken" out reads as none.
  static constexpr auto members = json::members(json::required("node", &T::node),
                                                json::optional("graphToken", &T::graph_token, json::may_be_left_off),
                                                json::defaulted("graphCapabilityProfile", &T::profile));
};

template <>
struct Shape<graph_server::RemintCapabilityResponse> {
  using T = graph_server::RemintCapabilityResponse;
  static constexpr std::string_view name = "RemintCapabilityResponse";
  static constexpr auto members = json::members(json::required("graphToken", &T::graph_token),
                                                json::required("authorityEpoch", &T::authority_epoch));
};

template <>
struct Shape<graph_server::RevokeCapabilityRequest> {
  using T = graph_server::RevokeCapabilityRequest;
  static constexpr std::string_view name = "RevokeCapabilityRequest";
  // Both members may be missing, so an empty object reads without error, as does a body holding
  // both. Code that takes this struct must count the selectors itself before it acts on either.
  static constexpr auto members = json::members(json::optional("graphToken", &T::graph_token, json::may_be_left_off),
                                                json::optional("node", &T::node, json::may_be_left_off));
};

template <>
struct Shape<graph_server::RevokeCapabilityResponse> {
  using T = graph_server::RevokeCapabilityResponse;
  static constexpr std::string_view name = "RevokeCapabilityResponse";
  static constexpr auto members =
      json::members(json::required("revoked", &T::revoked), json::required("revokedCount", &T::revoked_count));
};

}  // namespace vostrek::json
