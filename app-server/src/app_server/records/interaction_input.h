#pragma once
// What a message carries besides its text, as the product keeps it: the
// answers committed in the composer (`ActionInputAttachment`, held in the
// thread's `ActionInputDraft` until a send or an invocation takes them), the
// stored input of a sent message (`DurableInteractionInput`) and what its
// submitted inputs were when it was sent (`SubmittedInputEvidence`).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/product_records.h"
#include "graph/model/input.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::app_server::product {

// The answer to one input action: typed text, or the keys of the options
// picked. Read and written as {"text"} or {"selectedKeys"}.
struct ActionInputValue {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Selected {
    std::vector<std::string> selected_keys;
    friend bool operator==(const Selected&, const Selected&) = default;
  };
  std::variant<Text, Selected> value;

  friend bool operator==(const ActionInputValue&, const ActionInputValue&) = default;
};

// One committed answer.
struct ActionInputAttachment {
  ThreadId thread_id = 0;
  graph::PresentingInputOccurrence occurrence;
  std::int64_t source_node_id = 0;
  graph::InputAction action;
  ActionInputValue value;
  std::string committed_at;  // decimal Unix milliseconds
  // The draft revision it was read with; 0 from a receipt without one.
  std::int64_t draft_revision = 0;

  friend bool operator==(const ActionInputAttachment&, const ActionInputAttachment&) = default;
};

// A thread's composer answers; revision 0, no time and no answers before
// its first commit.
struct ActionInputDraft {
  ThreadId thread_id = 0;
  std::int64_t revision = 0;
  std::string updated_at;
  std::vector<ActionInputAttachment> attachments;  // by occurrence

  friend bool operator==(const ActionInputDraft&, const ActionInputDraft&) = default;
};

// The stored input of a message sent with an input identity.
struct DurableInteractionInput {
  std::string input_identity;
  std::string input_digest;
  std::optional<std::int64_t> input_draft_revision;
  std::optional<std::string> semantic_digest;
  std::vector<InteractionContextIntent> contexts;            // by position
  std::vector<graph::SubmittedInputDraft> submitted_inputs;  // by occurrence

  friend bool operator==(const DurableInteractionInput&, const DurableInteractionInput&) = default;
};

// One submitted input of a sent message, with the state of its send.
struct SubmittedInputEvidence {
  graph::SubmittedInputDraft submitted_input;
  std::int64_t source_node_id = 0;
  // "reserved", "preparing", "bound", "running", "accepted", "failed" or "stopped"
  std::string state;

  friend bool operator==(const SubmittedInputEvidence&, const SubmittedInputEvidence&) = default;
};

// Contexts as the product reads them. The record is the graph's context
// draft, but the product reads its ids as plain integers (a node id of 0 is
// refused when the message is validated, not here) and names its own
// records in type errors ("struct InteractionContextIntent", "struct
// InteractionContextTarget"). Objects only; unknown members are skipped,
// "annotations" may be left out. Written as
// {"target":{"nodeId","sourceInteractionNodeId","sourceLayerId"},"annotations"}.
// The reader/writer pairs fit `json::with` for members of those types.
bool read_context_intent(json::Reader& in, InteractionContextIntent& out);
void write_context_intent(json::Writer& out, const InteractionContextIntent& context);
bool read_context_intents(json::Reader& in, std::vector<InteractionContextIntent>& out);
void write_context_intents(json::Writer& out, const std::vector<InteractionContextIntent>& contexts);
[[nodiscard]] std::expected<InteractionContextIntent, json::ReadError> read_context_intent_text(std::string_view text);
[[nodiscard]] std::expected<std::vector<InteractionContextIntent>, json::ReadError> read_context_intents_text(
    std::string_view text);
std::string context_intent_json(const InteractionContextIntent& context);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

// Each form takes exactly its one member: {"text":"..."} or
// {"selectedKeys":[...]}, tried in that order.
template <>
struct Shape<app_server::product::ActionInputValue::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto members =
      json::members(json::required("text", &app_server::product::ActionInputValue::Text::text));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::product::ActionInputValue::Selected> {
  static constexpr std::string_view name = "Selected";
  static constexpr auto members =
      json::members(json::required("selectedKeys", &app_server::product::ActionInputValue::Selected::selected_keys));
  static constexpr auto unknown = Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Untagged<
    std::variant<app_server::product::ActionInputValue::Text, app_server::product::ActionInputValue::Selected>> {
  static constexpr std::string_view name = "ActionInputValue";
};

template <>
struct Codec<app_server::product::ActionInputValue> {
  static bool read(Reader& in, app_server::product::ActionInputValue& out) { return json::read(in, out.value); }
  static void write(Writer& out, const app_server::product::ActionInputValue& value) { json::write(out, value.value); }
};

}  // namespace vostrek::json
