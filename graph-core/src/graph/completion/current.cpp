/*
 * Moves a completion's current by one revision and records the move under the caller's operation
 * key. The transition function checks the key and reason, digests the input into a Request, and
 * sends advance and return to publish_transition, stop and fail to end_without_publication. Both
 * ask replay_of first and call record_transition only for a new key, inside one write transaction.
 * The publishing path also takes the target's write order, index pass, publication guard and
 * writer turn, in that order, before it opens the transaction, and writes the index before it
 * commits.
 */
#include "graph/completion/current.h"

#include <algorithm>
#include <array>
#include <limits>
#include <deque>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "graph/completion/accept.h"
#include "graph/completion/plan.h"
#include "graph/completion/publication.h"
#include "graph/database.h"
#include "graph/interaction_handle.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/values.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/text/digest.h"
#include "support/text/utf8.h"

namespace vostrek::graph::completion::current {

namespace {

namespace kinds = current_transition;

// A fail reason must equal one of these exactly, and the order does not matter because the search
// is linear. Keep the array size in step with the list: a size larger than the number of entries
// leaves empty views at the end, and an empty reason would then match.
constexpr std::array<std::string_view, 20> fail_reasons = {
    "transport",
    "execution",
    "rate_limit",
    "provider_5xx",
    "configuration",
    "authentication",
    "model_not_found",
    "provider_timeout",
    "provider_crashed",
    "model_unavailable",
    "preparation_failed",
    "application_restart",
    "provider_disconnected",
    "provider_start_failed",
    "graph_observation_failed",
    "permission_receipt_mismatch",
    "approval_observation_failed",
    "capability_activation_failed",
    "provider_exited_without_return",
    "provider_attachment_persist_failed",
};

// Covers 0x00-0x1F, DEL at 0x7F and 0x80-0x9F. A tab (0x09) is a control, while a space (0x20) and
// a no-break space (0xA0) are not.
bool is_control(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

GraphError as_error(const ValidationIssue& issue) {
  return GraphError::validation(issue.code, issue.path, issue.message);
}

// What each kind writes: texts of the revision row and the outbox event,
// and whether it accepts a plan and publishes it.
struct KindTexts {
  std::string_view transition;
  CompletionLifecycle lifecycle;
  std::string_view event_kind;
  // Chooses the path in the transition function: true leads to publish_transition, which expects
  // record_transition to fill in publications.
  bool publishes;
};

// The cases are positions in the variant, so they depend on CurrentTransition listing advance,
// return, stop and fail in that order. Reordering it would still compile but write the wrong
// texts, and a fifth kind would fall into the fail case.
KindTexts texts_of(const CurrentTransition& transition) {
  switch (transition.index()) {
    case 0:
      return {"advance", CompletionLifecycle::active, "advanced", true};
    case 1:
      return {"return", CompletionLifecycle::succeeded, "returned", true};
    case 2:
      return {"stop", CompletionLifecycle::stopped, "stopped", false};
    default:
      return {"fail", CompletionLifecycle::failed, "failed", false};
  }
}

// Empty for advance and return, so their rows carry no reason. The view refers to the transition's
// own reason, so the transition must outlive it; record_transition takes it from the request,
// which its callers hold throughout.
std::optional<std::string_view> reason_of(const CurrentTransition& transition) {
  if (const auto* stop = std::get_if<kinds::Stop>(&transition)) return stop->reason;
  if (const auto* fail = std::get_if<kinds::Fail>(&transition)) return fail->reason;
  return std::nullopt;
}

// Iteration over an unordered_set has no fixed order, so the ids are sorted to give equal sets the
// same digest: {7,2,5} becomes 2, 5, 7.
template <class Id>
std::vector<std::int64_t> ascending(const std::unordered_set<Id>& ids) {
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back(id.value());
  std::ranges::sort(out);
  return out;
}

// Writes no spaces, and an empty list as []. The text is hashed, so a change of format here
// changes the digest of an unchanged plan.
void append_list(std::string& out, const std::vector<std::int64_t>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += fmt::format("{}", values[i]);
  }
  out += ']';
}

// The parts of a transition that run in the write transaction before any
// index call: every check, the acceptance and the three rows.
struct Recorded {
  CurrentTransitionReceipt receipt;
  // Advance and return only.
  std::optional<PublicationSet> publications;
};

// A committed key found again: answered from the store.
struct Replayed {
  CurrentTransitionReceipt receipt;
};

// Owns copies of its input. The coroutines below take it by value, which keeps it in their frame
// while the work they hand to other threads refers to it.
struct Request {
  InteractionScope scope;
  std::string operation_key;
  std::uint64_t expected_revision = 0;
  CurrentTransition transition;
  // Covers the expected revision and the transition, but not the key or the scope; replay_of
  // compares it to tell a repeat from a reused key.
  std::string request_digest;
};

// Steps up to the replay answer: the authority in this transaction, then
// the key's history. No lifecycle or revision check runs on a replay.
GraphResult<std::optional<Replayed>> replay_of(sqlite::Session& tx, const Request& request) {
  if (auto authority = request.scope.require_active_authority(tx); !authority) {
    return std::unexpected(std::move(authority.error()));
  }
  auto stored = storage::currents::receipt(tx, request.scope.root, request.operation_key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An empty optional is the answer for a new key, and tells the caller to go on to
  // record_transition.
  if (!*stored) return std::optional<Replayed>{};
  // If a key was committed as an advance from revision 3 to layer 9, the same key with layer 10,
  // or with revision 4, has another digest and is refused instead of getting the old receipt.
  if ((*stored)->request_digest != request.request_digest) {
    return std::unexpected(GraphError::validation("idempotency_conflict", "operationKey",
                                                  "This operation key is already committed with different "
                                                  "transition input."));
  }
  return std::optional<Replayed>(Replayed{std::move(**stored)});
}

// The plan the kind accepts, checked, promoted and (for a return)
// finalised, with the publication of the new current layer.
struct Accepted {
  std::string snapshot_digest;
  AcceptedGraphPublication publication;
};

GraphResult<Accepted> accept_advance(sqlite::Session& tx, const InteractionScope& scope, const CompletionState& state,
                                     LayerId layer, std::uint64_t next) {
  // Only advance has this rule. A return may name the layer that is already current, because it
  // also ends the completion.
  if (state.current_layer_id == layer) {
    return std::unexpected(
        GraphError::validation("current_unchanged", "layerId", "Advance must publish a new current layer."));
  }
  auto plan = CompletionPlan::build_current(tx, scope, layer);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Reachability is checked before anything is published, so a layer that loses the way back to
  // the prior one is refused while the plan is still only a plan.
  if (auto reachable = require_accessibility(state.current_layer_id, tx, scope, layer); !reachable) {
    return std::unexpected(std::move(reachable.error()));
  }
  std::string digest = snapshot_digest(*plan);
  if (auto published = accept::publish(next, tx, scope, *plan); !published) {
    return std::unexpected(std::move(published.error()));
  }
  auto publication = read_accepted_publication_on(std::nullopt, tx, scope, layer);
  if (!publication) return std::unexpected(std::move(publication.error()));
  return Accepted{std::move(digest), std::move(*publication)};
}

GraphResult<Accepted> accept_return(sqlite::Session& tx, const InteractionScope& scope, const CompletionState& state,
                                    LayerId layer, std::uint64_t next) {
  auto plan = CompletionPlan::build_return(state, tx, scope, layer);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto reachable = require_accessibility(state.current_layer_id, tx, scope, layer); !reachable) {
    return std::unexpected(std::move(reachable.error()));
  }
  std::string digest = snapshot_digest(*plan);
  if (auto published = accept::publish(next, tx, scope, *plan); !published) {
    return std::unexpected(std::move(published.error()));
  }
  // Finalising is the step an advance does not have. It follows publish and works on the same
  // plan.
  if (auto finalized = accept::finalize(tx, scope, *plan); !finalized) {
    return std::unexpected(std::move(finalized.error()));
  }
  auto root = plan->root_action();
  if (!root) return std::unexpected(std::move(root.error()));
  // The root action is read again by id after publish and finalize, so the publication is built
  // from the record this transaction now holds and not from the copy in the plan. An advance
  // passes no root action at all.
  auto accepted_root = storage::actions::record(tx, scope.reader_scope(), root->id);
  if (!accepted_root) return std::unexpected(std::move(accepted_root.error()));
  if (!*accepted_root) return std::unexpected(GraphError::internal("accepted root action is missing"));
  auto publication = read_accepted_publication_on((*accepted_root)->action, tx, scope, layer);
  if (!publication) return std::unexpected(std::move(publication.error()));
  return Accepted{std::move(digest), std::move(*publication)};
}

// Steps from the state checks to the outbox row, on the open transaction.
GraphResult<Recorded> record_transition(sqlite::Session& tx, const Request& request) {
  const InteractionScope& scope = request.scope;
  // The state is read in the write transaction that will move the head, so the checks below do not
  // rest on what the caller saw earlier.
  auto state = storage::currents::state(tx, scope.root);
  if (!state) return std::unexpected(std::move(state.error()));
  // Comes before the revision check, so an ended completion answers terminal_completion even when
  // the expected revision is stale too.
  if (state->lifecycle != CompletionLifecycle::active) {
    return std::unexpected(GraphError::validation("terminal_completion", "completion",
                                                  "This completion is terminal and cannot publish more graph work."));
  }
  if (state->head_revision != request.expected_revision) {
    return std::unexpected(
        GraphError::validation("stale_revision", "expectedRevision",
                               fmt::format("Expected revision {}, but the durable current is revision {}.",
                                           request.expected_revision, state->head_revision)));
  }
  // Without this the addition below would wrap to revision 0.
  if (state->head_revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(GraphError::internal("completion revision overflow"));
  }
  const std::uint64_t next = state->head_revision + 1;
  const KindTexts kind = texts_of(request.transition);

  std::optional<Accepted> accepted;
  // Stop and fail keep the layer that was current, and only a return sets final_layer. Both values
  // go into the head and the receipt.
  std::optional<LayerId> current_layer = state->current_layer_id;
  std::optional<LayerId> final_layer;
  // Stop and fail take the last branch, where the condition itself does the work: it discards
  // pending attached navigation, and the body runs only if that fails.
  if (const auto* advance = std::get_if<kinds::Advance>(&request.transition)) {
    auto done = accept_advance(tx, scope, *state, advance->layer_id, next);
    if (!done) return std::unexpected(std::move(done.error()));
    accepted = std::move(*done);
    current_layer = advance->layer_id;
  } else if (const auto* returned = std::get_if<kinds::Return>(&request.transition)) {
    auto done = accept_return(tx, scope, *state, returned->layer_id, next);
    if (!done) return std::unexpected(std::move(done.error()));
    accepted = std::move(*done);
    current_layer = returned->layer_id;
    final_layer = returned->layer_id;
  } else if (auto discarded = storage::attached_navigation::discard_pending(tx, scope.reader_scope()); !discarded) {
    return std::unexpected(std::move(discarded.error()));
  }
  // Copied out of accepted here, so moving the publication away further down does not touch the
  // digest that the row and the receipt share.
  const std::string snapshot = accepted ? accepted->snapshot_digest : no_publication_digest();
  const std::optional<std::string_view> reason = reason_of(request.transition);

  auto appended = storage::currents::append_revision(tx, storage::currents::RevisionInsert{
                                                             .completion = scope.root,
                                                             .revision = next,
                                                             .transition = kind.transition,
                                                             .base_revision = request.expected_revision,
                                                             .current_layer = current_layer,
                                                             .lifecycle = kind.lifecycle,
                                                             .operation_key = request.operation_key,
                                                             .request_digest = request.request_digest,
                                                             .snapshot_digest = snapshot,
                                                             .safe_reason = reason,
                                                         });
  if (!appended) return std::unexpected(std::move(appended.error()));
  // The expected revision is passed again so that the move itself depends on it. A result of false
  // means the head did not move, and is reported as stale_revision just like the check above.
  auto moved = storage::currents::move_head(tx, storage::currents::HeadMove{
                                                    .completion = scope.root,
                                                    .lifecycle = kind.lifecycle,
                                                    .revision = next,
                                                    .current_layer = current_layer,
                                                    .final_layer = final_layer,
                                                    .safe_reason = reason,
                                                    .expected_revision = request.expected_revision,
                                                });
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!*moved) {
    return std::unexpected(GraphError::validation("stale_revision", "expectedRevision",
                                                  "The completion current changed before this transition committed."));
  }
  // The event carries the same revision as the row and the head, and its sequence number goes back
  // to the caller in the receipt.
  auto sequence = storage::currents::append_projection(tx, scope.root, next, kind.event_kind);
  if (!sequence) return std::unexpected(std::move(sequence.error()));

