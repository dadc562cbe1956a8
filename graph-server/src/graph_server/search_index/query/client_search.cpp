#include "graph_server/search_index/query/client_search.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph_server/search_index/query/cancellation.h"
#include "graph_server/search_index/search_index.h"

namespace vostrek::graph_server::search_index::query {

namespace {

namespace asio = boost::asio;
// Optional only because a spawned task's result must have a default.
using Searched = std::optional<std::expected<GraphQueryResult, GraphQueryFailure>>;
// Where the search task leaves its end: its answer, or none when it stopped
// without one.
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code, Searched)>;

// Owns all it uses: it may outlive the caller until it sees the
// cancellation.
asio::awaitable<Searched> run_search(std::shared_ptr<DodovadSearchIndex> index, graph::QueryReadPermit permit,
                                     graph::PreparedQuery prepared, QueryCancellation cancellation) {
  auto run = index->execute_prepared(std::move(permit), std::move(prepared), std::move(cancellation));
  co_return co_await std::move(run);
}

}  // namespace

asio::awaitable<ClientSearchEnd> search_for_client(std::shared_ptr<DodovadSearchIndex> index,
                                                   graph::QueryReadPermit permit, graph::PreparedQuery prepared,
                                                   asio::cancellation_slot client_left) {
  QueryCancellation cancellation;
  CancelSearchOnDrop guard(cancellation);
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<Mailbox>(executor, 1);
  auto task = run_search(std::move(index), std::move(permit), std::move(prepared), cancellation);
  // Not bound to the client: the task ends through the cancellation, so
  // that it interrupts the query on the index worker.
  asio::co_spawn(executor, std::move(task), [mailbox](std::exception_ptr fault, Searched searched) {
    if (fault) searched.reset();
    (void)mailbox->try_send(boost::system::error_code{}, std::move(searched));
  });
  auto receive = mailbox->async_receive(asio::bind_cancellation_slot(client_left, asio::as_tuple(asio::use_awaitable)));
  auto [error, ended] = co_await std::move(receive);
  // The client left: dropping the guard cancels the search.
  if (error) co_return std::nullopt;
  if (ended && *ended) guard.release();
  co_return ClientSearchEnd(std::move(ended));
}

}  // namespace vostrek::graph_server::search_index::query
