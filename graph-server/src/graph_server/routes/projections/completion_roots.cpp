/*
 * Answers two questions about a list of completions, which of them resolved or attached roots
 * after acceptance, through one shared handler body. Each public handler only picks the graph read
 * and passes it as a function pointer, so parsing, the caller check, the size bound and error
 * answers stay identical for both routes.
 */
#include <utility>

#include "graph/completion/roots.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/projections/projection_records.h"
#include "graph_server/routes/projections/projections.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

// Each request is one query over one bound list, so the list is bounded.
constexpr std::size_t max_root_completions = 500;

using RootsRead = boost::asio::awaitable<graph::GraphResult<std::vector<graph::NodeId>>> (*)(
    const graph::GraphDatabase&, std::vector<graph::NodeId>);

// A read can be passed here only if it matches the RootsRead signature exactly, including taking
// the id list by value.
boost::asio::awaitable<http::Response> answer_roots(const ServerState& state, http::Request& request, RootsRead read) {
  auto body = http::read_json_body<ResolvedInvokeRootsRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  // The bound is inclusive: 500 ids pass and 501 are refused before any query runs. An empty list
  // passes too and goes to the read. The refusal text repeats the number, so change both together.
  if (body->completion_ids.size() > max_root_completions) {
    co_return ApiError::from(graph::GraphError::validation("too_many_completions", "completionIds",
                                                           "At most 500 completion IDs are allowed."))
        .response();
  }
  auto roots = co_await read(state.database, std::move(body->completion_ids));
  if (!roots) co_return ApiError::from(roots.error()).response();
  co_return http::Response::json_text(200, json::write_text(*roots));
}

}  // namespace

boost::asio::awaitable<http::Response> control_resolved_invoke_roots(ServerState state, http::Request& request) {
  co_return co_await answer_roots(state, request, graph::resolved_invoke_roots);
}

boost::asio::awaitable<http::Response> control_attached_navigation_roots(ServerState state, http::Request& request) {
  co_return co_await answer_roots(state, request, graph::attached_navigation_roots);
}

}  // namespace vostrek::graph_server
