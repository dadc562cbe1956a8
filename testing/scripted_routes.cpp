/*
 * Matches requests to route patterns, builds scripted answers and runs the HTTP server that serves
 * them. ScriptedService hands every request to one handler through the router's fallback, on a
 * single loop thread. A handler can use seen_request() to copy a request into a record that
 * outlives it, and deliver() to turn an answer into a response, a delay, a hang or a failure.
 * Stopping goes loop, thread, server, in that order.
 */
#include "testing/scripted_routes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/http/client.h"
#include "support/http/server.h"
#include "testing/scripted_service.h"

namespace vostrek::testing {
namespace {

namespace asio = boost::asio;

// Empty parts are kept: "/a/" gives "a" and "", and "/" gives one empty part. A path without a
// leading slash gives none. The parts are views into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The size check makes "{}" a literal segment, since it has no name between its braces.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// Segment counts must agree, so "/sessions/{thread}/cancel" matches "/sessions/7/cancel" but
// neither "/sessions/7" nor "/sessions//cancel", where the parameter would be empty.
bool ScriptedRoute::matches(std::string_view request_method, std::string_view path) const {
  if (request_method != method) return false;
  const auto wanted = segments(pattern);
  const auto given = segments(path);
  if (wanted.size() != given.size() || wanted.empty()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (is_parameter(wanted[i]) ? given[i].empty() : wanted[i] != given[i]) return false;
  }
  return true;
}

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

ScriptedAnswer ScriptedAnswer::text(unsigned status, std::string body, std::string content_type) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers.emplace_back("Content-Type", std::move(content_type));
  return answer;
}

ScriptedAnswer ScriptedAnswer::hung() {
  ScriptedAnswer answer;
  answer.hang = true;
  return answer;
}

ScriptedAnswer ScriptedAnswer::dropped() {
  ScriptedAnswer answer;
  answer.drop = true;
  return answer;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  const auto value = http::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

namespace detail {

// `io` is declared first and so destroyed last, after the server that uses its executor.
struct ScriptedService::Loop {
  asio::io_context io;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

ScriptedService::ScriptedService(http::Handler handler) : loop_(std::make_unique<Loop>()) {
  http::Router router;
  http::RouteOptions options;
  // 64 MiB, or 67,108,864 bytes.
  options.body_limit = 64 * 1024 * 1024;
  router.fallback(std::move(handler), std::move(options));
  // Port 0 lets the system pick a free one. It is read back before the acceptor is moved into the
  // server.
  asio::ip::tcp::acceptor acceptor(loop_->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  loop_->server = std::make_unique<http::Server>(loop_->io.get_executor(), std::move(acceptor), std::move(router));
  loop_->server->start();
  // Started after the server, because run() returns as soon as the loop has no work.
  loop_->thread = std::thread([loop = loop_.get()] { loop->io.run(); });
}

// stop() makes run() return even with hung requests pending. The server is destroyed after the
// join, when no handler can still be running on the loop thread.
ScriptedService::~ScriptedService() {
  loop_->io.stop();
  loop_->thread.join();
  loop_->server.reset();
}

std::string ScriptedService::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

SeenRequest seen_request(const http::Request& request, std::string route) {
  SeenRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  seen.query = request.query;
  for (const auto& header : request.headers) seen.headers.emplace_back(header.name, header.value);
  // "Bearer abc" records "abc"; another scheme leaves `bearer` unset, though the header itself is
  // still in `headers`.
  if (const auto authorization = request.header("Authorization")) {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization->size() >= scheme.size() && http::iequals(authorization->substr(0, scheme.size()), scheme)) {
      seen.bearer = std::string(authorization->substr(scheme.size()));
    }
  }
  seen.body = request.body;
  seen.route = std::move(route);
  return seen;
}

// The delay comes first and applies to hung and dropped answers as well. Those two end in an
// exception, so no response is built for them.
asio::awaitable<http::Response> deliver(ScriptedAnswer answer) {
  const auto executor = co_await asio::this_coro::executor;
  if (answer.delay.count() > 0) {
    asio::steady_timer wait(executor, answer.delay);
    auto waiting = wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }
  if (answer.hang) {
    // Ended with the loop; the connection closes without an answer.
    asio::steady_timer forever(executor, std::chrono::hours(24));
    auto waiting = forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    throw std::runtime_error("a held request was let go");
  }
  if (answer.drop) throw std::runtime_error("a dropped request");
  http::Response response;
  response.status = answer.status;
  for (auto& [name, value] : answer.headers) response.headers.push_back({std::move(name), std::move(value)});
  response.body = std::move(answer.body);
  co_return response;
}

}  // namespace detail
}  // namespace vostrek::testing
