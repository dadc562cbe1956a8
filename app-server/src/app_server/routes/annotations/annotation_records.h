/*
 * Defines the structs that annotation request bodies are parsed into and, for each, a Shape that
 * ties JSON member names to struct fields. The handlers pass a struct type to read_json_body and
 * get back either a filled struct or a refusal to send. Whether a member must be present is
 * settled in the Shape, so a new field needs an entry there as well as in the struct. Limits on
 * content, such as token length or the number of threads, are left to the handlers.
 */
#pragma once
// The request bodies of the annotation routes. Every record refuses
// members it does not define and a member given twice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/annotations/annotation.h"
#include "support/json/presence.h"
#include "support/json/shape.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::routes::annotations {

// POST /api/internal/annotation-sessions.
struct RegisterAnnotationSessionRequest {
  // Registration and revocation both require 32 to 512 bytes here, with surrounding white space
  // counted.
  std::string token;
  // The handler takes 1 to 256 entries, each at least 1. Repeats are allowed, since the ids end up
  // in a set.
  std::vector<std::int64_t> thread_ids;
  std::string author_id;
  // Trimmed by the handler, as author_id is, before its length is measured and it is stored in the
  // session.
  std::string author_display_name;
};

// DELETE /api/internal/annotation-sessions.
struct RevokeAnnotationSessionRequest {
  std::string token;
};

// POST /api/threads/{id}/annotations. An absent navigation context is {},
// an explicit null is kept as null.
struct CreateAnnotationRequest {
  // Checked against the thread by validate_anchor before the annotation is created.
  app_server::annotations::AnnotationAnchor anchor;
  std::string comment;
  std::optional<std::uint8_t> rating;
  // Presence keeps absent, null and a value apart. A plain std::optional would merge the first
  // two, and context_of needs them separate.
  json::Presence<json::SharedValue> navigation_context;
  std::vector<std::string> evidence_refs;
};

// POST .../annotations/{annotation_id}/revisions.
struct ReviseAnnotationRequest {
  // The revision the client believes it is changing. The product layer receives it with the new
  // content, and a mismatch is answered as a revision conflict.
  std::int64_t expected_revision = 0;
  std::string comment;
  std::optional<std::uint8_t> rating;
  json::Presence<json::SharedValue> navigation_context;
  std::vector<std::string> evidence_refs;
};

// POST .../annotations/{annotation_id}/retract: no comment, no rating.
struct RetractAnnotationRequest {
  // Works as in a revision: a retraction based on an outdated view of the annotation is answered
  // as a conflict.
  std::int64_t expected_revision = 0;
  json::Presence<json::SharedValue> navigation_context;
  std::vector<std::string> evidence_refs;
};

// POST /api/annotations/snapshot.
struct SnapshotAnnotationsRequest {
  // Unlike the list in a registration, this one may not hold repeats, and as a set it must equal
  // the threads of the caller's session.
  std::vector<std::int64_t> thread_ids;
};

}  // namespace vostrek::app_server::routes::annotations

namespace vostrek::json {

template <>
struct Shape<app_server::routes::annotations::RegisterAnnotationSessionRequest> {
  using T = app_server::routes::annotations::RegisterAnnotationSessionRequest;
  static constexpr std::string_view name = "RegisterAnnotationSessionRequest";
  // All four members are required, so a registration without an author is refused by the reader
  // before the handler runs its own checks.
  static constexpr auto members = json::members(
      json::required("token", &T::token), json::required("threadIds", &T::thread_ids),
      json::required("authorId", &T::author_id), json::required("authorDisplayName", &T::author_display_name));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::routes::annotations::RevokeAnnotationSessionRequest> {
  using T = app_server::routes::annotations::RevokeAnnotationSessionRequest;
  static constexpr std::string_view name = "RevokeAnnotationSessionRequest";
  static constexpr auto members = json::members(json::required("token", &T::token));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::routes::annotations::CreateAnnotationRequest> {
  using T = app_server::routes::annotations::CreateAnnotationRequest;
  static constexpr std::string_view name = "CreateAnnotationRequest";
  // The rating goes through its own read and write functions instead of the plain integer
  // handling. evidenceRefs is defaulted, so a body may leave it out.
  static constexpr auto members = json::members(
      json::required("anchor", &T::anchor), json::required("comment", &T::comment),
      json::optional("rating", &T::rating, json::with(&read_annotation_rating, &write_annotation_rating)),
      json::optional("navigationContext", &T::navigation_context), json::defaulted("evidenceRefs", &T::evidence_refs));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::routes::annotations::ReviseAnnotationRequest> {
  using T = app_server::routes::annotations::ReviseAnnotationRequest;
  static constexpr std::string_view name = "ReviseAnnotationRequest";
  // Takes what a creation takes, with expectedRevision in place of the anchor. As unknown members
  // are refused, a body that sends an anchor fails, and a revision cannot ask to move its
  // annotation.
  static constexpr auto members = json::members(
      json::required("expectedRevision", &T::expected_revision), json::required("comment", &T::comment),
      json::optional("rating", &T::rating, json::with(&read_annotation_rating, &write_annotation_rating)),
      json::optional("navigationContext", &T::navigation_context), json::defaulted("evidenceRefs", &T::evidence_refs));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::routes::annotations::RetractAnnotationRequest> {
  using T = app_server::routes::annotations::RetractAnnotationRequest;
  static constexpr std::string_view name = "RetractAnnotationRequest";
  // A body carrying comment or rating is turned down, because neither is listed here and unknown
  // members are refused.
  static constexpr auto members = json::members(json::required("expectedRevision", &T::expected_revision),
                                                json::optional("navigationContext", &T::navigation_context),
                                                json::defaulted("evidenceRefs", &T::evidence_refs));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::routes::annotations::SnapshotAnnotationsRequest> {
  using T = app_server::routes::annotations::SnapshotAnnotationsRequest;
  static constexpr std::string_view name = "SnapshotAnnotationsRequest";
  static constexpr auto members = json::members(json::required("threadIds", &T::thread_ids));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
