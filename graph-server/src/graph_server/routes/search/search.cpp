#include "graph_server/routes/search/search.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>

#include "graph/completion/authority.h"
#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph/query_read_permit.h"
#include "graph_server/api/caller.h"
#include "graph_server/search_index/query/client_search.h"
#include "graph_server/search_index/query/execute.h"
#include "graph_server/search_index/search_index.h"
#include "support/http/extract.h"

namespace vostrek::graph_server {

namespace {

namespace asio = boost::asio;
using search_index::query::GraphQueryFailure;

ApiError query_refusal(const graph::QueryError& error) {
  return ApiError::query_contract(QueryContractError{.code = std::string(graph::to_string(error.code)),
                                                     .phase = std::string(graph::to_string(error.phase)),
                                                     .path = error.path,
                                                     .message = error.message});
}

// What the handler would answer a client that left; it is never written.
http::Response abandoned() {
  return query_refusal(graph::QueryError::make(graph::QueryCode::query_cancelled, "budget.cancellation",
                                               "the query was cancelled"))
      .response();
}

// A search that ended without a result: its index was not ready, or the
// query was refused.
http::Response failed_search(const GraphQueryFailure& failure) {
  if (std::holds_alternative<GraphQueryFailure::Unavailable>(failure.value)) {
    return ApiError::search_unavailable().response();
  }
  return query_refusal(std::get<GraphQueryFailure::Query>(failure.value).error).response();
}

}  // namespace

asio::awaitable<http::Response> search(ServerState state, http::Request& request) {
  auto body = http::read_raw_body(request);
  if (!body) co_return body.error().response();
  // The whole body is checked before the token is looked at.
  auto prepared = graph::preflight_public_request_json(*body);
  if (!prepared) co_return query_refusal(prepared.error()).response();

  auto authority = caller_session(state, request);
  if (!authority) co_return authority.error().response();
  const RuntimeAuthority& caller = *authority;
  if (caller.profile.search != GraphSearchCapability::query_v1) {
    co_return ApiError::capability_not_granted().response();
  }

  const graph::CompletionAuthority reading{.interaction = caller.interaction, .epoch = caller.authority_epoch};
  auto permit = co_await graph::query_read_permit(state.database, reading);
  if (!permit) co_return ApiError::from(permit.error()).response();
  auto bound = permit->bind_prepared_public_query(std::move(*prepared));
  if (!bound) co_return query_refusal(bound.error()).response();

  auto index = state.search.queries;
  if (!index) co_return ApiError::search_unavailable().response();

  // A client gone already would never signal a slot taken now.
  if (request.context.client_gone()) co_return abandoned();
  auto searching = search_index::query::search_for_client(std::move(index), std::move(*permit), std::move(*bound),
                                                          request.context.cancellation_slot());
  auto ended = co_await std::move(searching);
  // The client left: the search is cancelled and no answer goes out.
  if (!ended) co_return abandoned();
  if (!*ended) co_return ApiError::internal("graph search task stopped unexpectedly").response();
  if (!**ended) co_return failed_search((*ended)->error());
  co_return http::Response::json_text(200, (**ended)->outcome.to_json().dump());
}

}  // namespace vostrek::graph_server
