#include "support/http/server.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/http/extract.h"
#include "support/http/request_parser.h"

namespace vostrek::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Connections and the listener run on strands of the io_context held by
// their type: a type-erased executor is copied and destroyed on every
// operation, and a strand of one costs a heap block each time.
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

constexpr auto awaitable_tuple = asio::as_tuple(asio::use_awaitable);

// The io_context under the executor the server was given.
IoExecutor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  using Tracked = decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = executor.target<Tracked>()) return io->context().get_executor();
  throw std::invalid_argument("the HTTP server runs on an io_context");
}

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

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(Socket s, const Server::State& st)
      : socket(std::move(s)), drain_timer(socket.get_executor()), stall_timer(socket.get_executor()), state(st) {}
  Socket socket;  // its executor is the connection's strand
  Timer drain_timer;
  Timer stall_timer;
  // Outlives every use: the connection's coroutine holds the state.
  const Server::State& state;
  // Touched on the strand only.
  // Reading while no request head has fully arrived: nothing is being
  // served, so a shutdown closes the connection.
  bool idle = false;
  bool closing = false;
  // Reading a body or writing an answer, since `transfer_began`; `moved`
  // counts the reads and writes that moved bytes, and a transfer's start.
  bool transferring = false;
  std::chrono::steady_clock::time_point transfer_began;
  std::uint64_t moved = 0;
  // Counts finished handler runs; a client watch acts only while the run it
  // was armed for is still going.
  std::uint64_t handler_runs = 0;
  // Counts the streamed body's timed reads; a silence timer acts only on
  // the read it was armed for, and marks it as cut for silence.
  std::uint64_t timed_reads = 0;
  bool went_silent = false;
  // Counts the starts and ends of answers' writes; a stall timer acts only
  // on the write it was armed for, whose last step moved bytes at
  // `write_moved_at`.
  std::uint64_t timed_writes = 0;
  std::chrono::steady_clock::time_point write_moved_at;
  // Kept from one request to the next: the bytes read and not yet parsed,
  // the request being read, and the head of the answer being written.
  beast::flat_buffer buffer;
  Request request;
  std::string head;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, tcp::acceptor a, Router r, ServerOptions o)
      : io(io_executor_of(ex)),
        accept_strand(asio::make_strand(io)),
        acceptor(std::move(a)),
        router(std::move(r)),
        options(std::move(o)) {
    boost::system::error_code ec;
    endpoint = acceptor.local_endpoint(ec);
  }

  IoExecutor io;
  Strand accept_strand;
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

// While a handler runs, readability of the socket means the client sent
// more (pipelining: stop watching) or went away (EOF or reset).
void arm_client_watch(const std::shared_ptr<Connection>& connection, RequestContext context, std::uint64_t run) {
  connection->socket.async_wait(tcp::socket::wait_read, [connection, context = std::move(context),
                                                         run](const boost::system::error_code& ec) mutable {
    if (ec || connection->handler_runs != run) return;
    char byte = 0;
    const ssize_t got = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm_client_watch(connection, std::move(context), run);
      return;
    }
    // The handler's run is still going (checked above), so its state is.
    try {
      context.mark_client_gone();
    } catch (...) {
      // A cancellation handler of the handler's own operations threw.
      connection->state.report_fault(std::current_exception());
    }
  });
}

// Splits the target into the raw path and query; false for a target that
// names no path.
bool split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.empty() && target.front() == '/') {
    const auto mark = target.find('?');
    path.assign(target.substr(0, mark));
    if (mark == std::string_view::npos) {
      query.clear();
    } else {
      query.assign(target.substr(mark + 1));
    }
    return true;
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return false;
  path = std::string(url->encoded_path());
  if (path.empty()) path = "/";
  query = std::string(url->encoded_query());
  return path.front() == '/';
}

