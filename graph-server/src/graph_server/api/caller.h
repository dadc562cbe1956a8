#pragma once
// The one preamble of every route handler, run once the handler's inputs
// are read (refusals there come first): the check of the token class the
// route declares, then what the handler acts through. Each step answers an
// ApiError that the handler turns into its response:
//
//   control, no writer:  auto checked = check_caller(state, request);
//   control, writer:     auto writer = co_await control_caller_writer(state, request, interaction);
//   graph, session:      auto caller = caller_session(state, request);
//   graph, writer:       auto writer = co_await caller_writer(state, request);
//
//   if (!writer) co_return writer.error().response();
//
// A handler with checks of its own between the token and the writer takes
// the writer afterwards with session_writer or control_writer.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "graph/model/ids.h"
#include "graph/interaction_handle.h"
#include "graph_server/api/api_error.h"
#include "graph_server/state/runtime_authority.h"

namespace vostrek::http {
struct Request;
}

namespace vostrek::graph_server {

struct ServerState;

// The route's token check, for routes of class none or control.
[[nodiscard]] std::expected<void, ApiError> check_caller(const ServerState& state, const http::Request& request);

// The route's token check and the session it names, for graph routes.
[[nodiscard]] std::expected<RuntimeAuthority, ApiError> caller_session(const ServerState& state,
                                                                       const http::Request& request);

// A graph route's caller as a writer: the route's token check, then the
// writer of the session it names.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> caller_writer(const ServerState& state,
                                                                                  const http::Request& request);

// A control route's writer of an interaction: the route's token check, then
// control_writer.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_caller_writer(const ServerState& state,
                                                                                          const http::Request& request,
                                                                                          graph::NodeId interaction);

// The writer of the session's interaction under the session's epoch. Builds
// only: whether the authority still holds is each operation's check.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> session_writer(const ServerState& state,
                                                                                   const RuntimeAuthority& session);

// The trusted control side's writer of an interaction. Finding its
// completion scope is a read; only the first use of an interaction without
// one makes it, in a queued write.
boost::asio::awaitable<std::expected<graph::GraphWriter, ApiError>> control_writer(const ServerState& state,
                                                                                   graph::NodeId interaction);

}  // namespace vostrek::graph_server
