#pragma once
// Reviewers' annotations: where one points (its anchor, fixed at creation)
// and its append-only history of revisions, with their JSON forms and the
// checks that the create, revise and retract routes share. Records are
// written as compact JSON with their members in declaration order; the
// snapshot digests are taken over that text, so the order is format.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json/codec.h"
#include "support/json/shape.h"
#include "support/json/shared_value.h"
#include "support/json/union.h"

namespace vostrek::app_server::annotations {

// "kind": "turn".
struct TurnAnchor {
  std::int64_t interaction_id = 0;
  friend bool operator==(const TurnAnchor&, const TurnAnchor&) = default;
};
// "kind": "layer".
struct LayerAnchor {
  std::int64_t interaction_id = 0;
  std::int64_t layer_id = 0;
  friend bool operator==(const LayerAnchor&, const LayerAnchor&) = default;
};
// "kind": "node".
struct NodeAnchor {
  std::int64_t interaction_id = 0;
  std::int64_t layer_id = 0;
  std::int64_t node_id = 0;
  friend bool operator==(const NodeAnchor&, const NodeAnchor&) = default;
};
// "kind": "edge".
struct EdgeAnchor {
  std::int64_t interaction_id = 0;
  std::int64_t layer_id = 0;
  std::int64_t edge_id = 0;
  friend bool operator==(const EdgeAnchor&, const EdgeAnchor&) = default;
};
// "kind": "action".
struct ActionAnchor {
  std::int64_t interaction_id = 0;
  std::int64_t presentation_layer_id = 0;
  std::int64_t source_layer_id = 0;
  std::int64_t node_id = 0;
  std::int64_t action_id = 0;
  friend bool operator==(const ActionAnchor&, const ActionAnchor&) = default;
};

// What an annotation is about; in JSON an object tagged by "kind", which may
// stand anywhere in it. A thread anchor ignores any other member; every
// other kind refuses members it does not carry. Ids are read as any signed
// 64-bit integer; `validate_ids` holds them to positive ones.
struct AnnotationAnchor {
  // The thread anchor has no members.
  using Variant = std::variant<std::monostate, TurnAnchor, LayerAnchor, NodeAnchor, EdgeAnchor, ActionAnchor>;

  Variant value;

  // The first id, in the record's member order, that is zero or negative:
  // "node id must be a positive integer".
  [[nodiscard]] std::expected<void, std::string> validate_ids() const;

  friend bool operator==(const AnnotationAnchor&, const AnnotationAnchor&) = default;
};

// "active" or "retracted", in JSON and in the database alike.
class AnnotationState {
 public:
  enum Value : std::uint8_t { active, retracted };

