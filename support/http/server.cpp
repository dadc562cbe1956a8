#include "support/http/server.h"

#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "support/http/extract.h"

namespace vostrek::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// A request body that keeps at most `limit` bytes and drops the rest, so
// an oversized body is still read to its end and the connection stays in
// step; the handler's body reader then refuses it with 413.
struct CappedBody {
  struct value_type {
    std::string data;
    std::size_t limit = default_body_limit;
    bool overflow = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // Runs when the first body byte is parsed, after the route (and so the
    // limit) is known.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.limit) {
        body_.overflow = true;
      } else {
        body_.data.reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      const std::size_t size = beast::buffer_bytes(buffers);
      if (body_.overflow) return size;
      if (body_.data.size() + size > body_.limit) {
        body_.overflow = true;
        std::string().swap(body_.data);
        return size;
      }
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.data.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return size;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<CappedBody>;

// Wakes every waiter on each change; a waiter names the generation it has
// seen, so a change between its check and its wait is not lost.
class ChangeSignal {
 public:
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  void notify() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      woken.swap(waiters_);
    }
    for (auto& waiter : woken) wake(std::move(waiter));
  }

  // Completes on the caller's executor once the generation differs from `seen`.
  asio::awaitable<void> wait(std::uint64_t seen) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, seen](auto handler) {
          Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
          std::unique_lock lock(mutex_);
          if (generation_ != seen) {
            lock.unlock();
            wake(std::move(waiter));
            return;
          }
          waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };

  static void wake(Waiter waiter) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::vector<Waiter> waiters_;
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;  // its executor is the connection's strand
  // Touched on the strand only.
  bool idle = false;
  bool closing = false;
  // Counts finished handler runs; a client watch acts only while the run it
  // was armed for is still going.
  std::uint64_t handler_runs = 0;
};

// While a handler runs, readability of the socket means the client sent
// more (pipelining: stop watching) or went away (EOF or reset).
void arm_client_watch(const std::shared_ptr<Connection>& connection, RequestContext context, std::uint64_t run) {
  connection->socket.async_wait(tcp::socket::wait_read, [connection, context = std::move(context), run](
                                                             const boost::system::error_code& ec) mutable {
    if (ec || connection->handler_runs != run) return;
    char byte = 0;
    const ssize_t got = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) {
      context.mark_client_gone();
    } else if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        arm_client_watch(connection, std::move(context), run);
      } else {
        context.mark_client_gone();
      }
    }
  });
}

// Splits the target into the raw path and query; false for a target that
// names no path.
bool split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.empty() && target.front() == '/') {
    const auto mark = target.find('?');
    path = std::string(target.substr(0, mark));
    query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
    return true;
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  path = std::string(url->encoded_path());
  if (path.empty()) path = "/";
  query = std::string(url->encoded_query());
  return path.front() == '/';
}

bhttp::response<bhttp::string_body> to_beast(Response&& response, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(response.status);
  for (Header& header : response.headers) out.insert(header.name, header.value);
  const bool no_body =
      (response.status >= 100 && response.status < 200) || response.status == 204 || response.status == 304;
  if (!no_body) out.content_length(response.body.size());
  if (!head && !no_body) out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, tcp::acceptor a, Router r, ServerOptions o)
      : executor(std::move(ex)),
        accept_strand(asio::make_strand(executor)),
        acceptor(std::move(a)),
        router(std::move(r)),
        options(std::move(o)) {
    boost::system::error_code ec;
    endpoint = acceptor.local_endpoint(ec);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;  // used on accept_strand only
  tcp::endpoint endpoint;
  const Router router;
  const ServerOptions options;

  mutable std::mutex mutex;
  bool started = false;
  bool draining = false;
  bool accept_done = false;
  std::error_code accept_error;
  std::set<std::shared_ptr<Connection>> connections;
  ChangeSignal changes;

  bool register_connection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (draining) return false;
    connections.insert(connection);
    return true;
  }

  void unregister_connection(const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex);
      connections.erase(connection);
    }
    changes.notify();
  }

  void report_fault(std::exception_ptr fault) const {
    if (!options.on_handler_fault) return;
    try {
      options.on_handler_fault(fault);
    } catch (...) {
      // A failing reporter must not take the connection's strand down.
    }
  }
};

