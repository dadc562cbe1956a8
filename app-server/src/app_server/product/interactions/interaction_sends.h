#pragma once
// A sent message stored as an interaction: the plain creation (text
// trimmed, one transaction) and the identified one (idempotent per input
// identity, with contexts, consumed confirmations and the submitted inputs
// of the thread's composer draft), the discard of an identified message
// whose start failed before its graph binding, and the stop of a run that
// never reached the graph server. Both creations take the visible thread
// row and the draft as the send read them, once; the store's write checks
// the thread again inside its transaction.
//
//   auto created = co_await product::create_interaction(service, thread, text, selection, required);
//   auto stored = co_await product::create_identified_interaction(service, std::move(send));
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/model/interaction_input.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;

// Whether any message of the thread carries a model selection (one
// EXISTS, never the thread's messages read).
async::Awaitable<ProductResult<bool>> thread_has_model_selection(const ProductService& service, ThreadId thread_id);

// Without input identity, into the visible thread as read: the text is
// trimmed of Unicode white space (InvalidInput "text must be a non-empty
// string" when nothing is left), an imported thread is InvalidInput
// "imported conversations are immutable"; then one write.
async::Awaitable<ProductResult<Interaction>> create_interaction(const ProductService& service, const Thread& thread,
                                                                std::string text,
                                                                std::optional<InteractionModelSelection> selection,
                                                                bool require_model_selection);

// What an identified send carries, as the route checked it.
struct IdentifiedSend {
  // The visible thread and its action-input draft, as the send read them.
  Thread thread;
  ActionInputDraft draft;
  std::string text;      // as sent
  std::string input_id;  // as sent; trimmed here
  std::vector<InteractionContextIntent> contexts;
  std::vector<std::string> context_confirmation_ids;
  std::optional<std::int64_t> input_draft_revision;
  std::optional<InteractionModelSelection> model_selection;
  bool require_model_selection = false;
  // The occurrences of the draft's answers the graph server still offers.
  std::vector<graph::PresentingInputOccurrence> composer_occurrences;
  // One per context, in order.
  std::vector<graph::InteractionInputNode> context_snapshots;
};

// The stored message of the identity when the send repeats it (InvalidInput
// "interaction input identity was reused with different content" when it
// differs, "existing identified interaction lost its durable input" when
// its input is gone), else a new one with the draft's eligible answers.
async::Awaitable<ProductResult<Interaction>> create_identified_interaction(const ProductService& service,
                                                                           IdentifiedSend send);

// True when the unbound identified message was deleted (its consumed
// confirmations given back); false when it no longer qualifies.
async::Awaitable<ProductResult<bool>> discard_unbound_interaction_input(const ProductService& service,
                                                                        InteractionId id);
// Whether the message consumed a node context confirmation.
async::Awaitable<ProductResult<bool>> interaction_consumed_confirmations(const ProductService& service,
                                                                         InteractionId id);
// "Stopped before it started." for a submitted run without graph node that
// has a pending stop request; true when it stopped it.
async::Awaitable<ProductResult<bool>> stop_unstarted_run(const ProductService& service, InteractionId id);

// Whether the two lists hold the same inputs, in any order, duplicates
// counted: each compared as its compact JSON with sorted members, so an
// integer never equals a fraction.
bool submitted_input_semantic_multisets_match(std::span<const graph::SubmittedInput> left,
                                              std::span<const graph::SubmittedInput> right);

}  // namespace vostrek::app_server::product
