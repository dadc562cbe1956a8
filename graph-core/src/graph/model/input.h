#pragma once
// Submitted inputs: the answers to input actions that travel with a new
// message, their canonical form and order, and the semantic and authority
// digests that both programs compute from them.
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/model/ids.h"
#include "graph/model/input_action.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::graph {

// The answer to one question: typed text, or the options picked.
struct SubmittedInputValue {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Selected {
    std::vector<InputOption> selected;
    friend bool operator==(const Selected&, const Selected&) = default;
  };
  using Form = std::variant<Text, Selected>;

  Form value;

  static SubmittedInputValue text(std::string text) { return {Text{std::move(text)}}; }
  static SubmittedInputValue selection(std::vector<InputOption> options) { return {Selected{std::move(options)}}; }

  const Text* as_text() const { return std::get_if<Text>(&value); }
  const Selected* as_selected() const { return std::get_if<Selected>(&value); }

  // A copy with the selected options sorted stably by key bytes; a text
  // stays as it is (never trimmed).
  SubmittedInputValue canonicalized() const;

  friend bool operator==(const SubmittedInputValue&, const SubmittedInputValue&) = default;
};

// A submitted input as it arrives: the occurrence members stand beside the
// snapshot of the question and the answer.
struct SubmittedInputDraft {
  NodeId presenting_interaction_node_id;
  LayerId presenting_layer_id;
  ActionId action_id;
  InputAction action;
  SubmittedInputValue value;

  PresentingInputOccurrence occurrence() const;

  friend bool operator==(const SubmittedInputDraft&, const SubmittedInputDraft&) = default;
};

// A question and its answer without the place where it was asked.
struct SubmittedInput {
  InputAction action;
  SubmittedInputValue value;

  friend bool operator==(const SubmittedInput&, const SubmittedInput&) = default;
};

// One submitted input as stored with an interaction and read back.
struct InteractionInputChild {
  InteractionInputChildId id;
  NodeId parent_interaction_node_id;
  PresentingInputOccurrence occurrence;
  NodeId source_node_id;
  InputAction action;         // the accepted question the answer was checked against
  SubmittedInputValue value;  // canonical
  std::string attempt_key;
  std::string authority_digest;
  std::string semantic_digest;

  friend bool operator==(const InteractionInputChild&, const InteractionInputChild&) = default;
};

// The documents the two digests cover.
struct SemanticDigestInput {
  std::int64_t schema_version = 1;
  std::string text;
  std::vector<SubmittedInput> submitted_inputs;
};

struct AuthorityDigestInput {
  std::int64_t schema_version = 1;
  std::string text;
  std::vector<SubmittedInputDraft> attachments;
};

inline constexpr std::string_view semantic_digest_prefix = "sha256:interaction-input-semantic:v1:";
inline constexpr std::string_view authority_digest_prefix = "sha256:interaction-input-authority:v1:";

// Canonical JSON bytes: the record's written form with the members of every
// object sorted by name, compact.
std::string canonical_json(const SubmittedInputValue& value);
std::string canonical_json(const SubmittedInputDraft& draft);
std::string canonical_json(const SubmittedInput& input);
std::string canonical_json(const InteractionInputChild& child);
std::string canonical_json(const SemanticDigestInput& document);
std::string canonical_json(const AuthorityDigestInput& document);

// The sort key of the canonical order of submitted inputs.
std::string canonical_submitted_input_bytes(const SubmittedInput& input);

// Stable sort by canonical JSON bytes: the order in which an interaction's
// submitted inputs are listed.
void sort_canonically(std::vector<SubmittedInput>& inputs);
// Stable sort by presenting interaction node, presenting layer, action.
void sort_by_occurrence(std::vector<SubmittedInputDraft>& drafts);

// Text and what was asked and answered; neither where nor in which order.
// The documents are built from records that always write, so there is no
// error to return.
std::string interaction_input_semantic_digest(std::string_view text, std::span<const SubmittedInputDraft> drafts);
// Text and every answer with the exact occurrence it answers.
std::string interaction_input_authority_digest(std::string_view text, std::span<const SubmittedInputDraft> drafts);

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::SubmittedInputValue::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto members = json::members(json::required("text", &graph::SubmittedInputValue::Text::text));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<graph::SubmittedInputValue::Selected> {
  static constexpr std::string_view name = "Selected";
  static constexpr auto members =
      json::members(json::required("selected", &graph::SubmittedInputValue::Selected::selected));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Untagged<graph::SubmittedInputValue::Form> {
  static constexpr std::string_view name = "SubmittedInputValue";
};

template <>
struct Codec<graph::SubmittedInputValue> {
  static bool read(Reader& in, graph::SubmittedInputValue& out) { return json::read(in, out.value); }
  static void write(Writer& out, const graph::SubmittedInputValue& value) { json::write(out, value.value); }
};

template <>
struct Shape<graph::SubmittedInputDraft> {
  static constexpr std::string_view name = "SubmittedInputDraft";
  static constexpr auto members = json::members(
      json::required("presentingInteractionNodeId", &graph::SubmittedInputDraft::presenting_interaction_node_id),
      json::required("presentingLayerId", &graph::SubmittedInputDraft::presenting_layer_id),
      json::required("actionId", &graph::SubmittedInputDraft::action_id),
      json::required("action", &graph::SubmittedInputDraft::action),
      json::required("value", &graph::SubmittedInputDraft::value));
  static constexpr bool positional = false;
};

template <>
struct Shape<graph::SubmittedInput> {
  static constexpr std::string_view name = "SubmittedInput";
  static constexpr auto members = json::members(json::required("action", &graph::SubmittedInput::action),
                                                json::required("value", &graph::SubmittedInput::value));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::InteractionInputChild> {
  static constexpr std::string_view name = "InteractionInputChild";
  static constexpr auto members = json::members(
      json::required("id", &graph::InteractionInputChild::id),
      json::required("parentInteractionNodeId", &graph::InteractionInputChild::parent_interaction_node_id),
      json::required("occurrence", &graph::InteractionInputChild::occurrence),
      json::required("sourceNodeId", &graph::InteractionInputChild::source_node_id),
      json::required("action", &graph::InteractionInputChild::action),
      json::required("value", &graph::InteractionInputChild::value),
      json::required("attemptKey", &graph::InteractionInputChild::attempt_key),
      json::required("authorityDigest", &graph::InteractionInputChild::authority_digest),
      json::required("semanticDigest", &graph::InteractionInputChild::semantic_digest));
};

template <>
struct Shape<graph::SemanticDigestInput> {
  static constexpr std::string_view name = "SemanticDigestInput";
  static constexpr auto members =
      json::members(json::required("schemaVersion", &graph::SemanticDigestInput::schema_version),
                    json::required("text", &graph::SemanticDigestInput::text),
                    json::required("submittedInputs", &graph::SemanticDigestInput::submitted_inputs));
};

template <>
struct Shape<graph::AuthorityDigestInput> {
  static constexpr std::string_view name = "AuthorityDigestInput";
  static constexpr auto members =
      json::members(json::required("schemaVersion", &graph::AuthorityDigestInput::schema_version),
                    json::required("text", &graph::AuthorityDigestInput::text),
                    json::required("attachments", &graph::AuthorityDigestInput::attachments));
};

}  // namespace vostrek::json
