/*
 * Invokes an accepted action of an interaction and answers with the invocation, its result
 * interaction and, on one road, the input draft. The common checks run first and write nothing;
 * whether the source has a completion contract then picks the road. The single-use road stores one
 * invocation for a source and action, while the reservation road stores one under a key, has the
 * graph prepare the call, verifies it and binds the prepared node to it. Both take a place at the
 * node before handing a new invocation to spawn_action_handoff, which starts the result. The order
 * on the reservation road matters: the durable record must exist before the graph is asked, so
 * that a repeat under the same key can resume.
 */
#include "app_server/runs/actions/action_invocation.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/composer/composer_occurrences.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/invocation_inventory.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/invocation_receipts.h"
#include "app_server/storage/sqlite/runs/invocation_refusals.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/async/first_of.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace invocations_store = storage::sqlite::action_invocations;
using product::ActionInputAttachment;
using product::Interaction;
using product::InteractionId;
using product::RunStatus;
using product::Thread;

namespace {

constexpr std::string_view invoke_runtime_unavailable = "Pellinorvaste runtime is unavailable";
constexpr std::string_view invoke_invalid_reservation = "Invalid native invocation reservation.";
// Counted in bytes, not characters, since it is compared with the size of the string.
constexpr std::size_t invoke_key_byte_limit = 256;

template <class T>
using invoke_Task = asio::awaitable<RunResult<T>>;

RunError invoke_product_failure(product::ProductError error) { return RunError::from(std::move(error)); }

// The checks of both roads, and what they found.
struct invoke_Checked {
  Thread thread;
  Interaction source;
  // The graph node of the source interaction. The node queue and the hand-off use
  // action.source_node_id instead, so the two must not be swapped.
  std::int64_t source_node = 0;
  runtime::RuntimeAction action;
  // The action's text as the graph gave it; each road still passes it through product::required
  // before storing it.
  std::string instruction;
  // Picks the road: true leads to the reservation road, false to the single-use road.
  bool completion_contract = false;
};

// Checks run from cheap to costly: the ids, then storage, then the graph. A bad request is thus
// refused before any remote call.
invoke_Task<invoke_Checked> invoke_common_checks(const RunStart& start, std::int64_t thread_id,
                                                 std::int64_t interaction_id, std::int64_t action_id) {
  if (thread_id < 1) co_return std::unexpected(RunError::invalid("thread id must be a positive integer"));
  if (interaction_id < 1) co_return std::unexpected(RunError::invalid("interaction id must be a positive integer"));
  if (action_id < 1) co_return std::unexpected(RunError::invalid("action ID must be a positive integer"));
  const auto& service = *start.road.product;
  // VOSTREK_CO_TRY awaits the call, returns its error through the given mapping, and otherwise
  // binds the result, which is then read with *.
  VOSTREK_CO_TRY(thread, product::read_thread(service, thread_id), invoke_product_failure);
  VOSTREK_CO_TRY(source, product::get_interaction(service, InteractionId{interaction_id}), invoke_product_failure);
  // Both ids can be valid and still not belong together, so the pair is checked as well.
  if (source->thread_id != thread_id) {
    co_return std::unexpected(RunError::invalid("interaction does not belong to this thread"));
  }
  if (source->completion_status != RunStatus::accepted) {
    co_return std::unexpected(RunError::invalid("actions can only be invoked from an accepted interaction"));
  }
  if (!source->graph_node_id) co_return std::unexpected(RunError::invalid("interaction has no accepted graph"));
  if (!start.road.runtime) co_return std::unexpected(RunError::invalid(invoke_runtime_unavailable));
  const auto& client = *start.road.runtime;
  const auto node = graph::NodeId::unchecked(*source->graph_node_id);
  auto getting = runtime::get_action(client, node, graph::ActionId::unchecked(action_id));
  auto action = co_await std::move(getting);
  if (!action) {
    // A 404 means the request named an action outside this graph, so it is answered as invalid
    // input. Other graph errors pass through as they are.
    if (action.error().remote_status() == 404) {
      co_return std::unexpected(RunError::invalid("action is not part of this interaction's accepted graph"));
    }
    co_return std::unexpected(RunError::from(std::move(action.error())));
  }
  // The returned id is compared too, so that an answer for a different action is refused along
  // with a wrong kind or state.
  if (action->id != action_id || action->kind != "invoke" || action->state != "accepted") {
    co_return std::unexpected(RunError::invalid("action is not an accepted invoke action for this interaction"));
  }
  if (!action->interaction_text) co_return std::unexpected(RunError::invalid("invoke action has no interaction text"));
  VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(client, node), RunError::from);
  // Without a contract the call would take the single-use road, which stores neither a key nor
  // submitted inputs. It could not tell repeated runs of a reusable action apart, so these actions
  // are refused. An unset reusable counts as false.
  if (!metadata->has_completion_contract && (action->reusable.value_or(false) || !action->input_action_ids.empty())) {
    co_return std::unexpected(
        RunError::invalid("reusable Invoke or connected inputs require a sealed source interaction"));
  }
  // Copied before the action is moved into the result below, because the text belongs to the
  // action.
  std::string instruction = *action->interaction_text;
  co_return invoke_Checked{.thread = std::move(*thread),
                           .source = std::move(*source),
                           .source_node = node.value(),
                           .action = std::move(*action),
                           .instruction = std::move(instruction),
                           .completion_contract = metadata->has_completion_contract};
}

