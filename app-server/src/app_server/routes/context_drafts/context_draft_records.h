#pragma once
// The JSON records of the context-draft routes: the save and edit bodies,
// the revision query, and the answers, members in the order they are
// written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/context_drafts.h"
#include "graph/model/interaction_input.h"
#include "support/http/extract.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::context_drafts {

// Plain integers: the handler, not the reader, refuses ids below 1.
struct ContextTarget {
  std::int64_t node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
};

struct SaveNodeContextDraftRequest {
  ContextTarget target;
  graph::InteractionInputNode target_node;
  std::string text;
  std::optional<std::int64_t> expected_revision;
};

struct UpdateNodeContextConfirmationRequest {
  std::string annotation;
  std::int64_t expected_revision = 0;
};

struct ResolveNodeContextDraftQuery {
  std::int64_t expected_revision = 0;
};

struct NodeContextDraftResponse {
  std::string id;
  std::int64_t thread_id = 0;
  ContextTarget target;
  graph::InteractionInputNode target_node;
  std::string text;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;

  static NodeContextDraftResponse from(storage::sqlite::context_drafts::NodeContextDraft draft);
};

struct NodeContextDraftConfirmationResponse {
  std::string draft_id;
  std::int64_t thread_id = 0;
  ContextTarget target;
  graph::InteractionInputNode target_node;
  std::string annotation;
  std::int64_t draft_revision = 0;
  std::int64_t confirmation_revision = 0;
  std::string confirmed_at;

  static NodeContextDraftConfirmationResponse from(
      storage::sqlite::context_drafts::NodeContextDraftConfirmation confirmation);
};

struct NodeContextDraftsResponse {
  std::vector<NodeContextDraftResponse> drafts;
  std::vector<NodeContextDraftConfirmationResponse> confirmations;
};

}  // namespace vostrek::app_server::routes::context_drafts

namespace vostrek::json {

template <>
struct Shape<app_server::routes::context_drafts::ContextTarget> {
  using T = app_server::routes::context_drafts::ContextTarget;
  static constexpr std::string_view name = "InteractionContextTarget";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
      json::required("sourceLayerId", &T::source_layer_id));
};

template <>
struct Shape<app_server::routes::context_drafts::SaveNodeContextDraftRequest> {
  using T = app_server::routes::context_drafts::SaveNodeContextDraftRequest;
  static constexpr std::string_view name = "SaveNodeContextDraftRequest";
  static constexpr auto members =
      json::members(json::required("target", &T::target), json::required("targetNode", &T::target_node),
                    json::required("text", &T::text), json::optional("expectedRevision", &T::expected_revision));
};

template <>
struct Shape<app_server::routes::context_drafts::UpdateNodeContextConfirmationRequest> {
  using T = app_server::routes::context_drafts::UpdateNodeContextConfirmationRequest;
  static constexpr std::string_view name = "UpdateNodeContextConfirmationRequest";
  static constexpr auto members = json::members(json::required("annotation", &T::annotation),
                                                json::required("expectedRevision", &T::expected_revision));
};

template <>
struct Shape<app_server::routes::context_drafts::NodeContextDraftResponse> {
  using T = app_server::routes::context_drafts::NodeContextDraftResponse;
  static constexpr std::string_view name = "NodeContextDraftResponse";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("threadId", &T::thread_id),
                    json::required("target", &T::target), json::required("targetNode", &T::target_node),
                    json::required("text", &T::text), json::required("revision", &T::revision),
                    json::required("createdAt", &T::created_at), json::required("updatedAt", &T::updated_at));
};

template <>
struct Shape<app_server::routes::context_drafts::NodeContextDraftConfirmationResponse> {
  using T = app_server::routes::context_drafts::NodeContextDraftConfirmationResponse;
  static constexpr std::string_view name = "NodeContextDraftConfirmationResponse";
  static constexpr auto members =
      json::members(json::required("draftId", &T::draft_id), json::required("threadId", &T::thread_id),
                    json::required("target", &T::target), json::required("targetNode", &T::target_node),
                    json::required("annotation", &T::annotation), json::required("draftRevision", &T::draft_revision),
                    json::required("confirmationRevision", &T::confirmation_revision),
                    json::required("confirmedAt", &T::confirmed_at));
};

template <>
struct Shape<app_server::routes::context_drafts::NodeContextDraftsResponse> {
  using T = app_server::routes::context_drafts::NodeContextDraftsResponse;
  static constexpr std::string_view name = "NodeContextDraftsResponse";
  static constexpr auto members =
      json::members(json::required("drafts", &T::drafts), json::required("confirmations", &T::confirmations));
};

}  // namespace vostrek::json

namespace vostrek::http {

template <>
struct QueryShape<app_server::routes::context_drafts::ResolveNodeContextDraftQuery> {
  using T = app_server::routes::context_drafts::ResolveNodeContextDraftQuery;
  static constexpr auto fields = http::query_fields(http::query_required("expectedRevision", &T::expected_revision));
};

}  // namespace vostrek::http
