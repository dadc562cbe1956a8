// The client's kept connections: reuse across requests, copies and event
// loops, callers at once on several threads, answers that end their
// connection, servers that close a kept one, and exchanges that fail midway.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http/client.h"
#include "testing/coroutines.h"
#include "testing/eventually.h"

namespace vostrek::http {
namespace client_pool_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a plan tells PlannedServer to do with one request. serve() applies it in a fixed order:
// wait out the delay, write the bytes if there are some, then act on `then`.
struct Reply {
  // `keep` reads the next request from the same socket, `close` shuts the socket once the bytes
  // are out, and `hold` leaves it open and silent, so the client has to give up by itself.
  enum class Then { keep, close, hold };
  std::string bytes;  // empty: no answer
  Then then = Then::keep;
  std::chrono::milliseconds delay{0};
};

// The n-th request (from 1) on the c-th connection (from 1).
struct Arrival {
  std::size_t connection = 0;
  std::size_t request = 0;
  std::string method;
  std::string target;
  // Empty when the request carried no Connection header, which in HTTP/1.1 means the connection
  // may persist.
  std::string connection_header;
};

// `extra_headers` is pasted in directly after the status line, so each header in it must bring its
// own CRLF, as in "Connection: close\r\n". Content-Length is taken from the body: "ok" gives 2.
std::string answer_text(std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", extra_headers, body.size(), body);
}

// Keep-alive by default; each answer tells where it was served: "c1 r2 /x".
Reply where_served(const Arrival& arrival) {
  return {answer_text(fmt::format("c{} r{} {}", arrival.connection, arrival.request, arrival.target))};
}

// Serves every connection's requests in turn, as its plan says, and counts
// the connections it accepted and closed.
class PlannedServer {
 public:
  using Plan = std::function<Reply(const Arrival&)>;

