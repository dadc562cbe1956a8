/*
 * Takes a node that already exists on the graph server and turns it into a running child
 * completion, or answers with the trace of an earlier call that did. Control runs from
 * launch_prepared_child_task into launch_prepared_child, which checks the node against the
 * caller's grant, records the invocation, prepares the child and takes the launch, and then into
 * start_child, which admits, starts and hands over to the observers. The permission digest
 * computed on the way identifies the durable execution record in every later write. The claims
 * must stay in order, since each decides whether this call goes on, and from the preparing claim
 * onward most failures also have to start a background cleanup.
 */
#include "app_server/runs/children/child_launch.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/models/model_catalog.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/children/child_cleanups.h"
#include "app_server/runs/children/child_observers.h"
#include "app_server/runs/children/completion_record.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/interaction_preparation.h"
#include "app_server/runs/prepared_claim.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/harness/harness_execution.h"
#include "app_server/runtime/harness/invoked_cancellation.h"
#include "app_server/runtime/harness/invoked_completions.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "app_server/storage/sqlite/runs/child_completions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/shared_value.h"
#include "support/text/random_token.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
namespace children = storage::sqlite::child_completions;
namespace invocations = storage::sqlite::action_invocations;
using storage::CompletionExecutionPhase;

namespace {

constexpr std::string_view runtime_unavailable = "Pellinorvaste runtime is unavailable";
constexpr std::string_view user_owned_code = "invocation_owned_by_user";
constexpr std::string_view user_owned = "A user already invoked this action; its result is not a recursive completion.";
constexpr std::string_view superseded_code = "recursive_launch_superseded";
constexpr std::string_view superseded = "Another launch already runs this recursive completion.";
constexpr std::string_view ended_code = "recursive_completion_ended";
constexpr std::string_view ended = "This recursive completion already ended.";
// Used both by the first look at the execution record and by the polling path, so a caller gets
// the same text whichever of them notices the mismatch.
constexpr std::string_view other_identity = "recursive completion is already bound to a different graph identity";

// Suspends the calling coroutine on its own executor without blocking a thread. With use_awaitable
// a cancelled timer throws, so the wait can leave by exception; launch_prepared_child_task turns
// that into an error result.
asio::awaitable<void> launch_pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The explicit 200 matters because a default ChildLaunch carries 201, which tells the caller that
// this very call started the child.
ChildLaunch replay(std::int64_t node) { return ChildLaunch{200, node}; }

// Reserved is the one phase in which a launch can still be taken up. Any other phase means some
// call has already claimed it, so the answer is a replay.
bool past_reserved(const storage::CompletionExecution& execution) {
  return execution.phase != CompletionExecutionPhase::reserved;
}

// The action a durable invocation froze.
RunResult<runtime::RuntimeAction> frozen_action(const graph::GraphInvocation& invocation) {
  const nlohmann::json& snapshot = invocation.action_snapshot;
  runtime::RuntimeAction action;
  // The action's id comes from the invocation record itself, while the other fields below are read
  // from the JSON snapshot and have to be checked for their type.
  action.id = invocation.source_action_id.value();
  const auto source = snapshot.is_object() ? snapshot.find("sourceNodeId") : snapshot.end();
  if (!snapshot.is_object() || source == snapshot.end() || !source->is_number_integer()) {
    return std::unexpected(RunError::invalid("invalid frozen Invoke source Node"));
  }
  action.source_node_id = source->get<std::int64_t>();
  // The layer, the reusable flag and the instruction are optional: a wrong type counts as absent
  // and leaves the field's default. The source node above and the input list below are refused
  // instead when malformed.
  if (auto layer = snapshot.find("sourceLayerId"); layer != snapshot.end() && layer->is_number_integer()) {
    action.source_layer_id = layer->get<std::int64_t>();
  }
  if (auto reusable = snapshot.find("reusable"); reusable != snapshot.end() && reusable->is_boolean()) {
    action.reusable = reusable->get<bool>();
  }
  // An absent list means no inputs, but a present one must be an array of integers from 1 upward.
  // With [4, 0] the 4 is appended, then the 0 refuses the whole action, so no partial binding
  // reaches the caller.
  if (auto inputs = snapshot.find("inputActionIds"); inputs != snapshot.end()) {
    if (!inputs->is_array()) return std::unexpected(RunError::invalid("invalid Invoke input binding"));
    for (const auto& id : *inputs) {
      if (!id.is_number_integer() || id.get<std::int64_t>() < 1) {
        return std::unexpected(RunError::invalid("invalid Invoke input binding"));
      }
      action.input_action_ids.push_back(id.get<std::int64_t>());
    }
  }
  if (auto text = snapshot.find("instruction"); text != snapshot.end() && text->is_string()) {
    action.interaction_text = text->get<std::string>();
  }
  // Kind and state are set here, not read from the snapshot. The launch therefore passes its
  // "invoke" test for durable invocations, and has to skip its "accepted" test for them because
  // the state is "draft".
  action.kind = "invoke";
  action.state = "draft";
  return action;
}

// Empty text is blank too, since the search then finds nothing and returns npos.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// What the launch carries from its first half into the start.
struct Owned {
  product::Thread thread;
  product::Interaction child;
  runtime::PreparedInteraction prepared;
  // The permission origin digest stored in the reservation. Attaching and settling the execution
  // pass it along with the child's id, so it must stay the value computed before the reservation.
  std::string digest;
  std::int64_t source_completion_id = 0;
  std::int64_t action_id = 0;
};

// Follows a child that another call is preparing, until that call leaves something to answer with.
// It makes at most ten rounds of reads with nine pauses between them, then refuses; it writes
// nothing, so giving up leaves the other call's work untouched.
asio::awaitable<RunResult<ChildLaunch>> wait_for_other_preparation(const ChildRoad& road,
                                                                   const product::Interaction& child,
                                                                   std::int64_t node) {
  for (int poll = 1;; ++poll) {
    auto fresh = co_await product::get_interaction(*road.road.product, child.id);
    if (!fresh) co_return std::unexpected(RunError::from(std::move(fresh.error())));
    const auto status = fresh->completion_status;
    // Accepted counts as ended here along with failed and stopped. The child is answered as a
    // replay only if it ended on the node asked for; otherwise there is nothing left to wait for
    // and the caller gets a conflict.
    if (status == product::RunStatus::failed || status == product::RunStatus::stopped ||
        status == product::RunStatus::accepted) {
      if (fresh->graph_node_id == node) co_return replay(node);
      co_return std::unexpected(RunError::conflict(ended_code, ended));
    }
    auto execution = co_await product::completion_execution(*road.road.product, child.id);
    if (!execution) co_return std::unexpected(RunError::from(std::move(execution.error())));
    // Any execution record is enough here, even one still in the reserved phase, because the other
    // call has then finished preparing. Only the node has to match.
    if (*execution) {
      if ((*execution)->graph_completion_id == node) co_return replay(node);
      co_return std::unexpected(RunError::invalid(other_identity));
    }
    // Tested after both reads and before the pause, so the tenth round still looks at fresh state
    // and doesn't sleep for nothing.
    if (poll >= 10)
      co_return std::unexpected(RunError::invalid("recursive completion preparation is already in progress"));
    co_await launch_pause(road.waits.preparation_poll);
  }
}

// The admission of a child with a model selection: the attempt's id.
struct Admission {
  // The four fields are filled together, after the attempt is stored. All of them stay empty for a
  // child without a model selection, and start_child passes that emptiness on to the start
  // request.
  std::optional<std::int64_t> attempt_id;
  std::optional<nlohmann::json> model_plan;
  std::optional<std::string> lease_id;
  std::optional<std::string> admission_id;
};

// Resolves the model plan, confirms the harness policy, obtains an execution lease and stores the
// attempt under it. A failure is a pair: the error goes to the caller, and the short category goes
// to the cleanup as the reason the child failed.
asio::awaitable<std::expected<Admission, std::pair<RunError, std::string>>> admit_recursive_child(const ChildRoad& road,
                                                                                                  const Owned& owned) {
  using Failure = std::pair<RunError, std::string>;
  Admission out;
  // A child without a model selection needs no admission, so an empty result is a success here and
  // not a failure.
  if (!owned.prepared.model_selection) co_return out;
  const auto& product = *road.road.product;
  const auto& client = *road.road.runtime;
  auto resolving = product::resolve_execution_model_plan(product, owned.prepared.harness_configuration_name,
                                                         owned.prepared.model_selection->interaction_selection());
  auto plan = co_await std::move(resolving);
  if (!plan) co_return std::unexpected(Failure{RunError::from(std::move(plan.error())), "model_unavailable"});
  // Has to come before the comparison below, which dereferences this optional.
  if (!owned.prepared.harness_policy) {
    co_return std::unexpected(Failure{
        RunError::internal("a recursive child with a model selection requires its harness policy"), "configuration"});
  }
  auto loading = product::execution_harness_policy(product, owned.prepared.harness_configuration_name);
  auto policy = co_await std::move(loading);
  if (!policy) co_return std::unexpected(Failure{RunError::from(std::move(policy.error())), "configuration"});
  // The policy is loaded again and compared with the one the child was prepared under. If the
  // configuration was edited in between, the launch stops with a conflict, so the child never
  // starts under rules other than those it was prepared with.
  if (!(*policy == *owned.prepared.harness_policy)) {
    co_return std::unexpected(Failure{RunError::conflict("harness_configuration_changed",
                                                         "The harness configuration changed while this child was "
                                                         "launching."),
                                      "configuration"});
  }
  auto directory = co_await thread_working_directory(road.road, owned.thread);
  if (!directory) co_return std::unexpected(Failure{RunError::from(std::move(directory.error())), "configuration"});
  if (road.road.permission_catalog == nullptr) {
    co_return std::unexpected(Failure{RunError::internal("permission catalog is not loaded"), "configuration"});
  }
  auto profile = road.road.permission_catalog->profile(owned.thread.permission_profile_id);
  if (!profile) co_return std::unexpected(Failure{RunError::from(std::move(profile.error())), "configuration"});
  // One new id per admission. The same value goes into the admission request, the stored attempt
  // and the start request, which ties the three together.
  const std::string admission_id = text::random_uuid_v4();
  runtime::InteractionPreparationRequest request{
      .project_id = owned.thread.project_id,
      .thread_id = owned.thread.id,
      .text = owned.child.text,
      .harness_configuration_name = owned.thread.harness_configuration_name,
      .permission_profile = *profile,
  };
  request.prepared_invocation = runtime::PreparedInvocation{owned.source_completion_id, owned.action_id};
  // These three are pointers into plan and policy. Both are locals of this coroutine and must stay
  // in place, not moved from, until the admission below has been awaited.
  request.model_selection = &plan->second;
  request.harness_policy = &*policy;
  request.model_plan = &plan->first;
  request.attempt_admission_id = admission_id;
  request.working_directory = *directory;
  request.product_interaction_id = owned.child.id.value;
  request.interaction_id = owned.child.id.value;
  auto admitting = runtime::admit_execution(client, request, false);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    // The reason is copied out first because the next line moves the error away.
    std::string category(admitted.error().completion_failure_reason());
    co_return std::unexpected(Failure{RunError::from(std::move(admitted.error())), std::move(category)});
  }
  // The attempt can be written only after admission, since it stores the lease id, the admitted
  // plan and the adapter version that the admission returned.
  storage::sqlite::attempts::BeginInteractionAttempt attempt{
      .interaction_id = owned.child.id,
      .attempt_admission_id = admission_id,
      .execution_lease_id = admitted->execution_lease_id,
      .harness_configuration_name = owned.thread.harness_configuration_name,
      .execution_model_plan = plan->first,
      .selection = plan->second,
      .admitted_plan = admitted->admitted_plan,
      .harness_policy = *policy,
      .adapter_implementation_version = admitted->adapter_implementation_version,
  };
  auto beginning = storage::sqlite::attempts::begin_interaction_attempt(product.store(), std::move(attempt),
                                                                        product::service::now());
  auto begun = co_await std::move(beginning);
  if (!begun) {
    // The lease is known only to this frame at this point, and the failure pair doesn't carry it,
    // so it has to be given back here. The outcome of the release is dropped so that the caller
    // sees the storage error that caused it.
    auto releasing = runtime::release_provider_execution(client, owned.thread.id, admitted->execution_lease_id);
    (void)co_await std::move(releasing);
    co_return std::unexpected(Failure{RunError::from(std::move(begun.error())), "execution"});
  }
  out.attempt_id = *begun;
  // Converts the typed plan by writing it as text and parsing that text again, because the start
  // request holds plain JSON.
  out.model_plan = nlohmann::json::parse(json::write_text(plan->first));
  out.lease_id = admitted->execution_lease_id;
  out.admission_id = admission_id;
  co_return out;
}

