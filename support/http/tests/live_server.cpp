/*
 * Runs a server on its own threads for a test and talks to it over a blocking socket. LiveServer
 * binds a free loopback port, and its threads drive the io_context until the destructor stops it.
 * RawClient sends raw text, such as request_text builds, and parses answers with Beast. Bytes that
 * arrive beyond one answer wait in pending_, which receive, take_some and closed_by_server share,
 * so several answers can be read in turn from one connection.
 */
#include "support/http/tests/live_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vostrek::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The work guard keeps run() from returning while the server is idle. The acceptor already listens
// once constructed, so a client can connect as soon as the constructor returns. The port must be
// read before the acceptor is moved into the server.
LiveServer::LiveServer(Router router, ServerOptions options, int threads) : work_(io_.get_executor()) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_unique<Server>(io_.get_executor(), std::move(acceptor), std::move(router), std::move(options));
  server_->start();
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

bool LiveServer::shut_down(std::chrono::milliseconds timeout) {
  server_->shutdown();
  // The wait runs as a coroutine on the server's threads while the caller blocks on the future.
  // Don't call this from one of those threads: with a single thread nothing would be left to
  // finish the wait.
  auto done = asio::co_spawn(io_, server_->wait_closed(timeout), asio::use_future);
  return done.get();
}

LiveServer::~LiveServer() {
  // Must come first, while the threads still run the loop, or the future would never be ready. The
  // joins come after stop(), which makes run() return; a std::thread destroyed while joinable ends
  // the program.
  shut_down(std::chrono::seconds(5));
  server_.reset();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  // POST and PUT state a length even for an empty body, as "Content-Length: 0". Other methods
  // leave the header out when there is no body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection does not throw: fd_ goes back to -1 and connected() tells the test.
  // Failure to create the socket does throw.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor follows an explicit close(); the
  // descriptor number may belong to something else by then.
  fd_ = -1;
}

void RawClient::finish_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server closed; the next receive tells
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

namespace {

// Reads what is there within the deadline; 0 on close, -1 on timeout or
// failure.
ssize_t read_some(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.4ms left counts as none. A negative timeout would make poll()
  // wait without end.
  if (left.count() <= 0) return -1;
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return -1;
  const ssize_t got = ::recv(fd, into, size, 0);
  return got;
}

}  // namespace

std::optional<Answer> RawClient::receive(bool head_request, std::chrono::milliseconds deadline_after) {
  namespace bhttp = boost::beast::http;
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  // Without eager, put() stops after the head and leaves the body for another call.
  parser.eager(true);
  // An answer to HEAD may state a Content-Length with no body behind it; the parser would wait for
  // bytes that never come.
  if (head_request) parser.skip(true);
  std::string data = std::move(pending_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  pending_.clear();
  char chunk[64 * 1024];
  bool closed = false;
  while (true) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (!data.empty()) {
      used = parser.put(asio::buffer(data), ec);
      data.erase(0, used);
    }
    // need_more just means that the message is incomplete; unused bytes stay in data and the next
    // read is appended to them.
    if (ec && ec != bhttp::error::need_more) return std::nullopt;
    if (parser.is_done()) break;
    if (closed) {
      if (!parser.got_some()) return std::nullopt;
      // Without a length or chunks, the close itself ends the body, and put_eof completes the
      // answer. A body short of its Content-Length fails here instead.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
    const ssize_t got = read_some(fd_, chunk, sizeof chunk, deadline);
    if (got < 0) return std::nullopt;
    if (got == 0) {
      closed = true;
      continue;
    }
    data.append(chunk, static_cast<std::size_t>(got));
  }
  // Whatever follows this answer is the start of the next one.
  pending_ = std::move(data);
  auto& message = parser.get();
  Answer answer;
  answer.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a name repeats, the last value replaces the earlier ones.
    answer.headers[name] = std::string(field.value());
  }
  answer.body = message.body();
  answer.keep_alive = message.keep_alive();
  return answer;
}

std::size_t RawClient::take_some(std::size_t most, std::chrono::milliseconds deadline_after) {
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  std::size_t taken = 0;
  char chunk[64 * 1024];
  while (taken < most) {
    // Never asks for more than is still wanted: for most = 100000 the first read takes up to 65536
    // bytes, and if it gets them the next takes up to 34464.
    const ssize_t got = read_some(fd_, chunk, std::min(sizeof chunk, most - taken), deadline);
    if (got <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(got));
    taken += static_cast<std::size_t>(got);
  }
  return taken;
}

bool RawClient::closed_by_server(std::chrono::milliseconds deadline_after) {
  // Bytes kept from an earlier read mean that the server did send something more.
  if (!pending_.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  char chunk[1024];
  const ssize_t got = read_some(fd_, chunk, sizeof chunk, deadline);
  if (got > 0) pending_.append(chunk, static_cast<std::size_t>(got));
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace vostrek::http::testing
