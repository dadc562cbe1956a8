#pragma once
// A real server on 127.0.0.1 port 0 run by its own threads, and a plain
// POSIX client whose every read has a deadline, so a broken server fails a
// test instead of hanging it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http/server.h"

namespace vostrek::http::testing {

class LiveServer {
 public:
  explicit LiveServer(Router router, ServerOptions options = {}, int threads = 2);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }

  // Runs shutdown() and waits (from the test thread) for the drain.
  bool shut_down(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 request as text, with Content-Length when there is a body.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // The next answer; none when the server closed (or the deadline passed)
  // before a whole answer arrived. `head_request`: the answer has no body.
  std::optional<Answer> receive(bool head_request = false,
                                std::chrono::milliseconds deadline = std::chrono::seconds(5));
  std::optional<Answer> exchange(std::string_view request) {
    send(request);
    return receive();
  }
  // Reads up to `most` bytes of what comes within the deadline, kept for
  // the next receive(); how many came.
  std::size_t take_some(std::size_t most, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // True when the server closes the connection within the deadline with no
  // further bytes.
  bool closed_by_server(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Sends nothing more (a half close); answers can still be read.
  void finish_sending();
  // Closes abruptly.
  void close();

 private:
  int fd_ = -1;
  std::string pending_;  // bytes read past the last answer
};

}  // namespace vostrek::http::testing