// The node run and the run's arrival at its node.
invoke_Task<NodeArrival> invoke_arrive_at_node(const RunStart& start, const Interaction& result, std::int64_t node_id) {
  const auto& service = *start.road.product;
  // The record must come before the key lookup, which reads the run stored here.
  VOSTREK_CO_TRY(recorded, storage::sqlite::node_runs::record_node_run(service.store(), result.id, node_id),
                 RunError::from);
  VOSTREK_CO_TRY(keyed, storage::sqlite::node_runs::node_run_key(service.store(), result.id), RunError::from);
  // A missing key right after a successful record is a broken invariant and not a user error,
  // hence the exception.
  if (!*keyed) throw std::logic_error("a recorded node run has a key");
  auto arriving = start.node_queue->arrive(**keyed, result.id, result.sequence);
  const Arrival arrival = co_await std::move(arriving);
  const auto executor = co_await asio::this_coro::executor;
  // The NodeArrival carries the place until the claim disarms it. If a later step returns early,
  // dropping it is what gives the place up.
  co_return NodeArrival(start, executor, **keyed, result.id, arrival);
}

// ---- The single-use road ----------------------------------------------

invoke_Task<InvokeActionOutcome> invoke_single_use_task(RunStart start, invoke_Checked checked, std::int64_t action_id,
                                                        InvocationWaits waits) {
  const auto& service = *start.road.product;
  auto imported = co_await service.store().thread_is_imported(checked.source.thread_id);
  if (!imported) co_return std::unexpected(RunError::from(std::move(imported.error())));
  if (*imported)
    co_return std::unexpected(
        invoke_product_failure(product::ProductError::invalid_input("imported conversation actions cannot execute")));
  // The road looked for an invocation already, but another request may have stored one since.
  // Looking again reuses that one with created left false.
  VOSTREK_CO_TRY(found, product::get_action_invocation(service, checked.source.id, action_id), invoke_product_failure);
  product::ActionInvocation invocation;
  Interaction result;
  bool created = false;
  if (*found) {
    std::tie(invocation, result) = std::move(**found);
  } else {
    auto instruction = product::required(checked.instruction, "interactionText");
    if (!instruction) co_return std::unexpected(invoke_product_failure(std::move(instruction.error())));
    VOSTREK_CO_TRY(
        inserted,
        invocations_store::insert_action_invocation_with_mode(
            service.store(),
            invocations_store::InsertActionInvocation{.source_interaction_id = checked.source.id,
                                                      .action_id = action_id,
                                                      .text = std::move(*instruction),
                                                      .mode = {invocations_store::InvocationInsertMode::Legacy{}},
                                                      .submission = std::nullopt,
                                                      .agent_invoked = false}),
        RunError::from);
    // The insert can also come back with a kind other than created. The call then goes on with the
    // returned invocation and is answered with 200 instead of 201.
    created = inserted->kind == invocations_store::InvocationInsertOutcome::Kind::created;
    invocation = std::move(inserted->invocation);
    result = std::move(inserted->interaction);
  }
  // The place at the node is taken before the hand-off, so the run's position is fixed before its
  // start is attempted.
  VOSTREK_CO_TRY(arrival, invoke_arrive_at_node(start, result, checked.action.source_node_id));
  auto finishing = spawn_action_handoff(start, std::move(checked.thread), std::move(result), std::move(invocation),
                                        created, checked.action.source_node_id, std::move(*arrival), waits);
  co_return co_await std::move(finishing);
}

