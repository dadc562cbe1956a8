/*
 * Fixes the wire form of action-input drafts. Plain structs carry the values, and the
 * specializations further down tie their members to the camelCase names used in JSON and in the
 * query. Changes come in as a commit body or a detach query, both with the revision the client
 * expects; the answer is a thread's draft with its attachments nested inside.
 */
#pragma once
// The JSON records of the action-input draft routes: the commit body, the
// detach query, and the draft as answered, members in the order written.
#include <cstdint>
#include <string>
#include <vector>

#include "app_server/records/interaction_input.h"
#include "graph/model/input_action.h"
#include "support/http/extract.h"
#include "support/json/shape.h"

namespace vostrek::app_server::routes::input_drafts {

// Occurrence and value have the same types here as in the attachment that is answered, so a client
// sends them in the form in which it gets them back.
struct CommitActionInputRequest {
  graph::PresentingInputOccurrence occurrence;
  product::ActionInputValue value;
  // The 0 is just a defined start value, not a fallback: the shape marks the member as required,
  // so a body without it is refused and not read as revision 0.
  std::int64_t expected_revision = 0;
};

struct DetachActionInputQuery {
  std::int64_t expected_revision = 0;
};

struct ActionInputAttachmentResponse {
  graph::PresentingInputOccurrence occurrence;
  std::int64_t source_node_id = 0;
  graph::InputAction action;
  product::ActionInputValue value;
  // Kept for each attachment, apart from the revision of the whole draft in
  // ActionInputDraftResponse.
  std::int64_t draft_revision = 0;
  std::string committed_at;
  // Starts as false, so whoever builds the record has to set it for an attachment that is
  // eligible.
  bool composer_eligible = false;
};

struct ActionInputDraftResponse {
  std::int64_t thread_id = 0;
  std::int64_t revision = 0;
  std::vector<ActionInputAttachmentResponse> attachments;
  std::string updated_at;
};

}  // namespace vostrek::app_server::routes::input_drafts

namespace vostrek::json {

template <>
struct Shape<app_server::routes::input_drafts::CommitActionInputRequest> {
  using T = app_server::routes::input_drafts::CommitActionInputRequest;
  static constexpr std::string_view name = "CommitActionInputRequest";
  static constexpr auto members =
      json::members(json::required("occurrence", &T::occurrence), json::required("value", &T::value),
                    json::required("expectedRevision", &T::expected_revision));
  // A member outside the three above fails the request, so a misspelt name is reported and not
  // silently dropped. The response shapes leave this unset.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::routes::input_drafts::ActionInputAttachmentResponse> {
  using T = app_server::routes::input_drafts::ActionInputAttachmentResponse;
  static constexpr std::string_view name = "ActionInputAttachmentResponse";
  static constexpr auto members = json::members(
      json::required("occurrence", &T::occurrence), json::required("sourceNodeId", &T::source_node_id),
      json::required("action", &T::action), json::required("value", &T::value),
      json::required("draftRevision", &T::draft_revision), json::required("committedAt", &T::committed_at),
      json::required("composerEligible", &T::composer_eligible));
};

template <>
struct Shape<app_server::routes::input_drafts::ActionInputDraftResponse> {
  using T = app_server::routes::input_drafts::ActionInputDraftResponse;
  static constexpr std::string_view name = "ActionInputDraftResponse";
  // Each attachment is written through its own shape above, so a member added to the attachment
  // struct reaches the client only once it is listed there.
  static constexpr auto members =
      json::members(json::required("threadId", &T::thread_id), json::required("revision", &T::revision),
                    json::required("attachments", &T::attachments), json::required("updatedAt", &T::updated_at));
};

}  // namespace vostrek::json

namespace vostrek::http {

template <>
struct QueryShape<app_server::routes::input_drafts::DetachActionInputQuery> {
  using T = app_server::routes::input_drafts::DetachActionInputQuery;
  // A query of expectedRevision=3 gives an expected_revision of 3; the field is required, as it is
  // in the commit body.
  static constexpr auto fields = http::query_fields(http::query_required("expectedRevision", &T::expected_revision));
};

}  // namespace vostrek::http