  Recorded recorded{
      .receipt =
          CurrentTransitionReceipt{
              .completion_id = scope.root,
              .revision = next,
              .lifecycle = kind.lifecycle,
              .current_layer_id = current_layer,
              .final_layer_id = final_layer,
              .operation_key = request.operation_key,
              .request_digest = request.request_digest,
              .snapshot_digest = snapshot,
              .projection_sequence = *sequence,
          },
      .publications = std::nullopt,
  };
  // Filled for advance and return alone; publish_transition dereferences publications on the
  // strength of this.
  if (accepted) {
    auto set = publication_set(tx, scope, std::move(accepted->publication));
    if (!set) return std::unexpected(std::move(set.error()));
    recorded.publications = std::move(*set);
  }
  return recorded;
}

// Stop and fail publish nothing: one queued write, no guard.
boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> end_without_publication(GraphDatabase database,
                                                                                      Request request) {
  // The request is captured by reference, which holds because this coroutine keeps it in its frame
  // until the write has been awaited.
  auto work = [&request](sqlite::Session& tx) -> GraphResult<CurrentTransitionReceipt> {
    // Has to come before record_transition: a repeated stop finds the lifecycle already stopped
    // and would otherwise be refused as terminal_completion.
    auto replay = replay_of(tx, request);
    if (!replay) return std::unexpected(std::move(replay.error()));
    if (*replay) return std::move((*replay)->receipt);
    auto recorded = record_transition(tx, request);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::move(recorded->receipt);
  };
  co_return co_await database.store().write<CurrentTransitionReceipt>(std::move(work));
}

// Advance and return: the target's write order, the index within the
// expiry, the publication guard, then one write transaction that stays
// open across the index write so that both stores commit in one order.
boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> publish_transition(GraphDatabase database,
                                                                                 Request request) {
  const SearchTarget target = search_target_of(request.scope);
  const storage::SqliteGraphStore& store = database.store();
  std::shared_ptr<SearchIndex> index = database.search_index();

  // The locals from here on are destroyed in reverse order, so the transaction goes first, then
  // the writer turn, the publication guard, the index pass and at last the write order. Moving a
  // declaration changes what is still held when the transaction ends.
  WriteOrderGuard order = co_await database.order_writes_to(target);
  // One deadline serves the wait for the index, the match on a replay and the index write; the
  // steps do not get a fresh one each.
  const SearchDeadline expiry = database.expiry();
  // Waited for before the writer turn is asked for, so an index that stays unavailable ends the
  // call without holding up other writers.
  auto available = co_await deadline(expiry, index->wait_until_available(target));
  if (!available) co_return std::unexpected(std::move(available.error()));
  // Held until the transition ends, after the SQLite transaction is gone.
  const SearchIndexPass pass = std::move(*available);
  PublicationGuard publication = co_await database.enter_search_publication();
  auto turn = co_await store.writer_turn();
  auto tx = co_await store.begin_write();
  if (!tx) co_return std::unexpected(std::move(tx.error()));

  auto replay = co_await async::blocking(store.blocking(), [&] { return replay_of(*tx, request); });
  if (!replay) co_return std::unexpected(std::move(replay.error()));
  // A replay writes no rows and does not index again. It compares the publication inside the open
  // transaction, commits, and only then confirms to the index, since a commit that fails must not
  // be confirmed.
  if (*replay) {
    auto matches = co_await canonical_publication_matches(target, expiry, database, *tx);
    if (!matches) co_return std::unexpected(std::move(matches.error()));
    auto committed = co_await async::blocking(store.blocking(), [&] { return tx->commit(); });
    if (!committed) co_return std::unexpected(storage::storage_error(committed.error()));
    if (*matches) index->canonical_commit_confirmed(target);
    co_return std::move((*replay)->receipt);
  }

  auto recorded = co_await async::blocking(store.blocking(), [&] { return record_transition(*tx, request); });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // The index is written while the rows are still uncommitted. If it fails, the return below
  // leaves without a commit, so the revision is not recorded as done. The dereference relies on
  // only advance and return being sent here.
  auto indexed = co_await index_and_record(target, std::move(*recorded->publications), expiry, database, *tx);
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  // Takes over the transaction, so nothing may use tx after this line.
  auto committed = co_await database.commit_indexed_write(target, std::move(*tx));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return std::move(recorded->receipt);
}

}  // namespace