// A repeat finds its invocation and goes straight to the hand-off, with nothing inserted and no
// arrival taken; the claim then reads the node run's key from storage. Only a first call goes
// through invoke_single_use_task.
invoke_Task<InvokeActionOutcome> invoke_single_use_road(RunStart start, invoke_Checked checked, std::int64_t action_id,
                                                        InvocationWaits waits) {
  const auto& service = *start.road.product;
  VOSTREK_CO_TRY(found, product::get_action_invocation(service, checked.source.id, action_id), invoke_product_failure);
  if (*found) {
    auto [invocation, result] = std::move(**found);
    auto handing =
        spawn_action_handoff(std::move(start), std::move(checked.thread), std::move(result), std::move(invocation),
                             false, checked.action.source_node_id, std::nullopt, waits);
    co_return co_await std::move(handing);
  }
  // The insert and its hand-off in a task of their own, awaited through
  // the hand-off's own task.
  auto running = invoke_single_use_task(std::move(start), std::move(checked), action_id, waits);
  co_return co_await std::move(running);
}

// ---- Input attachments ---------------------------------------------------

struct invoke_Submission {
  // After invoke_submission this holds at most one attachment per connected input action when the
  // choice was made anew; from a receipt it holds what was stored, less the actions no longer
  // connected.
  std::vector<ActionInputAttachment> attachments;
  // Stored with the reservation, so that a repeat under the same key can be compared with it.
  std::optional<std::int64_t> input_draft_revision;
  // True when an earlier call under this key already fixed the attachments, which then must not be
  // chosen again.
  bool from_receipt = false;
  // The attachments in the form the graph takes, in the same order.
  std::vector<graph::SubmittedInputDraft> inputs;
};

bool invoke_connected(const runtime::RuntimeAction& action, std::int64_t input_action_id) {
  return std::find(action.input_action_ids.begin(), action.input_action_ids.end(), input_action_id) !=
         action.input_action_ids.end();
}

// One input action's chosen answer among its candidates.
invoke_Task<std::optional<ActionInputAttachment>> invoke_choose_attachment(
    const RunStart& start, const invoke_Checked& checked, std::vector<ActionInputAttachment> candidates,
    std::optional<std::int64_t> presenting_layer) {
  using Rank = std::tuple<bool, unsigned __int128, std::int64_t, std::int64_t, std::int64_t>;
  // The best candidate so far with its rank; it stays empty while no candidate has passed the
  // checks.
  std::optional<std::pair<Rank, ActionInputAttachment>> best;
  const auto& client = *start.road.runtime;
  std::optional<graph::ProjectId> project;
  // A thread without a project asks with no project id.
  if (checked.thread.project_id) project = graph::ProjectId::unchecked(*checked.thread.project_id);
  for (auto& candidate : candidates) {
    auto asking = runtime::canonical_input_action_occurrence(
        client, project, graph::ThreadId::unchecked(checked.thread.id), candidate.occurrence);
    auto canonical = co_await std::move(asking);
    if (!canonical) {
      const auto status = canonical.error().remote_status();
      // These statuses rule out this one candidate, and the next is tried. Any other failure, such
      // as a 500 or no status at all, ends the invocation, because skipping it could submit the
      // wrong answer or none.
      if (status == 400 || status == 403 || status == 404 || status == 409 || status == 422) continue;
      co_return std::unexpected(RunError::from(std::move(canonical.error())));
    }
    // The attachment must still match the action as the graph knows it now; one that has drifted
    // away is passed over.
    if (!product::input_attachment_matches_action(candidate, *canonical)) continue;
    // An unreadable commit epoch fails the call instead of skipping the candidate, since no rank
    // can be built from it.
    const auto epoch = commit_epoch(candidate.committed_at);
    if (!epoch) co_return std::unexpected(RunError::invalid("Saved input occurrence has an invalid commit epoch"));
    // Both the presenting node and the layer must match. Without a presenting layer no candidate
    // counts as presented here.
    const bool presented_here = presenting_layer &&
                                candidate.occurrence.presenting_interaction_node_id.value() == checked.source_node &&
                                candidate.occurrence.presenting_layer_id.value() == *presenting_layer;
    // Tuples compare from left to right and true is greater than false. A candidate presented here
    // with epoch 5 therefore beats one presented elsewhere with epoch 9. Between two presented
    // here the later epoch wins, and the ids decide only when the epochs are equal.
    Rank rank{presented_here, *epoch, candidate.occurrence.presenting_interaction_node_id.value(),
              candidate.occurrence.presenting_layer_id.value(), candidate.occurrence.action_id.value()};
    // Among equal candidates the later one wins.
    if (!best || !(rank < best->first)) best.emplace(rank, std::move(candidate));
  }
  // No candidates, or none that passed, is not an error: the action is then invoked without an
  // answer for this input.
  if (!best) co_return std::nullopt;
  co_return std::move(best->second);
}