  // The accept loop is spawned before the thread starts, because run() returns at once on a
  // context without work. The acceptor already listens by then, being a member with an
  // initializer, so a client may connect as soon as the constructor returns.
  explicit PlannedServer(Plan plan = where_served) : plan_(std::move(plan)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop always has an accept pending, so run() would not return by itself: stop() has
  // to come before join(). Coroutines still suspended, such as a held connection, are destroyed
  // along with io_.
  ~PlannedServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The ten seconds keep a stuck exchange from hanging the whole test; cases that need another
  // deadline change the field afterwards.
  ClientRequest request(std::string method, std::string target) const {
    ClientRequest request;
    request.method = std::move(method);
    request.port = port_;
    request.target = std::move(target);
    request.timeout = 10s;
    return request;
  }
  std::size_t accepted() const { return accepted_; }
  std::size_t closed() const { return closed_; }
  // Returns a copy taken under the lock, since the server's thread may append while a test looks
  // at the list.
  std::vector<Arrival> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Runs one connection from accept to close. The coroutine owns the socket and leaves the loop on
  // a failed read (usually the client closing), a failed write, or a reply that ends the
  // connection; every one of these paths reaches the count at the bottom.
  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    // Lives across the loop because a read may take in more than one message's bytes; what is left
    // over belongs to the next request.
    boost::beast::flat_buffer buffer;
    for (std::size_t number = 1;; ++number) {
      bhttp::request<bhttp::string_body> message;
      // as_tuple delivers the error as a value, so a client that disconnects leads to the break
      // below instead of an exception that would skip the closing steps.
      auto reading = bhttp::async_read(socket, buffer, message, asio::as_tuple(asio::use_awaitable));
      auto [error, read] = co_await std::move(reading);
      if (error) break;
      Arrival arrival{connection, number, std::string(message.method_string()), std::string(message.target()),
                      std::string(message[bhttp::field::connection])};
      {
        // Recorded before the answer is written, so a test that holds an answer is sure to find
        // its request in arrivals(). The lock's scope ends before the plan runs and before the
        // coroutine can suspend.
        std::lock_guard lock(mutex_);
        arrivals_.push_back(arrival);
      }
      // The plan runs on the server's thread, so whatever it captures by reference must outlive
      // the server. The reply stays in the coroutine's frame because the write below only refers
      // to its bytes.
      const Reply reply = plan_(arrival);
      if (reply.delay.count() > 0) {
        asio::steady_timer wait(io_, reply.delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Empty bytes with `close` show the client a connection that ends without a single byte of
      // answer.
      if (!reply.bytes.empty()) {
        auto writing = asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
        auto [write_error, written] = co_await std::move(writing);
        if (write_error) break;
      }
      if (reply.then == Reply::Then::close) break;
      if (reply.then == Reply::Then::hold) {
        // Far longer than a test runs; in practice the wait ends when the server is destroyed.
        asio::steady_timer forever(io_, 24h);
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
    }
    // The peer may be gone already, in which case shutdown reports an error that doesn't matter
    // here.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Counted after the close, so a test that sees the number rise knows the socket is already
    // closed on this side.
    ++closed_;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [error, socket] = co_await std::move(accepting);
      if (error) co_return;
      // The increment happens before the connection is served, which numbers connections from 1 in
      // accept order and makes accepted() include a connection before its first answer goes out.
      asio::co_spawn(io_, serve(std::move(socket), ++accepted_), asio::detached);
    }
  }

  Plan plan_;
  // The order of these members matters: the acceptor needs the context, and the port can be read
  // only once the acceptor is bound.
  asio::io_context io_;
  // Port 0 lets the system pick a free port, so several servers can run side by side.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

using Result = std::expected<ClientResponse, ClientError>;

// Each request in turn on one fresh event loop.
std::vector<Result> send_in_turn(const Client& client, std::vector<ClientRequest> requests) {
  // This loop is gone when the function returns while the client lives on, so calling twice with
  // one client also tests that a kept connection outlives the loop it was used on.
  asio::io_context io;
  std::vector<Result> results;
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
    // Each answer is awaited before the next request starts, so results line up with requests by
    // index and an earlier connection can be free for reuse.
    for (auto& request : requests) {
      auto sending = client.send(std::move(request));
      results.push_back(co_await std::move(sending));
    }
  });
  io.run();
  return results;
}

Result send_one(const Client& client, ClientRequest request) {
  std::vector<ClientRequest> one;
  one.push_back(std::move(request));
  return std::move(send_in_turn(client, std::move(one)).front());
}

// Puts a failure's message where the body would be, so a failed comparison prints why the request
// failed.
std::string body_of(const Result& result) { return result ? result->body : "error: " + result.error().message; }

// The bodies prove the reuse: "c1 r3 /c" can only come from the third request on the server's
// first connection, although a request to the other server went in between.
TEST(HttpClientPool, RequestsInTurnShareOneConnectionAcrossCopiesAndLoops) {
  PlannedServer server;
  PlannedServer other;
  const Client client;
  auto post = server.request("POST", "/b");
  post.body = "payload";
  const auto results = send_in_turn(
      client, {server.request("GET", "/a"), post, other.request("GET", "/x"), server.request("GET", "/c")});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(body_of(results[0]), "c1 r1 /a");
  EXPECT_EQ(body_of(results[1]), "c1 r2 /b");
  EXPECT_EQ(body_of(results[2]), "c1 r1 /x");  // another port, its own connection
  EXPECT_EQ(body_of(results[3]), "c1 r3 /c");

  // A copy shares the kept connections, on another loop and blocking too.
  const Client copy = client;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(body_of(send_one(copy, server.request("GET", "/d"))), "c1 r4 /d");
  EXPECT_EQ(body_of(copy.send_blocking(server.request("GET", "/e"))), "c1 r5 /e");
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(other.accepted(), 1u);
  // One kept connection for each of the two servers.
  EXPECT_EQ(client.idle_connections(), 2u);
  EXPECT_EQ(server.arrivals().back().connection_header, "");

  // A client of its own has connections of its own.
  const Client separate;
  EXPECT_EQ(body_of(send_one(separate, server.request("GET", "/f"))), "c2 r1 /f");
}

// Sixteen coroutines send 25 requests each, every one with a target of its own, on a loop run by
// four threads. The server echoes the target, so an answer handed to the wrong caller shows up in
// `wrong`.
TEST(HttpClientPool, CallersOnSeveralThreadsEachGetTheirOwnAnswer) {
  PlannedServer server;
  const Client client;
  constexpr int callers = 16;
  constexpr int rounds = 25;
  asio::io_context io;
  std::mutex mutex;
  std::vector<std::string> wrong;
  int done = 0;
  for (int caller = 0; caller < callers; ++caller) {
    vostrek::testing::spawn(io, [&, caller]() -> asio::awaitable<void> {
      for (int round = 0; round < rounds; ++round) {
        const std::string target = fmt::format("/caller/{}/{}", caller, round);
        auto sending = client.send(server.request("GET", target));
        const auto result = co_await std::move(sending);
        const std::string body = body_of(result);
        // Taken only after the await: a coroutine may resume on another thread, and a mutex must
        // be unlocked by the thread that locked it.
        std::lock_guard lock(mutex);
        if (!body.ends_with(" " + target)) wrong.push_back(target + " got " + body);
      }
      std::lock_guard lock(mutex);
      ++done;
    });
  }
  std::vector<std::thread> threads;
  // The callers are spawned before these threads start, or run() could find no work and return.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(done, callers);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  EXPECT_EQ(server.arrivals().size(), std::size_t{callers * rounds});
  // Never more connections than callers at once, and all of them kept.
  EXPECT_LE(server.accepted(), std::size_t{callers});
  // This also needs the client's default idle limit to be at least the number of connections
  // opened, which can reach 16.
  EXPECT_EQ(client.idle_connections(), server.accepted());
}

TEST(HttpClientPool, OnlyAnAnswerThatLeavesItsConnectionCleanKeepsIt) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    bool kept;
  };
  // A HEAD answer may announce a length but never carries a body, so its connection is free after
  // the head. HTTP/1.0 closes unless keep-alive is stated. Surplus bytes would be read as the
  // start of the next answer, and a body without a length ends only with the connection.
  const Case cases[] = {
      {"length", "GET", {answer_text("ok")}, true},
      {"chunked", "GET", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, true},
      {"head without body", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, true},
      {"error status", "GET", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}, true},
      {"1.0 with keep-alive",
       "GET",
       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
       true},
      // The server leaves these open; reusing them would be wrong all the same.
      {"close announced", "GET", {answer_text("ok", "Connection: close\r\n")}, false},
      {"1.0", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false},
      {"bytes after the answer", "GET", {answer_text("ok") + "HTTP/1.1 200 OK\r\n"}, false},
      {"body until the close", "GET", {"HTTP/1.1 200 OK\r\n\r\nok", Reply::Then::close}, false},
  };
  for (const auto& c : cases) {
    // Only the very first request gets the case's reply. The second is answered with its place:
    // "c1 r2" if the connection was reused, "c2 r1" if a new one was opened.
    PlannedServer server([&](const Arrival& arrival) {
      return arrival.connection == 1 && arrival.request == 1 ? c.reply : where_served(arrival);
    });
    const Client client;
    const auto first = send_one(client, server.request(c.method, "/first"));
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().message;
    EXPECT_EQ(client.idle_connections(), c.kept ? 1u : 0u) << c.name;
    const auto second = send_one(client, server.request("GET", "/second"));
    EXPECT_EQ(body_of(second), c.kept ? "c1 r2 /second" : "c2 r1 /second") << c.name;
  }
}

