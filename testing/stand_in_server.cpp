/*
 * Runs a small HTTP server on one io_context driven by a single thread. The accept loop spawns a
 * coroutine per connection, which reads one request, parses it, asks the script for a reply,
 * records the request and then writes the reply's bytes. Test threads get copies of the recorded
 * requests, taken under the mutex, and a condition variable wakes them as requests are recorded. A
 * script that blocks holds up the other connections too, since they share its thread, while a
 * reply's delay waits on a timer and does not.
 */
#include "testing/stand_in_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/http/client.h"

namespace vostrek::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Searches a lowercased copy of the head. The line break in front of the name ties the match to
// the start of a header line, so "X-Content-Length:" is passed over. "Content-Length: 12" gives
// 12, as from_chars stops at the carriage return; without the header or without digits the result
// stays 0.
std::size_t content_length(std::string_view head) {
  const auto lowered = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string lower(head);
  for (char& c : lower) c = lowered(c);
  constexpr std::string_view name = "\r\ncontent-length:";
  const auto at = lower.find(name);
  if (at == std::string::npos) return 0;
  auto start = at + name.size();
  while (start < lower.size() && lower[start] == ' ') ++start;
  std::size_t length = 0;
  std::from_chars(lower.data() + start, lower.data() + lower.size(), length);
  return length;
}

// The recorded bytes as a request; fields stay empty when they do not parse.
RecordedRequest parsed(std::string raw) {
  RecordedRequest request;
  bhttp::request_parser<bhttp::string_body> parser;
  // Lets the single put() below go on into the body; otherwise the parser would return once the
  // header is complete.
  parser.eager(true);
  // Beast limits request bodies by default, and a larger one would end in an error here.
  parser.body_limit(boost::none);
  boost::beast::error_code error;
  parser.put(asio::buffer(raw), error);
  // A failure in the body still leaves a complete header worth recording.
  if (!error || parser.is_header_done()) {
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
  }
  // Moved only now, since put() reads from this buffer.
  request.raw = std::move(raw);
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const auto value = http::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

ScriptedReply ScriptedReply::answer(unsigned status, std::string_view reason, std::string_view body,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  // The length is taken from the body in bytes: "{}" gives Content-Length: 2.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return {std::move(out), false};
}

struct StandInServer::State {
  Script script;
  asio::io_context io;
  // Port 0 has the system pick a free one. The acceptor is listening once constructed, so clients
  // can connect before the thread runs.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string received;
    auto reading_head =
        asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    auto [head_error, head_size] = co_await std::move(reading_head);
    if (head_error) co_return;
    // The read above may already have taken in part of the body. With a head of 80 bytes, a
    // Content-Length of 20 and 90 bytes received, 10 are still to be read.
    const std::size_t total = head_size + content_length(std::string_view(received).substr(0, head_size));
    if (received.size() < total) {
      auto reading_body =
          asio::async_read(socket, asio::dynamic_buffer(received), asio::transfer_exactly(total - received.size()),
                           asio::as_tuple(asio::use_awaitable));
      auto [body_error, body_size] = co_await std::move(reading_body);
      if (body_error) co_return;
    }
    // Cuts off anything sent after the body; a connection serves one request.
    received.resize(total);
    RecordedRequest request = parsed(std::move(received));
    request.arrived = RecordedRequest::Clock::now();
    // Runs outside the mutex and before the request is recorded, so a request a test can see has
    // already been through the script.
    const ScriptedReply reply = script(request);
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      // An index rather than a reference: other connections may grow the vector during the waits
      // below. Entries are never removed, so it stays valid.
      index = requests.size();
      requests.push_back(std::move(request));
    }
    changed.notify_all();
    if (reply.delay.count() > 0) {
      asio::steady_timer wait(socket.get_executor(), reply.delay);
      auto waiting = wait.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    // Without bytes nothing is written and `answered` stays unset.
    if (!reply.bytes.empty()) {
      auto writing = asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
      co_await std::move(writing);
      {
        std::lock_guard lock(mutex);
        requests[index].answered = RecordedRequest::Clock::now();
      }
      changed.notify_all();
    }
    if (reply.hold) {
      // The pending wait keeps this coroutine, and with it the socket, alive.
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

StandInServer::StandInServer(Script script) : state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// The join comes before State is destroyed, as the thread still uses it; it waits for a running
// script to return.
StandInServer::~StandInServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t StandInServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string StandInServer::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), target);
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<RecordedRequest> StandInServer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate also counts requests recorded before the call. They count before their reply is
  // written, so `answered` may still be unset.
  state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
  return state_->requests;
}

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the close, while the acceptor still has an endpoint.
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace vostrek::testing