// Settles what is submitted from one of three starts: the receipt of an earlier call under the
// key, the current draft if the request names a revision, or nothing. A receipt wins over the
// draft, so a repeat submits what the first call did even if the draft has been edited since.
invoke_Task<invoke_Submission> invoke_submission(const RunStart& start, const invoke_Checked& checked,
                                                 std::int64_t action_id, const std::string& key, bool own_key,
                                                 const InvokeActionRequest& request,
                                                 std::optional<std::int64_t> presenting_layer) {
  const auto& service = *start.road.product;
  invoke_Submission out;
  VOSTREK_CO_TRY(receipt,
                 storage::sqlite::invocation_receipts::invocation_input_submission(service.store(), checked.source.id,
                                                                                   checked.thread.id, action_id, key),
                 RunError::from);
  if (*receipt) {
    // Under the caller's own key the revision must be the stored one: with 4 in the receipt, a
    // request naming 5 is refused and a request naming none is accepted. A recovered reservation
    // has another key than the caller sent, so there is nothing to compare.
    if (own_key && request.input_draft_revision && (*receipt)->input_draft_revision != request.input_draft_revision) {
      co_return std::unexpected(RunError::invalid("Invocation input revision changed for the same key"));
    }
    out.attachments = std::move((*receipt)->attachments);
    out.input_draft_revision = (*receipt)->input_draft_revision;
    out.from_receipt = true;
  } else if (request.input_draft_revision) {
    VOSTREK_CO_TRY(draft, product::action_input_draft(service, checked.thread.id), invoke_product_failure);
    // Checks the requested revision against the draft just read. Only failure matters here; the
    // revision kept below is the requested one.
    auto reserved = product::input_draft_reservation_revision(request.input_draft_revision, draft->revision, false);
    if (!reserved) co_return std::unexpected(invoke_product_failure(std::move(reserved.error())));
    out.attachments = std::move(draft->attachments);
    out.input_draft_revision = request.input_draft_revision;
  }
  // Applies to receipts and drafts alike: attachments for actions that are not connected to the
  // invoked action are dropped.
  std::erase_if(out.attachments, [&](const ActionInputAttachment& a) {
    return !invoke_connected(checked.action, a.occurrence.action_id.value());
  });
  // Choosing again for a receipt could pick a different answer and change the submission under an
  // unchanged key.
  if (!out.from_receipt) {
    std::vector<ActionInputAttachment> chosen;
    // Walking the connected actions, and not the attachments, makes the order of the submission
    // follow the action and gives each entry at most one answer.
    for (const std::int64_t input_action : checked.action.input_action_ids) {
      std::vector<ActionInputAttachment> candidates;
      for (const auto& attachment : out.attachments) {
        // The attachment must also come from the node that holds the invoked action, not merely
        // carry a matching action id.
        if (attachment.occurrence.action_id.value() == input_action &&
            attachment.source_node_id == checked.action.source_node_id) {
          candidates.push_back(attachment);
        }
      }
      VOSTREK_CO_TRY(choice, invoke_choose_attachment(start, checked, std::move(candidates), presenting_layer));
      if (*choice) chosen.push_back(std::move(**choice));
    }
    out.attachments = std::move(chosen);
  }
  // The conversion runs before anything is reserved, so an attachment that can't be submitted
  // leaves no invocation behind.
  for (const auto& attachment : out.attachments) {
    auto input = product::submitted_input_from_attachment(attachment);
    if (!input) co_return std::unexpected(invoke_product_failure(std::move(input.error())));
    out.inputs.push_back(std::move(*input));
  }
  co_return out;
}

