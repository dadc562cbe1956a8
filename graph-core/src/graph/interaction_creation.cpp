/*
 * Turns a request into a stored interaction node with its contexts, submitted inputs and
 * completion, or hands back the node an earlier request of the same name stored. The public
 * functions copy the store out of the database and start a coroutine that makes the checks needing
 * no session, then packs the request into a Work closure. run_in_transaction runs that closure,
 * whose body is one of the functions taking a session. New nodes are built in a fixed order: node,
 * identity if there is one, contexts, submitted inputs, completion. The claim of a prepared node
 * takes the reading road and creates nothing.
 */
#include "graph/interaction_creation.h"

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "graph/completion/initialization.h"
#include "graph/database.h"
#include "graph/model/invocation.h"
#include "graph/storage/sqlite/completion_states.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/durable_invocations.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/values.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

using storage::ReaderScope;

using Work = std::function<GraphResult<CreatedInteraction>(sqlite::Session&)>;

// The whole of one creation is one job on the blocking pool inside one
// transaction; any failure rolls it back before the error leaves. Writes
// take their turn behind the process's other writers.
boost::asio::awaitable<GraphResult<CreatedInteraction>> run_in_transaction(storage::SqliteGraphStore store, bool write,
                                                                           Work work) {
  // Each creation reads and writes its session only, from a request it
  // keeps whole: the road may run it again.
  if (write) co_return co_await store.write<CreatedInteraction>(std::move(work), sqlite::Rerun::allowed);
  // Only claim_prepared_interaction comes this way; the creations all pass write = true, even when
  // they end up replaying, because whether a node exists is found out inside the transaction.
  co_return co_await store.read<CreatedInteraction>(std::move(work));
}

// Context targets do not count as input, only their annotations do. Text "  " with one context
// annotated {"", "x"} is present; the same text with a context that has a target and no
// annotations is not.
bool input_present(std::string_view text, std::span<const InteractionContextDraft> contexts) {
  if (!text::is_blank(text)) return true;
  for (const auto& context : contexts) {
    for (const auto& annotation : context.annotations) {
      if (!text::is_blank(annotation)) return true;
    }
  }
  return false;
}

GraphError missing_input() {
  return GraphError::validation(
      "missing_interaction_input", "text",
      "An interaction needs non-whitespace message text or at least one non-whitespace context annotation.");
}

// One answer for two findings in with_inputs_on: the lookup reports the key under another digest,
// or the digest fits but the stored contexts or inputs differ from the request.
GraphError attempt_conflict() {
  return GraphError::validation("interaction_input_attempt_conflict", "attemptKey",
                                "Recover the existing attempt instead of reusing its key with different input.");
}

// The path stays empty, so a refusal is told from the others by its text alone.
GraphError claim_refusal(std::string_view text) { return GraphError::validation(claim_refusal_code, "", text); }

// Reduces stored contexts to the two fields a request can supply, so that they compare directly
// with request.contexts. The order is kept, which makes the order of contexts and of annotations
// part of that comparison.
std::vector<InteractionContextDraft> drafts_of(const std::vector<InteractionContextAction>& actions) {
  std::vector<InteractionContextDraft> drafts;
  drafts.reserve(actions.size());
  for (const auto& action : actions) drafts.push_back({.target = action.target, .annotations = action.annotations});
  return drafts;
}

// The counterpart of drafts_of for submitted inputs: it takes the three occurrence ids, the action
// and the value, and leaves out whatever else the stored child carries, since a request could not
// match that.
SubmittedInputDraft draft_of(const InteractionInputChild& child) {
  return SubmittedInputDraft{.presenting_interaction_node_id = child.occurrence.presenting_interaction_node_id,
                             .presenting_layer_id = child.occurrence.presenting_layer_id,
                             .action_id = child.occurrence.action_id,
                             .action = child.action,
                             .value = child.value};
}

