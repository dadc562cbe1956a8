#include "support/http/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "support/http/request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vostrek::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t header_limit = 64 * 1024;

using Result = std::expected<ClientResponse, ClientError>;

std::unexpected<ClientError> failure(ClientError::Kind kind, std::string message,
                                     std::optional<unsigned> status = std::nullopt) {
  return std::unexpected(ClientError{kind, std::move(message), status});
}

// A wait that was cancelled by its awaiter ends the coroutine, as every
// cancelled Asio wait does; the tcp_stream's own expiry is error::timeout.
void throw_if_cancelled(const error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

std::string host_for_socket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string host_header(const ClientRequest& request) {
  const std::string bare = host_for_socket(request.host);
  if (bare.find(':') != std::string::npos) return fmt::format("[{}]:{}", bare, request.port);
  return fmt::format("{}:{}", bare, request.port);
}

// A failure while reading the answer, after `status` arrived (if it did).
std::unexpected<ClientError> read_failure(const error_code& error, std::optional<unsigned> status) {
  if (error == beast::error::timeout)
    return failure(ClientError::Kind::timeout, "the answer did not arrive in time", status);
  if (error == bhttp::error::body_limit) {
    return failure(ClientError::Kind::body_too_large, "the answer's body is larger than allowed", status);
  }
  if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) {
    return failure(ClientError::Kind::protocol, "the connection closed before the answer was complete", status);
  }
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return failure(ClientError::Kind::protocol, fmt::format("malformed answer: {}", error.message()), status);
  }
  return failure(ClientError::Kind::transport, error.message(), status);
}

// Methods whose repetition changes nothing beyond the first one's effect:
// a kept connection closed on them before a byte of the answer is retried.
bool idempotent(std::string_view method) {
  for (const std::string_view each : {"GET", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"}) {
    if (method == each) return true;
  }
  return false;
}

// The peer's close (or reset) of a connection before any byte of the answer.
bool closed_before_answer(const error_code& error, std::size_t received) {
  return received == 0 && (error == bhttp::error::end_of_stream || error == asio::error::connection_reset ||
                           error == asio::error::eof || error == asio::error::broken_pipe);
}

std::string pool_key(std::string_view socket_host, std::uint16_t port) {
  std::string key(socket_host);
  key += '|';
  key += std::to_string(port);
  return key;
}

bhttp::request<bhttp::string_body> request_message(ClientRequest& request, bool keep) {
  bhttp::request<bhttp::string_body> message;
  message.version(11);
  if (const auto verb = bhttp::string_to_verb(request.method); verb != bhttp::verb::unknown) {
    message.method(verb);
  } else {
    message.method_string(request.method);
  }
  message.target(request.target);
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    has_host = has_host || iequals(name, "host");
    message.insert(name, value);
  }
  if (!has_host) message.set(bhttp::field::host, host_header(request));
  message.body() = std::move(request.body);
  if (!keep) message.keep_alive(false);
  message.prepare_payload();
  return message;
}

}  // namespace

namespace detail {

// Idle connections by host and port, held as bare descriptors so that they
// belong to no event loop: a coroutine on any loop (a blocking send's
// private one too) adopts one, and a loop that ends leaves none behind.
class ConnectionPool {
 public:
  explicit ConnectionPool(ClientOptions options) : options_(options) {}
  ~ConnectionPool() {
    for (auto& [key, list] : idle_) {
      for (const auto& connection : list) ::close(connection.fd);
    }
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Idle {
    int fd = -1;
    tcp protocol = tcp::v4();
    std::chrono::steady_clock::time_point since;
  };

  // The most recently kept connection that is still open and quiet.
  std::optional<Idle> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    auto& list = found->second;
    drop_expired(list);
    while (!list.empty()) {
      const Idle connection = list.back();
      list.pop_back();
      if (usable(connection.fd)) return connection;
      ::close(connection.fd);
    }
    return std::nullopt;
  }

