/*
 * Runs a small HTTP server on a loopback port, with its asynchronous work on one thread. The
 * constructor starts an accept loop, which spawns a coroutine per connection; that coroutine reads
 * one request, records it, asks the behaviour for a reply and sends the bytes unchanged. The
 * recorded requests are shared with calling threads, so a mutex guards them. Destruction stops the
 * io_context, then joins the thread.
 */
#include "client_stand_in_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>
#include <thread>

#include "support/http/client.h"

namespace vostrek::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

}  // namespace

std::optional<std::string> ClientRecordedRequest::header(std::string_view name) const {
  const auto value = http::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Members are destroyed in reverse order, so the acceptor goes before the io_context it uses. The
// thread must already be joined by then, as destroying a joinable std::thread terminates the
// program.
struct ClientStandInServer::State {
  Behaviour behaviour;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  std::vector<ClientRecordedRequest> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // Lifts Beast's default limit on request bodies, so that a large upload is recorded whole.
    parser.body_limit(boost::none);
    auto reading = bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [error, read] = co_await std::move(reading);
    if (error) co_return;
    const auto& message = parser.get();
    ClientRecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    {
      // Recording comes before the reply, so a client that has its answer finds the request in
      // requests(). The lock ends before the behaviour runs, so a behaviour may call requests()
      // without deadlock.
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const ClientReply reply = behaviour(request);
    if (!reply.bytes.empty()) {
      auto writing = asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
      co_await std::move(writing);
    }
    if (reply.hold) {
      // The suspended coroutine keeps the socket open. Stopping the io_context ends the hold
      // early, so destruction does not wait for the timer.
      asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
      auto waiting = forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [error, socket] = co_await std::move(accepting);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

ClientStandInServer::ClientStandInServer(Behaviour behaviour) : state_(std::make_unique<State>()) {
  state_->behaviour = std::move(behaviour);
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

ClientStandInServer::~ClientStandInServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t ClientStandInServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ClientStandInServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), target);
}

std::vector<ClientRecordedRequest> ClientStandInServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The length counts the bytes of the body: answer(200, "OK", "hi") gives the status line,
// Content-Length: 2, Connection: close, a blank line and hi. The given headers go before those
// two.
std::string ClientStandInServer::answer(unsigned status, std::string_view reason, std::string_view body,
                                        std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return out;
}

std::uint16_t client_unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace vostrek::testing
