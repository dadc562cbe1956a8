#pragma once
// The bodies of the icon discovery and inspection routes. Both refuse
// members they do not know and name the accepted ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/shape.h"

namespace vostrek::graph_server {

struct IconDiscoveryRequest {
  std::string query;
  // "symbols", "images" or "both"; checked by the route.
  std::string kind;
  std::uint64_t limit = 12;
  // Absent or null: the interaction's default scope.
  std::optional<nlohmann::json> scope;
};

struct IconInspectionRequest {
  // Symbol names (texts) or image references ({"kind":"image","assetId"}).
  std::vector<nlohmann::json> icons;
  std::optional<nlohmann::json> scope;
  bool contact_sheet = false;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::IconDiscoveryRequest> {
  using T = graph_server::IconDiscoveryRequest;
  static constexpr std::string_view name = "IconDiscoveryRequest";
  static constexpr auto members =
      json::members(json::required("query", &T::query), json::defaulted("kind", &T::kind, std::string_view("both")),
                    json::defaulted("limit", &T::limit, std::uint64_t{12}), json::optional("scope", &T::scope));
  static constexpr auto unknown = json::Unknown::refuse;
};

template <>
struct Shape<graph_server::IconInspectionRequest> {
  using T = graph_server::IconInspectionRequest;
  static constexpr std::string_view name = "IconInspectionRequest";
  static constexpr auto members = json::members(json::required("icons", &T::icons), json::optional("scope", &T::scope),
                                                json::defaulted("contactSheet", &T::contact_sheet));
  static constexpr auto unknown = json::Unknown::refuse;
};

}  // namespace vostrek::json