// ---- The reservation road -------------------------------------------------

bool invoke_usable_key(const std::string& key) {
  // A key of 256 bytes passes and one of 257 fails. The word legacy is refused as a key, and so is
  // a key of nothing but white space. Trimming is only for this test; the key is used as it was
  // sent.
  if (key.size() > invoke_key_byte_limit || key == "legacy") return false;
  return !vostrek::text::trim_white_space(key).empty();
}

// Steps 1 to 3 of the preparation: the refusal of an untouched reservation
// is recorded once the graph's inventory confirms it holds no such call.
invoke_Task<graph::NodeId> invoke_prepare_reservation(const RunStart& start, const invoke_Checked& checked,
                                                      std::int64_t action_id, const std::string& key,
                                                      std::optional<std::int64_t> presenting_layer,
                                                      const invoke_Submission& submitted, const Interaction& result) {
  const auto& client = *start.road.runtime;
  const auto node = graph::NodeId::unchecked(checked.source_node);
  std::optional<graph::LayerId> layer;
  if (presenting_layer) layer = graph::LayerId::unchecked(*presenting_layer);
  // The same key goes to the graph as is stored with the reservation, which lets the later
  // inventory checks match the two.
  auto preparing = runtime::prepare_user_invocation(client, node, graph::ActionId::unchecked(action_id), key, layer,
                                                    submitted.inputs);
  auto prepared = co_await std::move(preparing);
  if (prepared) co_return *prepared;
  const auto status = prepared.error().remote_status();
  // These statuses are taken as a refusal by the graph. Others, such as 503, say nothing certain
  // about the call, so the reservation is left as it is.
  if (status == 400 || status == 401 || status == 403 || status == 404 || status == 409 || status == 422) {
    auto asking = runtime::native_invocation_absent(client, node, graph::ActionId::unchecked(action_id), key);
    auto absent = co_await std::move(asking);
    // Even after a refusal the graph may hold the call from an earlier attempt. Only a confirmed
    // absence marks the reservation as rejected; if the inventory can't be read, nothing is
    // recorded and the key stays usable.
    if (absent && *absent) {
      // Once this is recorded, the reservation road turns the key down and asks for a fresh one.
      // If the record itself fails, that storage error is returned instead of the graph's.
      VOSTREK_CO_TRY(rejected,
                     storage::sqlite::invocation_refusals::reject_user_invocation_preparation(
                         start.road.product->store(), result.id, *status, prepared.error().to_string()),
                     RunError::from);
    }
  }
  co_return std::unexpected(RunError::from(std::move(prepared.error())));
}

