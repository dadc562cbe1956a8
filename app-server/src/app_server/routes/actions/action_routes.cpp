/*
 * Answers the POST that invokes one action of a thread's interaction. The handler reads the three
 * path ids, then the optional body, then checks the write caller, and after that starts the run
 * through a coroutine that turns a run error into an API error and logs it. The outcome's own
 * status becomes the HTTP status, and its parts are joined by hand into one JSON object. Nothing
 * here is kept between requests: what is shared is reached through the ApiState passed in.
 */
#include "app_server/routes/actions/action_routes.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/actions/action_records.h"
#include "app_server/routes/input_drafts/input_draft_records.h"
#include "app_server/runs/actions/action_invocation.h"
#include "app_server/runs/run_lines.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/text/random_token.h"

namespace vostrek::app_server::routes::actions {

namespace {

// Without a Content-Type no body is read: a cross-site "simple" POST that
// reaches here is refused by the write caller's Origin check.
std::expected<runs::InvokeActionRequest, http::Refusal> read_body(const http::Request& request) {
  // The header's absence, not an empty body, selects the default request. With a Content-Type
  // present, even a bad body reaches the JSON reader, whose refusal the handler sends back.
  if (!request.header("content-type")) return runs::InvokeActionRequest{};
  return http::read_json_body<runs::InvokeActionRequest>(request);
}

// Attachments keep their stored order, and each gains a flag found by searching the eligible list
// for its occurrence. With attachments A and B and only B eligible, the flags come out false, then
// true; an attachment is never dropped for being ineligible.
std::string draft_json(const runs::InvocationInputDraft& input) {
  input_drafts::ActionInputDraftResponse response{.thread_id = input.draft.thread_id,
                                                  .revision = input.draft.revision,
                                                  .attachments = {},
                                                  .updated_at = input.draft.updated_at};
  for (const auto& attachment : input.draft.attachments) {
    const bool eligible =
        std::find(input.eligible.begin(), input.eligible.end(), attachment.occurrence) != input.eligible.end();
    response.attachments.push_back({.occurrence = attachment.occurrence,
                                    .source_node_id = attachment.source_node_id,
                                    .action = attachment.action,
                                    .value = attachment.value,
                                    .draft_revision = attachment.draft_revision,
                                    .committed_at = attachment.committed_at,
                                    .composer_eligible = eligible});
  }
  return json::write_text(response);
}

// Takes the outcome by value because the interaction is moved out of it on the way. The result
// reads {"invocation":…,"interaction":…,"created":true}, and the inputDraft key is added just when
// a draft is present, so a client sees it missing rather than null.
std::string answer_json(runs::InvokeActionOutcome outcome) {
  std::string out = "{\"invocation\":" + product::write_json(outcome.invocation);
  out += ",\"interaction\":" + product::write_json(product::InteractionResponse::from(std::move(outcome.interaction)));
  out += std::string(",\"created\":") + (outcome.created ? "true" : "false");
  if (outcome.input_draft) out += ",\"inputDraft\":" + draft_json(*outcome.input_draft);
  return out + "}";
}

// The action the request names, by its path.
struct InvokedAction {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  std::int64_t action_id = 0;
};

// The run road's invocation with its error read for the answer; every
// failure that ends the request before the background completion is
// written once on standard error.
boost::asio::awaitable<std::expected<runs::InvokeActionOutcome, api::ApiError>> invoke_on_road(
    const state::ApiState& state, InvokedAction action, runs::InvokeActionRequest request, std::string invocation_key) {
  // The action and request are parameters taken by value, so they live in this coroutine's frame
  // until the awaited invocation ends. The state is a reference and must outlive the wait.
  auto invoking = runs::invoke_action_with_authority(api::run_start(state), action.thread_id, action.interaction_id,
                                                     action.action_id, request, std::move(invocation_key));
  auto invoked = co_await std::move(invoking);
  if (invoked) co_return std::move(*invoked);
  // Converted before logging, so the line on standard error carries the same message as the error
  // handed back to the caller.
  api::ApiError error = api::ApiError::from(invoked.error());
  runs::write_line("action invocation request failed before background completion: thread=" +
                   std::to_string(action.thread_id) + " source_interaction=" + std::to_string(action.interaction_id) +
                   " action=" + std::to_string(action.action_id) + ": " + error.message());
  co_return std::unexpected(std::move(error));
}

}  // namespace

std::string invocation_key(const http::Request& request) {
  const auto header = request.header("idempotency-key");
  if (header) {
    // The cast keeps bytes above 127 from turning negative where char is signed: 0xC3 is compared
    // as 195 and fails, as does 127. all_of holds for an empty range, which is how an empty header
    // counts as usable.
    const bool usable = std::all_of(header->begin(), header->end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 32 && byte <= 126);
    });
    if (usable) return std::string(*header);
  }
  // Reached both when the header is missing and when it holds an unusable byte. Two such requests
  // get separate keys, so they are not matched to each other as replays.
  return vostrek::text::random_uuid_v4();
}

// The first failing check decides the answer: path ids from left to right, then the body, then the
// caller. A malformed body is therefore reported before the caller is looked at, and no invocation
// begins until all of them pass.
boost::asio::awaitable<http::Response> invoke_action(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction_id = http::path_i64(request, "interaction_id");
  if (!interaction_id) co_return interaction_id.error().response();
  auto action_id = http::path_i64(request, "action_id");
  if (!action_id) co_return action_id.error().response();
  auto body = read_body(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  const InvokedAction action{.thread_id = *thread_id, .interaction_id = *interaction_id, .action_id = *action_id};
  auto invoking = invoke_on_road(state, action, *body, invocation_key(request));
  auto invoked = co_await std::move(invoking);
  if (!invoked) co_return invoked.error().response();
  // Copied out before the outcome is moved into answer_json. Reading it inside the call below
  // would lean on the order in which arguments are evaluated, which C++ leaves open.
  const std::uint16_t status = invoked->status;
  co_return http::Response::json_text(status, answer_json(std::move(*invoked)));
}

// The names in braces must match the strings invoke_action gives to path_i64, so rename them in
// both places.
void add_action_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = "/api/threads/{thread_id}/interactions/{interaction_id}/actions/{action_id}/invoke",
                    .handler = invoke_action});
}

}  // namespace vostrek::app_server::routes::actions
