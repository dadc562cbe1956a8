/*
 * Turns a message or a prepared invocation into a graph interaction that is ready to execute.
 * `prepare_bound` and `prepare_existing` both lead into `prepare_interaction_node`, which settles
 * configuration and permissions, creates or reuses the node, checks the answer, attaches a
 * presentation if one is asked for and gathers the digests and a new token. Checks that need no
 * request come first, so a bad configuration or profile leaves nothing behind on the graph server.
 * `prepare_user_invocation` and `changed_accepted_roots` are separate requests that share only the
 * helpers and the client.
 */
#include "app_server/runtime/graph/interaction_preparation.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "graph/model/personal_presentation.h"
#include "app_server/runtime/graph/capability_revocation.h"
#include "app_server/runtime/graph/request_bodies.h"
#include "app_server/runtime/harness/execution_digests.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::runtime {

namespace preparation_steps {

constexpr std::string_view interaction_creation_phase = "graph interaction creation";
constexpr std::string_view attachment_phase = "personal presentation attachment";
constexpr std::string_view user_invocation_phase = "user invocation preparation";
// The graph server refuses more ids per accepted-root request.
constexpr std::size_t accepted_root_run = 500;

// Makes an owned copy for the request body. An empty text stays present and only a missing one
// becomes null, so the two remain distinct.
std::optional<std::string> optional_text(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Gives a bad id inside a well-formed answer the same kind of error as a JSON reading failure,
// with `path` naming the member at fault.
RuntimeError node_id_refused(std::string path) {
  return RuntimeError::json(
      json::ReadError{json::ReadError::Kind::data, graph::NodeId::positive_message(), std::move(path), std::nullopt});
}

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame and
// so outlasts the wait. With `use_awaitable` a cancelled wait throws instead of returning an error
// value.
boost::asio::awaitable<void> pause_for(RuntimeDuration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto waiting = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(waiting);
}

// The prepared node must be the child of the durable invocation the
// request names, and the message must be that invocation's instruction.
// Gives the text to send: the instruction exactly as the graph holds it.
RuntimeResult<std::string> prepared_instruction(const RuntimeInteractionMetadata& metadata,
                                                const InteractionPreparationRequest& request,
                                                graph::NodeId prepared_node) {
  if (!metadata.durable_invocation) {
    return std::unexpected(RuntimeError::protocol("prepared interaction has no durable invocation"));
  }
  const auto& durable = *metadata.durable_invocation;
  // The metadata has to be about the prepared node, its durable invocation has to name that node
  // as child, and source completion and action have to match the request. `prepared_invocation` is
  // tested before it is dereferenced, so a request with a prepared node but no invocation fails
  // here as a mismatch.
  const bool provenance =
      metadata.node_id == prepared_node.value() && durable.child_interaction_node_id == prepared_node &&
      request.prepared_invocation &&
      durable.source_completion_id.value() == request.prepared_invocation->source_interaction_node_id &&
      durable.source_action_id.value() == request.prepared_invocation->source_action_id;
  if (!provenance) return std::unexpected(RuntimeError::protocol("prepared invocation provenance mismatch"));
  const nlohmann::json& snapshot = durable.action_snapshot;
  // A snapshot that is not an object gets the end iterator, so a missing object, a missing member
  // and a value that is not a string all end in the same error.
  const auto instruction = snapshot.is_object() ? snapshot.find("instruction") : snapshot.end();
  if (!snapshot.is_object() || instruction == snapshot.end() || !instruction->is_string()) {
    return std::unexpected(RuntimeError::protocol("prepared invocation instruction is missing"));
  }
  const auto& held = instruction->get_ref<const std::string&>();
  // Only the held text is trimmed. If the graph holds "run it\n", a request with "run it\n" or
  // "run it" passes, while "run it " with a trailing space of its own is refused.
  if (request.text != held && request.text != text::trim_white_space(held)) {
    return std::unexpected(RuntimeError::protocol("prepared invocation instruction mismatch"));
  }
  // Returns a copy, since `held` refers into the metadata, which the caller drops.
  return held;
}

// The answer for a node that exists already: nothing was sent.
CreateInteractionResponse existing_answer(graph::NodeId node) {
  // Everything but the id keeps its default, which is why an existing node has no input children
  // to report. The identity check passes only because `prepare_existing` has refused requests with
  // an input identity.
  CreateInteractionResponse answer;
  answer.node.id = node.value();
  return answer;
}

// Compares the identity the server echoes with the one sent. A request without an identity accepts
// any answer, and its digest is then not compared either. With an identity, the digests must both
// be absent or both be present and equal; one on a single side is a mismatch.
bool same_identity(const InteractionPreparationRequest& request, const CreateInteractionResponse& answer) {
  if (!request.input_identity) return true;
  if (!answer.input_identity || *answer.input_identity != *request.input_identity) return false;
  if (request.input_digest.has_value() != answer.input_digest.has_value()) return false;
  return !request.input_digest || *answer.input_digest == *request.input_digest;
}

// Binds the node to one presentation version. The request may be retried, each attempt with its
// own deadline.
RuntimeTask<void> attach_personal_presentation(const RuntimeClient& client, graph::NodeId node,
                                               const PersonalPresentationExecution& version) {
  VOSTREK_CO_TRY(answer,
                 client.request({.method = "POST",
                                 .path = "api/control/interactions/" + node.to_string() + "/personal-presentation",
                                 .retry = RuntimeRetry::idempotent,
                                 .deadline = RuntimeDeadline::per_attempt(),
                                 .phase = std::string(attachment_phase)},
                                PresentationVersionRequest{version.version_interaction_node_id}));
  auto attachment = read_answer<graph::PersonalPresentationAttachment>(*answer);
  if (!attachment) co_return std::unexpected(std::move(attachment.error()));
  // Node, version and root layer are all compared, because the execution digest and the prepared
  // result are later built from the requested version and would otherwise describe something that
  // was not attached.
  if (attachment->interaction_node_id != node ||
      attachment->version_interaction_node_id != version.version_interaction_node_id ||
      attachment->root_layer_id != version.root_layer_id) {
    co_return std::unexpected(
        RuntimeError::protocol("graph server attached a different personal presentation version"));
  }
  co_return RuntimeResult<void>{};
}

// The body of the creation request.
InteractionCreation create_interaction_body(const InteractionPreparationRequest& request, std::string_view text,
                                            std::optional<graph::NodeId> prepared_node) {
  InteractionCreation body;
  for (const auto& context : request.contexts) body.contexts.push_back(json::to_value(context));
  body.input_digest = optional_text(request.input_digest);
  body.input_identity = optional_text(request.input_identity);
  if (request.prepared_invocation) body.invocation = json::to_value(*request.prepared_invocation);
  // The server is told not to mint a capability; `prepare_interaction_node` treats a token in the
  // answer as an error.
  body.mint_capability = false;
  body.prepared_interaction_node = prepared_node;
  body.project_id = request.project_id;
  for (const auto& input : request.submitted_inputs) body.submitted_inputs.push_back(json::to_value(input));
  // The text is a parameter of its own because for a prepared node it is the instruction held by
  // the graph, which can differ from `request.text` in surrounding white space.
  body.text = std::string(text);
  body.thread_id = request.thread_id;
  return body;
}

}  // namespace preparation_steps

// The shared path of both entry points. At most one of `prepared_node` and `existing_node` is set
// by the callers here: the first is named in the creation request, the second replaces that
// request. `client` and `request` are held by reference across suspensions, so they have to
// outlive the task.
RuntimeTask<PreparedInteraction> prepare_interaction_node(const RuntimeClient& client,
                                                          const InteractionPreparationRequest& request,
                                                          std::optional<graph::NodeId> prepared_node,
                                                          std::optional<graph::NodeId> existing_node,
                                                          PreparationTimeouts timeouts) {
  if (request.permission_profile == nullptr) {
    // A caller's fault, refused rather than dereferenced.
    co_return std::unexpected(RuntimeError::configuration("interaction preparation requires a permission profile"));
  }
  // Looked up before any request, so a name the catalog refuses costs no graph interaction.
  auto found = catalog_entry(*client.catalog, request.harness_configuration_name);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const CatalogEntry& entry = **found;
  const permissions::PermissionProfile& profile = *request.permission_profile;

  // The configuration has to hold an object under the profile's id. A missing entry, or one of
  // another type, means that it does not support the profile, and this is also settled before a
  // node exists.
  const nlohmann::json& bindings = entry.configuration.permission_bindings.value();
  const auto binding = bindings.is_object() ? bindings.find(profile.id) : bindings.end();
  if (!bindings.is_object() || binding == bindings.end() || !binding->is_object()) {
    co_return std::unexpected(RuntimeError::permission_unsupported(profile.id, entry.configuration.name));
  }

  std::string text(request.text);
  // For a prepared node the graph's own instruction replaces the caller's text once provenance and
  // wording have been checked.
  if (prepared_node) {
    VOSTREK_CO_TRY(metadata, interaction_metadata(client, *prepared_node));
    auto instruction = preparation_steps::prepared_instruction(*metadata, request, *prepared_node);
    if (!instruction) co_return std::unexpected(std::move(instruction.error()));
    text = std::move(*instruction);
  }

  CreateInteractionResponse answer;
  if (existing_node) {
    answer = preparation_steps::existing_answer(*existing_node);
  } else {
    // The graph server cannot tell a repeat of an unidentified request
    // from a new message, so that one is sent once and never again.
    const bool once = !request.prepared_invocation && !request.input_identity;
    // A request with an invocation or an input identity is retried with a deadline for each
    // attempt. A plain message gets its one attempt within `plain_creation`, so a failure there
    // leaves open whether the node was created.
    RuntimeEndpoint creation{
        .method = "POST",
        .path = "api/control/interactions",
        .retry = once ? RuntimeRetry::once : RuntimeRetry::idempotent,
        .deadline = once ? RuntimeDeadline::within(timeouts.plain_creation) : RuntimeDeadline::per_attempt(),
        .phase = std::string(preparation_steps::interaction_creation_phase)};
    auto posting =
        client.request(std::move(creation), preparation_steps::create_interaction_body(request, text, prepared_node));
    VOSTREK_CO_TRY(posted, std::move(posting));
    auto read = read_answer<CreateInteractionResponse>(*posted);
    if (!read) co_return std::unexpected(std::move(read.error()));
    answer = std::move(*read);
  }

  // The unwanted capability is revoked before the preparation fails, so it does not stay usable.
  // If the revocation itself fails, that error is returned instead. This comes before the identity
  // check so that a mismatched answer carrying a token has it revoked too.
  if (!answer.graph_token.empty()) {
    VOSTREK_CO_TRY(revoked, revoke_capability(client, answer.graph_token));
    co_return std::unexpected(
        RuntimeError::protocol("graph server minted a capability before the product binding was durable"));
  }
  if (!preparation_steps::same_identity(request, answer)) {
    co_return std::unexpected(RuntimeError::protocol("graph server returned a different interaction input identity"));
  }
  // The answer carries a plain integer; from here on only the checked id is used.
  auto node = graph::NodeId::from(answer.node.id);
  if (!node) co_return std::unexpected(preparation_steps::node_id_refused("node.id"));

  // A harness policy's digest takes the place of the catalog entry's. The same value goes into the
  // prepared result and the execution digest, so the two agree.
  const std::string configuration_digest =
      request.harness_policy ? request.harness_policy->configuration_digest : entry.digest;

  // Needs the node's id and so follows creation; it runs for a reused node as well. A failure here
  // ends the preparation although the node already exists.
  if (request.personal_presentation) {
    VOSTREK_CO_TRY(attached,
                   preparation_steps::attach_personal_presentation(client, *node, *request.personal_presentation));
  }

  std::optional<product::ExecutionModelSelection> model_selection;
  if (request.model_selection) model_selection = *request.model_selection;
  // Null when no presentation is asked for. It points into `request`, whose lifetime covers its
  // use for the digest and the version fields below.
  const PersonalPresentationExecution* presentation =
      request.personal_presentation ? &*request.personal_presentation : nullptr;

  PreparedInteraction prepared;
  prepared.graph_node_id = *node;
  // The token is made here and does not come from the server, whose answer had to carry none to
  // get this far.
  prepared.graph_token = new_graph_token();
  prepared.harness_configuration_name = entry.configuration.name;
  prepared.harness_configuration_digest = configuration_digest;
  prepared.permission_profile_id = profile.id;
  // Built from the same configuration digest, profile, model and presentation that the result
  // records, so a change to one of these sources has to reach both places.
  prepared.effective_execution_digest =
      effective_execution_digest(configuration_digest, profile.id, request.model_selection, presentation);
  prepared.input_children = std::move(answer.input_children);
  // Copied, so the result does not depend on the catalog entry staying alive.
  prepared.harness_configuration = entry.configuration;
  prepared.model_selection = std::move(model_selection);
  if (request.harness_policy) prepared.harness_policy = *request.harness_policy;
  if (presentation) {
    prepared.personal_presentation_version_key = presentation->version_key;
    prepared.personal_presentation_version_id = presentation->version_interaction_node_id;
  }
  // Derived from the profile passed in, the same one whose id was matched against the
  // configuration's bindings.
  prepared.effective_permission_receipt = EffectivePermissionReceipt::of(profile);
  co_return prepared;
}

// Creates a node through the shared path. An empty `prepared_node` means the request's own text is
// sent without a metadata read.
RuntimeTask<PreparedInteraction> prepare_bound(const RuntimeClient& client,
                                               const InteractionPreparationRequest& request,
                                               std::optional<graph::NodeId> prepared_node,
                                               PreparationTimeouts timeouts) {
  auto preparing = prepare_interaction_node(client, request, prepared_node, std::nullopt, timeouts);
  co_return co_await std::move(preparing);
}

// Reuses the node of an interrupted plain message instead of posting it again, which would risk a
// second node. The node's metadata is read and checked first, since the shared path takes an
// existing id as it is.
RuntimeTask<PreparedInteraction> prepare_existing(const RuntimeClient& client,
                                                  const InteractionPreparationRequest& request,
                                                  graph::NodeId existing_node, PreparationTimeouts timeouts) {
  // Requests with an invocation or an identity can be repeated through creation itself, so they
  // are refused here.
  if (request.prepared_invocation || request.input_identity) {
    co_return std::unexpected(RuntimeError::protocol("only an unidentified message reuses its graph interaction"));
  }
  // A placeholder that the first pass overwrites; it would be returned only if `retry_attempts`
  // were below 1.
  RuntimeResult<RuntimeInteractionMetadata> metadata = std::unexpected(RuntimeError::protocol(""));
  for (int attempt = 1; attempt <= RuntimeClient::retry_attempts; ++attempt) {
    auto reading = interaction_metadata(client, existing_node);
    metadata = co_await std::move(reading);
    // Ends on success, on an error that a repeat would not cure, or on the last attempt, so there
    // is no pause after the final failure.
    if (metadata || !metadata.error().is_retryable_startup_failure() || attempt == RuntimeClient::retry_attempts) {
      break;
    }
    // The pause grows by one `retry_pause` per attempt: one unit after the first failure, two
    // after the second.
    co_await preparation_steps::pause_for(client.retry_pause * attempt);
  }
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  // A plain message's node has neither an invocation nor an input identity. Finding one means the
  // id belongs to another kind of interaction, and continuing would attach this message to it.
  if (metadata->node_id != existing_node.value() || metadata->invocation || metadata->durable_invocation ||
      metadata->input_identity) {
    co_return std::unexpected(RuntimeError::protocol("interrupted message's graph interaction provenance mismatch"));
  }
  auto preparing = prepare_interaction_node(client, request, std::nullopt, existing_node, timeouts);
  co_return co_await std::move(preparing);
}

// Asks the graph server to prepare an invocation and gives the id of its interaction node. The
// invocation key goes out unchanged with every attempt, because the request is sent as idempotent
// and may be repeated.
RuntimeTask<graph::NodeId> prepare_user_invocation(const RuntimeClient& client, graph::NodeId source_interaction_node,
                                                   graph::ActionId action, std::string_view invocation_key,
                                                   std::optional<graph::LayerId> presenting_layer,
                                                   std::span<const graph::SubmittedInputDraft> submitted_inputs) {
  UserInvocationPreparation body{.action_id = action,
                                 .invocation_key = std::string(invocation_key),
                                 .presenting_layer_id = presenting_layer,
                                 .source_interaction_node_id = source_interaction_node,
                                 .submitted_inputs = {}};
  for (const auto& input : submitted_inputs) body.submitted_inputs.push_back(json::to_value(input));
  VOSTREK_CO_TRY(answer, client.request({.method = "POST",
                                         .path = "api/control/durable-invocations/prepare",
                                         .retry = RuntimeRetry::idempotent,
                                         .deadline = RuntimeDeadline::per_attempt(),
                                         .phase = std::string(preparation_steps::user_invocation_phase)},
                                        body));
  auto prepared = read_answer<PreparedUserInvocation>(*answer);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The id is checked before it leaves as a `NodeId`, and a refusal names the answer's member.
  auto node = graph::NodeId::from(prepared->interaction_node.id);
  if (!node) co_return std::unexpected(preparation_steps::node_id_refused("interactionNode.id"));
  co_return *node;
}

// Asks both routes about the same completions and merges the answers into one set, so an id
// reported twice appears once. No ids means no requests and an empty set. The first error that is
// not excused ends the call, and results gathered so far are dropped.
RuntimeTask<std::set<graph::NodeId>> changed_accepted_roots(const RuntimeClient& client,
                                                            std::span<const graph::NodeId> completion_ids) {
  std::set<graph::NodeId> changed;
  static constexpr std::string_view routes[] = {"api/control/resolved-invoke-roots",
                                                "api/control/attached-navigation-roots"};
  for (const std::string_view route : routes) {
    const bool navigation = route == routes[1];
    // For 1200 ids the runs start at 0, 500 and 1000, which makes three requests per route and six
    // in all.
    for (std::size_t start = 0; start < completion_ids.size(); start += preparation_steps::accepted_root_run) {
      // The last run takes only what is left: with 1200 ids and a start of 1000, the smaller of
      // 500 and 200.
      const auto run =
          completion_ids.subspan(start, std::min(preparation_steps::accepted_root_run, completion_ids.size() - start));
      CompletionIdsRequest body;
      for (const graph::NodeId id : run) body.completion_ids.push_back(id.value());
      auto posting = client.request({.method = "POST", .path = std::string(route)}, body);
      auto answer = co_await std::move(posting);
      // A 404 is excused only on the navigation route and only when the client is marked as
      // lacking the features. The same status on the first route is still an error.
      if (!answer) {
        // A graph server older than the interaction features has no
        // navigation roots to report.
        if (navigation && client.interaction_features_missing && answer.error().remote_status() == 404) continue;
        co_return std::unexpected(std::move(answer.error()));
      }
      auto returned = read_answer<std::vector<std::int64_t>>(*answer);
      if (!returned) co_return std::unexpected(std::move(returned.error()));
      for (const std::int64_t id : *returned) {
        // Matches each returned id against the run just sent, so an id that was not asked about is
        // ignored and the set holds only the caller's own ids.
        const auto asked =
            std::find_if(run.begin(), run.end(), [id](graph::NodeId node) { return node.value() == id; });
        if (asked != run.end()) changed.insert(*asked);
      }
    }
  }
  co_return changed;
}

}  // namespace vostrek::app_server::runtime