// Empties the connection's request for the next one; capacity stays, except
// a large body's.
void reset_request(Request& request) {
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.query.clear();
  request.headers.clear();
  request.params.clear();
  if (request.body.capacity() > 64 * 1024) {
    std::string().swap(request.body);
  } else {
    request.body.clear();
  }
  request.body_too_large = false;
  request.body_stream = nullptr;
  request.route_tag.reset();
  request.context = RequestContext();
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The answer's head as Beast's serializer wrote it: the handler's headers in
// their order, then Content-Length (left out for statuses without a body),
// then Connection where the version's default does not apply.
void write_head(std::string& out, unsigned version, const Response& response, bool keep_alive, bool no_body) {
  if (response.status > 999) throw std::invalid_argument("invalid status-code");
  out.clear();
  out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.push_back(static_cast<char>('0' + response.status / 100));
  out.push_back(static_cast<char>('0' + response.status / 10 % 10));
  out.push_back(static_cast<char>('0' + response.status % 10));
  out.push_back(' ');
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const Header& header : response.headers) {
    // The server's own.
    if (iequals(header.name, "content-length") || iequals(header.name, "connection")) continue;
    out.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (!no_body) {
    out.append("Content-Length: ");
    append_number(out, response.body.size());
    out.append("\r\n");
  }
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

// Marks the connection as moving bytes (or not) for the drain watch.
class Transfer {
 public:
  explicit Transfer(Connection& connection) : connection_(connection) {
    connection_.transferring = true;
    connection_.transfer_began = std::chrono::steady_clock::now();
    ++connection_.moved;
  }
  ~Transfer() { connection_.transferring = false; }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

 private:
  Connection& connection_;
};

// Cuts the write `write` once it has moved nothing for the write stall:
// closed, not cancelled, as the drain watch does.
void watch_write_stall(const std::shared_ptr<Connection>& connection, std::uint64_t write) {
  const auto stall = connection->state.options.write_stall;
  connection->stall_timer.expires_at(connection->write_moved_at + stall);
  connection->stall_timer.async_wait(
      [weak = std::weak_ptr<Connection>(connection), write, stall](const boost::system::error_code& ec) {
        if (ec) return;
        const auto alive = weak.lock();
        if (!alive || alive->timed_writes != write) return;
        if (std::chrono::steady_clock::now() - alive->write_moved_at >= stall) {
          boost::system::error_code ignored;
          alive->socket.close(ignored);
          return;
        }
        watch_write_stall(alive, write);
      });
}

// Writes all of `buffers`, counting each step for the drain watch and the
// write stall; false when the connection failed or the write was cut.
template <class Buffers>
asio::awaitable<bool> write_all(Connection& connection, const Buffers& buffers) {
  const Transfer transfer(connection);
  const bool timed = connection.state.options.write_stall.count() > 0;
  if (timed) {
    connection.write_moved_at = std::chrono::steady_clock::now();
    watch_write_stall(connection.shared_from_this(), ++connection.timed_writes);
  }
  auto step = [&connection](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
    if (ec) return 0;
    if (written != 0) {
      ++connection.moved;
      connection.write_moved_at = std::chrono::steady_clock::now();
    }
    return 64 * 1024;
  };
  auto [ec, written] = co_await asio::async_write(connection.socket, buffers, step, awaitable_tuple);
  (void)written;
  if (timed) {
    ++connection.timed_writes;
    connection.stall_timer.cancel();
  }
  co_return !ec;
}

// Writes the answer; false when the connection failed.
asio::awaitable<bool> send_response(Connection& connection, const Response& response, unsigned version, bool keep_alive,
                                    bool head_request) {
  const bool no_body =
      (response.status >= 100 && response.status < 200) || response.status == 204 || response.status == 304;
  write_head(connection.head, version, response, keep_alive, no_body);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(connection.head), asio::const_buffer()};
  if (!no_body && !head_request) buffers[1] = asio::buffer(response.body);
  co_return co_await write_all(connection, buffers);
}

// After a refusal that left request bytes unread, read for a moment so that
// closing does not reset the connection before the client saw the answer.
asio::awaitable<void> linger_close(const std::shared_ptr<Connection>& connection) {
  boost::system::error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  Timer timer(connection->socket.get_executor(), std::chrono::seconds(1));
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
}

// Reads what the socket has into the connection's buffer, with room for
// `least` to `most` bytes; 0 when the client closed, the socket failed or
// the read was cancelled.
asio::awaitable<std::size_t> read_more(Connection& connection, std::size_t least = 4096, std::size_t most = 64 * 1024) {
  auto& buffer = connection.buffer;
  if (buffer.size() == 0 && buffer.capacity() > most) buffer.shrink_to_fit();
  const std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), least, most);
  auto [ec, got] = co_await connection.socket.async_read_some(buffer.prepare(room), awaitable_tuple);
  if (ec) co_return 0;
  buffer.commit(got);
  ++connection.moved;
  co_return got;
}

// Where reading a request ended.
struct ReadEnd {
  bool closed = false;   // the client left or the socket failed: nothing to answer
  unsigned refusal = 0;  // a malformed or oversized request, answered with this status
};

