/*
 * Turns HTTP requests on node-context drafts and their confirmations into product calls, and the
 * results into JSON or an empty 204. A handler first reads the path, then the body or query where
 * it has one, then asks thread_caller for the session and the range check of the thread id, and
 * only then reaches the product layer; the first step to fail supplies the response. No state is
 * kept between requests: the product service and the runtime client come from the caller. Each
 * change passes on the revision the client expects, and the product call gives the verdict on it.
 */
#include "app_server/routes/context_drafts/context_drafts.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/caller.h"
#include "app_server/api/error.h"
#include "app_server/product/composer/context_drafts.h"
#include "app_server/product/interactions/context_confirmation.h"
#include "app_server/routes/context_drafts/context_draft_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::context_drafts {

namespace drafts = storage::sqlite::context_drafts;

// Takes the draft by value so that its strings can be moved into the answer instead of copied. The
// three flat ids of the stored record are gathered under one target, the same nesting that save
// reads from its body.
NodeContextDraftResponse NodeContextDraftResponse::from(drafts::NodeContextDraft draft) {
  return {.id = std::move(draft.id),
          .thread_id = draft.thread_id,
          .target = {.node_id = draft.target_node_id,
                     .source_interaction_node_id = draft.source_interaction_node_id,
                     .source_layer_id = draft.source_layer_id},
          .target_node = std::move(draft.target_node),
          .text = std::move(draft.text),
          .revision = draft.revision,
          .created_at = std::move(draft.created_at),
          .updated_at = std::move(draft.updated_at)};
}

// Several members change name on the way out: text becomes annotation, composer_revision becomes
// confirmation_revision and resolved_at becomes confirmed_at. The draft's revision and the
// confirmation's revision are separate numbers, so keep the two assignments apart.
NodeContextDraftConfirmationResponse NodeContextDraftConfirmationResponse::from(
    drafts::NodeContextDraftConfirmation confirmation) {
  return {.draft_id = std::move(confirmation.draft_id),
          .thread_id = confirmation.thread_id,
          .target = {.node_id = confirmation.target_node_id,
                     .source_interaction_node_id = confirmation.source_interaction_node_id,
                     .source_layer_id = confirmation.source_layer_id},
          .target_node = std::move(confirmation.target_node),
          .annotation = std::move(confirmation.text),
          .draft_revision = confirmation.draft_revision,
          .confirmation_revision = confirmation.composer_revision,
          .confirmed_at = std::move(confirmation.resolved_at)};
}

namespace context_draft_routes_detail {

// The record is only read, and it must have a JSON shape that write_text can find for its type.
// The 200 is fixed here, so failures have to be answered before this call.
template <class T>
http::Response answer(const T& record) {
  return http::Response::json_text(200, json::write_text(record));
}

// The session first, then the thread id: a caller without the write
// session learns nothing of the ids it sent.
std::expected<api::Caller, api::ApiError> thread_caller(const state::ApiState& state, const http::Request& request,
                                                        std::int64_t thread_id) {
  auto caller = api::write_caller(state, request);
  if (!caller) return caller;
  // The range is checked here and not in read_draft_path, so list gets the same check: 0 and -5
  // are refused, 1 is the smallest id that passes.
  if (thread_id < 1) return std::unexpected(api::ApiError::invalid("thread id must be a positive integer"));
  return caller;
}

// The thread and the draft a draft route names, in that order.
struct DraftPath {
  std::int64_t thread_id = 0;
  std::string draft_id;
};

// Stops at the first part that fails, so when both are bad the refusal is about the thread id. A
// refusal is passed on as it came, for the handler to turn into a response.
std::expected<DraftPath, http::Refusal> read_draft_path(const http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto draft_id = http::path_text(request, "draft_id");
  if (!draft_id) return std::unexpected(std::move(draft_id.error()));
  // The id is moved out of its expected, which is a local that nothing reads afterwards; the
  // number is simply copied.
  return DraftPath{*thread_id, std::move(*draft_id)};
}

}  // namespace context_draft_routes_detail

using namespace context_draft_routes_detail;

