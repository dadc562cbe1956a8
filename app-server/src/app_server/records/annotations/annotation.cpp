/*
 * Holds the checks an annotation passes before it is stored, and the JSON reading and writing of
 * its state and rating. Anchor ids are checked by visiting the anchor variant, revision content
 * field by field; both stop at the first failure and return its text. State names go through one
 * parser, whether they come from the database or from JSON. The JSON rating reader only holds a
 * number to one byte, so the range 1 to 4 depends on the content check running afterwards.
 */
#include "app_server/records/annotations/annotation.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/messages.h"
#include "support/json/unwritable.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::annotations {

namespace {

std::string must_be_positive(std::string_view label) { return std::string(label) + " must be a positive integer"; }

// The first label whose id is not positive, in the order given.
std::expected<void, std::string> first_positive(std::initializer_list<std::pair<std::int64_t, std::string_view>> ids) {
  for (const auto& [id, label] : ids) {
    if (id <= 0) return std::unexpected(must_be_positive(label));
  }
  return {};
}

// One overload per alternative of the anchor variant; `std::visit` does not compile if a kind
// lacks one. The order inside each list decides which id is reported: a node anchor with
// interaction 5, layer 0 and node -1 answers "layer id must be a positive integer".
struct IdCheck {
  std::expected<void, std::string> operator()(const std::monostate&) const { return {}; }
  std::expected<void, std::string> operator()(const TurnAnchor& a) const {
    return first_positive({{a.interaction_id, "interaction id"}});
  }
  std::expected<void, std::string> operator()(const LayerAnchor& a) const {
    return first_positive({{a.interaction_id, "interaction id"}, {a.layer_id, "layer id"}});
  }
  std::expected<void, std::string> operator()(const NodeAnchor& a) const {
    return first_positive({{a.interaction_id, "interaction id"}, {a.layer_id, "layer id"}, {a.node_id, "node id"}});
  }
  std::expected<void, std::string> operator()(const EdgeAnchor& a) const {
    return first_positive({{a.interaction_id, "interaction id"}, {a.layer_id, "layer id"}, {a.edge_id, "edge id"}});
  }
  std::expected<void, std::string> operator()(const ActionAnchor& a) const {
    return first_positive({{a.interaction_id, "interaction id"},
                           {a.presentation_layer_id, "presentation layer id"},
                           {a.source_layer_id, "source layer id"},
                           {a.node_id, "node id"},
                           {a.action_id, "action id"}});
  }
};

}  // namespace

std::expected<void, std::string> AnnotationAnchor::validate_ids() const { return std::visit(IdCheck{}, value); }

// The match is exact, so "Active" or " active" is refused.
std::expected<AnnotationState, std::string> AnnotationState::from_database(std::string_view text) {
  if (text == "active") return AnnotationState::active;
  if (text == "retracted") return AnnotationState::retracted;
  return std::unexpected("unsupported annotation state " + std::string(text));
}

std::expected<std::string, std::string> validate_revision_content(std::string_view comment,
                                                                  std::optional<std::uint8_t> rating,
                                                                  bool allow_empty_comment,
                                                                  const json::SharedValue& navigation_context,
                                                                  const std::vector<std::string>& evidence_refs) {
  // Both tests below use the trimmed text, so 16384 letters followed by a newline still pass.
  const std::string_view trimmed = text::trim_white_space(comment);
  if (trimmed.empty() && !allow_empty_comment) {
    return std::unexpected(std::string("comment must contain non-whitespace text"));
  }
  if (trimmed.size() > max_comment_bytes) {
    return std::unexpected("comment exceeds " + std::to_string(max_comment_bytes) + " bytes");
  }
  if (rating && (*rating < 1 || *rating > 4)) return std::unexpected(std::string("rating must be 1, 2, 3, 4, or null"));

  // Asked before the value is serialised, because the size limit below is measured on the written
  // text.
  if (auto fault = json::unwritable_reason(navigation_context.value())) {
    return std::unexpected("navigation context is invalid: " + *fault);
  }
  const std::string context = json::write_value(navigation_context.value());
  if (context.size() > max_navigation_context_bytes) {
    return std::unexpected("navigation context exceeds " + std::to_string(max_navigation_context_bytes) + " bytes");
  }

  // The count goes first, so 21 references fail for their number even when
  // one of them is also empty.
  if (evidence_refs.size() > max_evidence_refs) {
    return std::unexpected("no more than " + std::to_string(max_evidence_refs) + " evidence references are allowed");
  }
  // An empty list passes, and repeated references are not looked for. A reference of 512 bytes
  // passes, one of 513 fails.
  for (const auto& reference : evidence_refs) {
    if (reference.empty() || reference.size() > max_evidence_ref_bytes) {
      return std::unexpected("evidence references must contain 1 to " + std::to_string(max_evidence_ref_bytes) +
                             " bytes");
    }
  }
  // `trimmed` only views the caller's text, so the result is a copy of its own.
  return std::string(trimmed);
}

}  // namespace vostrek::app_server::annotations

namespace vostrek::json {

bool Codec<app_server::annotations::AnnotationState>::read(Reader& in, app_server::annotations::AnnotationState& out) {
  if (in.kind() != Kind::string) return in.fail_invalid_type(phrase::a_string);
  std::string_view name;
  if (!in.read_string_view(name)) return false;
  // The parser's own error text is dropped here; a JSON reader gets the unknown-variant message
  // instead. The names listed for it must match those `from_database` accepts.
  auto state = app_server::annotations::AnnotationState::from_database(name);
  if (!state) {
    static constexpr std::string_view names[] = {"active", "retracted"};
    return in.fail(unknown_variant(name, names));
  }
  out = *state;
  return true;
}

void Codec<app_server::annotations::AnnotationState>::write(Writer& out,
                                                            app_server::annotations::AnnotationState state) {
  out.write_string(state.as_str());
}

bool read_annotation_rating(Reader& in, std::uint8_t& out) {
  // Peeked before the number is read, so that a range failure can still describe the token found.
  const Token found = in.peek();
  std::int64_t value = 0;
  if (!in.read_i64(value)) return false;
  // Reading into 64 bits first keeps the narrowing below from wrapping: 256 would otherwise become
  // 0 and 257 a valid-looking 1. On failure `out` is left untouched.
  if (value < 0 || value > 255) return in.fail_invalid_value(found, "u8");
  out = static_cast<std::uint8_t>(value);
  return true;
}

void write_annotation_rating(Writer& out, const std::uint8_t& rating) { out.write_u64(rating); }

}  // namespace vostrek::json