// Needs the id of the interaction itself, so for a new interaction it can be built only after the
// node has been inserted.
ReaderScope scope_of(const std::optional<ProjectId>& project, ThreadId thread, NodeId interaction) {
  return ReaderScope{.project = project, .thread = thread, .interaction = interaction};
}

// A lease names one result interaction; a retry that would put it in
// another thread or give it other text is another input under that name.
GraphResult<void> require_same_leased_input(sqlite::Session& session, const InvocationInteractionRequest& request,
                                            const GraphNode& stored) {
  // Two layers again: the read may fail, or it may succeed and find no place. The second is an
  // internal error, because the caller got this node from the same session a moment before.
  auto place = storage::nodes::place(session, stored.id);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!*place) return std::unexpected(GraphError::internal("leased interaction disappeared during read"));
  // The project is compared in the form it is bound in, so an absent project is compared as well.
  // A request for the same thread under another project is refused too, and that refusal also
  // names threadId.
  if ((*place)->project_id != storage::bind_value(request.project) || (*place)->thread_id != request.thread.value()) {
    return std::unexpected(
        GraphError::validation("interaction_input_conflict", "threadId",
                               "This invocation already created its interaction in another thread."));
  }
  // The node holds the action's own text, not the caller's: a blank text
  // and white space around the same text are the same request.
  if (!text::is_blank(request.text) && text::trim_white_space(request.text) != text::trim_white_space(stored.detail)) {
    return std::unexpected(GraphError::validation("interaction_input_conflict", "text",
                                                  "This invocation already created its interaction with other text."));
  }
  // Contexts are not looked at here; with_invocation_on compares them itself and refuses a
  // difference with another kind of error.
  return {};
}