  void give_back(const std::string& key, Idle connection) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    drop_expired(list);
    if (list.size() >= options_.max_idle_per_host) {
      ::close(connection.fd);
      return;
    }
    list.push_back(connection);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, list] : idle_) count += list.size();
    return count;
  }

 private:
  // Oldest first: the ones past the idle time-out sit at the front.
  void drop_expired(std::vector<Idle>& list) const {
    const auto now = std::chrono::steady_clock::now();
    const auto kept = std::find_if(list.begin(), list.end(), [&](const Idle& connection) {
      return now - connection.since <= options_.idle_timeout;
    });
    for (auto it = list.begin(); it != kept; ++it) ::close(it->fd);
    list.erase(list.begin(), kept);
  }

  // Open, and nothing unasked for waiting on it: a peer that closed its
  // side reads as 0 bytes, stray bytes would be taken for the next answer.
  static bool usable(int fd) {
    char byte = 0;
    const auto peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  const ClientOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

}  // namespace detail

namespace {

asio::awaitable<Result> exchange(std::shared_ptr<detail::ConnectionPool> pool, ClientRequest request) {
  const auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      request.timeout ? std::optional(started + *request.timeout) : std::nullopt;
  const std::string socket_host = host_for_socket(request.host);
  const std::string key = pool_key(socket_host, request.port);
  const bool head = request.method == "HEAD";
  const bool retry_after_write = idempotent(request.method);
  auto message = request_message(request, pool != nullptr);
  const bool keep = pool != nullptr && message.keep_alive();

  std::vector<tcp::endpoint> endpoints;
  // The first attempt takes a kept connection when there is one; a second
  // (only after a kept one failed) always connects anew.
  for (int attempt = 0;; ++attempt) {
    std::optional<beast::tcp_stream> stream;
    bool reused = false;
    // Known from the kept connection or the address connected to, so giving
    // the connection back asks the socket nothing.
    tcp protocol = tcp::v4();
    if (attempt == 0 && keep) {
      if (auto idle = pool->take(key)) {
        tcp::socket socket(executor);
        error_code assigned;
        socket.assign(idle->protocol, idle->fd, assigned);
        if (assigned) {
          ::close(idle->fd);
        } else {
          stream.emplace(std::move(socket));
          reused = true;
          protocol = idle->protocol;
        }
      }
    }

    if (!stream) {
      if (endpoints.empty()) {
        error_code parsed;
        const auto address = asio::ip::make_address(socket_host, parsed);
        if (!parsed) {
          endpoints.emplace_back(address, request.port);
        } else {
          tcp::resolver resolver(executor);
          auto resolving =
              resolver.async_resolve(socket_host, std::to_string(request.port), asio::as_tuple(asio::use_awaitable));
          auto [error, results] = co_await std::move(resolving);
          throw_if_cancelled(error);
          if (error) {
            co_return failure(ClientError::Kind::connect,
                              fmt::format("cannot resolve {}: {}", socket_host, error.message()));
          }
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        }
      }
      stream.emplace(executor);
    }

    // One expiry for connect, write and read: the stream applies it to every
    // operation started until it is changed.
    if (deadline) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        co_return failure(ClientError::Kind::timeout, "the deadline passed before the connection was made");
      }
      stream->expires_at(*deadline);
    } else {
      stream->expires_never();
    }

    if (!reused) {
      auto connecting = stream->async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      auto [error, endpoint] = co_await std::move(connecting);
      throw_if_cancelled(error);
      if (error == beast::error::timeout) {
        co_return failure(ClientError::Kind::timeout, "the connection was not made in time");
      }
      if (error) co_return failure(ClientError::Kind::connect, error.message());
      protocol = endpoint.protocol();
      // A kept connection outlives this exchange: no child program started
      // meanwhile may hold it open.
      if (keep) ::fcntl(stream->socket().native_handle(), F_SETFD, FD_CLOEXEC);
    }