TEST(HttpClientPool, ClientOrRequestThatAsksForCloseGetsIt) {
  PlannedServer server;
  // The server would keep these connections open, so the new one for /b is the client's doing; it
  // also announces this by sending "Connection: close" itself.
  const Client fresh_each_time(ClientOptions{.reuse_connections = false});
  const auto results = send_in_turn(fresh_each_time, {server.request("GET", "/a"), server.request("GET", "/b")});
  EXPECT_EQ(body_of(results[0]), "c1 r1 /a");
  EXPECT_EQ(body_of(results[1]), "c2 r1 /b");
  EXPECT_EQ(server.arrivals()[0].connection_header, "close");
  EXPECT_EQ(fresh_each_time.idle_connections(), 0u);

  const Client client;
  auto closing = server.request("GET", "/c");
  // The header on a single request has the same effect on a client that otherwise keeps
  // connections.
  closing.headers = {{"Connection", "close"}};
  EXPECT_EQ(body_of(send_one(client, closing)), "c3 r1 /c");
  EXPECT_EQ(server.arrivals().back().connection_header, "close");
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(HttpClientPool, KeptConnectionTheServerClosedIsNotUsed) {
  for (const std::string method : {"GET", "POST"}) {
    PlannedServer server([](const Arrival& arrival) {
      auto reply = where_served(arrival);
      reply.then = Reply::Then::close;  // without a word about it in the answer
      return reply;
    });
    const Client client;
    EXPECT_EQ(body_of(send_one(client, server.request(method, "/a"))), "c1 r1 /a") << method;
    // Without this wait the second request could go out before the server's close, which is the
    // different situation the next test covers. POST is included because it is not retried there,
    // so its success here means the dead connection was noticed before sending.
    ASSERT_TRUE(vostrek::testing::eventually([&] { return server.closed() == 1; })) << method;
    EXPECT_EQ(body_of(send_one(client, server.request(method, "/b"))), "c2 r1 /b") << method;
    EXPECT_EQ(server.arrivals().size(), 2u) << method;
  }
}

TEST(HttpClientPool, KeptConnectionClosedUnderARequestIsRetriedOnlyWhenThatIsSafe) {
  // The server reads the request and closes without answering, so the client can't know whether it
  // was acted on. Repeating is harmless only for idempotent methods: GET, HEAD, DELETE and PUT,
  // but not POST.
  const Reply unanswered{"", Reply::Then::close};
  const Reply begun{"HTTP/1.1 200 OK\r\nContent-", Reply::Then::close};
  struct Case {
    std::string method;
    Reply reply;  // to the second request on the first connection
    bool retried;
  };
  const Case cases[] = {
      {"GET", unanswered, true},   {"HEAD", unanswered, true}, {"DELETE", unanswered, true}, {"PUT", unanswered, true},
      {"POST", unanswered, false}, {"GET", begun, false},  // the answer had begun: the server took the request
  };
  for (const auto& c : cases) {
    PlannedServer server([&](const Arrival& arrival) {
      return arrival.connection == 1 && arrival.request == 2 ? c.reply : where_served(arrival);
    });
    const Client client;
    const auto results = send_in_turn(client, {server.request("GET", "/a"), server.request(c.method, "/b")});
    ASSERT_TRUE(results[0].has_value()) << c.method;
    if (c.retried) {
      ASSERT_TRUE(results[1].has_value()) << c.method << ": " << results[1].error().message;
      // A HEAD answer has no body to name its connection; for it the count of arrivals below has
      // to show the retry.
      if (c.method != "HEAD") {
        EXPECT_EQ(results[1]->body, "c2 r1 /b") << c.method;
      }
      // Three arrivals: /a and /b on the first connection, then /b again on the second.
      EXPECT_EQ(server.arrivals().size(), 3u) << c.method;
    } else {
      ASSERT_FALSE(results[1].has_value()) << c.method;
      EXPECT_EQ(results[1].error().kind, ClientError::Kind::protocol) << c.method;
      EXPECT_EQ(server.arrivals().size(), 2u) << c.method;  // never sent twice
    }
  }

  // A new connection closed the same way is not retried, whatever the method.
  PlannedServer closing([](const Arrival&) { return Reply{"", Reply::Then::close}; });
  const auto answer = send_one(Client{}, closing.request("GET", "/a"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::protocol);
  EXPECT_EQ(closing.arrivals().size(), 1u);
}

TEST(HttpClientPool, ExchangeThatFailsMidwayLeavesNoConnectionBehind) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    Reply reply;
    std::function<Result(const Client&, ClientRequest)> send;
  };
  const auto with_timeout = [](const Client& client, ClientRequest request) {
    request.timeout = 100ms;
    return send_one(client, std::move(request));
  };
  // The answer's body is ten bytes, so a limit of 4 fails the exchange with a well-formed answer.
  const auto with_body_limit = [](const Client& client, ClientRequest request) {
    request.body_limit = 4;
    return send_one(client, std::move(request));
  };
  // Abandons the request from outside: when the timer completes first, operator|| cancels the
  // send. The request's own timeout is removed so that nothing else can end it.
  const auto losing_a_race = [](const Client& client, ClientRequest request) -> Result {
    request.timeout.reset();
    asio::io_context io;
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io, 100ms);
      auto race = client.send(std::move(request)) || timer.async_wait(asio::use_awaitable);
      co_await std::move(race);
    });
    io.run();
    // A fixed error, since the race yields no result of its own; for this case the checks on idle
    // connections and the next request carry the meaning.
    return std::unexpected(ClientError{ClientError::Kind::timeout, "abandoned"});
  };
  const Case cases[] = {
      {"deadline while the body is read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::hold},
       with_timeout},
      {"deadline before the head", {"", Reply::Then::hold}, with_timeout},
      {"body over the limit", {answer_text("0123456789")}, with_body_limit},
      {"race lost", {"", Reply::Then::hold}, losing_a_race},
  };
  for (const auto& c : cases) {
    PlannedServer server([&](const Arrival& arrival) {
      return arrival.connection == 1 && arrival.request == 1 ? c.reply : where_served(arrival);
    });
    const Client client;
    const auto failed = c.send(client, server.request("GET", "/first"));
    EXPECT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(client.idle_connections(), 0u) << c.name;
    // Answered on a second connection: the first may still hold part of the old answer, which a
    // reuse would mistake for the new one.
    EXPECT_EQ(body_of(send_one(client, server.request("GET", "/next"))), "c2 r1 /next") << c.name;
  }
}