// Feeds the buffer to the parser and reads more while it needs more, until
// it has the head (`whole` false) or the whole request. The head is held to
// `limit` bytes counted across reads (the parser counts only the bytes it
// has not taken, and takes whole fields as they come); a chunk line and a
// trailer section are held to it while the parser waits for their end.
asio::awaitable<ReadEnd> read_request(Connection& connection, detail::RequestParser& parser, bool whole,
                                      std::size_t limit) {
  auto& buffer = connection.buffer;
  std::size_t head_taken = 0;
  while (true) {
    if (buffer.size() != 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!whole) head_taken += used;
      if (!ec) {
        if (!whole && head_taken > limit) co_return ReadEnd{.refusal = 431};
        if (whole ? parser.is_done() : parser.is_header_done()) co_return ReadEnd{};
        if (buffer.size() != 0) continue;
      } else if (ec == bhttp::error::need_more) {
        if (!parser.is_header_done()) {
          if (head_taken + buffer.size() >= limit) co_return ReadEnd{.refusal = 431};
        } else if (buffer.size() >= limit) {
          const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
          co_return ReadEnd{.refusal = detail::pending_trailers(pending) ? 431u : 400u};
        }
      } else if (ec == bhttp::error::header_limit) {
        co_return ReadEnd{.refusal = 431};
      } else if (ec == bhttp::error::body_limit) {
        co_return ReadEnd{.refusal = 413};
      } else {
        co_return ReadEnd{.refusal = 400};
      }
    }
    // A request cut short by a close has no answer either. Until its head
    // has arrived a request is not being served: a shutdown closes it.
    if (!whole && connection.closing) co_return ReadEnd{.closed = true};
    connection.idle = !whole;
    const std::size_t got = co_await read_more(connection);
    connection.idle = false;
    if (got == 0) co_return ReadEnd{.closed = true};
  }
}

// The body of a streaming route, read as its handler asks: each read feeds
// what the connection's buffer holds to the parser, reads the socket only
// when that gave no body byte, and hands over the bytes the parser kept.
class StreamedBody final : public BodyStream {
 public:
  // One read's room: a large body arrives in a few hundred reads per
  // 256 MiB instead of tens of thousands, each a wake-up of the handler.
  static constexpr std::size_t stream_read_bytes = std::size_t{1} << 20;

  StreamedBody(const std::shared_ptr<Connection>& connection, detail::RequestParser& parser, std::size_t limit)
      : connection_(*connection),
        weak_(connection),
        parser_(parser),
        limit_(limit),
        silence_timer_(connection->socket.get_executor()) {}

  asio::awaitable<BodyFrame> next() override {
    auto& body = spend_frame();
    while (true) {
      parse_buffered();
      if (!body.empty()) {
        handed_ = true;
        co_return BodyFrame{.kind = BodyFrame::Kind::data, .bytes = body, .error = {}};
      }
      if (!error_.empty()) co_return BodyFrame{.kind = BodyFrame::Kind::failed, .bytes = {}, .error = error_};
      if (parser_.is_done()) co_return BodyFrame{};
      std::size_t got = 0;
      bool silent = false;
      {
        const Transfer transfer(connection_);
        arm_silence();
        got = co_await read_more(connection_, stream_read_bytes, stream_read_bytes);
        silent = disarm_silence();
      }
      if (got == 0 && silent) co_return fail("the client sent nothing for " + silence_text());
      if (got == 0) co_return fail("the connection ended before the body did");
    }
  }

  void limit_silence(std::chrono::milliseconds limit) override { silence_ = limit; }

  bool ready() override {
    const auto& body = spend_frame();
    parse_buffered();
    if (!body.empty() || !error_.empty() || parser_.is_done()) return true;
    boost::system::error_code ec;
    const std::size_t arrived = connection_.socket.available(ec);
    return ec || arrived != 0;
  }

  // The parser has taken the whole body: the connection is in step for
  // the next request.
  bool complete() const { return error_.empty() && parser_.is_done(); }

 private:
  // The bytes handed over last are spent once the reader asks again.
  std::string& spend_frame() {
    auto& body = connection_.request.body;
    if (handed_) body.clear();
    handed_ = false;
    return body;
  }