// Step 4: the prepared call must be the user's, as the graph vouches.
invoke_Task<void> invoke_verify_prepared(const RunStart& start, const invoke_Checked& checked, std::int64_t action_id,
                                         const std::string& key, graph::NodeId prepared, const Interaction& result) {
  const auto& client = *start.road.runtime;
  const auto node = graph::NodeId::unchecked(checked.source_node);
  // The prepared node id alone isn't trusted; the graph's own list of calls for the source node
  // must show it.
  VOSTREK_CO_TRY(inventory, runtime::local_invocation_inventory(client, {node}), RunError::from);
  const graph::InvocationGraphSnapshot* entry = nullptr;
  for (const auto& candidate : inventory->invocations) {
    const auto& call = candidate.invocation;
    // All four must agree: source node, action, key and child node. A call under the same key with
    // another child is not the one just prepared.
    if (call.source_completion_id == node && call.source_action_id.value() == action_id && call.invocation_key == key &&
        call.child_interaction_node_id == prepared) {
      entry = &candidate;
      break;
    }
  }
  // Two texts for two readers: failure is stored on the result interaction, answer goes back to
  // the caller.
  std::string failure;
  std::optional<RunError> answer;
  if (entry == nullptr) {
    failure = "Complete native inventory omitted the prepared user call.";
    answer.emplace(
        RunError::conflict("invocation_preparation_unverified", "Native user preparation could not be verified."));
  } else {
    const auto& snapshot = entry->invocation.action_snapshot;
    // The is_object and contains tests come first because indexing a constant JSON value with a
    // missing key is undefined.
    const bool human = snapshot.is_object() && snapshot.contains("activator") && snapshot["activator"] == "human";
    // White space at the ends is ignored, so "Run it " in the graph matches "Run it" in storage.
    // Any other difference counts as a foreign call.
    const bool same_instruction = snapshot.is_object() && snapshot.contains("instruction") &&
                                  snapshot["instruction"].is_string() &&
                                  vostrek::text::trim_white_space(snapshot["instruction"].get<std::string>()) ==
                                      vostrek::text::trim_white_space(result.text);
    if (human && same_instruction) co_return RunResult<void>{};
    failure = "Native prepared call ownership does not match the user reservation.";
    answer.emplace(RunError::conflict("invocation_owned_by_graph",
                                      "The frozen native call does not belong to this user reservation."));
  }
  // Both mismatches end here. The reserved interaction is completed as failed before the conflict
  // is returned, so it doesn't wait for a start that won't come.
  VOSTREK_CO_TRY(
      failed,
      fail_interaction_completion(*start.road.product, result.id, checked.thread.harness_configuration_name, failure),
      invoke_product_failure);
  co_return std::unexpected(std::move(*answer));
}

// The answer's draft, both reads under one deadline.
asio::awaitable<std::optional<InvocationInputDraft>> invoke_answer_draft(const RunStart& start, std::int64_t thread_id,
                                                                         std::chrono::milliseconds limit) {
  // One fixed point in time serves both reads, so they share the limit. With a limit of 2000 ms
  // and a first read of 1500 ms, the second has 500 ms left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto& service = *start.road.product;
  // The deadline is a parameter and nothing is captured, so each coroutine holds its own copy in
  // its frame.
  auto expiry = [](std::chrono::steady_clock::time_point until) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto drafting = product::action_input_draft(service, thread_id);
  auto expiring = expiry(deadline);
  auto racing = async::first_of(std::move(drafting), std::move(expiring));
  auto first = co_await std::move(racing);
  // The run is already handed off by now, so a missing draft is logged and left out of the answer,
  // not reported as a failure. The index is tested first because std::get<0> throws when the timer
  // won.
  if (first.index() == 1 || !std::get<0>(first)) {
    write_line("started invocation input response unavailable: thread=" + std::to_string(thread_id) +
               " reason=" + (first.index() == 1 ? "timed_out" : "unavailable"));
    co_return std::nullopt;
  }
  InvocationInputDraft out{.draft = std::move(*std::get<0>(first)), .eligible = {}};
  // The second read works on the draft just stored in out, so it can't run side by side with the
  // first.
  auto listing = product::composer_occurrences(service, start.road.runtime.get(), out.draft);
  auto expiring_again = expiry(deadline);
  auto racing_again = async::first_of(std::move(listing), std::move(expiring_again));
  auto second = co_await std::move(racing_again);
  if (second.index() == 1 || !std::get<0>(second)) {
    write_line("committed input response projection unavailable: thread=" + std::to_string(thread_id) +
               " reason=" + (second.index() == 1 ? "timed_out" : "unavailable"));
    // The draft is still worth returning without its occurrences; eligible is then empty, which
    // also stands for a read that failed or timed out.
    co_return out;
  }
  out.eligible = std::move(*std::get<0>(second));
  co_return out;
}