// Part two: admission, broker lease, start, attachment, observers.
asio::awaitable<RunResult<ChildLaunch>> start_child(const ChildRoad& road, Owned owned) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& client = *road.road.runtime;
  auto admission = co_await admit_recursive_child(road, owned);
  // No attempt id exists yet, hence the nullopt. The category moves into the cleanup's failure
  // record and the error goes to the caller, so the two halves of the pair are consumed
  // separately.
  if (!admission) {
    spawn_failed_recursive_start_cleanup(
        executor, road, owned.thread, owned.child, owned.prepared, owned.digest,
        ChildStartFailure{ChildStartFailure::Kind::admission, std::move(admission.error().second)}, std::nullopt);
    co_return std::unexpected(std::move(admission.error().first));
  }
  const auto& complete = owned.prepared.harness_configuration.complete;
  const bool recursion = client.temporal_features.provider_recursion;
  const bool agent_authored = complete && complete->agent_authored;
  std::optional<CompletionBrokerLease> lease;
  std::optional<nlohmann::json> broker;
  // A broker token is issued only if recursion is enabled, the harness configuration is agent
  // authored and the broker has a URL. Otherwise broker stays empty and the child starts without a
  // way to launch children of its own through it.
  if (recursion && agent_authored && road.execution) {
    if (auto url = road.execution->completion_broker.url()) {
      lease.emplace(
          road.execution->completion_broker.issue({.thread_id = owned.thread.id,
                                                   .interaction_id = owned.child.id.value,
                                                   .interaction_node_id = owned.prepared.graph_node_id.value()}));
      // The token goes to the child as text while the lease stays in this frame. If the start
      // fails the lease ends with the frame; if it succeeds the lease moves on to the observers,
      // which hold it until the provider has ended.
      broker = nlohmann::json{{"url", *url}, {"token", lease->token()}};
    }
  }
  // Values are copied from owned.prepared, not moved, because the cleanup or the observers still
  // need it whole after the start call.
  runtime::InvokedCompletionStart start{
      .thread_id = owned.thread.id,
      .product_interaction_id = owned.child.id.value,
      .action_id = owned.action_id,
      .source_completion_id = owned.source_completion_id,
      .graph_node_id = owned.prepared.graph_node_id.value(),
      .graph_token = owned.prepared.graph_token,
      .personal_presentation_version_key = owned.prepared.personal_presentation_version_key,
      .completion_broker = std::move(broker),
      .model_plan = admission->model_plan,
      .execution_lease_id = admission->lease_id,
      .attempt_admission_id = admission->admission_id,
      .provider_recursion = recursion,
      .agent_authored_complete = agent_authored,
  };
  if (owned.prepared.personal_presentation_version_id) {
    start.personal_presentation_version_id = owned.prepared.personal_presentation_version_id->value();
  }
  if (const auto& selection = owned.prepared.model_selection) {
    start.model = nlohmann::json{{"providerId", selection->provider_id.text()},
                                 {"adapterId", selection->adapter_id},
                                 {"modelId", selection->model_id}};
  }
  if (owned.prepared.harness_policy) {
    start.harness_policy = nlohmann::json::parse(json::write_text(*owned.prepared.harness_policy));
  }
  auto starting = runtime::start_invoked_completion(client, std::move(start));
  auto started = co_await std::move(starting);
  // From here on an admitted attempt may exist, so its id goes to the cleanup as well, unlike
  // after a failed admission.
  if (!started) {
    spawn_failed_recursive_start_cleanup(executor, road, owned.thread, owned.child, owned.prepared, owned.digest,
                                         ChildStartFailure{ChildStartFailure::Kind::provider_start, {}},
                                         admission->attempt_id);
    co_return std::unexpected(RunError::from(std::move(started.error())));
  }
  // A failed attachment write is kept for later and doesn't return at once. The provider is
  // already running by now, and without observers nothing would settle the child or end its
  // attempt.
  std::optional<storage::StorageError> attach_failure;
  if (started->attachment) {
    auto attached =
        co_await children::attach_completion_execution(road.road.product->store(), owned.child.id, owned.digest,
                                                       json::SharedValue(*started->attachment), completion_timestamp());
    if (!attached) attach_failure = std::move(attached.error());
  }
  const std::int64_t completion_id = started->completion_id;
  // Must run whether or not the attachment was stored. After this the lease belongs to the
  // observers and may not be used here.
  spawn_recursive_completion_observers(executor, road, owned.thread, owned.child, owned.prepared, owned.digest,
                                       std::move(lease), admission->attempt_id);
  if (!attach_failure) co_return ChildLaunch{201, completion_id};
  // The graph node is failed before the provider is cancelled. In the other order the provider
  // observer could see the exit while the node is still active and record
  // "provider_exited_without_return" in place of this reason. Both outcomes are dropped, because
  // the observers keep following the child either way.
  auto failing = runtime::fail_graph_completion(client, owned.prepared.graph_node_id,
                                                "recursive-attachment-persist:" + std::to_string(completion_id),
                                                "provider_attachment_persist_failed");
  (void)co_await std::move(failing);
  auto cancelling = runtime::cancel_invoked_completion(client, owned.thread.id, completion_id);
  (void)co_await std::move(cancelling);
  co_return std::unexpected(RunError::from(std::move(*attach_failure)));
}

}  // namespace