  // Feeds the buffered bytes to the parser until it gives body bytes, needs
  // more than the buffer holds, fails or ends. The bytes before a fault are
  // handed over first; the next read answers the fault.
  void parse_buffered() {
    auto& buffer = connection_.buffer;
    const auto& body = connection_.request.body;
    while (buffer.size() != 0 && body.empty() && error_.empty() && !parser_.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser_.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        if (buffer.size() >= limit_) error_ = "a chunk line or the trailers are too long";
        return;
      }
      if (ec) error_ = ec.message();
      if (used == 0) return;
    }
  }

  BodyFrame fail(std::string error) {
    error_ = std::move(error);
    return BodyFrame{.kind = BodyFrame::Kind::failed, .bytes = {}, .error = error_};
  }

  // A read still waiting when the limit passes is cancelled, not the
  // socket closed: the handler's answer can still go out.
  void arm_silence() {
    if (silence_.count() <= 0) return;
    const std::uint64_t read = ++connection_.timed_reads;
    silence_timer_.expires_after(silence_);
    silence_timer_.async_wait([weak = weak_, read](const boost::system::error_code& ec) {
      if (ec) return;
      const auto alive = weak.lock();
      if (!alive || alive->timed_reads != read) return;
      alive->went_silent = true;
      boost::system::error_code ignored;
      alive->socket.cancel(ignored);
    });
  }

  // Whether the timer cut the read. A timer that fired while the read
  // completed must not cut the next one.
  bool disarm_silence() {
    if (silence_.count() <= 0) return false;
    ++connection_.timed_reads;
    silence_timer_.cancel();
    return std::exchange(connection_.went_silent, false);
  }

  std::string silence_text() const {
    if (silence_.count() % 1000 == 0) return std::to_string(silence_.count() / 1000) + " s";
    return std::to_string(silence_.count()) + " ms";
  }

  Connection& connection_;
  std::weak_ptr<Connection> weak_;
  detail::RequestParser& parser_;
  std::size_t limit_;
  std::string error_;
  bool handed_ = false;  // the request's body holds the frame handed last
  std::chrono::milliseconds silence_{0};
  Timer silence_timer_;
};

// Answers a request that cannot be read with `status`, asking to close;
// true when the answer went out.
asio::awaitable<bool> refuse(Connection& connection, unsigned status, unsigned version) {
  const Response refusal = status == 413 ? body_too_large().response() : Response::empty(status);
  co_return co_await send_response(connection, refusal, version, false, false);
}

// Serves requests until the connection is to close; true when a refusal
// left request bytes unread (the close then lingers).
asio::awaitable<bool> serve_requests(const Server::State& state, const std::shared_ptr<Connection>& shared) {
  Connection& connection = *shared;
  Request& request = connection.request;
  const auto header_limit = static_cast<std::uint32_t>(std::min<std::size_t>(state.options.header_limit, UINT32_MAX));
  while (true) {
    // Waiting for the next request: the state a shutdown may close.
    if (connection.buffer.size() == 0) {
      if (connection.closing) co_return false;
      connection.idle = true;
      const std::size_t got = co_await read_more(connection);
      connection.idle = false;
      if (got == 0) co_return false;
    }

    reset_request(request);
    detail::RequestParser parser(request, header_limit);
    // The discard limit is set once the route is known: a streamed body is
    // its handler's to count, whatever length it declares.
    parser.body_limit(boost::none);
    const ReadEnd head_end = co_await read_request(connection, parser, false, header_limit);
    if (head_end.closed) co_return false;
    if (head_end.refusal != 0) co_return co_await refuse(connection, head_end.refusal, 11);

    const bool target_ok = split_target(request.target, request.path, request.query);
    RouteMatch match;
    if (target_ok) match = state.router.match(request.method, request.path);
    parser.keep_body_up_to(match.kind == RouteMatch::Kind::found ? match.route->options.body_limit
                                                                 : default_body_limit);

    const bool streamed = match.kind == RouteMatch::Kind::found && match.route->options.stream_body;
    if (!streamed && !parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > state.options.discard_limit) co_return co_await refuse(connection, 413, 11);
      parser.body_limit(state.options.discard_limit);
    }
    if (!parser.is_done() && match.kind == RouteMatch::Kind::found && match.route->options.admit_large_body) {
      const auto length = parser.content_length();
      if (streamed || !length || *length > default_body_limit) {
        request.params = match.params;
        request.route_tag = match.route->options.tag;
        if (auto refusal = match.route->options.admit_large_body(request)) {
          // The body stays unread: the answer asks to close.
          co_await send_response(connection, *refusal, parser.version(), false, match.head);
          co_return true;
        }
      }
    }

    std::optional<StreamedBody> stream;
    if (streamed) {
      // The handler counts the body; the parser keeps each read's bytes.
      parser.body_limit(boost::none);
      parser.stream_body();
      parser.eager(true);
      stream.emplace(shared, parser, header_limit);
      request.body_stream = &*stream;
    }
    if (!parser.is_done()) {
      if (parser.version() >= 11 && parser.expects_continue()) {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await write_all(connection, asio::buffer(interim))) co_return false;
      }
    }
    if (!parser.is_done() && !streamed) {
      parser.eager(true);
      ReadEnd body_end;
      {
        const Transfer transfer(connection);
        body_end = co_await read_request(connection, parser, true, header_limit);
      }
      if (body_end.closed) co_return false;
      if (body_end.refusal != 0) co_return co_await refuse(connection, body_end.refusal, parser.version());
    }

    const unsigned version = parser.version();
    bool keep_alive = parser.keep_alive();
    request.body_too_large = parser.body_too_large();

    Response response;
    if (!target_ok) {
      response = Response::empty(400);
      keep_alive = false;
    } else if (match.kind == RouteMatch::Kind::not_found) {
      response = Router::not_found();
    } else if (match.kind == RouteMatch::Kind::method_not_allowed) {
      response = Router::method_not_allowed(std::move(match.allow));
    } else {
      const Route& route = *match.route;
      request.params = std::move(match.params);
      request.route_tag = route.options.tag;
      const bool watch = route.options.watch_client;
      if (watch) arm_client_watch(shared, request.context, connection.handler_runs);
      std::exception_ptr fault;
      try {
        response = co_await route.handler(request);
      } catch (...) {
        fault = std::current_exception();
      }
      ++connection.handler_runs;
      if (watch) {
        boost::system::error_code ignored;
        connection.socket.cancel(ignored);  // ends the watch's wait
      }
      if (fault) {
        state.report_fault(fault);
        // A fault is not a reply: the connection ends, with a bare 500
        // first when the server is set to answer faults.
        if (state.options.answer_faults)
          co_await send_response(connection, Response::empty(500), version, false, false);
        co_return false;
      }
      if (request.context.client_gone()) co_return false;
      // A body left unread (or unreadable) puts the connection out of
      // step: answer, then close.
      if (stream && !stream->complete()) {
        request.body_stream = nullptr;
        co_await send_response(connection, response, version, false, match.head);
        co_return true;
      }
    }

    if (connection.closing) keep_alive = false;
    if (!co_await send_response(connection, response, version, keep_alive, match.head) || !keep_alive) {
      co_return false;
    }
  }
}