namespace {

asio::awaitable<void> write_response(const std::shared_ptr<Connection>& connection,
                                     bhttp::response<bhttp::string_body>& response, boost::system::error_code& ec) {
  auto [error, written] = co_await bhttp::async_write(connection->socket, response, awaitable_tuple);
  (void)written;
  ec = error;
}

// After a refusal that left request bytes unread, read for a moment so that
// closing does not reset the connection before the client saw the answer.
asio::awaitable<void> linger_close(const std::shared_ptr<Connection>& connection) {
  boost::system::error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(connection->socket.get_executor(), std::chrono::seconds(1));
  auto weak = std::weak_ptr<Connection>(connection);
  timer.async_wait([weak](const boost::system::error_code& error) {
    if (error) return;
    if (auto alive = weak.lock()) {
      boost::system::error_code ignored;
      alive->socket.cancel(ignored);
    }
  });
  std::vector<char> sink(16 * 1024);
  while (true) {
    auto [error, got] = co_await connection->socket.async_read_some(asio::buffer(sink), awaitable_tuple);
    (void)got;
    if (error) break;
  }
  timer.cancel();
  connection->socket.close(ec);
}

// Runs the route's handler, watching whether the client leaves when the
// route asks for it; none when the handler threw.
asio::awaitable<std::optional<Response>> run_handler(const Server::State& state,
                                                     const std::shared_ptr<Connection>& connection, const Route& route,
                                                     Request& request) {
  const bool watch = route.options.watch_client;
  if (watch) arm_client_watch(connection, request.context, connection->handler_runs);
  std::optional<Response> response;
  std::exception_ptr fault;
  try {
    response = co_await route.handler(request);
  } catch (...) {
    fault = std::current_exception();
  }
  ++connection->handler_runs;
  if (watch) {
    boost::system::error_code ignored;
    connection->socket.cancel(ignored);  // ends the watch's wait
  }
  if (fault) state.report_fault(fault);
  co_return response;
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state, std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  bool linger = false;
  while (true) {
    // Waiting for the next request: the state a shutdown may close.
    if (buffer.size() == 0) {
      if (connection->closing) break;
      connection->idle = true;
      auto [ec] = co_await connection->socket.async_wait(tcp::socket::wait_read, awaitable_tuple);
      connection->idle = false;
      if (ec || connection->closing) break;
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->options.header_limit, UINT32_MAX)));
    parser.body_limit(state->options.discard_limit);
    {
      auto [ec, got] = co_await bhttp::async_read_header(connection->socket, buffer, parser, awaitable_tuple);
      (void)got;
      if (ec) {
        // A client that closed, or a failing socket: nothing to answer.
        const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
        if (!malformed || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) break;
        const unsigned status = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
        Response refusal = status == 413 ? body_too_large().response() : Response::empty(status);
        auto out = to_beast(std::move(refusal), 11, false, false);
        boost::system::error_code write_error;
        co_await write_response(connection, out, write_error);
        linger = !write_error;
        break;
      }
    }

    auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    const bool target_ok = split_target(request.target, request.path, request.query);
    RouteMatch match;
    if (target_ok) match = state->router.match(request.method, request.path);
    head.body().limit = match.kind == RouteMatch::Kind::found ? match.route->options.body_limit : default_body_limit;

    if (!parser.is_done()) {
      if (head.version() >= 11) {
        if (auto expect = head.find(bhttp::field::expect);
            expect != head.end() && iequals(expect->value(), "100-continue")) {
          static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [ec, written] = co_await asio::async_write(connection->socket, asio::buffer(interim), awaitable_tuple);
          (void)written;
          if (ec) break;
        }
      }
      auto [ec, got] = co_await bhttp::async_read(connection->socket, buffer, parser, awaitable_tuple);
      (void)got;
      if (ec == bhttp::error::body_limit) {
        auto out = to_beast(body_too_large().response(), head.version(), false, false);
        boost::system::error_code write_error;
        co_await write_response(connection, out, write_error);
        linger = !write_error;
        break;
      }
      if (ec) break;
    }

    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    for (const auto& field : head) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(head.body().data);
    request.body_too_large = head.body().overflow;

    Response response;
    bool faulted = false;
    if (!target_ok) {
      response = Response::empty(400);
      keep_alive = false;
    } else if (match.kind == RouteMatch::Kind::not_found) {
      response = Router::not_found();
    } else if (match.kind == RouteMatch::Kind::method_not_allowed) {
      response = Router::method_not_allowed(std::move(match.allow));
    } else {
      request.params = std::move(match.params);
      request.route_tag = match.route->options.tag;
      std::optional<Response> answer = co_await run_handler(*state, connection, *match.route, request);
      if (!answer) {
        faulted = true;
      } else {
        response = std::move(*answer);
      }
      if (request.context.client_gone()) break;
    }