// Drafts and confirmations go out together in one answer. A thread with neither leaves both
// vectors empty and is still a 200, not a 404.
boost::asio::awaitable<http::Response> list(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto caller = thread_caller(state, request, *thread_id);
  if (!caller) co_return caller.error().response();
  auto listed = co_await product::node_context_draft_state(caller->product, *thread_id);
  if (!listed) co_return api::ApiError::from(listed.error()).response();
  NodeContextDraftsResponse response;
  // The elements are moved out one by one, which is why the loops bind by non-const reference;
  // listed holds emptied records afterwards and must not be read again. The order the product call
  // gave is kept.
  for (auto& draft : listed->drafts) response.drafts.push_back(NodeContextDraftResponse::from(std::move(draft)));
  for (auto& confirmation : listed->confirmations) {
    response.confirmations.push_back(NodeContextDraftConfirmationResponse::from(std::move(confirmation)));
  }
  co_return answer(response);
}

// The draft id comes from the path and not from the body, so the client names the draft it writes.
// The body supplies the target, the text and the expected revision.
boost::asio::awaitable<http::Response> save(const state::ApiState& state, http::Request& request) {
  auto path = read_draft_path(request);
  if (!path) co_return path.error().response();
  auto body = http::read_json_body<SaveNodeContextDraftRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = thread_caller(state, request, path->thread_id);
  if (!caller) co_return caller.error().response();
  // path and body are not read after this point, so their strings are moved. The move has to stay
  // below the thread_caller step and its early return, and the designated members must keep the
  // order in which NodeContextDraftSave declares them.
  product::NodeContextDraftSave save{.thread_id = path->thread_id,
                                     .draft_id = std::move(path->draft_id),
                                     .expected_revision = body->expected_revision,
                                     .target_node_id = body->target.node_id,
                                     .source_interaction_node_id = body->target.source_interaction_node_id,
                                     .source_layer_id = body->target.source_layer_id,
                                     .target_node = std::move(body->target_node),
                                     .text = std::move(body->text)};
  auto saved = co_await product::save_node_context_draft(caller->product, std::move(save));
  if (!saved) co_return api::ApiError::from(saved.error()).response();
  // Answers with the draft the product call returned, not with an echo of the request, so the
  // revision and the timestamps are those of the result.
  co_return answer(NodeContextDraftResponse::from(std::move(*saved)));
}

// The expected revision travels in the query, so the request needs no body. The outcome has three
// forms: an error, false for no such draft, and true for a 204.
boost::asio::awaitable<http::Response> discard(const state::ApiState& state, http::Request& request) {
  auto path = read_draft_path(request);
  if (!path) co_return path.error().response();
  auto query = http::read_query<ResolveNodeContextDraftQuery>(request);
  if (!query) co_return query.error().response();
  auto caller = thread_caller(state, request, path->thread_id);
  if (!caller) co_return caller.error().response();
  auto discarded = co_await product::discard_node_context_draft(caller->product, path->thread_id,
                                                                std::move(path->draft_id), query->expected_revision);
  if (!discarded) co_return api::ApiError::from(discarded.error()).response();
  // The outer check must come first: the expected holds a bool only on success, and reading it
  // after a failure is undefined. Here the call itself worked and its false becomes a 404.
  if (!*discarded) co_return api::ApiError::not_found("node-context draft").response();
  co_return http::Response::empty(204);
}