// Runs from lookup to answer so that it can be repeated under one key. Everything before the first
// insert only reads; after it, a repeat finds the reservation and takes its layer and inputs from
// storage, not from the new request.
invoke_Task<InvokeActionOutcome> invoke_reservation_road(RunStart start, invoke_Checked checked, std::int64_t action_id,
                                                         InvokeActionRequest request, std::string key,
                                                         InvocationWaits waits) {
  const auto& service = *start.road.product;
  const auto& client = *start.road.runtime;
  // 1. The reservation under the key, or a single-use action's first
  // reservation that can still be prepared.
  VOSTREK_CO_TRY(found, product::user_invocation_reservation(service, checked.source.id, action_id, key),
                 invoke_product_failure);
  std::optional<product::InvocationWithResult> reservation = std::move(*found);
  // Stays true while the key is the one the caller sent. It turns false when another reservation
  // is taken over, and the comparisons with the request are then skipped.
  bool own_key = true;
  if (reservation) {
    VOSTREK_CO_TRY(rejected, product::user_invocation_preparation_rejected(service, reservation->second.id),
                   invoke_product_failure);
    // A rejected reservation can't be revived by repeating the call, so the caller has to send a
    // new key.
    if (*rejected) co_return std::unexpected(RunError::invalid("Rejected invocation preparation requires a fresh key"));
  } else if (!checked.action.reusable.value_or(false)) {
    // The lookup without a key finds a reservation made under a different one. If the caller sends
    // "b" while "a" is still open for this single-use action, the call resumes "a" and doesn't
    // reserve a second run.
    VOSTREK_CO_TRY(recoverable,
                   product::user_invocation_reservation(service, checked.source.id, action_id, std::nullopt),
                   invoke_product_failure);
    if (*recoverable) {
      reservation = std::move(*recoverable);
      // From here the receipt, the preparation and both inserts must use the stored key, or they
      // would miss the reservation just taken over.
      key = reservation->first.invocation_key;
      own_key = false;
    }
  }
  // 2. Without a reservation the graph must hold no call under the key.
  if (!reservation) {
    // No action id is passed, so the key must be free for the whole source node and not just for
    // this action.
    auto asking =
        runtime::native_invocation_absent(client, graph::NodeId::unchecked(checked.source_node), std::nullopt, key);
    VOSTREK_CO_TRY(absent, std::move(asking), RunError::from);
    if (!*absent) {
      co_return std::unexpected(
          RunError::conflict("invocation_owned_by_graph", "This prepared call has no matching user reservation."));
    }
  }
  // 3. The presenting layer.
  std::optional<std::int64_t> presenting_layer;
  if (reservation) {
    VOSTREK_CO_TRY(stored, product::invocation_presentation(service, reservation->second.id), invoke_product_failure);
    // With layer 7 stored, a request for 9 under the same key is refused, while a request without
    // a layer goes on with 7.
    if (own_key && request.presenting_layer_id && *stored != request.presenting_layer_id) {
      co_return std::unexpected(RunError::invalid("Invocation presenting layer changed for the same key"));
    }
    presenting_layer = *stored;
  }
  // The order is the stored layer, then the request's, then the layer the action itself sits in.
  // Each step only fills a gap and never replaces a value.
  if (!presenting_layer) presenting_layer = request.presenting_layer_id;
  if (!presenting_layer) presenting_layer = checked.action.source_layer_id;
  // 4. What the invocation submits.
  VOSTREK_CO_TRY(submitted, invoke_submission(start, checked, action_id, key, own_key, request, presenting_layer));
  // 5, 6. The reservation.
  VOSTREK_CO_TRY(source, product::get_interaction(service, checked.source.id), invoke_product_failure);
  // Imported conversations can't execute actions, so the check has to pass before anything is
  // written.
  auto imported = co_await service.store().thread_is_imported(source->thread_id);
  if (!imported) co_return std::unexpected(RunError::from(std::move(imported.error())));
  // The key is tested this late so that a key taken over from a stored reservation is held to the
  // same rules as one from the caller.
  if (!invoke_usable_key(key) || (presenting_layer && *presenting_layer < 1) || *imported) {
    co_return std::unexpected(invoke_product_failure(product::ProductError::invalid_input(invoke_invalid_reservation)));
  }
  auto instruction = product::required(checked.instruction, "interactionText");
  if (!instruction) co_return std::unexpected(invoke_product_failure(std::move(instruction.error())));
  // The user's durable invocation, reserved before preparation and bound to
  // its prepared node after it.
  const auto durable_insert = [&](std::optional<std::int64_t> prepared_node) {
    return invocations_store::InsertActionInvocation{
        .source_interaction_id = checked.source.id,
        .action_id = action_id,
        .text = *instruction,
        .mode = {invocations_store::InvocationInsertMode::Durable{
            .invocation_key = key, .prepared_graph_node_id = prepared_node, .presenting_layer_id = presenting_layer}},
        .submission =
            invocations_store::InvocationInputSubmission{.input_draft_revision = submitted->input_draft_revision,
                                                         .attachments = submitted->attachments},
        .agent_invoked = false};
  };
  // The first insert carries no prepared node. If the process stops during preparation, the
  // reservation is still stored and a repeat can pick it up.
  VOSTREK_CO_TRY(reserved,
                 invocations_store::insert_action_invocation_with_mode(service.store(), durable_insert(std::nullopt)),
                 RunError::from);
  // Taken from the first insert, because the second one below only binds a node to the same
  // invocation and can't tell whether this call made it.
  const bool created = reserved->kind == invocations_store::InvocationInsertOutcome::Kind::created;
  // 7, 8. The node run and the arrival; from here every failure departs.
  VOSTREK_CO_TRY(arrival, invoke_arrive_at_node(start, reserved->interaction, checked.action.source_node_id));
  // 9. Prepare, verify, record the durable invocation.
  auto preparing =
      invoke_prepare_reservation(start, checked, action_id, key, presenting_layer, *submitted, reserved->interaction);
  VOSTREK_CO_TRY(prepared, std::move(preparing));
  // Verification has to pass before the node is bound, so that a call belonging to someone else in
  // the graph never becomes the user's result.
  VOSTREK_CO_TRY(verified, invoke_verify_prepared(start, checked, action_id, key, *prepared, reserved->interaction));
  if (prepared->value() < 1 || *imported) {
    co_return std::unexpected(
        invoke_product_failure(product::ProductError::invalid_input("Invalid native invocation source.")));
  }
  VOSTREK_CO_TRY(
      bound, invocations_store::insert_action_invocation_with_mode(service.store(), durable_insert(prepared->value())),
      RunError::from);
  // 10. Hand off.
  auto handing =
      spawn_action_handoff(start, checked.thread, std::move(bound->interaction), std::move(bound->invocation), created,
                           checked.action.source_node_id, std::move(*arrival), waits);
  auto handed = co_await std::move(handing);
  // A failed hand-off is returned at once, without spending time on a draft.
  if (!handed) co_return handed;
  // 11. The answer's draft.
  auto drafting = invoke_answer_draft(start, checked.thread.id, waits.projection);
  handed->input_draft = co_await std::move(drafting);
  co_return handed;
}

}  // namespace

