/*
 * Takes one posted message from request to stored interaction. The handler reads the path and
 * body, works out on whose behalf the message is sent, and hands everything to
 * `runs::send_message`, whose result becomes the answer. Each step returns its own refusal at
 * once, so nothing is sent unless the earlier ones succeeded.
 */
#include "app_server/routes/threads/interaction_routes.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/api/error.h"
#include "app_server/api/input_operator.h"
#include "app_server/api/run_handles.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/routes/threads/interaction_records.h"
#include "app_server/state/api_state.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::app_server::routes::threads {

namespace {

// The occurrences of an operator's scope as the run road names them.
runs::MessageSender message_sender_of(const std::optional<api::OperatorScope>& scope) {
  // Without an operator scope the sender stays default-built.
  if (!scope) return {};
  std::vector<graph::PresentingInputOccurrence> occurrences;
  // The tuple is unpacked by position: node, layer, action.
  for (const auto& [node, layer, action] : scope->occurrences) {
    occurrences.push_back({.presenting_interaction_node_id = graph::NodeId::unchecked(node),
                           .presenting_layer_id = graph::LayerId::unchecked(layer),
                           .action_id = graph::ActionId::unchecked(action)});
  }
  return {.operator_scope = std::move(occurrences)};
}

}  // namespace

boost::asio::awaitable<http::Response> create_interaction(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto body = http::read_json_body<runs::MessageSend>(request);
  if (!body) co_return body.error().response();
  // The sender is resolved against the thread in the path, so it needs the parsed id, and a
  // malformed body is refused before it.
  auto sender = api::message_sender(state, request, *thread_id);
  if (!sender) co_return sender.error().response();
  // The database is checked last, so a bad request gets its own refusal even while the database is
  // closed.
  if (!state.product) co_return api::ApiError::internal("product database is not open").response();
  // The body is moved away here; nothing below may read it.
  auto sending = runs::send_message(api::run_start(state), message_sender_of(*sender), *thread_id, std::move(*body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return api::ApiError::from(sent.error()).response();
  co_return http::Response::json_text(201, product::write_json(product::InteractionResponse::from(std::move(*sent))));
}

void add_interaction_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST", .path = "/api/threads/{id}/interactions", .handler = create_interaction});
}

}  // namespace vostrek::app_server::routes::threads