    {
      auto writing = bhttp::async_write(*stream, message, asio::as_tuple(asio::use_awaitable));
      auto [error, written] = co_await std::move(writing);
      throw_if_cancelled(error);
      if (error == beast::error::timeout)
        co_return failure(ClientError::Kind::timeout, "the request was not sent in time");
      // Not written whole: the server cannot have acted on it.
      if (error && reused) continue;
      if (error) co_return failure(ClientError::Kind::transport, error.message());
    }

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    if (request.body_limit) {
      parser.body_limit(*request.body_limit);
    } else {
      parser.body_limit(boost::none);
    }
    parser.skip(head);

    {
      auto reading = bhttp::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      auto [error, read] = co_await std::move(reading);
      throw_if_cancelled(error);
      if (error && reused && retry_after_write && closed_before_answer(error, read + buffer.size())) continue;
      // Beast refuses a Content-Length over the limit with the head, after
      // the status line was read.
      if (error)
        co_return read_failure(
            error, error == bhttp::error::body_limit ? std::optional(parser.get().result_int()) : std::nullopt);
    }
    const unsigned status = parser.get().result_int();
    if (!parser.is_done()) {
      auto reading = bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      auto [error, read] = co_await std::move(reading);
      throw_if_cancelled(error);
      if (error) co_return read_failure(error, status);
    }

    // Kept only when the answer ended where the next one would begin.
    const bool kept = keep && parser.keep_alive() && buffer.size() == 0;
    auto socket = stream->release_socket();
    if (kept) {
      error_code failed;
      const auto fd = socket.release(failed);
      if (!failed) pool->give_back(key, {fd, protocol, std::chrono::steady_clock::now()});
    } else {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    auto answer = parser.release();
    ClientResponse response;
    response.status = status;
    response.reason = std::string(answer.reason());
    for (const auto& field : answer)
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(answer.body());
    co_return response;
  }
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<ClientHeader>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<ClientRequest, ClientError> ClientRequest::to(std::string method, std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failure(ClientError::Kind::url, fmt::format("not an absolute URL: {}", parsed.error().message()));
  const auto& view = *parsed;
  if (view.scheme_id() != boost::urls::scheme::http)
    return failure(ClientError::Kind::url, "only http URLs are supported");
  if (!view.has_authority() || view.encoded_host().empty())
    return failure(ClientError::Kind::url, "the URL has no host");

  ClientRequest request;
  request.method = std::move(method);
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      request.host = view.host_address();
      break;
    case boost::urls::host_type::ipv6:
      request.host = view.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      request.host = view.host();
      break;
    default:
      return failure(ClientError::Kind::url, "the URL's host is not supported");
  }
  if (view.has_port()) {
    if (view.port().empty()) return failure(ClientError::Kind::url, "the URL's port is empty");
    const auto number = view.port_number();
    if (number == 0 && view.port() != "0") return failure(ClientError::Kind::url, "the URL's port is out of range");
    request.port = number;
  }
  request.target = std::string(view.encoded_path());
  if (request.target.empty()) request.target = "/";
  if (view.has_query()) {
    request.target += '?';
    request.target += view.encoded_query();
  }
  return request;
}

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) {
  if (options.reuse_connections) pool_ = std::make_shared<detail::ConnectionPool>(options);
}

// On a strand of the caller's executor: on a pool of threads the stream's
// expiry would otherwise close the socket on one thread while the aborted
// read completes on another before the expiry is recorded, and the time-out
// would surface as a cancellation.
asio::awaitable<Result> Client::send(ClientRequest request) const {
  auto exchanging = exchange(pool_, std::move(request));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(std::move(strand), std::move(exchanging), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

std::size_t Client::idle_connections() const { return pool_ ? pool_->size() : 0; }

Result Client::send_blocking(ClientRequest request) const {
  if (!request.timeout) request.timeout = blocking_default_timeout;
  asio::io_context io;
  std::optional<Result> result;
  std::exception_ptr fault;
  asio::co_spawn(io, exchange(pool_, std::move(request)), [&](std::exception_ptr error, Result outcome) {
    if (error) {
      fault = error;
    } else {
      result = std::move(outcome);
    }
  });
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

}  // namespace vostrek::http