TEST(HttpClientPool, IdleConnectionsAreBoundedInNumberAndAge) {
  // Five callers started together all find no kept connection and open
  // five; two are kept.
  PlannedServer server;
  const Client client(ClientOptions{.max_idle_per_host = 2});
  asio::io_context io;
  int answered = 0;
  for (int caller = 0; caller < 5; ++caller) {
    vostrek::testing::spawn(io, [&, caller]() -> asio::awaitable<void> {
      auto sending = client.send(server.request("GET", fmt::format("/{}", caller)));
      auto result = co_await std::move(sending);
      // Needs no lock, because a single thread runs this loop.
      if (result) ++answered;
    });
  }
  io.run();
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(server.accepted(), 5u);
  EXPECT_EQ(client.idle_connections(), 2u);

  // Past the idle time-out a kept connection is closed, not used.
  PlannedServer aged;
  // With a limit of zero a connection is too old as soon as it is kept, so the test needs no
  // sleep.
  const Client forgetful(ClientOptions{.idle_timeout = std::chrono::steady_clock::duration::zero()});
  const auto results = send_in_turn(forgetful, {aged.request("GET", "/a"), aged.request("GET", "/b")});
  EXPECT_EQ(body_of(results[1]), "c2 r1 /b");
  // The server notices the close on its own thread, some time after the client's call has
  // returned, hence the polling.
  EXPECT_TRUE(vostrek::testing::eventually([&] { return aged.closed() == 1; }));
}

}  // namespace client_pool_test
}  // namespace vostrek::http
