/*
 * Confirms a thread's context draft in two stages: a check against the graph server, then the
 * store's write. The service's confirm starts confirm_draft, which looks for an earlier
 * confirmation, reads the draft and its source message, asks the graph server about the occurrence
 * and finally calls confirm_node_context_draft. That last step reads the draft afresh, because
 * time has passed during the graph call. Both stages look for a confirmation already made when the
 * draft is missing, so two equal requests that overlap can both get the same answer. Nothing is
 * written before the last step, so an earlier refusal leaves the draft as it was.
 */
#include "app_server/product/interactions/context_confirmation.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/product/stored_values.h"
#include "app_server/runtime/graph/control_reads.h"

#include "app_server/storage/sqlite/interactions.h"
#include "graph/model/context.h"
#include "graph/model/interaction_input.h"
#include "support/json/record.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

namespace drafts = storage::sqlite::context_drafts;
using vostrek::sqlite::Session;

// The lowest revision accepted is 1, so 0 and -3 are both refused before the store is asked.
// Whether the number matches the draft's own revision is left to the store.
ProductResult<void> positive_revision(std::int64_t expected_revision) {
  if (expected_revision < 1) {
    return std::unexpected(ProductError::invalid_input("expectedRevision must be a positive integer"));
  }
  return {};
}

// Text made only of white space counts as empty: three spaces trim to nothing and are blank, while
// " a " is not.
bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

// The store is taken by value so that the coroutine's frame keeps it.
boost::asio::awaitable<ProductResult<NodeContextDraft>> read_draft(storage::sqlite::SqliteProductStore store,
                                                                   ThreadId thread_id, std::string draft_id) {
  // The trimmed id is used both for the lookup and in the error, so surrounding white space
  // neither hides a draft nor shows up in the message.
  auto trimmed = required(draft_id, "draftId");
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  auto found = co_await drafts::node_context_draft(store, thread_id, *trimmed);
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  if (!*found) co_return std::unexpected(ProductError::not_found("node-context draft " + *trimmed));
  co_return std::move(**found);
}

// An empty optional means that no message belongs to the node, while a failed read stays an error.
// confirm_draft treats the two alike, but the difference is kept for it to decide.
boost::asio::awaitable<ProductResult<std::optional<Interaction>>> interaction_of_graph_node(
    storage::sqlite::SqliteProductStore store, std::int64_t graph_node_id) {
  auto work = [graph_node_id](Session& session) {
    return storage::sqlite::interactions::fetch_interaction_by_graph_node(session, graph_node_id);
  };
  auto found = co_await store.read<std::optional<Interaction>>(std::move(work));
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  co_return std::move(*found);
}

// Whether the graph server still shows the draft's occurrence as the
// canonical, accepted one, exactly as the draft's snapshot has it. Every
// failure of the call counts as "no".
boost::asio::awaitable<bool> occurrence_still_holds(runtime::RuntimeClient client, NodeContextDraft draft) {
  // The ids are wrapped unchecked, so the caller must have refused values below 1 first, as
  // confirm_draft does.
  const graph::InteractionContextTarget target{
      .node_id = graph::NodeId::unchecked(draft.target_node_id),
      .source_interaction_node_id = graph::NodeId::unchecked(draft.source_interaction_node_id),
      .source_layer_id = graph::LayerId::unchecked(draft.source_layer_id)};
  auto asking = runtime::canonical_context_occurrence(client, target);
  runtime::RuntimeResult<graph::InteractionInputNode> node = co_await std::move(asking);
  if (!node) co_return false;
  // Equality with the snapshot is not enough alone, since the snapshot itself could hold another
  // id or a state other than accepted. For a draft on node 12, the answer must be node 12, be
  // accepted, and equal the snapshot in full; an accepted node 12 whose content has changed gives
  // false.
  const bool holds = node->id.value() == draft.target_node_id && node->state == graph::RecordState::accepted &&
                     *node == draft.target_node;
  co_return holds;
}