    if (faulted) {
      if (state->options.answer_faults) {
        auto out = to_beast(Response::empty(500), version, false, false);
        boost::system::error_code write_error;
        co_await write_response(connection, out, write_error);
      }
      break;
    }
    if (connection->closing) keep_alive = false;
    auto out = to_beast(std::move(response), version, keep_alive, match.head);
    boost::system::error_code write_error;
    co_await write_response(connection, out, write_error);
    if (write_error || !keep_alive) break;
  }

  if (linger) {
    co_await linger_close(connection);
  } else {
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
  }
  state->unregister_connection(connection);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  while (true) {
    // Each connection runs on a strand of its own.
    asio::any_io_executor strand = asio::make_strand(state->executor);
    auto [ec, socket] = co_await state->acceptor.async_accept(strand, awaitable_tuple);
    if (ec) {
      bool draining = false;
      {
        std::lock_guard lock(state->mutex);
        draining = state->draining;
      }
      if (draining) break;
      // A client that gave up before it was accepted, or a passing shortage
      // of descriptors, does not end the server.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          asio::steady_timer pause(state->accept_strand, std::chrono::milliseconds(50));
          co_await pause.async_wait(awaitable_tuple);
        }
        continue;
      }
      std::lock_guard lock(state->mutex);
      state->accept_error = ec;
      break;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!state->register_connection(connection)) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
      continue;
    }
    boost::system::error_code ignored;
    connection->socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(connection->socket.get_executor(), run_connection(state, connection), [](std::exception_ptr) {
      // Faults inside a connection are handled there; nothing else throws.
    });
  }
  {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    std::lock_guard lock(state->mutex);
    state->accept_done = true;
  }
  state->changes.notify();
}

}  // namespace

Server::Server(asio::any_io_executor executor, tcp::acceptor acceptor, Router router, ServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(acceptor), std::move(router), std::move(options))) {
}

Server::~Server() { shutdown(); }

tcp::endpoint Server::local_endpoint() const { return state_->endpoint; }

void Server::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->draining) return;
    state_->started = true;
  }
  asio::co_spawn(state_->accept_strand, accept_loop(state_), [](std::exception_ptr fault) {
    if (fault) std::rethrow_exception(fault);
  });
}

asio::awaitable<std::error_code> Server::serve() {
  start();
  auto state = state_;
  while (true) {
    const std::uint64_t seen = state->changes.generation();
    {
      std::lock_guard lock(state->mutex);
      if (state->accept_done) {
        if (state->accept_error) co_return state->accept_error;
        break;
      }
    }
    co_await state->changes.wait(seen);
  }
  co_await wait_closed();
  co_return std::error_code();
}

void Server::shutdown() {
  std::vector<std::shared_ptr<Connection>> connections;
  bool close_listener = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->draining) {
      state_->draining = true;
      close_listener = state_->started;
      if (!state_->started) state_->accept_done = true;
    }
    connections.assign(state_->connections.begin(), state_->connections.end());
  }
  if (close_listener) {
    asio::post(state_->accept_strand, [state = state_] {
      boost::system::error_code ignored;
      state->acceptor.cancel(ignored);
      state->acceptor.close(ignored);
    });
  }
  for (auto& connection : connections) {
    asio::post(connection->socket.get_executor(), [connection] {
      connection->closing = true;
      if (connection->idle) {
        boost::system::error_code ignored;
        connection->socket.cancel(ignored);
      }
    });
  }
  state_->changes.notify();
}

asio::awaitable<bool> Server::wait_closed(std::optional<std::chrono::steady_clock::duration> timeout) {
  auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    deadline = std::chrono::steady_clock::now() + *timeout;
    timer.emplace(executor, *deadline);
    timer->async_wait([state](const boost::system::error_code& ec) {
      if (!ec) state->changes.notify();
    });
  }
  while (true) {
    const std::uint64_t seen = state->changes.generation();
    {
      std::lock_guard lock(state->mutex);
      if (state->accept_done && state->connections.empty()) break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return false;
    co_await state->changes.wait(seen);
  }
  if (timer) timer->cancel();
  co_return true;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace vostrek::http
