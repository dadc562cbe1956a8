#pragma once
// An HTTP/1.1 client for the services on this machine (plain http). Every
// request may carry a deadline that covers the whole exchange: connecting
// (or taking a kept connection), writing the request and reading the whole
// answer.
//
// A client keeps connections open (keep-alive) and sends later requests to
// the same host and port on them; copies of a client share its connections,
// and any number of coroutines, on any threads, may send through it at once.
// A connection is kept only after a whole answer that allows keep-alive; one
// that the server closed while it was kept is noticed before it is used, and
// a kept connection that fails before the server can have acted on the
// request (the request could not be written, or an idempotent request was
// answered by a close without a byte) is retried once on a new connection.
//
//   auto request = http::ClientRequest::to("POST", "http://127.0.0.1:4000/api/x");
//   request->body = text;
//   request->timeout = std::chrono::seconds(5);
//   auto answer = co_await client.send(*std::move(request));
//
// A cancelled `send` (a race lost under awaitable operators) ends the
// coroutine the way any cancelled Asio wait does, with operation_aborted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"

namespace vostrek::http {

using ClientHeader = std::pair<std::string, std::string>;

// Case-insensitive lookup of the first header of that name.
std::optional<std::string_view> find_header(const std::vector<ClientHeader>& headers, std::string_view name);

struct [[nodiscard]] ClientError {
  enum class Kind {
    url,             // the URL cannot be sent to (not http, no host, bad port)
    connect,         // name resolution or the connection failed
    timeout,         // the deadline passed before the answer was complete
    transport,       // the connection failed after it was made
    protocol,        // the answer is not HTTP/1.x, or ended early
    body_too_large,  // the answer's body is over the request's limit
  };

  Kind kind = Kind::transport;
  std::string message;
  // The answer's status when its head had arrived before the failure (a
  // deadline that passes while the body is read, an oversized body).
  std::optional<unsigned> status;

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<ClientHeader> headers;  // in the order received
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct ClientRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";  // IP address or name; [::1] and ::1 both name the IPv6 loopback
  std::uint16_t port = 80;
  std::string target = "/";  // origin form: path and query
  // Host and Content-Length are added, and "Connection: close" when the
  // client does not keep connections; a "Connection: close" given here is
  // kept and the connection closed after the answer.
  std::vector<ClientHeader> headers;
  std::string body;
  // Connect + write + read of the whole answer; none waits without limit.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // Largest answer body accepted; none accepts any size.
  std::optional<std::uint64_t> body_limit;

  // Method and absolute http URL ("http://host:port/path?query"; a fragment
  // is dropped). Fails with Kind::url.
  [[nodiscard]] static std::expected<ClientRequest, ClientError> to(std::string method, std::string_view url);
};

namespace detail {
class ConnectionPool;
}  // namespace detail

struct ClientOptions {
  // Off: one connection per request, closed after its answer.
  bool reuse_connections = true;
  // Kept idle connections per host and port; a connection given back past
  // it is closed.
  std::size_t max_idle_per_host = 32;
  // A connection idle for longer is closed instead of used: below the idle
  // time-outs common servers close at (5 s), so a request rarely meets a
  // server closing its side.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(4);
};

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);

  // Runs on the calling coroutine's executor.
  [[nodiscard]] async::Awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request) const;

  // The same exchange on a private event loop, blocking the calling thread;
  // for code that runs outside the asynchronous runtime. A request without a
  // timeout is given `blocking_default_timeout`.
  static constexpr std::chrono::seconds blocking_default_timeout{10};
  [[nodiscard]] std::expected<ClientResponse, ClientError> send_blocking(ClientRequest request) const;

  // Connections kept open now, for every host and port.
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<detail::ConnectionPool> pool_;  // none: reuse is off
};

}  // namespace vostrek::http