// Reads a decimal number into 128 bits without wrapping. One leading plus sign is allowed, so
// "+12" gives 12 and "007" gives 7, while "", "+", "++5", "-1" and "1 " give nullopt.
std::optional<unsigned __int128> commit_epoch(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  // All 128 bits set, the largest value the type can hold.
  constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. The maximum
    // ends in 455: with all its digits but the last read, a final 5 still fits because (max - 5) /
    // 10 equals the value, while a final 6 makes the quotient one smaller and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The entry point of both roads. The key and the request's layer and revision matter only on the
// reservation road; without a completion contract they are not used.
asio::awaitable<RunResult<InvokeActionOutcome>> invoke_action_with_authority(
    RunStart start, std::int64_t thread_id, std::int64_t interaction_id, std::int64_t action_id,
    InvokeActionRequest request, std::string invocation_key, InvocationWaits waits) {
  VOSTREK_CO_TRY(checked, invoke_common_checks(start, thread_id, interaction_id, action_id));
  if (!checked->completion_contract) {
    auto road = invoke_single_use_road(std::move(start), std::move(*checked), action_id, waits);
    co_return co_await std::move(road);
  }
  auto road = invoke_reservation_road(std::move(start), std::move(*checked), action_id, request,
                                      std::move(invocation_key), waits);
  co_return co_await std::move(road);
}

}  // namespace vostrek::app_server::runs