// Goes through a service object instead of a plain product call, because confirming needs the
// runtime client beside the product service. The service is a local of the coroutine and so
// outlives the awaited call.
boost::asio::awaitable<http::Response> confirm(const state::ApiState& state, http::Request& request) {
  auto path = read_draft_path(request);
  if (!path) co_return path.error().response();
  auto query = http::read_query<ResolveNodeContextDraftQuery>(request);
  if (!query) co_return query.error().response();
  auto caller = thread_caller(state, request, path->thread_id);
  if (!caller) co_return caller.error().response();
  std::optional<runtime::RuntimeClient> runtime;
  // A null runtime pointer leaves the optional empty and does not end the request here; the
  // service is built either way and settles the outcome. A client that is present is copied, so
  // the caller keeps its own.
  if (caller->runtime != nullptr) runtime = *caller->runtime;
  const product::NodeContextDraftConfirmationService service(std::move(runtime), caller->product);
  auto confirmed = co_await service.confirm(path->thread_id, std::move(path->draft_id), query->expected_revision);
  if (!confirmed) {
    // The error holds one of several alternatives, and get_if gives null when it is not the
    // Product one. A product error keeps its own mapping to a response; whatever else is held is
    // answered as a conflict with the target-unavailable code, so a new alternative would fall
    // into that answer too unless it is handled above it.
    if (const auto* failed = confirmed.error().get_if<product::NodeContextDraftConfirmationError::Product>()) {
      co_return api::ApiError::from(failed->error).response();
    }
    co_return api::ApiError::conflict(product::context_draft_target_unavailable_code,
                                      product::context_draft_target_unavailable_message)
        .response();
  }
  co_return answer(NodeContextDraftConfirmationResponse::from(std::move(*confirmed)));
}

// The confirmation is addressed by the id of the draft it came from, so read_draft_path serves
// here as well. The new annotation and the expected revision come in the body, and the answer is
// the confirmation as the product call returned it.
boost::asio::awaitable<http::Response> update_confirmation(const state::ApiState& state, http::Request& request) {
  auto path = read_draft_path(request);
  if (!path) co_return path.error().response();
  auto body = http::read_json_body<UpdateNodeContextConfirmationRequest>(request);
  if (!body) co_return body.error().response();
  auto caller = thread_caller(state, request, path->thread_id);
  if (!caller) co_return caller.error().response();
  auto updated =
      co_await product::update_node_context_confirmation(caller->product, path->thread_id, std::move(path->draft_id),
                                                         body->expected_revision, std::move(body->annotation));
  if (!updated) co_return api::ApiError::from(updated.error()).response();
  co_return answer(NodeContextDraftConfirmationResponse::from(std::move(*updated)));
}

// Follows the same steps as discard, but acts on the confirmation: a false from the product call
// becomes a 404 that names the pending confirmation, not the draft.
boost::asio::awaitable<http::Response> dismiss_confirmation(const state::ApiState& state, http::Request& request) {
  auto path = read_draft_path(request);
  if (!path) co_return path.error().response();
  auto query = http::read_query<ResolveNodeContextDraftQuery>(request);
  if (!query) co_return query.error().response();
  auto caller = thread_caller(state, request, path->thread_id);
  if (!caller) co_return caller.error().response();
  auto dismissed = co_await product::dismiss_node_context_confirmation(
      caller->product, path->thread_id, std::move(path->draft_id), query->expected_revision);
  if (!dismissed) co_return api::ApiError::from(dismissed.error()).response();
  if (!*dismissed) co_return api::ApiError::not_found("pending node-context confirmation").response();
  co_return http::Response::empty(204);
}

// The names in braces are a contract with the handlers: list and read_draft_path look up thread_id
// and draft_id by exactly these names, so renaming one here means renaming it there. The views
// point at string literals, which outlive this function.
void add_context_draft_routes(std::vector<api::RouteEntry>& routes) {
  constexpr std::string_view drafts_path = "/api/threads/{thread_id}/context-drafts";
  constexpr std::string_view draft_path = "/api/threads/{thread_id}/context-drafts/{draft_id}";
  constexpr std::string_view confirmation_path = "/api/threads/{thread_id}/context-confirmations/{draft_id}";
  routes.push_back({.method = "GET", .path = drafts_path, .handler = list});
  routes.push_back({.method = "PUT", .path = draft_path, .handler = save});
  routes.push_back({.method = "DELETE", .path = draft_path, .handler = discard});
  routes.push_back(
      {.method = "POST", .path = "/api/threads/{thread_id}/context-drafts/{draft_id}/confirm", .handler = confirm});
  routes.push_back({.method = "PUT", .path = confirmation_path, .handler = update_confirmation});
  routes.push_back({.method = "DELETE", .path = confirmation_path, .handler = dismiss_confirmation});
}

}  // namespace vostrek::app_server::routes::context_drafts
