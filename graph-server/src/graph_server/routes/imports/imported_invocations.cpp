/*
 * Lists a thread's imported invocations: the thread id is read from the path, the caller is
 * checked, and each presentation the graph read returns becomes one element of a JSON array, in
 * the order given.
 */
#include "graph_server/routes/imports/imported_invocations.h"

#include <nlohmann/json.hpp>

#include "graph/import/invocations.h"
#include "graph_server/api/api_error.h"
#include "graph_server/api/caller.h"
#include "graph_server/api/route.h"
#include "support/http/extract.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> imported_invocation_presentations(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "thread_id", "ThreadId");
  if (!id) co_return id.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  auto read =
      co_await graph::import::imported_invocation_presentations(state.database, graph::ThreadId::unchecked(*id));
  if (!read) co_return ApiError::from(read.error()).response();
  // Starting from an empty array makes a thread without invocations answer [] and not null.
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& presentation : *read) answer.push_back(graph::import::presentation_value(presentation));
  co_return http::Response::json_text(200, answer.dump());
}

}  // namespace vostrek::graph_server
