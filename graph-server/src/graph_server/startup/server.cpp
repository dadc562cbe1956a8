/*
 * Brings the graph server up, serves until it is told to stop, and winds it down again. The
 * database is opened, its settings are written and the search index is reconciled before a socket
 * exists, so no request meets a half-prepared store. Only once the port is listening and the
 * signal handlers are in place is the ready line written. A detached watcher then turns a signal
 * or the stop channel into a server shutdown, and the index's background work is stopped last.
 */
#include "graph_server/startup/server.h"

#include <csignal>
#include <exception>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "support/async/first_of.h"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "telemetry/fault_hook.h"
#include "graph/database_settings.h"
#include "graph_server/api/route.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/reconcile.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/startup/route_table.h"
#include "graph_server/startup/state_setup.h"
#include "support/budget_stretch.h"
#include "support/http/server.h"

namespace vostrek::graph_server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

StartupError graph_failure(const graph::GraphError& error) { return StartupError(error.display()); }

std::unexpected<StartupError> os_failure(const boost::system::error_code& ec) {
  return std::unexpected(StartupError(ec.message()));
}

}  // namespace

asio::awaitable<std::expected<ServerState, StartupError>> open_server_state(const Arguments& arguments,
                                                                            std::string control_token) {
  constexpr std::string_view context = "open graph database";
  // The do-nothing index serves until the real one is reconciled below.
  graph::GraphDatabaseOptions database_options;
  // The stretch has to be applied before the open call, which takes the finished options.
  database_options.budgets.expiry *= budget_stretch;
  database_options.budgets.import_expiry *= budget_stretch;
  auto database = graph::GraphDatabase::open_with_index(arguments.database, std::make_shared<graph::NoSearchIndex>(),
                                                        database_options);
  if (!database) co_return std::unexpected(graph_failure(database.error()).context(context));

  const auto features = arguments.temporal_features();
  // The same features value is written to the store here and put into the state below, so the two
  // agree.
  if (auto written = co_await graph::set_temporal_features(*database, features); !written) {
    co_return std::unexpected(graph_failure(written.error()).context(context));
  }

  auto reconciled = co_await search_index::open_reconciled(
      arguments.database, *database, search_index::store_query_timeout, search_index::rebuild_time_limit);
  if (!reconciled) {
    co_return std::unexpected(graph_failure(reconciled.error()).context("reconcile the search index").context(context));
  }
  std::shared_ptr<search_index::DodovadSearchIndex> index = *reconciled;
  // The database is moved from here; only `indexed` may be used afterwards. The index is shared
  // between it and the state.
  auto indexed = std::move(*database).with_search_index(index);

  co_return make_server_state(std::move(indexed), std::move(control_token))
      .with_temporal_features(features)
      .with_search_index(std::move(index));
}

// Without a stop channel only the signal wait counts. as_tuple delivers a cancelled wait as a
// value instead of an exception, so cancelling ends this coroutine normally.
asio::awaitable<void> shutdown_signal(std::shared_ptr<asio::signal_set> signals, std::optional<StopReceiver> stop) {
  // Whichever comes first; a cancelled wait (serving ended) counts too.
  auto signal = signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!stop) {
    co_await std::move(signal);
    co_return;
  }
  auto received = stop->received();
  auto race = async::first_of(std::move(signal), std::move(received));
  co_await std::move(race);
}

namespace {

asio::awaitable<std::expected<void, StartupError>> serve_state(ServerState opened, const Arguments& arguments,
                                                               std::optional<StopReceiver> stop, std::FILE* ready_out) {
  auto state = with_draft_preview_limit(std::move(opened), arguments.draft_preview_limit);

  // Written before the socket is opened, so no request can be answered under the setting of an
  // earlier run.
  if (auto written =
          co_await graph::set_interaction_permissions_enabled(state.database, arguments.interaction_permissions);
      !written) {
    co_return std::unexpected(graph_failure(written.error()));
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(arguments.host, arguments.port);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return os_failure(ec);
  // Has to come between open and bind: it lets a restarted server take a port whose old
  // connections are still in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return os_failure(ec);
  if (acceptor.bind(endpoint, ec); ec) co_return os_failure(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return os_failure(ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return os_failure(ec);

  // The listeners go in before the ready line, so a host that has read it
  // can stop us with a signal and get a graceful end, never a kill.
  auto signals = std::make_shared<asio::signal_set>(executor);
  signals->add(SIGTERM, ec);
  if (ec) throw std::system_error(ec, "install SIGTERM handler");
  signals->add(SIGINT);

  const auto line = fmt::format(R"({{"ready":true,"url":"http://{}:{}"}})", local.address().to_string(), local.port());
  std::fputs(line.c_str(), ready_out);
  std::fputc('\n', ready_out);
  std::fflush(ready_out);

  http::ServerOptions options;
  // A fault ends its connection only; the hook still writes and records it.
  options.on_handler_fault = [](std::exception_ptr fault) { telemetry::notify_fault(fault); };
  auto server =
      std::make_shared<http::Server>(executor, std::move(acceptor), router(state, route_table()), std::move(options));

  // The watcher outlives this frame when serving ends on its own; the
  // server it holds is shut down either way.
  auto watcher = [](std::shared_ptr<asio::signal_set> signals, std::optional<StopReceiver> stop,
                    std::shared_ptr<http::Server> server) -> asio::awaitable<void> {
    co_await shutdown_signal(std::move(signals), std::move(stop));
    server->shutdown();
  };
  // The watcher gets everything as parameters, which are kept in its coroutine frame. Captures
  // would live in the local lambda object and dangle once this function has returned.
  auto watch = watcher(signals, std::move(stop), server);
  asio::co_spawn(executor, std::move(watch), asio::detached);

  const auto served = co_await server->serve();
  // If serving ended by itself the watcher is still waiting. Cancelling wakes it, so it can finish
  // and let go of the server.
  signals->cancel();
  // An error code is true when there is an error, the reverse of the std::expected tests around
  // it.
  if (served) co_return std::unexpected(StartupError(served.message()));
  co_return std::expected<void, StartupError>{};
}

}  // namespace

asio::awaitable<std::expected<void, StartupError>> run(Arguments arguments, std::string control_token,
                                                       std::optional<StopReceiver> stop, std::FILE* ready_out) {
  if (arguments.host != asio::ip::make_address_v4("127.0.0.1")) {
    co_return std::unexpected(StartupError("the v1 graph server only binds to 127.0.0.1"));
  }

  auto opened = co_await open_server_state(arguments, std::move(control_token));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // What the opening left running works on the index and the store: it
  // ends, whichever way serving ended, before the runtime does.
  const auto index = opened->search.queries;
  // The state is moved away here, which is why the index pointer was copied out first.
  auto served = co_await serve_state(std::move(*opened), arguments, std::move(stop), ready_out);
  if (index) co_await index->stop_background();
  co_return served;
}

}  // namespace vostrek::graph_server