// Runs the launch up to the durable claim and activation, then continues in start_child. Up to the
// preparing claim a refusal simply returns; after it, refusals go through the refuse lambda below
// or start their own cleanup where the child has to be released.
asio::awaitable<RunResult<ChildLaunch>> launch_prepared_child(ChildRoad road, CompletionBrokerGrant grant,
                                                              std::int64_t node) {
  if (node < 1) co_return std::unexpected(RunError::invalid("interactionNode must be a positive integer"));
  if (!road.road.runtime) co_return std::unexpected(RunError::invalid(runtime_unavailable));
  const auto executor = co_await asio::this_coro::executor;
  const auto& client = *road.road.runtime;
  const auto& product = *road.road.product;
  const auto& store = product.store();

  // Identity and ownership.
  VOSTREK_CO_TRY(metadata, runtime::interaction_metadata(client, graph::NodeId::unchecked(node)), RunError::from);
  // The grant names the node its holder runs as, and the child must have been invoked from exactly
  // that node. A caller on node 7 can launch a child whose source is 7, but not one whose source
  // is 8.
  if (!metadata->invocation || metadata->invocation->source_interaction_node_id != grant.interaction_node_id) {
    co_return std::unexpected(RunError::invalid("prepared completion does not belong to this execution"));
  }
  const std::int64_t source_completion_id = grant.interaction_node_id;
  const std::int64_t action_id = metadata->invocation->source_action_id;

  // Action resolution.
  runtime::RuntimeAction action;
  // Decides the path through the rest of the function. A durable invocation carries a frozen copy
  // of its action, so the live action isn't read and its state isn't tested; otherwise both
  // happen.
  const bool durable = metadata->durable_invocation.has_value();
  if (!durable) {
    VOSTREK_CO_TRY(got,
                   runtime::get_action(client, graph::NodeId::unchecked(source_completion_id),
                                       graph::ActionId::unchecked(action_id)),
                   RunError::from);
    action = std::move(*got);
  } else {
    const auto& invocation = *metadata->durable_invocation;
    // Both ends of the stored invocation are compared. With a grant for node 7 and a request for
    // node 12, a record from 7 to 12 passes and one from 7 to 13 is refused.
    if (invocation.source_completion_id.value() != grant.interaction_node_id ||
        invocation.child_interaction_node_id.value() != node) {
      co_return std::unexpected(RunError::invalid("durable invocation does not belong to this execution"));
    }
    auto frozen = frozen_action(invocation);
    if (!frozen) co_return std::unexpected(std::move(frozen.error()));
    action = std::move(*frozen);
  }

  // Replay through a resolved navigation.
  if (!durable && action.id == action_id && action.kind == "navigate" && action.state == "accepted" &&
      action.relation == "expand" && action.target_layer_id && !action.interaction_text &&
      action.resolved_invoke_interaction_id == node) {
    const product::InteractionId invoking{grant.interaction_id};
    auto earlier = co_await product::get_action_invocation(product, invoking, action_id);
    if (!earlier) co_return std::unexpected(RunError::from(std::move(earlier.error())));
    // The earlier invocation must belong to the grant's thread, and its execution must be past
    // reserved on this same node, before it counts as a finished launch.
    if (*earlier && (*earlier)->second.thread_id == grant.thread_id) {
      auto execution = co_await product::completion_execution(product, (*earlier)->second.id);
      if (!execution) co_return std::unexpected(RunError::from(std::move(execution.error())));
      if (*execution && (*execution)->graph_completion_id == node && past_reserved(**execution)) {
        co_return replay(node);
      }
    }
  }

  // Action requirements.
  if (action.kind != "invoke" || (!durable && action.state != "accepted")) {
    co_return std::unexpected(RunError::invalid("prepared completion requires an accepted invoke action"));
  }
  if (!action.interaction_text) co_return std::unexpected(RunError::invalid("invoke action has no interaction text"));

  // Recording the product invocation.
  const product::InteractionId parent_id{grant.interaction_id};
  auto parent = co_await product::get_interaction(product, parent_id);
  if (!parent) co_return std::unexpected(RunError::from(std::move(parent.error())));
  auto imported = co_await store.thread_is_imported(parent->thread_id);
  if (!imported) co_return std::unexpected(RunError::from(std::move(imported.error())));
  std::optional<product::InvocationWithResult> outcome;
  // A live action may already have been invoked, so its record is looked up and reused when found.
  // A durable one goes straight to the insert, which carries its invocation key. Imported threads
  // are refused on both paths.
  if (!durable) {
    if (action_id < 1) co_return std::unexpected(RunError::invalid("action ID must be a positive integer"));
    if (*imported) co_return std::unexpected(RunError::invalid("imported conversation actions cannot execute"));
    auto existing = co_await product::get_action_invocation(product, parent_id, action_id);
    if (!existing) co_return std::unexpected(RunError::from(std::move(existing.error())));
    outcome = std::move(*existing);
  } else if (action_id < 1 || *imported) {
    co_return std::unexpected(RunError::invalid("Invalid native invocation source."));
  }
  // Only a new invocation needs text that isn't blank; a record found above is used as it stands.
  if (!outcome) {
    if (blank(*action.interaction_text)) {
      co_return std::unexpected(RunError::invalid("interactionText must be a non-empty string"));
    }
    invocations::InsertActionInvocation call{.source_interaction_id = parent_id,
                                             .action_id = action_id,
                                             .text = *action.interaction_text,
                                             .agent_invoked = true};
    // The durable mode passes the key and the node along with the insert. For a live action the
    // mode keeps its default.
    if (durable) {
      call.mode.value = invocations::InvocationInsertMode::Durable{
          .invocation_key = metadata->durable_invocation->invocation_key, .prepared_graph_node_id = node};
    }
    auto inserted = co_await invocations::insert_action_invocation_with_mode(store, std::move(call));
    if (!inserted) co_return std::unexpected(RunError::from(std::move(inserted.error())));
    outcome = product::InvocationWithResult{std::move(inserted->invocation), std::move(inserted->interaction)};
  }
  // Applies to found and inserted records alike. A result that belongs to a user's own click must
  // not be taken over by an agent's launch.
  if (!outcome->first.agent_invoked) co_return std::unexpected(RunError::conflict(user_owned_code, user_owned));

  // Placing the child.
  auto thread = co_await product::visible_thread(product, grant.thread_id);
  if (!thread) co_return std::unexpected(RunError::from(std::move(thread.error())));
  product::Interaction child = std::move(outcome->second);
  // The child comes from the invocation record and the thread from the grant, so they're compared
  // before anything is claimed in that thread.
  if (child.thread_id != thread->id) {
    co_return std::unexpected(RunError::invalid("recursive completion changed its owning thread"));
  }
  auto execution = co_await product::completion_execution(product, child.id);
  if (!execution) co_return std::unexpected(RunError::from(std::move(execution.error())));
  // A record for another node is refused, and one past reserved is a replay. A record still in
  // reserved falls through, which lets this call finish a launch that stopped between the
  // reservation and the claim.
  if (*execution) {
    if ((*execution)->graph_completion_id != node) co_return std::unexpected(RunError::invalid(other_identity));
    if (past_reserved(**execution)) co_return replay(node);
  }
  // The claim answers whether this call moved the child into preparing. False isn't an error:
  // prepare_interaction is told of it and decides whether the child can still be prepared.
  VOSTREK_CO_TRY(claim, storage::sqlite::interaction_moves::claim_interaction_preparing(product.store(), child.id),
                 RunError::from);
  const bool claimed = *claim;
  // From the claim on, a refusal leaves the claimed child to the cleanup.
  const auto refuse = [&](RunError error) -> RunResult<ChildLaunch> {
    if (claimed) spawn_refused_launch_cleanup(executor, road, *thread, child, node);
    return std::unexpected(std::move(error));
  };
  // The claim changed the stored child, so the copy held here is out of date and is read again
  // before preparation.
  if (claimed) {
    auto fresh = co_await product::get_interaction(product, child.id);
    if (!fresh) co_return refuse(RunError::from(std::move(fresh.error())));
    child = std::move(*fresh);
  }
  auto preparing = prepare_interaction(road.road, *thread, child, claimed);
  auto preparation = co_await std::move(preparing);
  if (!preparation) co_return refuse(std::move(preparation.error()));
  // Another call holds the preparation, so this one waits for that result and never starts the
  // child itself.
  if (std::holds_alternative<PreparationOutcome::NotPreparable>(preparation->outcome)) {
    co_return co_await wait_for_other_preparation(road, child, node);
  }
  if (std::holds_alternative<PreparationOutcome::Preserved>(preparation->outcome)) {
    co_return refuse(RunError::internal("recursive completion preparation did not finish"));
  }
  runtime::PreparedInteraction prepared =
      std::move(std::get<PreparationOutcome::Prepared>(preparation->outcome).prepared);
  if (prepared.graph_node_id.value() != node) {
    // Read before the discard, which moves prepared away, so that the message can still name the
    // other node.
    const std::int64_t other = prepared.graph_node_id.value();
    VOSTREK_CO_TRY(discarded, runtime::discard_prepared(client, std::move(prepared)), RunError::from);
    co_return std::unexpected(RunError::invalid("prepared completion identity changed from " + std::to_string(node) +
                                                " to " + std::to_string(other)));
  }

  // Reservation and launch ownership.
  const json::SharedValue receipt(
      nlohmann::json::parse(runtime::effective_permission_receipt_text(prepared.effective_permission_receipt)));
  // Depends on the permission receipt, the source node and the action together, so the same child
  // prepared under other permissions gets a different digest.
  std::string digest = completion_permission_origin_digest(receipt, source_completion_id, action_id);
  const std::string now = completion_timestamp();
  storage::sqlite::completion_executions::ExecutionBinding binding{
      .graph_completion_id = node,
      .harness_configuration_name = prepared.harness_configuration_name,
      .harness_configuration_digest = prepared.harness_configuration_digest,
      .model_execution_digest = prepared.effective_execution_digest,
      .permission_origin_digest = digest};
  // The reservation binds the child to this node, harness, model and permission origin. It comes
  // before the claim below because that claim moves this reserved record on to launching, and both
  // writes carry the same timestamp.
  auto reserved = co_await children::reserve_completion_execution(store, child.id, std::move(binding), now);
  if (!reserved) co_return refuse(RunError::from(std::move(reserved.error())));
  auto launching = co_await children::claim_completion_execution_launching(store, child.id, digest, now);
  if (!launching) co_return refuse(RunError::from(std::move(launching.error())));
  // A false claim means that another call owns the launch. This one answers 200 with the reserved
  // record's node, and the other goes on to start the child, so the provider isn't started twice.
  if (!*launching) co_return replay(reserved->execution.graph_completion_id);

  // Activation.
  auto activating = claim_and_activate_prepared_interaction(road.road, *thread, prepared, child, true, false);
  // There are three outcomes: an error, an empty success when the ownership was lost, and the
  // activated interaction. Only that last value is carried into start_child, in place of the
  // prepared one.
  auto activated = co_await std::move(activating);
  if (!activated) {
    spawn_failed_recursive_start_cleanup(executor, road, *thread, child, prepared, digest,
                                         ChildStartFailure{ChildStartFailure::Kind::activation, {}}, std::nullopt);
    co_return std::unexpected(std::move(activated.error()));
  }
  // Losing the ownership means another launch runs the child, so no cleanup is spawned. Only this
  // execution record is settled, and the caller gets a conflict.
  if (!*activated) {
    (void)co_await children::settle_completion_execution(
        store, child.id, digest, std::nullopt, std::string("activation_ownership_lost"), completion_timestamp());
    co_return std::unexpected(RunError::conflict(superseded_code, superseded));
  }
  // Refreshes the child after activation. A failed read keeps the earlier copy and doesn't stop
  // the launch, since the child is already activated.
  auto running = co_await product::get_interaction(product, child.id);
  if (running) child = std::move(*running);
  // Built in its own statement: g++ 12 copies a braced temporary inside
  // an awaited expression byte for byte.
  Owned owned{std::move(*thread), std::move(child),     std::move(**activated),
              std::move(digest),  source_completion_id, action_id};
  co_return co_await start_child(road, std::move(owned));
}

asio::awaitable<RunResult<ChildLaunch>> launch_prepared_child_task(ChildRoad road, CompletionBrokerGrant grant,
                                                                   std::int64_t node) {
  const auto executor = co_await asio::this_coro::executor;
  // With use_awaitable the new task starts when it's awaited below, and an exception thrown inside
  // it comes out at that co_await.
  auto launching = asio::co_spawn(executor, launch_prepared_child(std::move(road), grant, node), asio::use_awaitable);
  try {
    co_return co_await std::move(launching);
  } catch (const std::exception& fault) {
    write_line(std::string("recursive child launch did not finish: ") + fault.what());
  } catch (...) {
    write_line("recursive child launch did not finish: unknown fault");
  }
  // Reached only from the two handlers above, which log and fall through. The caller gets an error
  // result and never an exception from the launch itself.
  co_return std::unexpected(RunError::internal("recursive child launch did not finish"));
}

}  // namespace vostrek::app_server::runs
