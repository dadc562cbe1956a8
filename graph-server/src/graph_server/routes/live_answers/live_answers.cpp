/*
 * Accepts live answers for an interaction and serves them back as pages, as receipts for a layer,
 * or as a layer's presentation. Control routes name the interaction in the path, while the graph
 * route takes it from the caller's token. The handlers share one pattern: read the path, query or
 * body, establish the caller, call the graph, and pass its result to the answer template, which
 * turns either outcome into a response. add_live_answer_routes ties the handlers to their paths.
 */
#include "graph_server/routes/live_answers/live_answers.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/completion/live_answers.h"
#include "graph/interaction_handle.h"
#include "graph/model/live_answer.h"
#include "graph/reads/live_answers.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/live_answers/live_answer_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

constexpr std::size_t max_operation_key_bytes = 80;

// Plain ASCII ranges, independent of the locale: an underscore, a space or any byte of a
// multi-byte UTF-8 character fails.
bool is_key_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Checked before the store is touched: an answer that cannot be named
// stably could never be replayed.
std::expected<void, ApiError> check_identity(const graph::LiveAnswerRequest& answer) {
  const std::string& key = answer.operation_key;
  // The size is counted in bytes: a key of 80 letters passes and one of 81 does not. An empty key
  // fails here, as the loop below would have nothing to reject.
  bool stable = !key.empty() && key.size() <= max_operation_key_bytes;
  // Once false, stable remains false, so a single bad byte anywhere refuses the key: "step-2"
  // passes and "step_2" does not.
  for (char c : key) stable = stable && is_key_byte(c);
  // Attempts count from 1, so 0 and negative ids are refused with the same error as a bad key.
  if (answer.attempt_id < 1 || !stable) {
    return std::unexpected(ApiError::from(graph::live_answers::refused(
        "invalid_live_answer_identity", "Use a positive attempt and stable answer identity.")));
  }
  return {};
}

// Errors go through ApiError::from, as elsewhere in the routes, and a success is always a 200 with
// the value as JSON.
template <class T>
http::Response answer(const graph::GraphResult<T>& result) {
  if (!result) return ApiError::from(result.error()).response();
  return http::Response::json_text(200, json::write_text(*result));
}

}  // namespace

boost::asio::awaitable<http::Response> control_live_answer(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto body = http::read_json_body<graph::ControlLiveAnswerRequest>(request);
  if (!body) co_return body.error().response();
  // No writer is built in this handler, so the caller is checked on its own here; the other
  // control handlers get their check together with control_caller_writer.
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  if (auto identity = check_identity(body->answer); !identity) co_return identity.error().response();

  // The write is given the database and the interaction id directly, and the body is moved in, so
  // nothing may read it after this call.
  auto receipt = co_await graph::accept_live_answer(state.database, graph::NodeId::unchecked(*id), std::move(*body));
  co_return answer(receipt);
}

boost::asio::awaitable<http::Response> control_live_answers(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  // The cursor is read before any writer is built, so an unreadable query is answered without
  // opening the interaction.
  auto cursor = http::read_query<LiveAnswerCursor>(request);
  if (!cursor) co_return cursor.error().response();
  auto writer = co_await control_caller_writer(state, request, graph::NodeId::unchecked(*id));
  if (!writer) co_return writer.error().response();
  // The cursor is exclusive: afterSequence=5 asks for answers from sequence 6 on, and a client
  // continues by sending the last sequence it has seen. Left off, it is 0.
  auto page = co_await graph::reads::live_answers(*writer, cursor->after_sequence);
  co_return answer(page);
}

boost::asio::awaitable<http::Response> control_live_answer_receipts(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto layer = http::path_read_id(request, "layer", "LayerId");
  if (!layer) co_return layer.error().response();
  auto writer = co_await control_caller_writer(state, request, graph::NodeId::unchecked(*id));
  if (!writer) co_return writer.error().response();
  // The writer settles which interaction is meant, and the layer id from the path narrows the
  // receipts to one layer.
  auto receipts = co_await graph::live_answers::receipts(state.database, *writer, graph::LayerId::unchecked(*layer));
  co_return answer(receipts);
}

boost::asio::awaitable<http::Response> control_live_answer_presentation(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto layer = http::path_read_id(request, "layer", "LayerId");
  if (!layer) co_return layer.error().response();
  auto writer = co_await control_caller_writer(state, request, graph::NodeId::unchecked(*id));
  if (!writer) co_return writer.error().response();
  auto presented =
      co_await graph::live_answers::presentation(state.database, *writer, 0, graph::LayerId::unchecked(*layer));
  co_return answer(presented);
}

// Same page read as control_live_answers, but there is no id in the path: the session behind the
// graph token fixes the interaction, so an agent cannot name another one.
boost::asio::awaitable<http::Response> graph_live_answers(ServerState state, http::Request& request) {
  auto cursor = http::read_query<LiveAnswerCursor>(request);
  if (!cursor) co_return cursor.error().response();
  auto caller = caller_session(state, request);
  if (!caller) co_return caller.error().response();
  const RuntimeAuthority session = *caller;

  auto writer = co_await session_writer(state, session);
  if (!writer) co_return writer.error().response();
  auto page = co_await graph::reads::live_answers(*writer, cursor->after_sequence);
  co_return answer(page);
}

void add_live_answer_routes(std::vector<RouteEntry>& routes) {
  // Spelled out for the reads because the flag after it is positional and cannot be given without
  // it. The POST entry leaves both off, and that missing flag sets it apart from the reads.
  constexpr auto limit = http::default_body_limit;
  // The answer is a write: it commits even when its client has gone.
  routes.push_back({"POST", "/api/control/interactions/{id}/live-answers", TokenClass::control, control_live_answer});
  routes.push_back(
      {"GET", "/api/control/interactions/{id}/live-answers", TokenClass::control, control_live_answers, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/live-answers/layers/{layer}", TokenClass::control,
                    control_live_answer_receipts, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/live-answer-presentation/{layer}", TokenClass::control,
                    control_live_answer_presentation, limit, true});
  routes.push_back({"GET", "/api/graph/live-answers", TokenClass::graph, graph_live_answers, limit, true});
}

}  // namespace vostrek::graph_server
