#pragma once
// What a message carries besides its text, as the product keeps it: the
// answers committed in the composer (`ActionInputAttachment`, held in the
// thread's `ActionInputDraft` until a send or an invocation takes them), the
// stored input of a sent message (`DurableInteractionInput`) and what its
// submitted inputs were when it was sent (`SubmittedInputEvidence`).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_server/product/interaction_context_intent.h"
#include "app_server/product/models.h"
#include "graph/model/input.h"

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

}  // namespace vostrek::app_server::product
