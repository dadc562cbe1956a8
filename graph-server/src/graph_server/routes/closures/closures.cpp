/*
 * Two read-only handlers answer accepted output from the database, one for a single interaction
 * and one for a list of them. Both read their input first, then check the caller, and touch the
 * database only after that. Failures from the graph core are turned into API errors on the way
 * out.
 */
#include "graph_server/routes/closures/closures.h"

#include <utility>

#include "graph/completion/output.h"
#include "graph/completion/snapshot.h"
#include "graph/model/conversation_snapshot.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/closures/closure_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> accepted_closure(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // The answer has two layers: the outer one holds a failed read, the inner one is empty when
  // nothing has been accepted yet. They are tested in that order, and only then is the double
  // dereference below valid.
  auto closure = co_await graph::accepted_graph_closure(state.database, graph::NodeId::unchecked(*id));
  if (!closure) co_return ApiError::from(closure.error()).response();
  if (!*closure) {
    co_return ApiError::make(404, "completion_not_found", "This node has no accepted completion output yet.")
        .response();
  }
  co_return http::Response::json_text(200, json::write_text(**closure));
}

boost::asio::awaitable<http::Response> accepted_closures(ServerState state, http::Request& request) {
  auto body = http::read_json_body<AcceptedClosuresRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  // Bounds one request's work; the one 400 with a JSON body.
  if (body->interaction_node_ids.size() > graph::completion::max_conversation_roots) {
    co_return ApiError::make(400, graph::completion::too_many_roots_code, graph::completion::too_many_roots_message)
        .response();
  }

  // A list of exactly the maximum length still gets here, and so does an empty one. Repeated ids
  // each count towards the limit, since the raw list is measured.
  auto snapshot =
      co_await graph::completion::read_conversation_snapshot(state.database, std::move(body->interaction_node_ids));
  if (!snapshot) co_return ApiError::from(snapshot.error()).response();
  co_return http::Response::json_text(200, graph::conversation_snapshot::write_sorted(*snapshot));
}

}  // namespace vostrek::graph_server
