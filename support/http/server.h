#pragma once
// The HTTP/1.1 server: one coroutine per connection on its own strand,
// keep-alive, the route's body limit applied after the header is read,
// a watch on the socket while a handler runs so the handler can learn that
// its client went away, and graceful shutdown.
//
//   http::Server server(io.get_executor(), std::move(acceptor), std::move(router));
//   server.start();
//   ...                                   // on a stop request:
//   server.shutdown();                    // stop accepting, close idle connections
//   co_await server.wait_closed();        // requests in flight finish first
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "support/async/awaitable_fwd.h"
#include "support/http/router.h"

namespace vostrek::http {

struct ServerOptions {
  // Longest request head (request line and headers), refused past it with
  // 431; a header name or value longer than header_value_limit (limits.h)
  // is too. A chunked body's chunk lines and trailer section are held to it
  // as well (400 and 431).
  std::size_t header_limit = 1024 * 1024;
  // A body beyond its route's limit is read and dropped up to this many
  // bytes so the connection stays usable; past it the connection closes
  // (413). A streamed body is its handler's to count and is not held to it.
  std::size_t discard_limit = 256 * 1024 * 1024;
  // A handler that throws ends its connection. By default without an
  // answer (a fault is not a reply); with this set, a 500 with an empty
  // body goes out first. Anything else thrown while a request is read or
  // answered ends its connection too, without an answer.
  bool answer_faults = false;
  // Told of every exception that escapes a handler (any thread).
  std::function<void(std::exception_ptr)> on_handler_fault;
  // While draining, a body read or an answer's write that moves no byte for
  // `drain_stall`, or is still going `drain_limit` after it (or the
  // shutdown) began, ends its connection. A handler's run is never cut.
  std::chrono::milliseconds drain_stall{250};
  std::chrono::milliseconds drain_limit{3000};
  // An answer's write that moves no byte for this long ends its connection,
  // and what the answer holds is given back: a client that stops reading
  // keeps nothing forever. Zero or less: no limit.
  std::chrono::milliseconds write_stall{120'000};
};

class Server {
 public:
  // `acceptor` is open, bound and listening; `executor` is an io_context's
  // (or a strand of one), whose threads run the connections.
  Server(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor, Router router,
         ServerOptions options = {});
  // Shuts down (as shutdown()) without waiting; connections still running
  // keep the server's state alive until they end. The executor's context
  // must outlive the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting; returns at once. Call once.
  void start();

  // Accepts until shutdown(), then waits until every connection has closed.
  // An accept failure other than a client that gave up ends it with that
  // error (the listener is closed; connections keep running).
  async::Awaitable<std::error_code> serve();

  // Any thread, any number of times: closes the listener (new connections are
  // refused), closes connections waiting for their next request or still
  // receiving its head, and lets every request whose head has arrived finish
  // and be answered before its connection closes (its body read and its
  // answer's write held to the drain bounds of ServerOptions).
  void shutdown();

  // Completes when the accept loop has ended and no connection is left;
  // false when `timeout` passed first.
  async::Awaitable<bool> wait_closed(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  std::size_t open_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vostrek::http
