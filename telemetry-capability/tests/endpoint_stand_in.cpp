#include "endpoint_stand_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vostrek::telemetry::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::size_t content_length(std::string_view head) {
  constexpr std::string_view name = "\r\nContent-Length: ";
  const auto at = head.find(name);
  if (at == std::string_view::npos) return 0;
  std::size_t length = 0;
  const auto start = head.data() + at + name.size();
  std::from_chars(start, head.data() + head.size(), length);
  return length;
}

}  // namespace

struct EndpointStandIn::State {
  Mode mode;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string received;
    auto reading_head =
        asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    auto [head_error, head_size] = co_await std::move(reading_head);
    if (head_error) co_return;
    const std::size_t total = head_size + content_length(std::string_view(received).substr(0, head_size));
    if (received.size() < total) {
      auto reading_body =
          asio::async_read(socket, asio::dynamic_buffer(received), asio::transfer_exactly(total - received.size()),
                           asio::as_tuple(asio::use_awaitable));
      auto [body_error, body_size] = co_await std::move(reading_body);
      if (body_error) co_return;
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(received);
    }
    changed.notify_all();
    if (mode == Mode::silent) {
      asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
      auto waiting = forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
      co_return;
    }
    static constexpr std::string_view answer =
        "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto writing = asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    co_await std::move(writing);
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

EndpointStandIn::EndpointStandIn(Mode mode) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

EndpointStandIn::~EndpointStandIn() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t EndpointStandIn::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<std::string> EndpointStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> EndpointStandIn::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
  return state_->requests;
}

}  // namespace vostrek::telemetry::testing
