#pragma once
// The checks a send, a retry, an invocation and the commit of an answer
// apply to their inputs before anything is written. They are plain
// functions without I/O. Beside them: the reads of one interaction, one
// thread row, an interaction's stored input and a thread's composer draft (every StorageError becomes
// Storage), and the test whether a committed answer still matches its
// action.
//
// Answer checks report ProductError::InputValidation at "attachments[0].value"
// (whichever answer is checked); the other refusals are InvalidInput.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/product/product_error.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/model/interaction_input.h"

namespace vostrek::graph {
struct GraphAction;
}  // namespace vostrek::graph

namespace vostrek::app_server::product {

class ProductService;

// An interaction of a visible thread (not of an import still staging);
// NotFound "interaction <id>" otherwise.
async::Awaitable<ProductResult<Interaction>> get_interaction(const ProductService& service, InteractionId id);
// The thread row; NotFound "thread <id>" when there is none.
async::Awaitable<ProductResult<Thread>> read_thread(const ProductService& service, ThreadId id);
// The stored input of a message sent with an input identity; none for an
// unknown id or a message without one.
async::Awaitable<ProductResult<std::optional<DurableInteractionInput>>> interaction_input(const ProductService& service,
                                                                                          InteractionId id);
// The thread's composer draft (revision 0 and no answers before its first
// commit); a missing or imported thread is Storage of IncompatibleSchema
// "thread <id> is missing or immutable".
async::Awaitable<ProductResult<ActionInputDraft>> action_input_draft(const ProductService& service, ThreadId thread_id);
// True when the committed answer still answers `action` as the graph
// server has it now: same action and source node, the action accepted and
// of kind input, its question equal to the answer's snapshot member for
// member, and the value valid against that snapshot.
bool input_attachment_matches_action(const ActionInputAttachment& attachment, const graph::GraphAction& action);

// The JSON path every answer check reports.
inline constexpr std::string_view answer_value_path = "attachments[0].value";
// At most this many submitted inputs travel with one message.
inline constexpr std::size_t submitted_input_limit = 256;
// The record limit of a portable export turn; a message whose input would
// not fit one is refused before it is sent.
inline constexpr std::uint64_t portable_turn_record_limit = 16777216;

// Walks `keys` in order: a key that is no option's key is
// "input_option_unknown", a key seen before is "input_option_duplicate";
// the first failing key decides. No keys pass.
ProductResult<void> validate_selected_keys(std::span<const graph::InputOption> options,
                                           std::span<const std::string> keys);

// The answer against its question's control: a text that is not blank for
// "text", exactly one known key for "single_select", known distinct keys
// (at least the minimum, when the question has one) for "multi_select".
// Any other pairing is InvalidInput "the submitted value does not match the
// input control".
ProductResult<void> validate_action_input_value(const graph::InputAction& action, const ActionInputValue& value);

// The committed answer as the graph takes it: its occurrence, a copy of its
// question and the value, each selected key replaced by the first option of
// the question with that key (InvalidInput "input_option_unknown: option key
// "<key>" is not in the accepted action snapshot" when none has it). The
// source node and the commit time are dropped.
ProductResult<graph::SubmittedInputDraft> submitted_input_from_attachment(const ActionInputAttachment& attachment);

// The same over a whole draft, in its order; with `scope` only the answers
// at those occurrences (an empty scope converts none). The first failure
// fails the list.
ProductResult<std::vector<graph::SubmittedInputDraft>> submitted_inputs_from_attachments(
    std::span<const ActionInputAttachment> attachments,
    const std::optional<std::vector<graph::PresentingInputOccurrence>>& scope = std::nullopt);

// The draft revision a send reserves and whether it reserves one.
struct InputDraftReservation {
  std::int64_t revision = 0;
  bool reserve = false;

  friend bool operator==(const InputDraftReservation&, const InputDraftReservation&) = default;
};

// The revision the send names (when it names one) must be the draft's
// current one, else Storage of ActionInputDraftConflict
// "input_draft_revision_conflict". The send reserves when it names a
// revision or carries submitted inputs.
ProductResult<InputDraftReservation> input_draft_reservation_revision(std::optional<std::int64_t> expected,
                                                                      std::int64_t current, bool has_submitted_inputs);

// The estimated size of the message's turn record in a portable export.
using conversation_export_service::portable_interaction_input_bytes;

// Checks a message's text, contexts (one target snapshot each, in order) and
// submitted inputs, and returns the input digest the graph server checks
// again: with submitted inputs their authority digest of text and inputs
// ("sha256:interaction-input-authority:v1:", contexts left out), otherwise
// the digest of text and contexts ("sha256:v1:").
ProductResult<std::string> validated_interaction_input_digest(
    std::string_view text, std::span<const InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots,
    std::span<const graph::SubmittedInputDraft> submitted_inputs, std::optional<std::string_view> project_path);

}  // namespace vostrek::app_server::product