  constexpr AnnotationState() noexcept = default;
  constexpr AnnotationState(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

  // The stored text back into a state; any other text is refused with
  // "unsupported annotation state " and the text.
  [[nodiscard]] static std::expected<AnnotationState, std::string> from_database(std::string_view text);

  std::string_view as_str() const noexcept { return value_ == retracted ? "retracted" : "active"; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

 private:
  Value value_ = active;
};

// One entry of an annotation's history. A rating is 1 to 4 or none; the
// navigation context is any JSON value (objects held with their members in
// byte order of their names); evidence references are kept as given.
struct AnnotationRevision {
  std::int64_t revision = 0;
  std::string author_id;
  std::string author_display_name;
  std::string comment;
  std::optional<std::uint8_t> rating;
  AnnotationState state;
  json::SharedValue navigation_context;
  std::vector<std::string> evidence_refs;
  std::string created_at;  // decimal Unix milliseconds, as stored

  friend bool operator==(const AnnotationRevision&, const AnnotationRevision&) = default;
};

// An annotation with its whole history, ascending by revision. It has no
// state of its own: its last revision's is its current one.
struct Annotation {
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  AnnotationAnchor anchor;
  std::string created_at;  // decimal Unix milliseconds, as stored
  std::int64_t latest_revision = 0;
  std::vector<AnnotationRevision> revisions;

  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// One thread's annotations in a snapshot of a thread set, by creation text
// then id.
struct ThreadAnnotationSnapshot {
  std::int64_t thread_id = 0;
  std::vector<Annotation> annotations;

  friend bool operator==(const ThreadAnnotationSnapshot&, const ThreadAnnotationSnapshot&) = default;
};

// Limits of a revision's content, in UTF-8 bytes (the comment after
// trimming, the navigation context as compact JSON).
inline constexpr std::size_t max_comment_bytes = 16384;
inline constexpr std::size_t max_navigation_context_bytes = 65536;
inline constexpr std::size_t max_evidence_refs = 20;
inline constexpr std::size_t max_evidence_ref_bytes = 512;

// Checks a revision's content before anything is stored; the first failure
// is the message for the user. An empty comment passes only with
// `allow_empty_comment` (a retraction). Returns the comment trimmed of
// Unicode white space at both ends, which is what is stored.
[[nodiscard]] std::expected<std::string, std::string> validate_revision_content(
    std::string_view comment, std::optional<std::uint8_t> rating, bool allow_empty_comment,
    const json::SharedValue& navigation_context, const std::vector<std::string>& evidence_refs);

}  // namespace vostrek::app_server::annotations

namespace vostrek::json {

template <>
struct Shape<app_server::annotations::TurnAnchor> {
  using T = app_server::annotations::TurnAnchor;
  static constexpr std::string_view name = "TurnAnchor";
  static constexpr auto members = json::members(json::required("interactionId", &T::interaction_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::annotations::LayerAnchor> {
  using T = app_server::annotations::LayerAnchor;
  static constexpr std::string_view name = "LayerAnchor";
  static constexpr auto members =
      json::members(json::required("interactionId", &T::interaction_id), json::required("layerId", &T::layer_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::annotations::NodeAnchor> {
  using T = app_server::annotations::NodeAnchor;
  static constexpr std::string_view name = "NodeAnchor";
  static constexpr auto members =
      json::members(json::required("interactionId", &T::interaction_id), json::required("layerId", &T::layer_id),
                    json::required("nodeId", &T::node_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::annotations::EdgeAnchor> {
  using T = app_server::annotations::EdgeAnchor;
  static constexpr std::string_view name = "EdgeAnchor";
  static constexpr auto members =
      json::members(json::required("interactionId", &T::interaction_id), json::required("layerId", &T::layer_id),
                    json::required("edgeId", &T::edge_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::annotations::ActionAnchor> {
  using T = app_server::annotations::ActionAnchor;
  static constexpr std::string_view name = "ActionAnchor";
  static constexpr auto members =
      json::members(json::required("interactionId", &T::interaction_id),
                    json::required("presentationLayerId", &T::presentation_layer_id),
                    json::required("sourceLayerId", &T::source_layer_id), json::required("nodeId", &T::node_id),
                    json::required("actionId", &T::action_id));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Tagged<app_server::annotations::AnnotationAnchor::Variant> {
  static constexpr std::string_view name = "AnnotationAnchor";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"thread", "turn", "layer", "node", "edge", "action"};
};

template <>
struct Codec<app_server::annotations::AnnotationAnchor> {
  static bool read(Reader& in, app_server::annotations::AnnotationAnchor& out) { return json::read(in, out.value); }
  static void write(Writer& out, const app_server::annotations::AnnotationAnchor& anchor) {
    json::write(out, anchor.value);
  }
};

template <>
struct Codec<app_server::annotations::AnnotationState> {
  static bool read(Reader& in, app_server::annotations::AnnotationState& out);
  static void write(Writer& out, app_server::annotations::AnnotationState state);
};

// A rating: an integer from 0 to 255 (the range check of 1 to 4 is
// validate_revision_content's).
bool read_annotation_rating(Reader& in, std::uint8_t& out);
void write_annotation_rating(Writer& out, const std::uint8_t& rating);

template <>
struct Shape<app_server::annotations::AnnotationRevision> {
  using T = app_server::annotations::AnnotationRevision;
  static constexpr std::string_view name = "AnnotationRevision";
  static constexpr auto members = json::members(
      json::required("revision", &T::revision), json::required("authorId", &T::author_id),
      json::required("authorDisplayName", &T::author_display_name), json::required("comment", &T::comment),
      json::optional("rating", &T::rating, json::with(&read_annotation_rating, &write_annotation_rating)),
      json::required("state", &T::state), json::required("navigationContext", &T::navigation_context),
      json::required("evidenceRefs", &T::evidence_refs), json::required("createdAt", &T::created_at));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::annotations::Annotation> {
  using T = app_server::annotations::Annotation;
  static constexpr std::string_view name = "Annotation";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("threadId", &T::thread_id),
                    json::required("anchor", &T::anchor), json::required("createdAt", &T::created_at),
                    json::required("latestRevision", &T::latest_revision), json::required("revisions", &T::revisions));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::annotations::ThreadAnnotationSnapshot> {
  using T = app_server::annotations::ThreadAnnotationSnapshot;
  static constexpr std::string_view name = "ThreadAnnotationSnapshot";
  static constexpr auto members =
      json::members(json::required("threadId", &T::thread_id), json::required("annotations", &T::annotations));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
