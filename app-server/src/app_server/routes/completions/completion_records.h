#pragma once
// The request records of the completion callback routes.
#include <cstdint>
#include <optional>
#include <string>

#include "support/http/extract.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::completions {

// The result route's query: the revision the caller has seen.
struct CompletionResultQuery {
  std::optional<std::uint64_t> after_revision;
};

// The stop route's optional body.
struct StopCompletionRequest {
  std::optional<std::string> reason;
};

// The launch route's body: the prepared child's interaction node.
struct CompletePreparedChildRequest {
  std::int64_t interaction_node = 0;
};

}  // namespace vostrek::app_server::routes::completions

namespace vostrek::http {

template <>
struct QueryShape<app_server::routes::completions::CompletionResultQuery> {
  using T = app_server::routes::completions::CompletionResultQuery;
  static constexpr auto fields = http::query_fields(http::query_field("afterRevision", &T::after_revision));
};

}  // namespace vostrek::http

namespace vostrek::json {

template <>
struct Shape<app_server::routes::completions::StopCompletionRequest> {
  using T = app_server::routes::completions::StopCompletionRequest;
  static constexpr std::string_view name = "StopCompletionRequest";
  static constexpr auto members = json::members(json::optional("reason", &T::reason));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::routes::completions::CompletePreparedChildRequest> {
  using T = app_server::routes::completions::CompletePreparedChildRequest;
  static constexpr std::string_view name = "CompletePreparedChildRequest";
  static constexpr auto members = json::members(json::required("interactionNode", &T::interaction_node));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