// Counts decoded characters and not bytes, so a two-byte é counts once; 200 characters pass and
// the 201st fails. An empty key and malformed UTF-8 are refused before the loop starts.
std::optional<ValidationIssue> validate_operation_key(std::string_view key) {
  std::size_t count = 0;
  bool valid = !key.empty() && text::is_valid_utf8(key);
  for (std::string_view rest = key; valid && !rest.empty();) {
    const text::Utf8Step step = text::decode_front(rest);
    // The count is tested first, then the decoded scalar, which must be present before is_control
    // may read it. Clearing valid also ends the loop.
    if (++count > 200 || !step.scalar || is_control(*step.scalar)) valid = false;
    rest.remove_prefix(step.length);
  }
  if (valid) return std::nullopt;
  return ValidationIssue("invalid_operation_key", "operationKey",
                         "Operation key must contain 1-200 non-control UTF-8 characters.");
}

// Advance and return have no reason and pass untouched. A stop has a single accepted reason, a
// fail has the list above, and the comparison is exact in both cases.
std::optional<ValidationIssue> validate_terminal_reason(const CurrentTransition& transition) {
  bool valid = true;
  if (const auto* stop = std::get_if<kinds::Stop>(&transition)) valid = stop->reason == "cancelled_by_user";
  if (const auto* fail = std::get_if<kinds::Fail>(&transition)) {
    valid = std::ranges::find(fail_reasons, std::string_view(fail->reason)) != fail_reasons.end();
  }
  if (valid) return std::nullopt;
  return ValidationIssue("invalid_terminal_reason", "reason",
                         "Terminal reason must be a canonical user-safe reason code.");
}

