/*
 * Plain structs for the request and answer bodies, each paired with a Shape that ties JSON member
 * names to fields for the shared reader and writer. The shapes settle which members must be
 * present; limits on the values are checked by the routes.
 */
#pragma once
// The JSON bodies of the visual-assets routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// The body of PUT "/api/control/visual-assets/bridge".
struct VisualAssetsBridgeRegistration {
  std::string url;
  std::string token;
  // Must be above zero and above the generation already registered, or the route refuses it.
  std::uint64_t generation = 0;
};

struct VisualAssetsBridgeAnswer {
  std::uint64_t generation = 0;
};

// The body of POST "/api/graph/visual-assets/operations": any JSON value,
// checked by the route.
struct VisualAssetsOperationRequest {
  nlohmann::json operation;
};

// The body of POST "/api/control/visual-assets/imports/validate".
struct ValidateVisualAssetImportRequest {
  // When absent, the content is validated in the scope of the thread alone.
  std::optional<graph::ProjectId> project_id;
  graph::ThreadId thread_id;
  nlohmann::json content;
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::VisualAssetsBridgeRegistration> {
  using T = graph_server::VisualAssetsBridgeRegistration;
  static constexpr std::string_view name = "VisualAssetsBridgeRegistration";
  static constexpr auto members = json::members(json::required("url", &T::url), json::required("token", &T::token),
                                                json::required("generation", &T::generation));
  // A member beyond these three makes the body invalid instead of being dropped unnoticed.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::VisualAssetsBridgeAnswer> {
  using T = graph_server::VisualAssetsBridgeAnswer;
  static constexpr std::string_view name = "VisualAssetsBridgeAnswer";
  static constexpr auto members = json::members(json::required("generation", &T::generation));
};

template <>
struct Shape<graph_server::VisualAssetsOperationRequest> {
  using T = graph_server::VisualAssetsOperationRequest;
  static constexpr std::string_view name = "VisualAssetsOperationRequest";
  static constexpr auto members = json::members(json::required("operation", &T::operation));
  static constexpr auto unknown = Unknown::refuse;
};

// JSON names are in camel case and the fields are not, so the mapping is spelled out here. Only
// the project may be left out.
template <>
struct Shape<graph_server::ValidateVisualAssetImportRequest> {
  using T = graph_server::ValidateVisualAssetImportRequest;
  static constexpr std::string_view name = "ValidateVisualAssetImportRequest";
  static constexpr auto members =
      json::members(json::optional("projectId", &T::project_id), json::required("threadId", &T::thread_id),
                    json::required("content", &T::content));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
