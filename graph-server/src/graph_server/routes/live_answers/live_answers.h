#pragma once
// A user's answers to the questions a running completion shows.
//
// POST "/api/control/interactions/{id}/live-answers" (control token): records
// one answer, idempotent under its operation key; a write, so it runs to its
// end when the client leaves. The reads: GET the same path (a page after a
// cursor), ".../live-answers/layers/{layer}" (the receipts of one layer) and
// ".../live-answer-presentation/{layer}" (the first page and that layer's
// receipts) with the control token; GET "/api/graph/live-answers" (a page of
// the graph token's own completion).
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> control_live_answer(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_live_answers(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_live_answer_receipts(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_live_answer_presentation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> graph_live_answers(ServerState state, http::Request& request);

// The live-answer routes, in the table's order.
void add_live_answer_routes(std::vector<RouteEntry>& routes);

}  // namespace vostrek::graph_server
