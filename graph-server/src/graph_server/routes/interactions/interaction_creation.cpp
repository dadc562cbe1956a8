/*
 * Creates an interaction from one request body, and on demand mints a capability token for it.
 * create_interaction parses the body, checks the caller and has select_creation_mode choose a
 * mode; run_mode then builds the matching graph request and awaits it. Its result is moved into
 * the answer together with the request's identity and digest. run_mode empties parts of the body
 * as it goes, so the handler may afterwards use only the fields it leaves whole. Errors from the
 * graph pass through creation_error on the way out.
 */
#include "graph_server/routes/interactions/interaction_creation.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "graph_server/api/caller.h"
#include "graph_server/routes/capabilities/capabilities.h"
#include "graph/interaction_creation.h"
#include "graph/completion/initialization.h"
#include "graph_server/routes/interactions/interaction_creation_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

using graph::CreatedInteraction;
using graph::GraphResult;

// The claim's refusals are this route's own invalid requests: no path, no
// issues.
ApiError creation_error(const graph::GraphError& error) {
  // All three conditions must hold. A validation finding with the claim's code but a non-empty
  // path still goes through the general mapping, and so does any other kind of error.
  if (const auto* finding = error.get_if<graph::GraphError::Validation>();
      finding != nullptr && finding->code == graph::claim_refusal_code && finding->path.empty()) {
    return ApiError::invalid(finding->message);
  }
  return ApiError::from(error);
}

// The interaction of the request's mode, written (or replayed, or claimed)
// and committed. The creation's own transaction already holds the context
// actions and children it wrote or replayed, so nothing is read again.
boost::asio::awaitable<GraphResult<CreatedInteraction>> run_mode(const ServerState& state, CreationMode mode,
                                                                 CreateInteractionRequest& request) {
  const graph::GraphDatabase& database = state.database;
  // The cases dereference optionals without a test, so mode must be one whose fields the request
  // has: identity and digest for the profile and identified modes, the prepared node for prepared.
  // Identity and digest are copied, not moved, because create_interaction still puts them in its
  // answer; text, contexts and submitted inputs are moved.
  switch (mode) {
    case CreationMode::prepared: {
      // other_input tells the claim that the request also holds fields it has no member for. One
      // context and nothing else extra makes it true; a request with just text, node and
      // invocation makes it false.
      graph::PreparedInteractionClaim claim{
          .project = request.project_id,
          .thread = request.thread_id,
          .text = std::move(request.text),
          .prepared_node = *request.prepared_interaction_node,
          .invocation = request.invocation,
          .other_input = !request.contexts.empty() || !request.submitted_inputs.empty() ||
                         request.input_identity.has_value() || request.input_digest.has_value() ||
                         request.personal_presentation_profile};
      auto claimed = co_await graph::claim_prepared_interaction(database, std::move(claim));
      if (!claimed) co_return claimed;
      // The claim only reads; the source's completion scope is made here
      // when an older store lacks it, as for any trusted writer. A
      // successful claim had the invocation.
      if (auto scope =
              co_await graph::ensure_completion_scope(database, request.invocation->source_interaction_node_id);
          !scope) {
        // A failure here replaces the successful claim, so the caller gets the error and not the
        // node.
        co_return std::unexpected(std::move(scope.error()));
      }
      co_return claimed;
    }
    case CreationMode::profile: {
      // Only the text, identity and digest are passed on; project, thread and contexts are left
      // out.
      graph::ProfileInteractionRequest profile{.text = std::move(request.text),
                                               .input_identity = *request.input_identity,
                                               .input_digest = *request.input_digest};
      auto created = co_await graph::create_personal_presentation_profile_interaction(database, std::move(profile));
      // Whatever context actions the creation returned, this mode answers with none.
      if (created) created->context_actions.clear();
      co_return created;
    }
    case CreationMode::identified_context: {
      graph::IdentifiedInteractionRequest identified{.project = request.project_id,
                                                     .thread = request.thread_id,
                                                     .text = std::move(request.text),
                                                     .contexts = std::move(request.contexts),
                                                     .input_identity = *request.input_identity,
                                                     .input_digest = *request.input_digest};
      co_return co_await graph::create_identified_interaction_with_context(database, std::move(identified));
    }
    case CreationMode::identified_inputs: {
      // Identity and digest travel here as attempt_key and authority_digest.
      graph::InputsInteractionRequest inputs{.project = request.project_id,
                                             .thread = request.thread_id,
                                             .text = std::move(request.text),
                                             .contexts = std::move(request.contexts),
                                             .submitted_inputs = std::move(request.submitted_inputs),
                                             .attempt_key = *request.input_identity,
                                             .authority_digest = *request.input_digest};
      co_return co_await graph::create_identified_interaction_with_inputs(database, std::move(inputs));
    }
    case CreationMode::contexts: {
      graph::ContextInteractionRequest contexts{.project = request.project_id,
                                                .thread = request.thread_id,
                                                .text = std::move(request.text),
                                                .contexts = std::move(request.contexts)};
      co_return co_await graph::create_interaction_with_context(database, std::move(contexts));
    }
    case CreationMode::plain: {
      // The invocation is passed as the optional it is, so it may be empty here, unlike in the
      // prepared case.
      graph::InvocationInteractionRequest plain{.project = request.project_id,
                                                .thread = request.thread_id,
                                                .text = std::move(request.text),
                                                .invocation = request.invocation,
                                                .contexts = std::move(request.contexts)};
      co_return co_await graph::create_interaction_with_invocation_and_context(database, std::move(plain));
    }
  }
  // Every case returns, so only a value outside the listed modes gets here. Throwing keeps the
  // coroutine from running off its end without a result.
  throw std::logic_error("unknown creation mode");
}

}  // namespace

boost::asio::awaitable<http::Response> create_interaction(ServerState state, http::Request& request) {
  auto body = http::read_json_body<CreateInteractionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // The choice comes after the caller check, so a refused combination of fields is reported only
  // to a caller that passed.
  const auto mode = select_creation_mode(*body);
  if (!mode) co_return mode.error().response();
  auto created = co_await run_mode(state, *mode, *body);
  if (!created) co_return creation_error(created.error()).response();

  CreateInteractionResponse answer{.node = std::move(created->node),
                                   .graph_token = {},
                                   .context_actions = std::move(created->context_actions),
                                   .input_children = std::move(created->input_children),
                                   .input_identity = std::move(body->input_identity),
                                   .input_digest = std::move(body->input_digest)};
  // The interaction is committed before the mint: a failing mint leaves it
  // in place, and repeating the request recovers it.
  if (body->mint_capability) {
    std::optional<std::string> no_token;
    // The id is taken from the answer, since created->node has been moved from.
    auto token = co_await mint_capability_with_profile(state, std::move(no_token), answer.node.id,
                                                       body->graph_capability_profile);
    if (!token) co_return token.error().response();
    answer.graph_token = std::move(*token);
  }
  co_return http::Response::json_text(200, json::write_text(answer));
}

}  // namespace vostrek::graph_server
