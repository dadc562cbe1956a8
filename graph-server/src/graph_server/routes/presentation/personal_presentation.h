#pragma once
// Personal presentation: the app server publishes versions of the user's
// presentation preferences (accepted completions of the reserved profile
// thread) and pins one to each interaction it prepares; the interaction's
// agent reads the pinned version. Publication and attachment are
// idempotent: a replay answers the stored record, anything else under the
// same version or interaction is refused.
//
// GET  "/api/control/personal-presentation" (control): {"schemaVersion":1}.
// POST "/api/control/personal-presentation/versions" (control): publishes.
// POST "/api/control/interactions/{id}/personal-presentation" (control): attaches.
// GET  "/api/control/interactions/{id}/personal-presentation" (control) and
// GET  "/api/graph/personal-presentation" (graph token): the attachment with
// the version's accepted graph, or 404 "personal_presentation_not_attached".
// The graph read serves whatever interaction the token names, without an
// authority check: the pin never changes, so an ended completion may still
// read it.
#include <boost/asio/awaitable.hpp>

#include "graph_server/api/route.h"

namespace vostrek::graph_server {

boost::asio::awaitable<http::Response> personal_presentation_contract(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> publish_personal_presentation_version(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> attach_personal_presentation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> control_personal_presentation(ServerState state, http::Request& request);
boost::asio::awaitable<http::Response> graph_personal_presentation(ServerState state, http::Request& request);

}  // namespace vostrek::graph_server