GraphResult<std::string> current_transition_request_digest(std::uint64_t expected_revision,
                                                           const CurrentTransition& transition) {
  // The graph:: qualifier picks the function of the same name in the outer namespace; without it
  // this would call itself.
  return graph::current_transition_request_digest(expected_revision, transition);
}

// With current layer 9, nodes {3,1}, no edges, layer {9} and action {4}, the hashed text is
// [9,[1,3],[],[9],[4]]. The position of each list tells the kinds of id apart, so the order of the
// four must stay.
std::string snapshot_digest(const CompletionPlan& plan) {
  std::string covered = fmt::format("[{},", plan.current_layer.value());
  append_list(covered, ascending(plan.nodes));
  covered += ',';
  append_list(covered, ascending(plan.edges));
  covered += ',';
  append_list(covered, ascending(plan.layers));
  covered += ',';
  append_list(covered, ascending(plan.actions));
  covered += ']';
  return text::sha256_digest("sha256:", covered);
}

std::string no_publication_digest() { return text::sha256_digest("sha256:", "no-publication"); }

// Searches breadth first from the proposed layer towards the prior one. With prior 4 and proposed
// 9, where 9 navigates to 7 and 7 to 4, it visits 9, 7 and 4 and succeeds. A link from 4 to 9
// alone would not do, because the way back is what counts.
GraphResult<void> require_accessibility(std::optional<LayerId> prior, sqlite::Session& connection,
                                        const InteractionScope& scope, LayerId proposed) {
  // With no prior layer, or an unchanged one, there is nothing to lose, and no layer is read.
  if (!prior || *prior == proposed) return {};
  const storage::ReaderScope reader = scope.reader_scope();
  std::deque<LayerId> queue{proposed};
  std::unordered_set<LayerId> visited;
  while (!queue.empty()) {
    const LayerId layer = queue.front();
    queue.pop_front();
    // A layer can be queued more than once, and layers may point at each other. Skipping those
    // already visited makes the search end on a cycle such as 9 to 7 to 9.
    if (!visited.insert(layer).second) continue;
    if (layer == *prior) return {};
    auto resolved = storage::layers::resolve(connection, reader, layer, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    for (const GraphAction& action : resolved->actions) {
      // Actions of other kinds, and navigate actions lacking a relation or a target, are not
      // followed, so a layer linked only through them counts as unreachable.
      if (action.kind == ActionKind::navigate && action.relation && action.target_layer_id) {
        queue.push_back(*action.target_layer_id);
      }
    }
  }
  return std::unexpected(GraphError::validation(
      "current_accessibility_lost", "layerId",
      fmt::format("The proposed current layer {} does not preserve graph navigation to prior current layer {}. Add a "
                  "genuine reference path to that exact layer.",
                  proposed.value(), prior->value())));
}

// The database and scope are taken by reference, so they must stay alive until the result has been
// awaited. Imported graphs are not refused here; transition_current and complete_on do that before
// they call.
boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> transition(const GraphDatabase& database,
                                                                         const InteractionScope& scope,
                                                                         std::string operation_key,
                                                                         std::uint64_t expected_revision,
                                                                         CurrentTransition transition) {
  if (auto issue = validate_operation_key(operation_key)) co_return std::unexpected(as_error(*issue));
  // With an authority epoch in the scope a fail is refused whatever its reason, before the reason
  // is checked. The other three kinds go on.
  if (scope.authority_epoch && std::holds_alternative<kinds::Fail>(transition)) {
    co_return std::unexpected(GraphError::forbidden(
        "Completion failure is owned by trusted control and is not available through the model broker."));
  }
  if (auto issue = validate_terminal_reason(transition)) co_return std::unexpected(as_error(*issue));
  auto digest = current_transition_request_digest(expected_revision, transition);
  if (!digest) co_return std::unexpected(std::move(digest.error()));

  // Read before the transition is moved into the request, as is the digest above; afterwards the
  // local transition must not be used.
  const bool publishes = texts_of(transition).publishes;
  Request request{
      .scope = scope,
      .operation_key = std::move(operation_key),
      .expected_revision = expected_revision,
      .transition = std::move(transition),
      .request_digest = std::move(*digest),
  };
  if (publishes) co_return co_await publish_transition(database, std::move(request));
  co_return co_await end_without_publication(database, std::move(request));
}

}  // namespace vostrek::graph::completion::current

namespace vostrek::graph::completion {

// Adds the refusal of imported graphs and leaves all other checks to current::transition. The
// writer is held by reference across the await, so the caller must keep it alive until then.
boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> transition_current(const GraphWriter& writer,
                                                                                 std::string operation_key,
                                                                                 std::uint64_t expected_revision,
                                                                                 CurrentTransition transition) {
  if (writer.scope().imported)
    co_return std::unexpected(GraphError::forbidden("imported conversation graphs are immutable"));
  co_return co_await current::transition(writer.database(), writer.scope(), std::move(operation_key), expected_revision,
                                         std::move(transition));
}

}  // namespace vostrek::graph::completion
