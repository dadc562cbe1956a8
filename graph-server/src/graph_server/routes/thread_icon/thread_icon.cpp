/*
 * Passes an agent's proposed icon name to the graph writer and reports whether it was valid.
 */
#include "graph_server/routes/thread_icon/thread_icon.h"

#include <utility>

#include "graph/writer/thread_icon.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/thread_icon/thread_icon_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> propose_thread_icon(ServerState state, http::Request& request) {
  auto body = http::read_json_body<ThreadIconProposalRequest>(request);
  if (!body) co_return body.error().response();

  auto writer = co_await caller_writer(state, request);
  if (!writer) co_return writer.error().response();
  // A name that is not valid is still a 200 answer with "valid" false; only a failed write becomes
  // an error. A non-text icon arrives here as an empty name.
  auto valid = co_await graph::writer::propose_thread_icon(*writer, std::move(body->icon.text));
  if (!valid) co_return ApiError::from(valid.error()).response();
  co_return http::Response::json_text(200, json::write_text(ThreadIconProposalAnswer{.valid = *valid}));
}

}  // namespace vostrek::graph_server
