/*
 * Pages through a completion's live answers and passes new ones to the graph server. Both handlers
 * parse the request, check credentials, and let `addressed` turn the path into a message, its
 * graph node and a usable runtime. They then ask the product side which attempt is active for an
 * authority epoch: reading takes the epoch from the page just fetched, answering takes it from the
 * request. Answering for an attempt that is not active succeeds only as a repeat, which
 * `already_accepted` looks up.
 */
#include "app_server/routes/live_answers/live_answer_routes.h"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/composer/live_answer_checks.h"
#include "app_server/runtime/graph/control_reads.h"
#include "graph/model/live_answer.h"
#include "support/async/co_try.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::http {

// Only ties the query name to the member; the range is checked in `read`, which refuses negative
// values.
template <>
struct QueryShape<app_server::routes::live_answers::Cursor> {
  using T = app_server::routes::live_answers::Cursor;
  static constexpr auto fields = http::query_fields(http::query_field("afterSequence", &T::after_sequence));
};

}  // namespace vostrek::http

namespace vostrek::app_server::routes::live_answers {

namespace {

constexpr std::string_view no_graph = "Completion has no graph.";
constexpr std::string_view runtime_unavailable = "Graph runtime is unavailable.";
constexpr std::string_view invalid_cursor = "Invalid live-answer cursor.";
constexpr std::string_view invalid_page = "Invalid live-answer page.";
constexpr std::string_view stale_code = "stale_live_attempt";
constexpr std::string_view stale_message = "Reopen this completion before answering.";

struct Path {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
};

// Gives the first part that fails to parse as the refusal. Both ids are checked for form only, not
// for sign.
std::expected<Path, http::Refusal> read_path(const http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto interaction_id = http::path_i64(request, "id");
  if (!interaction_id) return std::unexpected(std::move(interaction_id.error()));
  return Path{*thread_id, *interaction_id};
}

// The message a live answer may address, its graph node, and the runtime:
// the checks both routes make after their credentials, in this order.
struct Addressed {
  product::Interaction message;
  graph::NodeId node;
  // Null only by default: `addressed` fills it after its null check, so the handlers dereference
  // it without asking again.
  const runtime::RuntimeClient* runtime = nullptr;
};

boost::asio::awaitable<std::expected<Addressed, api::ApiError>> addressed(const api::Caller& caller, Path path) {
  auto message = co_await product::live_answers::target(caller.product, path.thread_id, path.interaction_id);
  if (!message) co_return std::unexpected(api::ApiError::from(message.error()));
  // A message without a graph node is the request's fault and is told apart from a missing
  // runtime, which is an internal error.
  if (!message->graph_node_id) co_return std::unexpected(api::ApiError::invalid(no_graph));
  if (caller.runtime == nullptr) co_return std::unexpected(api::ApiError::internal(runtime_unavailable));
  // The node id is read out before the message is moved into the result on the next line.
  const auto node = graph::NodeId::unchecked(*message->graph_node_id);
  co_return Addressed{std::move(*message), node, caller.runtime};
}

// Whether the graph server already took this answer (same operation key,
// attempt and epoch), page after page from the first.
boost::asio::awaitable<std::expected<bool, api::ApiError>> already_accepted(const runtime::RuntimeClient& runtime,
                                                                            graph::NodeId node,
                                                                            const graph::LiveAnswerRequest& request) {
  // Starts before the first answer, whatever page the client last saw, because a repeat may
  // concern an old answer.
  std::int64_t cursor = 0;
  for (;;) {
    VOSTREK_CO_TRY(page, runtime::live_answers_after(runtime, node, cursor), api::ApiError::from);
    for (const auto& given : page->answers) {
      // All three must agree. The same operation key under another attempt or epoch does not count
      // as a repeat.
      if (given.operation_key == request.operation_key && given.attempt_id == request.attempt_id &&
          given.authority_epoch == request.authority_epoch) {
        co_return true;
      }
    }
    // Stops on an empty page or when the cursor would not advance; the second test keeps the loop
    // from asking for the same page forever. From cursor 0, a page with next sequence 40 moves on
    // to 40, and another 40 after that ends the search with false.
    if (page->answers.empty() || page->next_sequence <= cursor) co_return false;
    cursor = page->next_sequence;
  }
}

}  // namespace

boost::asio::awaitable<http::Response> read(const state::ApiState& state, http::Request& request) {
  auto path = read_path(request);
  if (!path) co_return path.error().response();
  auto query = http::read_query<Cursor>(request);
  if (!query) co_return query.error().response();
  auto caller = api::read_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto found = co_await addressed(*caller, *path);
  if (!found) co_return found.error().response();
  // Comes after the credential and message checks, so their errors win over a bad cursor.
  if (query->after_sequence < 0) co_return api::ApiError::invalid(invalid_cursor).response();
  auto reading = runtime::live_answers_after(*found->runtime, found->node, query->after_sequence);
  auto page = co_await std::move(reading);
  if (!page) co_return api::ApiError::from(page.error()).response();
  // Needs the page first, since the attempt is judged against the epoch the graph server reported
  // in it.
  auto active = co_await product::live_answers::active_attempt(caller->product, found->message, page->authority_epoch);
  if (!active) co_return api::ApiError::from(active.error()).response();
  // Only the attempt holding the authority may answer what is open.
  if (!*active) page->eligible_action_ids.clear();
  std::string body = json::write_text(*page);
  // Makes sure there is a closing brace to take off before the text is spliced.
  if (body.size() < 2 || body.back() != '}') co_return api::ApiError::internal(invalid_page).response();
  // Adds the attempt id to the written page without a second record type: `{"x":1}` loses its
  // brace, gains `,"attemptId":7` and is closed again. With no active attempt the value is null,
  // so the member is always there.
  body.pop_back();
  body += R"(,"attemptId":)";
  body += *active ? std::to_string(**active) : std::string("null");
  body += '}';
  co_return http::Response::json_text(200, std::move(body));
}

boost::asio::awaitable<http::Response> answer(const state::ApiState& state, http::Request& request) {
  auto path = read_path(request);
  if (!path) co_return path.error().response();
  auto body = http::read_json_body<graph::LiveAnswerRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = api::write_caller(state, request);
  if (!caller) co_return caller.error().response();
  auto found = co_await addressed(*caller, *path);
  if (!found) co_return found.error().response();
  // Judged against the epoch the client answered under, not a freshly read one.
  auto active = co_await product::live_answers::active_attempt(caller->product, found->message, body->authority_epoch);
  if (!active) co_return api::ApiError::from(active.error()).response();
  // No active attempt at all also differs from any id, so that case takes the same path as an
  // outdated one.
  if (*active != body->attempt_id) {
    // A repeat of an answer already taken goes through after its attempt
    // ended; a new one for an attempt no longer running never reaches the
    // graph server.
    auto replay = co_await already_accepted(*found->runtime, found->node, *body);
    if (!replay) co_return replay.error().response();
    if (!*replay) co_return api::ApiError::conflict(stale_code, stale_message).response();
  }
  // A recognised repeat is sent on as well, so the client gets what the graph server returns for
  // it. The body is moved here and must not be used afterwards.
  auto sending = runtime::accept_live_answer(*found->runtime, found->node, graph::ThreadId::unchecked(path->thread_id),
                                             std::move(*body));
  auto stored = co_await std::move(sending);
  if (!stored) co_return api::ApiError::from(stored.error()).response();
  co_return http::Response::json_text(200, json::write_text(*stored));
}

// Both routes share one path and differ by method. `read_path` relies on the placeholder names
// `thread_id` and `id`.
void add_live_answer_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back(
      {.method = "GET", .path = "/api/threads/{thread_id}/interactions/{id}/live-answers", .handler = read});
  routes.push_back(
      {.method = "POST", .path = "/api/threads/{thread_id}/interactions/{id}/live-answers", .handler = answer});
}

}  // namespace vostrek::app_server::routes::live_answers
