#include "graph_server/routes/search/search.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph/completion/authority.h"
#include "graph/query/permit.h"
#include "graph/query/request.h"
#include "graph/query_read_permit.h"
#include "graph_server/api/caller.h"
#include "graph_server/search_index/query/cancellation.h"
#include "graph_server/search_index/query/execute.h"
#include "graph_server/search_index/search_index.h"
#include "support/http/extract.h"

namespace vostrek::graph_server {

namespace {

namespace asio = boost::asio;
using search_index::query::GraphQueryFailure;
using search_index::query::GraphQueryResult;
// Optional only because a spawned task's result must have a default.
using Searched = std::optional<std::expected<GraphQueryResult, GraphQueryFailure>>;
// Where the search task leaves its end for the handler: its answer, or none
// when it stopped without one.
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Searched)>;

ApiError query_refusal(const graph::QueryError& error) {
  return ApiError::query_contract(QueryContractError{.code = std::string(graph::to_string(error.code)),
                                                     .phase = std::string(graph::to_string(error.phase)),
                                                     .path = error.path,
                                                     .message = error.message});
}

// Owns all it uses: it may outlive the handler until it sees the
// cancellation.
asio::awaitable<Searched> run_search(std::shared_ptr<search_index::DodovadSearchIndex> index,
                                     graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                     search_index::query::QueryCancellation cancellation) {
  auto run = index->execute_prepared(std::move(permit), std::move(prepared), std::move(cancellation));
  co_return co_await std::move(run);
}

// What the handler would answer a client that left; it is never written.
http::Response abandoned() {
  return query_refusal(graph::QueryError::make(graph::QueryCode::query_cancelled, "budget.cancellation",
                                               "the query was cancelled"))
      .response();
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

  search_index::query::QueryCancellation cancellation;
  search_index::query::CancelSearchOnDrop guard(cancellation);
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<Mailbox>(executor, 1);
  auto task = run_search(std::move(index), std::move(*permit), std::move(*bound), cancellation);
  // Not bound to the request: the task ends through the cancellation, so
  // that it interrupts the query on the index worker.
  asio::co_spawn(executor, std::move(task), [mailbox](std::exception_ptr fault, Searched searched) {
    if (fault) searched.reset();
    (void)mailbox->try_send(boost::system::error_code{}, std::move(searched));
  });

  // A client gone already would never signal a slot taken now.
  if (request.context.client_gone()) co_return abandoned();
  auto receive = mailbox->async_receive(
      asio::bind_cancellation_slot(request.context.cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  auto [error, ended] = co_await std::move(receive);
  // The client left: dropping the guard cancels the search; no answer goes out.
  if (error) co_return abandoned();
  if (!ended) co_return ApiError::internal("graph search task stopped unexpectedly").response();
  if (!*ended) {
    const auto& failure = ended->error().value;
    if (std::holds_alternative<GraphQueryFailure::Unavailable>(failure)) {
      co_return ApiError::search_unavailable().response();
    }
    co_return query_refusal(std::get<GraphQueryFailure::Query>(failure).error).response();
  }
  guard.release();
  co_return http::Response::json_text(200, (*ended)->outcome.to_json().dump());
}

}  // namespace vostrek::graph_server
