/*
 * Creates a draft edge from a JSON body: the body is parsed, the caller's writer obtained and the
 * draft handed to the graph core, with the first failure deciding the answer.
 */
#include "graph_server/routes/edges/edges.h"

#include <utility>

#include "graph/writer/edges.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/edges/edge_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> create_edge(ServerState state, http::Request& request) {
  auto body = http::read_json_body<graph::EdgeDraft>(request);
  if (!body) co_return body.error().response();

  // Comes after parsing, so a malformed body is answered without opening a writer.
  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  auto edge = co_await graph::writer::create_edge(*writer, std::move(*body));
  if (!edge) co_return ApiError::from(edge.error()).response();
  co_return http::Response::json_text(200, json::write_text(EdgeAnswer{.edge = *edge}));
}

}  // namespace vostrek::graph_server