// The client and the product service are taken by value, so they live in this coroutine's frame
// across all its awaits. The calls below that take the service by reference rely on that.
boost::asio::awaitable<ConfirmationResult<NodeContextDraftConfirmation>> confirm_draft(
    std::optional<runtime::RuntimeClient> runtime, ProductService product, ThreadId thread_id, std::string draft_id,
    std::int64_t expected_revision) {
  using Error = NodeContextDraftConfirmationError;
  auto trimmed = required(draft_id, "draftId");
  if (!trimmed) co_return std::unexpected(Error::product(std::move(trimmed.error())));
  if (auto positive = positive_revision(expected_revision); !positive) {
    co_return std::unexpected(Error::product(std::move(positive.error())));
  }
  // A repeat of a confirmation that took effect is answered before the
  // graph server is asked: the draft it came from is gone by then.
  auto replay = co_await drafts::confirmation_replay(product.store(), thread_id, *trimmed, expected_revision);
  if (!replay) co_return std::unexpected(Error::product(ProductError::from(std::move(replay.error()))));
  if (*replay) co_return std::move(**replay);
  // Coming after the replay, this check lets a repeated confirmation be answered even with no
  // runtime client. It also guards the dereference of `runtime` further down.
  if (!runtime) co_return std::unexpected(Error::target_unavailable());

  auto draft = co_await node_context_draft(product, thread_id, *trimmed);
  if (!draft) {
    // Only a missing draft leads on to the second look. A storage failure is returned as itself,
    // so it is not mistaken for a draft that has gone.
    if (draft.error().kind() != ProductError::Kind::not_found) {
      co_return std::unexpected(Error::product(std::move(draft.error())));
    }
    // A confirmation of the same revision may have taken the draft since
    // the first look: it is this one's answer too.
    auto again = co_await drafts::confirmation_replay(product.store(), thread_id, *trimmed, expected_revision);
    // A failure of this second look is not reported on its own: it ends as target unavailable,
    // just like finding no confirmation.
    if (again && *again) co_return std::move(**again);
    co_return std::unexpected(Error::target_unavailable());
  }
  // The text is tested before the source message is read and the graph server is called, so a
  // draft without an annotation costs neither.
  if (blank(draft->text)) {
    co_return std::unexpected(
        Error::product(ProductError::invalid_input("An annotation is required before this draft can be confirmed.")));
  }
  // A source message that cannot be read, or is gone, no longer vouches for
  // the occurrence either: the draft stays for the user to re-pick.
  auto source = co_await interaction_of_graph_node(product.store(), draft->source_interaction_node_id);
  if (!source || !*source) co_return std::unexpected(Error::target_unavailable());
  // The source message must belong to the thread that is confirming: a draft of thread 7 whose
  // source node belongs to a message of thread 9 is refused. The id tests must stay ahead of the
  // graph call, which wraps the ids unchecked.
  if ((*source)->thread_id != thread_id || draft->target_node_id < 1 || draft->source_interaction_node_id < 1 ||
      draft->source_layer_id < 1) {
    co_return std::unexpected(Error::target_unavailable());
  }
  const bool holds = co_await occurrence_still_holds(*runtime, *draft);
  if (!holds) co_return std::unexpected(Error::target_unavailable());

  // The draft read above is not passed on, only its id and the expected revision, because it may
  // have been edited or confirmed during the graph call. The store step reads it again and the
  // write compares the revision.
  auto confirmed = co_await confirm_node_context_draft(product, thread_id, *trimmed, expected_revision);
  if (!confirmed) co_return std::unexpected(Error::product(std::move(confirmed.error())));
  co_return std::move(*confirmed);
}

}  // namespace

// A plain function, not a coroutine: the store is taken from the service during the call, so the
// awaitable does not refer to the service afterwards.
boost::asio::awaitable<ProductResult<NodeContextDraft>> node_context_draft(const ProductService& service,
                                                                           ThreadId thread_id, std::string draft_id) {
  return read_draft(service.store(), thread_id, std::move(draft_id));
}

boost::asio::awaitable<ProductResult<NodeContextDraftConfirmation>> confirm_node_context_draft(
    const ProductService& service, ThreadId thread_id, std::string draft_id, std::int64_t expected_revision) {
  auto trimmed = required(draft_id, "draftId");
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));
  if (auto positive = positive_revision(expected_revision); !positive) {
    co_return std::unexpected(std::move(positive.error()));
  }
  // Reading before the write gives a missing draft and a blank text their own answers.
  auto draft = co_await read_draft(service.store(), thread_id, *trimmed);
  if (!draft) {
    // A confirm of the same revision may have landed since this one's
    // checks: its confirmation is this call's answer too.
    if (draft.error().kind() == ProductError::Kind::not_found) {
      auto replay = co_await drafts::confirmation_replay(service.store(), thread_id, *trimmed, expected_revision);
      // Unlike the second look in confirm_draft, a failed lookup is reported here as the storage
      // error it is. If the lookup works but finds nothing, the original not-found error is
      // returned below.
      if (!replay) co_return std::unexpected(ProductError::from(std::move(replay.error())));
      if (*replay) co_return std::move(**replay);
    }
    co_return std::unexpected(std::move(draft.error()));
  }
  if (blank(draft->text))
    co_return std::unexpected(ProductError::invalid_input("annotation must be a non-empty string"));
  auto confirmed = co_await drafts::confirm_node_context_draft(service.store(), thread_id, *trimmed, expected_revision);
  if (!confirmed) co_return std::unexpected(ProductError::from(std::move(confirmed.error())));
  co_return std::move(*confirmed);
}

// Both members are copied into the coroutine at the call, so the awaitable may outlive this
// object, even a temporary one.
boost::asio::awaitable<ConfirmationResult<NodeContextDraftConfirmation>> NodeContextDraftConfirmationService::confirm(
    ThreadId thread_id, std::string draft_id, std::int64_t expected_revision) const {
  return confirm_draft(runtime_, product_, thread_id, std::move(draft_id), expected_revision);
}

}  // namespace vostrek::app_server::product
