/*
 * Serves four graph reads, each handler a chain of steps in which the first failed step turns its
 * error into the response and ends the coroutine. Path and query are parsed first, then the token
 * is resolved to a writer, then one call into the graph reads fetches the data. Two handlers get
 * their writer in one step from caller_writer; the other two split it into caller_session and
 * session_writer, because their own range checks have to fall between or after those steps.
 * add_neighbour_routes enters the handlers in the route table.
 */
#include "graph_server/routes/neighbours/neighbours.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/interaction_handle.h"
#include "graph/model/completion_history.h"
#include "graph/reads/history.h"
#include "graph/reads/invocations.h"
#include "graph/reads/nodes.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/neighbours/neighbour_records.h"
#include "support/http/extract.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph_server {

namespace {

// Passes through the same range check as a limit the client sends, so it has to stay between 1 and
// max_history_limit.
constexpr std::uint64_t default_history_limit = 20;
constexpr std::uint64_t max_history_limit = 50;

// Shared by the history cursor and the input route's id, so both refuse a non-positive number with
// the same 422.
ApiError positive_interaction_refusal() {
  return ApiError::make(422, "invalid_request", "Use a positive interaction ID.");
}

// A record answered directly, in its own member order.
template <class T>
http::Response answer(const T& value) {
  return http::Response::json_text(200, json::write_text(value));
}

// An object the handler assembles around records: every object in it, the
// records' own included, with its members in ascending order of their names.
template <class T>
http::Response assembled(const T& value) {
  // The detour through a generic value is what sorts the members; write_text, as answer uses it,
  // would keep the record's own order.
  return http::Response::json_text(200, json::write_value(json::to_value(value)));
}

}  // namespace

boost::asio::awaitable<http::Response> neighbors(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  // unchecked takes the number as it is, so path_read_id has to have accepted it first.
  auto nodes = co_await graph::reads::neighbors(*writer, graph::NodeId::unchecked(*id));
  if (!nodes) co_return ApiError::from(nodes.error()).response();
  co_return assembled(NeighborsAnswer{.nodes = std::move(*nodes)});
}

boost::asio::awaitable<http::Response> get_action_invocations(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "ActionId");
  if (!id) co_return id.error().response();
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  auto invocations = co_await graph::reads::action_invocations(*writer, graph::ActionId::unchecked(*id));
  if (!invocations) co_return ApiError::from(invocations.error()).response();
  co_return assembled(ActionInvocationsAnswer{.invocations = std::move(*invocations)});
}

// The order of the checks decides which error a client sees: an unreadable query comes before the
// token, a non-positive cursor after it, a bad limit last. With beforeNodeId=0 and limit=99 the
// answer is the refusal of the ID, and the limit is not looked at.
boost::asio::awaitable<http::Response> completion_history(ServerState state, http::Request& request) {
  auto query = http::read_query<HistoryQuery>(request);
  if (!query) co_return query.error().response();
  auto authorized = caller_session(state, request);
  if (!authorized) co_return authorized.error().response();
  // Stays empty when the query names no node, which the read can tell apart from a real ID.
  std::optional<graph::NodeId> before;
  if (query->before_node_id) {
    if (*query->before_node_id < 1) co_return positive_interaction_refusal().response();
    before = graph::NodeId::unchecked(*query->before_node_id);
  }
  auto writer = co_await session_writer(state, *authorized);
  if (!writer) co_return writer.error().response();
  // Checked after the writer: a caller that may not read learns nothing
  // about its limit.
  const std::uint64_t limit = query->limit.value_or(default_history_limit);
  // A missing limit has become 20 by now; 1 and 50 pass, 0 and 51 are refused. The upper bound
  // also means the cast to a signed integer below cannot change the value.
  if (limit < 1 || limit > max_history_limit) {
    co_return ApiError::from(
        graph::GraphError::validation("invalid_history_limit", "limit", "Use a history limit from 1 through 50."))
        .response();
  }
  auto page = co_await graph::reads::completion_history(*writer, before, static_cast<std::int64_t>(limit));
  if (!page) co_return ApiError::from(page.error()).response();
  co_return answer(*page);
}

boost::asio::awaitable<http::Response> historical_interaction_input(ServerState state, http::Request& request) {
  // A plain integer here: a non-positive id is the handler's refusal, after
  // the token.
  auto id = http::path_i64(request, "id");
  if (!id) co_return id.error().response();
  auto query = http::read_query<HistoricalInputQuery>(request);
  if (!query) co_return query.error().response();
  auto authorized = caller_session(state, request);
  if (!authorized) co_return authorized.error().response();
  // Stands after the token check but before a writer is obtained, and it is what entitles the
  // unchecked conversion below.
  if (*id < 1) co_return positive_interaction_refusal().response();
  auto writer = co_await session_writer(state, *authorized);
  if (!writer) co_return writer.error().response();
  // Without afterAnswerSequence in the query the sequence passed here is 0, the default of the
  // record.
  auto input = co_await graph::reads::historical_interaction_input(*writer, graph::NodeId::unchecked(*id),
                                                                   query->after_answer_sequence);
  if (!input) co_return ApiError::from(input.error()).response();
  co_return answer(*input);
}

void add_neighbour_routes(std::vector<RouteEntry>& routes) {
  // These handlers only read, so stopping one midway when its client leaves loses nothing. A route
  // that writes should not copy this flag without thought.
  constexpr bool watch_client = true;
  routes.push_back(
      {"GET", "/api/graph/nodes/{id}/neighbors", TokenClass::graph, neighbors, http::default_body_limit, watch_client});
  routes.push_back({"GET", "/api/graph/actions/{id}/invocations", TokenClass::graph, get_action_invocations,
                    http::default_body_limit, watch_client});
  routes.push_back(
      {"GET", "/api/graph/history", TokenClass::graph, completion_history, http::default_body_limit, watch_client});
  routes.push_back({"GET", "/api/graph/nodes/{id}/input", TokenClass::graph, historical_interaction_input,
                    http::default_body_limit, watch_client});
}

}  // namespace vostrek::graph_server
