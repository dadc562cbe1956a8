/*
 * Serves the read, commit and detach of a thread's action-input draft. The three handlers run a
 * chain of checks, where the first failure is turned into the response, then make one product call
 * that yields the draft. That draft is paired with the occurrences the composer may still send,
 * and draft_response joins the two into the answer. A read fails when that eligibility cannot be
 * had, while a commit or detach, already stored by then, goes through committed_response and still
 * answers 200. An operator scope, where there is one, travels from the credential check to the
 * final filter.
 */
#include "app_server/routes/input_drafts/input_drafts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_server/api/auth.h"
#include "app_server/api/caller.h"
#include "app_server/api/composer_errors.h"
#include "app_server/api/error.h"
#include "app_server/api/input_operator.h"
#include "app_server/product/composer/composer_occurrences.h"
#include "app_server/product/composer/input_drafts.h"
#include "app_server/product/composer/interaction_graph.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/routes/input_drafts/input_draft_records.h"
#include "support/async/first_of.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::input_drafts {

namespace input_draft_routes_detail {

using Occurrences = std::vector<graph::PresentingInputOccurrence>;
using Deadline = std::chrono::steady_clock::time_point;

// The order is interaction node, layer, action. Session registration fills its scope entries in
// the same order, and the scope lookup depends on the two agreeing: with two ids swapped, an
// operator's own occurrences would no longer be found.
state::OccurrenceKey key_of(const graph::PresentingInputOccurrence& occurrence) {
  return {occurrence.presenting_interaction_node_id.value(), occurrence.presenting_layer_id.value(),
          occurrence.action_id.value()};
}

// The draft as answered: eligibility from `eligible`, then, for an
// operator, only the attachments its scope holds (in the draft's order).
ActionInputDraftResponse draft_response(product::ActionInputDraft draft, const Occurrences& eligible,
                                        const std::optional<api::OperatorScope>& scope) {
  // Thread, revision and update time describe the whole draft, also when the operator filter below
  // drops attachments, so an operator sees the same revision as the desktop.
  ActionInputDraftResponse response{
      .thread_id = draft.thread_id, .revision = draft.revision, .attachments = {}, .updated_at = draft.updated_at};
  for (auto& attachment : draft.attachments) {
    // No scope means the reader is not an operator and nothing is filtered.
    if (scope && !scope->holds(key_of(attachment.occurrence))) continue;
    // Found by equality, so the order of `eligible` does not matter and an empty list marks
    // everything ineligible. With attachments A and B and only B eligible, the desktop gets A
    // false and B true; an operator holding only A gets A false and nothing about B.
    const bool is_eligible = std::find(eligible.begin(), eligible.end(), attachment.occurrence) != eligible.end();
    // The draft was taken by value, so its strings and values can be moved out. The occurrence is
    // copied.
    response.attachments.push_back({.occurrence = attachment.occurrence,
                                    .source_node_id = attachment.source_node_id,
                                    .action = std::move(attachment.action),
                                    .value = std::move(attachment.value),
                                    .draft_revision = attachment.draft_revision,
                                    .committed_at = std::move(attachment.committed_at),
                                    .composer_eligible = is_eligible});
  }
  return response;
}

// The one success shape of all three handlers: status 200 with the projected draft as JSON.
http::Response answer(const ActionInputDraftResponse& response) {
  return http::Response::json_text(200, json::write_text(response));
}

using Eligibility = std::expected<Occurrences, product::ComposerOccurrencesError>;

// Service and draft are held by reference across the wait, so the caller has to keep both in place
// until this ends. `committed_response` moves its draft away only after the race with the deadline
// is over.
boost::asio::awaitable<Eligibility> eligibility(const product::ProductService& service,
                                                const runtime::RuntimeClient* runtime,
                                                const product::ActionInputDraft& draft) {
  co_return co_await product::composer_occurrences(service, runtime, draft);
}

// Ends at a fixed point on the steady clock, so changes of the wall clock do not shift it.
// Redirecting the error makes a cancelled timer finish quietly; with plain `use_awaitable` the
// cancellation would come out as an exception.
boost::asio::awaitable<void> expiry(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// After a write the draft is committed whatever the graph server says: an
// eligibility that fails or misses the deadline marks every attachment
// ineligible and leaves one line on standard error.
boost::asio::awaitable<http::Response> committed_response(const api::Caller& caller, product::ActionInputDraft draft,
                                                          Deadline deadline,
                                                          const std::optional<api::OperatorScope>& scope) {
  // Stays empty on both failure paths, which is what makes every attachment ineligible in the
  // answer.
  Occurrences eligible;
  // Set only when the lookup brought nothing. It views string literals, so it never dangles.
  std::optional<std::string_view> reason;
  // With the deadline already passed, the graph server is not asked at all.
  if (std::chrono::steady_clock::now() >= deadline) {
    reason = "timed_out";
  } else {
    auto asking = eligibility(caller.product, caller.runtime, draft);
    auto waiting = expiry(deadline);
    // The result's index follows the argument order: 0 is the eligibility, 1 the timer. Swapping
    // the arguments means swapping the indexes read below.
    auto first = co_await async::first_of(std::move(asking), std::move(waiting));
    if (first.index() == 1) {
      reason = "timed_out";
    } else if (auto& found = std::get<0>(first); found) {
      // An eligibility that arrived in time may still hold an error; that case falls to
      // "unavailable", apart from "timed_out".
      eligible = std::move(*found);
    } else {
      reason = "unavailable";
    }
  }
  if (reason) {
    // Put together first and written with one call, so the message is not split over several
    // writes. For thread 7 past its deadline it ends in "thread=7 reason=timed_out".
    const std::string line =
        "committed input response projection unavailable: thread=" + std::to_string(draft.thread_id) +
        " reason=" + std::string(*reason) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  co_return answer(draft_response(std::move(draft), eligible, scope));
}

// Path parsing alone lets 0 and negative numbers through; 1 is the smallest id accepted. The
// handlers call this after their credential checks, so a caller without rights learns of those
// first.
std::expected<void, api::ApiError> positive_thread(std::int64_t thread_id) {
  if (thread_id < 1) return std::unexpected(api::ApiError::invalid("thread id must be a positive integer"));
  return {};
}

// An operator is admitted on the read-only session; the handles it acts
// through are those of any reader.
std::expected<api::Caller, api::ApiError> handles(const state::ApiState& state, const http::Request& request,
                                                  const std::optional<api::OperatorScope>& scope) {
  // An empty scope is the desktop, which must pass the full write check here; a filled one was
  // already admitted by `composer_writer`.
  return scope ? api::read_caller(state, request) : api::write_caller(state, request);
}

}  // namespace input_draft_routes_detail

using namespace input_draft_routes_detail;

boost::asio::awaitable<http::Response> get(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto scope = api::composer_reader(state, request, *thread_id);
  // Two layers: a failed `scope` is a refusal, while a successful but empty one is a reader that
  // is no operator and sees all attachments.
  if (!scope) co_return scope.error().response();
  // A read: the session is proved, no origin check applies.
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto draft = co_await product::action_input_draft(caller->product, *thread_id);
  if (!draft) co_return api::ApiError::from(draft.error()).response();
  // No overall bound here: each graph request keeps its own limit.
  auto eligible = co_await eligibility(caller->product, caller->runtime, *draft);
  // Nothing has been changed by a read, so a failed eligibility is reported as an error and not
  // papered over with ineligible marks.
  if (!eligible) co_return api::from_composer(eligible.error()).response();
  co_return answer(draft_response(std::move(*draft), *eligible, *scope));
}

boost::asio::awaitable<http::Response> commit(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  // The body is read before the credentials because an operator's right depends on the occurrence
  // named in it.
  auto body = http::read_json_body<CommitActionInputRequest>(request);
  if (!body) co_return body.error().response();
  auto scope = api::composer_writer(state, request, *thread_id, key_of(body->occurrence));
  if (!scope) co_return scope.error().response();
  auto caller = handles(state, request, *scope);
  if (!caller) co_return caller.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  // Committing validates the occurrence against the graph, so a missing runtime stops here, before
  // anything is written. The read and the detach have no such check.
  if (caller->runtime == nullptr) {
    co_return api::ApiError::internal("graph runtime is unavailable for input occurrence validation").response();
  }
  auto committed = co_await product::commit_action_input(
      caller->product, *caller->runtime, *thread_id, body->occurrence, std::move(body->value), body->expected_revision);
  if (!committed) co_return api::ApiError::from(committed.error()).response();
  // The deadline is asked for only after the commit has succeeded, and bounds just the eligibility
  // lookup, not the write.
  co_return co_await committed_response(*caller, std::move(*committed), product::projection_deadline(), *scope);
}

boost::asio::awaitable<http::Response> detach(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto interaction = http::path_i64(request, "presenting_interaction_node_id");
  if (!interaction) co_return interaction.error().response();
  auto layer = http::path_i64(request, "presenting_layer_id");
  if (!layer) co_return layer.error().response();
  auto action = http::path_i64(request, "action_id");
  if (!action) co_return action.error().response();
  auto query = http::read_query<DetachActionInputQuery>(request);
  if (!query) co_return query.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Checked in path order, and the first bad id is the one named: with layer 0 and action -1 the
  // answer is "presentingLayerId must be positive".
  for (auto [id, name] : {std::pair{*interaction, "presentingInteractionNodeId"},
                          std::pair{*layer, "presentingLayerId"}, std::pair{*action, "actionId"}}) {
    if (id < 1) co_return api::ApiError::invalid(std::string(name) + " must be positive").response();
  }
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  // `unchecked` is fitting here because the loop above has refused ids below 1.
  const graph::PresentingInputOccurrence occurrence{
      .presenting_interaction_node_id = graph::NodeId::unchecked(*interaction),
      .presenting_layer_id = graph::LayerId::unchecked(*layer),
      .action_id = graph::ActionId::unchecked(*action)};
  auto detached =
      co_await product::detach_action_input(caller->product, *thread_id, occurrence, query->expected_revision);
  if (!detached) co_return api::ApiError::from(detached.error()).response();
  // Detaching takes the write caller only, so there is no operator scope and all remaining
  // attachments are answered.
  co_return co_await committed_response(*caller, std::move(*detached), product::projection_deadline(), std::nullopt);
}

// The placeholder names must match those the handlers pass to `path_i64`. PUT takes its occurrence
// from the body, whereas DELETE spells it out in the path and leaves only the expected revision to
// the query.
void add_input_draft_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "GET", .path = "/api/threads/{thread_id}/input-draft", .handler = get});
  routes.push_back({.method = "PUT", .path = "/api/threads/{thread_id}/input-draft/attachments", .handler = commit});
  routes.push_back({.method = "DELETE",
                    .path = "/api/threads/{thread_id}/input-draft/attachments/"
                            "{presenting_interaction_node_id}/"
                            "{presenting_layer_id}/{action_id}",
                    .handler = detach});
}

}  // namespace vostrek::app_server::routes::input_drafts