// While draining, checks the connection every `drain_stall`: a body read or
// an answer's write that moved nothing since the last look, or that has gone
// on past `drain_limit`, is cut (its operation fails and the connection
// ends). A handler's run is left alone.
void watch_drain(const std::shared_ptr<Connection>& connection, std::uint64_t seen,
                 std::chrono::steady_clock::time_point drain_began) {
  const auto& options = connection->state.options;
  connection->drain_timer.expires_after(options.drain_stall);
  connection->drain_timer.async_wait([weak = std::weak_ptr<Connection>(connection),
                                      owner = connection->state.weak_from_this(), seen,
                                      drain_began](const boost::system::error_code& ec) {
    if (ec) return;
    const auto alive = weak.lock();
    // The connection alone does not keep the server's state.
    const auto state = owner.lock();
    if (!alive || !state) return;
    if (alive->transferring) {
      const auto began = std::max(alive->transfer_began, drain_began);
      if (alive->moved == seen || std::chrono::steady_clock::now() - began >= alive->state.options.drain_limit) {
        // Closed, not cancelled: a step of the write already under way
        // would otherwise start the next one.
        boost::system::error_code ignored;
        alive->socket.close(ignored);
        return;
      }
    }
    watch_drain(alive, alive->moved, drain_began);
  });
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state, std::shared_ptr<Connection> connection) {
  // Whatever is thrown while a request is read, routed, answered or written
  // ends this connection only. Handler faults were reported where caught.
  bool linger = false;
  try {
    linger = co_await serve_requests(*state, connection);
  } catch (...) {
    linger = false;
  }
  if (linger) {
    try {
      co_await linger_close(connection);
    } catch (...) {
    }
  }
  boost::system::error_code ignored;
  connection->drain_timer.cancel();
  connection->stall_timer.cancel();
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  state->unregister_connection(connection);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  while (true) {
    // Each connection runs on a strand of its own.
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->io), awaitable_tuple);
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
          Timer pause(state->accept_strand, std::chrono::milliseconds(50));
          co_await pause.async_wait(awaitable_tuple);
        }
        continue;
      }
      std::lock_guard lock(state->mutex);
      state->accept_error = ec;
      break;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *state);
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
    // Holds the state too: the connection may end, and the server with it,
    // before this runs, and the drain watch reads the state's options.
    asio::post(connection->socket.get_executor(), [connection, state = state_] {
      if (connection->closing) return;
      connection->closing = true;
      if (connection->idle) {
        boost::system::error_code ignored;
        connection->socket.cancel(ignored);
        return;
      }
      watch_drain(connection, connection->moved, std::chrono::steady_clock::now());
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