GraphResult<CreatedInteraction> with_context_on(sqlite::Session& session, const ContextInteractionRequest& request) {
  // No lease and no identity is given, so nothing ties this node to a later request: sending the
  // same request twice makes two nodes.
  auto node = storage::nodes::insert_interaction(session, request.project, request.thread, request.text, std::nullopt);
  if (!node) return std::unexpected(std::move(node.error()));
  auto contexts =
      storage::contexts::insert_all(session, scope_of(request.project, request.thread, node->id), request.contexts);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  // The completion comes last, after the contexts are stored. It still reads *node, so the node
  // may be moved into the answer only afterwards.
  if (auto done = initialize_completion(request.project, session, *node, request.thread); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return CreatedInteraction{.node = std::move(*node), .context_actions = std::move(*contexts)};
}

GraphResult<CreatedInteraction> with_invocation_on(sqlite::Session& session,
                                                   const InvocationInteractionRequest& request) {
  // The lease is the pair of source action and source interaction. It stays empty without an
  // invocation, and the insert then has no name under which to find an earlier node.
  std::optional<storage::InteractionLease> lease;
  if (request.invocation) {
    lease = storage::InteractionLease{.action = request.invocation->source_action_id,
                                      .source_interaction = request.invocation->source_interaction_node_id};
  }
  auto node = storage::nodes::insert_interaction(session, request.project, request.thread, request.text, lease);
  if (!node) return std::unexpected(std::move(node.error()));
  // The insert returns a node without saying whether it is new or the one already leased, so the
  // completion state decides. Creations set that state up in the transaction that inserts the
  // node: a node from an earlier, committed creation has one, a node inserted just now does not.
  // This must therefore be asked before initialize_completion runs below.
  auto initialized = storage::completion_states::exists(session, node->id);
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  CreatedInteraction created{.node = std::move(*node)};
  if (*initialized) {
    // From here the node belongs to an earlier request. Place and text are checked before
    // contexts, so a retry that differs in both is told about the place or text first.
    if (auto same = require_same_leased_input(session, request, created.node); !same) {
      return std::unexpected(std::move(same.error()));
    }
    auto stored = storage::contexts::actions(session, created.node.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The comparison is exact and ordered: stored contexts A, B against a request with B, A is
    // refused, and so is a request that leaves them out.
    if (drafts_of(*stored) != request.contexts) {
      return std::unexpected(GraphError::forbidden("An invocation retry cannot change frozen context."));
    }
    created.context_actions = std::move(*stored);
    created.replayed = true;
  } else {
    auto contexts = storage::contexts::insert_all(session, scope_of(request.project, request.thread, created.node.id),
                                                  request.contexts);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    created.context_actions = std::move(*contexts);
  }
  // Unlike the identified replays, which return early, a lease replay also passes through here,
  // and the flag tells the callee which case it has. The node was moved into created above, so it
  // has to be read from there.
  if (auto done = initialize_completion(request.project, session, created.node, request.thread, *initialized); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return created;
}

GraphResult<CreatedInteraction> identified_on(sqlite::Session& session, const IdentifiedInteractionRequest& request) {
  // The digest goes along with the identity, so the lookup can fail when the name is known with
  // other content. That error is passed on unchanged here, while with_inputs_on translates it.
  auto found = storage::nodes::identified_interaction(session, request.project, request.thread, request.input_identity,
                                                      request.input_digest);
  if (!found) return std::unexpected(std::move(found.error()));
  // The node stays default-made until one of the two branches below fills it; identity and digest
  // are the same in both, since a replay is found by them.
  CreatedInteraction created{.input_identity = request.input_identity, .input_digest = request.input_digest};
  if (*found) {
    created.node = std::move((*found)->node);
    // Only the success of this read matters and the contract itself is dropped: a replay whose
    // contract cannot be read is answered with that error instead of a node.
    if (auto contract = storage::contracts::read(session, created.node.id); !contract) {
      return std::unexpected(std::move(contract.error()));
    }
    auto stored = storage::contexts::actions(session, created.node.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto stored_drafts = drafts_of(*stored);
    // The request's own digest was already matched against its text and contexts in inner_on. A
    // difference here thus means that the stored text or contexts no longer give the digest they
    // were found by, which is an internal error and not the caller's.
    if (interaction_input_digest(created.node.detail, stored_drafts) != request.input_digest) {
      return std::unexpected(GraphError::internal("stored interaction input does not match its durable digest"));
    }
    created.context_actions = std::move(*stored);
    created.replayed = true;
    return created;
  }
  // Asked only once no stored interaction was found, so a replay is never judged by this rule. A
  // correct digest over blank text and blank annotations gets this far and is refused before the
  // first write.
  if (!input_present(request.text, request.contexts)) return std::unexpected(missing_input());
  auto node = storage::nodes::insert_interaction(session, request.project, request.thread, request.text, std::nullopt);
  if (!node) return std::unexpected(std::move(node.error()));
  // This is what lets the next request with the same identity find the node. It shares the
  // insert's transaction, so a later failure takes back the name together with the node and a
  // retry starts anew.
  if (auto set = storage::nodes::set_input_identity(session, request.input_identity, request.input_digest, node->id);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  auto contexts =
      storage::contexts::insert_all(session, scope_of(request.project, request.thread, node->id), request.contexts);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  if (auto done = initialize_completion(request.project, session, *node, request.thread); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Moved only now, because the context scope needed the node's id and the completion needed the
  // whole node.
  created.node = std::move(*node);
  created.context_actions = std::move(*contexts);
  return created;
}

GraphResult<CreatedInteraction> with_inputs_on(sqlite::Session& session, const InputsInteractionRequest& request) {
  // The attempt key and authority digest take the places of input identity and input digest, here
  // and in set_input_identity below. Both kinds of creation thus go through one lookup, and a key
  // equal to an identity already used in the thread is treated as the same name.
  auto found = storage::nodes::identified_interaction(session, request.project, request.thread, request.attempt_key,
                                                      request.authority_digest);
  if (!found) {
    // The storage error speaks of an input conflict; callers of this road know the name as
    // attemptKey, so that one code is replaced and every other error passes unchanged. The pointer
    // looks into found's error, which is why the move comes last.
    const auto* issue = found.error().get_if<GraphError::Validation>();
    if (issue && issue->code == "interaction_input_conflict") return std::unexpected(attempt_conflict());
    return std::unexpected(std::move(found.error()));
  }
  CreatedInteraction created{.input_identity = request.attempt_key, .input_digest = request.authority_digest};
  if (*found) {
    created.node = std::move((*found)->node);
    if (auto contract = storage::contracts::read(session, created.node.id); !contract) {
      return std::unexpected(std::move(contract.error()));
    }
    auto stored_contexts = storage::contexts::actions(session, created.node.id);
    if (!stored_contexts) return std::unexpected(std::move(stored_contexts.error()));
    auto stored_children = storage::input_children::children(session, created.node.id);
    if (!stored_children) return std::unexpected(std::move(stored_children.error()));
    std::vector<SubmittedInputDraft> stored_inputs;
    stored_inputs.reserve(stored_children->size());
    for (const auto& child : *stored_children) stored_inputs.push_back(draft_of(child));
    // Children are stored in occurrence order; the request may list its
    // inputs in any order.
    std::vector<SubmittedInputDraft> requested = request.submitted_inputs;
    // Works on a copy, as the request is const and may be needed for another run. Only the
    // requested side is put in canonical form and sorted; the stored side is compared as read. A
    // request listing inputs B, A matches stored A, B after the sort.
    for (auto& input : requested) input.value = input.value.canonicalized();
    sort_by_occurrence(requested);
    // Text needs no comparison, since the authority digest covers it and the lookup went by that
    // digest. Contexts are outside that digest, so this is the only place where a retry with other
    // contexts is noticed: same key, text and inputs but one more annotation is a conflict.
    if (drafts_of(*stored_contexts) != request.contexts || stored_inputs != requested) {
      return std::unexpected(attempt_conflict());
    }
    created.context_actions = std::move(*stored_contexts);
    created.input_children = std::move(*stored_children);
    created.replayed = true;
    return created;
  }
  auto node = storage::nodes::insert_interaction(session, request.project, request.thread, request.text, std::nullopt);
  if (!node) return std::unexpected(std::move(node.error()));
  if (auto set = storage::nodes::set_input_identity(session, request.attempt_key, request.authority_digest, node->id);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  const auto scope = scope_of(request.project, request.thread, node->id);
  auto contexts = storage::contexts::insert_all(session, scope, request.contexts);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  // Inputs are validated after the node, its identity and its contexts have been written, so a
  // refused input relies on the transaction's rollback to leave none of them behind.
  auto children = storage::input_children::validate_and_insert_all(session, scope, request.text, request.attempt_key,
                                                                   request.authority_digest, request.submitted_inputs);
  if (!children) return std::unexpected(std::move(children.error()));
  if (auto done = initialize_completion(request.project, session, *node, request.thread); !done) {
    return std::unexpected(std::move(done.error()));
  }
  created.node = std::move(*node);
  created.context_actions = std::move(*contexts);
  created.input_children = std::move(*children);
  return created;
}

// The refusals come in a fixed order: no durable invocation, no source named, wrong source or
// extra input, wrong scope, wrong instruction. A claim with several mismatches gets the first of
// these.
GraphResult<CreatedInteraction> claim_on(sqlite::Session& session, const PreparedInteractionClaim& claim) {
  auto invocation = storage::invocations::for_child(session, claim.prepared_node);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  if (!*invocation) return std::unexpected(claim_refusal(claim_not_durable_text));
  if (!claim.invocation) return std::unexpected(claim_refusal(claim_source_required_text));
  // The stored source completion id must equal the claimed source interaction's node id; one id
  // serves both. Extra input is refused under the same text as a wrong source.
  if ((*invocation)->source_completion_id != claim.invocation->source_interaction_node_id ||
      (*invocation)->source_action_id != claim.invocation->source_action_id || claim.other_input) {
    return std::unexpected(claim_refusal(claim_provenance_text));
  }
  // The scope is taken from the source interaction, not from the prepared node. The claim must
  // name that same thread and project, and the prepared node is then looked up as seen from the
  // source.
  auto source = storage::nodes::interaction_scope(session, claim.invocation->source_interaction_node_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (source->thread != claim.thread || source->project != claim.project) {
    return std::unexpected(claim_refusal(claim_scope_text));
  }
  auto node = storage::nodes::visible(session, *source, claim.prepared_node);
  if (!node) return std::unexpected(std::move(node.error()));
  // Compared byte for byte, unlike the lease check, which trims: "Run it " does not claim a node
  // whose detail is "Run it", and blank text matches only a detail that is equally blank.
  if (node->detail != claim.text) return std::unexpected(claim_refusal(claim_instruction_text));
  // Contexts, inputs, identity and digest stay empty, and replayed is set because the node was
  // there before the claim.
  return CreatedInteraction{.node = std::move(*node), .replayed = true};
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> inner_on(storage::SqliteGraphStore store,
                                                                 IdentifiedInteractionRequest request) {
  if (auto checked = require_nonempty(request.input_identity, "inputIdentity"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = require_nonempty(request.input_digest, "inputDigest"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The digest covers the contexts in their given order, so the same contexts in another order
  // need another digest. Checking it here keeps a bad request from ever taking a writer's turn.
  if (interaction_input_digest(request.text, request.contexts) != request.input_digest) {
    co_return std::unexpected(
        GraphError::validation("interaction_input_digest_mismatch", "inputDigest",
                               "The supplied interaction input digest does not match the exact message and ordered "
                               "context."));
  }
  // The checks above read the request, so it is moved only now. The closure is not mutable and
  // passes the request on as const, which keeps it whole if the work is run a second time.
  Work work = [request = std::move(request)](sqlite::Session& session) { return identified_on(session, request); };
  co_return co_await run_in_transaction(std::move(store), true, std::move(work));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_context_on(
    storage::SqliteGraphStore store, ContextInteractionRequest request) {
  if (auto allowed = reject_reserved_profile_thread(request.thread); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (!input_present(request.text, request.contexts)) co_return std::unexpected(missing_input());
  Work work = [request = std::move(request)](sqlite::Session& session) { return with_context_on(session, request); };
  co_return co_await run_in_transaction(std::move(store), true, std::move(work));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_invocation_and_context_on(
    storage::SqliteGraphStore store, InvocationInteractionRequest request) {
  if (auto allowed = reject_reserved_profile_thread(request.thread); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Without an invocation the text must stand by itself, and annotations do not make up for it as
  // they do in the plain context creation. With one, the node takes the action's own text, so the
  // caller's may be missing.
  if (!request.invocation) {
    if (auto checked = require_nonempty(request.text, "text"); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  Work work = [request = std::move(request)](sqlite::Session& session) { return with_invocation_on(session, request); };
  co_return co_await run_in_transaction(std::move(store), true, std::move(work));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_context_on(
    storage::SqliteGraphStore store, IdentifiedInteractionRequest request) {
  if (auto allowed = reject_reserved_profile_thread(request.thread); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // The reserved-thread check is all that sets this apart from the inner creation; digest, replay
  // and write rules are shared.
  co_return co_await inner_on(std::move(store), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_personal_presentation_profile_interaction_on(
    storage::SqliteGraphStore store, ProfileInteractionRequest request) {
  if (!request.input_identity.starts_with(personal_presentation_identity_prefix)) {
    co_return std::unexpected(GraphError::validation("invalid_personal_presentation_identity", "inputIdentity",
                                                     "A personal-presentation interaction needs the reserved identity "
                                                     "prefix."));
  }
  // Goes straight to inner_on, since the checked entry would refuse this very thread. Contexts are
  // empty, so the digest must be the one for the text with no contexts, and a new interaction with
  // blank text is refused because no annotation can stand in.
  IdentifiedInteractionRequest inner{.project = std::nullopt,
                                     .thread = ThreadId::unchecked(reserved_profile_thread_id),
                                     .text = std::move(request.text),
                                     .contexts = {},
                                     .input_identity = std::move(request.input_identity),
                                     .input_digest = std::move(request.input_digest)};
  co_return co_await inner_on(std::move(store), std::move(inner));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_inputs_on(
    storage::SqliteGraphStore store, InputsInteractionRequest request) {
  if (auto allowed = reject_reserved_profile_thread(request.thread); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (auto checked = require_nonempty(request.attempt_key, "attemptKey"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = require_nonempty(request.authority_digest, "authorityDigest"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // Contexts are not part of this digest. A wrong context therefore passes here and is caught only
  // when a replay compares it with the stored ones.
  if (interaction_input_authority_digest(request.text, request.submitted_inputs) != request.authority_digest) {
    co_return std::unexpected(
        GraphError::validation("interaction_input_digest_mismatch", "authorityDigest",
                               "The supplied authority digest does not match the exact message and submitted inputs."));
  }
  // One submitted input is enough, even with blank text. With no inputs, blank text still passes
  // if a context has a non-blank annotation.
  if (request.submitted_inputs.empty() && !input_present(request.text, request.contexts)) {
    co_return std::unexpected(GraphError::validation("interaction_input_required", "interaction",
                                                     "Supply nonempty root text or at least one valid child."));
  }
  Work work = [request = std::move(request)](sqlite::Session& session) { return with_inputs_on(session, request); };
  co_return co_await run_in_transaction(std::move(store), true, std::move(work));
}

}  // namespace

// Compares the id only and touches no storage: thread 7 passes, 9223372036854775807 is refused.
// The creations call it before anything else, so its error wins over those about text or digests.
GraphResult<void> reject_reserved_profile_thread(ThreadId thread) {
  if (thread.value() != reserved_profile_thread_id) return {};
  return std::unexpected(GraphError::validation(
      "reserved_personal_presentation_thread", "threadId",
      "The personal-presentation profile thread is reserved for its dedicated control boundary."));
}

// Not a coroutine itself: it passes the store by value into one, whose frame keeps store and
// request. The database reference is used only during this call and need not last until the
// awaitable finishes. The other entry points below work the same way.
boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_context(
    const GraphDatabase& database, ContextInteractionRequest request) {
  return create_interaction_with_context_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_invocation_and_context(
    const GraphDatabase& database, InvocationInteractionRequest request) {
  return create_interaction_with_invocation_and_context_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_context(
    const GraphDatabase& database, IdentifiedInteractionRequest request) {
  return create_identified_interaction_with_context_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_context_inner(
    const GraphDatabase& database, IdentifiedInteractionRequest request) {
  // Takes any thread, the reserved one included, so the caller answers for that check.
  return inner_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_personal_presentation_profile_interaction(
    const GraphDatabase& database, ProfileInteractionRequest request) {
  return create_personal_presentation_profile_interaction_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_inputs(
    const GraphDatabase& database, InputsInteractionRequest request) {
  return create_identified_interaction_with_inputs_on(database.store(), std::move(request));
}

boost::asio::awaitable<GraphResult<CreatedInteraction>> claim_prepared_interaction(const GraphDatabase& database,
                                                                                   PreparedInteractionClaim claim) {
  // No check is made ahead of the transaction: each refusal but the missing source depends on
  // stored rows, and claim_on keeps them all in one order.
  Work work = [claim = std::move(claim)](sqlite::Session& session) { return claim_on(session, claim); };
  return run_in_transaction(database.store(), false, std::move(work));
}

}  // namespace vostrek::graph
