/*
 * Serves the personal presentation routes as coroutines that turn a request into one graph call
 * and its result into JSON. The handlers parse whatever path id and body they need first, then
 * check the caller, then touch the database, and the first failure becomes the answer. Publishing
 * and attaching answer with the record the graph returns, while both reads of an attachment end in
 * one shared helper and differ only in where the interaction id comes from.
 */
#include "graph_server/routes/presentation/personal_presentation.h"

#include <utility>

#include "graph/personal_presentation.h"
#include "graph/reads/personal_presentation.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/presentation/presentation_records.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

template <class Record>
http::Response record_response(const Record& record) {
  return http::Response::json_text(200, json::write_text(record));
}

// The read has two layers: an error means the lookup itself failed, while a success holding
// nothing means the interaction has no attachment and becomes the 404. The state is taken by
// reference, which holds because each calling handler keeps its own copy in its coroutine frame
// while it awaits this one.
boost::asio::awaitable<http::Response> attachment_of(const ServerState& state, graph::NodeId interaction) {
  auto resolved = co_await graph::reads::personal_presentation_attachment(state.database, interaction);
  if (!resolved) co_return ApiError::from(resolved.error()).response();
  if (!*resolved) {
    co_return ApiError::make(404, "personal_presentation_not_attached",
                             "This interaction has no personal presentation attachment.")
        .response();
  }
  co_return record_response(**resolved);
}

}  // namespace

boost::asio::awaitable<http::Response> personal_presentation_contract(ServerState state, http::Request& request) {
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  co_return record_response(PersonalPresentationContract{});
}

boost::asio::awaitable<http::Response> publish_personal_presentation_version(ServerState state,
                                                                             http::Request& request) {
  auto body = http::read_json_body<PublishPersonalPresentationVersionRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  auto published =
      co_await graph::publish_personal_presentation_version(state.database, body->version_interaction_node_id);
  if (!published) co_return ApiError::from(published.error()).response();
  co_return record_response(*published);
}

boost::asio::awaitable<http::Response> attach_personal_presentation(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  auto body = http::read_json_body<AttachPersonalPresentationRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();

  // The path id names the interaction that receives the version and the body names the version, so
  // swapping these two arguments would still compile. A failed path read has already returned, so
  // the id is wrapped here without another check.
  auto attached = co_await graph::attach_personal_presentation(state.database, graph::NodeId::unchecked(*id),
                                                               body->version_interaction_node_id);
  if (!attached) co_return ApiError::from(attached.error()).response();
  co_return record_response(*attached);
}

boost::asio::awaitable<http::Response> control_personal_presentation(ServerState state, http::Request& request) {
  auto id = http::path_read_id(request, "id", "NodeId");
  if (!id) co_return id.error().response();
  if (auto checked = check_caller(state, request); !checked) co_return checked.error().response();
  co_return co_await attachment_of(state, graph::NodeId::unchecked(*id));
}

boost::asio::awaitable<http::Response> graph_personal_presentation(ServerState state, http::Request& request) {
  auto authorized = caller_session(state, request);
  if (!authorized) co_return authorized.error().response();
  // The interaction comes from the caller's session and not from the request, so a graph token
  // cannot ask for another interaction's attachment.
  co_return co_await attachment_of(state, authorized->interaction);
}

}  // namespace vostrek::graph_server
