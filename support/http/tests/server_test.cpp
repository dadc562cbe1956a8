// The connection life of the server: keep-alive, clients that leave while
// their handler runs, faults in handlers and graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/async/semaphore.h"
#include "support/http/extract.h"
#include "support/http/tests/live_server.h"
#include "testing/coroutines.h"
#include "testing/eventually.h"

namespace vostrek::http {
namespace server_test {

using vostrek::testing::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LiveServer;
using testing::RawClient;
using testing::request_text;

// A fixed two-byte answer: the tests below use it to show that a connection or the server still
// works, and HEAD relies on its length.
asio::awaitable<Response> health(Request&) { co_return Response::text(200, "ok"); }

// Answers with the body it was sent. A body that can't be read gives an error carrying its own
// response, which is returned as it is, so a refusal reaches the client without a throw.
asio::awaitable<Response> echo(Request& request) {
  auto body = read_raw_body(request);
  if (!body) co_return body.error().response();
  co_return Response::text(200, std::string(*body));
}

// One client carries every request here. The 404 sits between two good requests on purpose: an
// unknown path must cost the client its answer, not its connection.
TEST(ServerConnections, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.get("/health", health);
  router.post("/echo", echo);
  LiveServer live(std::move(router));
  RawClient client(live.port());

  auto first = client.exchange(request_text("GET", "/health"));
  auto second = client.exchange(request_text("POST", "/echo", {}, "hello"));
  auto missing = client.exchange(request_text("GET", "/missing"));
  auto third = client.exchange(request_text("POST", "/echo", {}, "again"));
  ASSERT_TRUE(first && second && missing && third);
  EXPECT_EQ(first->body, "ok");
  EXPECT_EQ(second->body, "hello");
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(third->body, "again");
  EXPECT_TRUE(third->keep_alive);
  // The count is taken after four exchanges, so a server that opened or kept more than one
  // connection for them would show here.
  EXPECT_EQ(live.server().open_connections(), 1u);

  // Pipelined: both answers come back in order.
  client.send(request_text("POST", "/echo", {}, "one") + request_text("POST", "/echo", {}, "two"));
  // Both requests left in a single send, so each answer needs its own receive; the bodies differ
  // so that swapped answers would be noticed.
  auto one = client.receive();
  auto two = client.receive();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "one");
  EXPECT_EQ(two->body, "two");

  // A client asking to close gets its answer, then the close.
  auto last = client.exchange(request_text("GET", "/health", {{"Connection", "close"}}));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(ServerConnections, Http10ClosesUnlessAskedToKeepAlive) {
  Router router;
  router.get("/health", health);
  LiveServer live(std::move(router));
  RawClient client(live.port());
  // HTTP/1.0 connections are not persistent by default and the request carries no Connection
  // header, so the server has to close by itself after the answer.
  auto answer = client.exchange("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(client.closed_by_server());
}

TEST(ServerConnections, HeadRunsTheGetHandlerWithoutTheBody) {
  Router router;
  router.get("/health", health);
  LiveServer live(std::move(router));
  RawClient client(live.port());
  client.send(request_text("HEAD", "/health"));
  // The client must be told that this answers a HEAD: the head declares two bytes that never
  // follow, and a plain receive would wait for them.
  auto answer = client.receive(/*head_request=*/true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  // The length is that of the "ok" a GET would have sent, which shows that the handler ran and
  // only its body was left out.
  EXPECT_EQ(answer->header("content-length"), "2");
  EXPECT_EQ(answer->body, "");
  // Nothing but the head was sent: the next answer parses cleanly.
  auto next = client.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST(ServerConnections, ExpectContinueGetsAnInterimAnswer) {
  Router router;
  router.post("/echo", echo);
  LiveServer live(std::move(router));
  RawClient client(live.port());
  // Only the head goes out, declaring the five bytes of "hello". A server that waited for the body
  // before its interim answer would leave both sides waiting for each other.
  client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.receive();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  client.send("hello");
  auto answer = client.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello");
}

TEST(ServerConnections, MalformedRequestIsRefusedAndClosed) {
  Router router;
  router.get("/health", health);
  LiveServer live(std::move(router));
  RawClient client(live.port());
  // The second line has no colon, so it is no header field. After such a head the start of a next
  // request can't be relied on, hence the close along with the 400.
  auto answer = client.exchange("GET /health HTTP/1.1\r\nBad Header\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400u);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(ServerConnections, BodyBeyondTheDiscardLimitIsRefusedAndClosed) {
  Router router;
  router.post("/echo", echo);
  ServerOptions options;
  // The limit is 64 KiB and the body below is 1 MiB, sixteen times as much, so the request is
  // refused with a 413 rather than echoed.
  options.discard_limit = 64 * 1024;
  LiveServer live(std::move(router), std::move(options));
  RawClient client(live.port());
  auto answer = client.exchange(request_text("POST", "/echo", {}, std::string(1024 * 1024, 'x')));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 413u);
  EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(answer->keep_alive);
  EXPECT_TRUE(client.closed_by_server());
}

TEST(ServerConnections, ALargeBodyIsAdmittedBeforeItIsRead) {
  // Counts handler runs, to tell an answer given by the admission check from one given by the
  // handler. It is atomic because handlers may run on another thread than the test, and it is
  // declared before the server so that it outlives it.
  std::atomic<int> handled = 0;
  Router router;
  auto upload = [&handled](Request& request) -> asio::awaitable<Response> {
    ++handled;
    auto body = read_raw_body(request);
    if (!body) co_return body.error().response();
    co_return Response::text(200, std::to_string(body->size()));
  };
  RouteOptions options;
  // 8 MiB leaves room for the 3 MiB body below, so that in these cases only the admission check
  // can refuse it.
  options.body_limit = 8 * 1024 * 1024;
  // An empty result lets the body be read; a response is sent in its place. The check uses the
  // path parameter as well as a header, so the route must already be matched when it runs. The
  // parameter is dereferenced without a test because the route's pattern always has an id.
  options.admit_large_body = [](const Request& request) -> std::optional<Response> {
    if (request.header("authorization") == "Bearer yes" && request.param("id")->value == "7") return std::nullopt;
    return Response::text(401, "who are you");
  };
  router.post("/uploads/{id}", upload, options);
  LiveServer live(std::move(router));
  const std::string large(3 * 1024 * 1024, 'x');
  {
    SCOPED_TRACE("a declared length past the default, no credentials: answered from the head alone");
    RawClient client(live.port());
    const std::string text = request_text("POST", "/uploads/7", {{"Content-Type", "text/plain"}}, large);
    // The text is cut just after the blank line; the 4 keeps the "\r\n\r\n" itself. The server
    // sees a declared length of 3 MiB and no body byte, so an answer can only come from the head.
    client.send(text.substr(0, text.find("\r\n\r\n") + 4));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401u);
    EXPECT_FALSE(answer->keep_alive);
  }
  {
    SCOPED_TRACE("a chunked body, no credentials");
    RawClient client(live.port());
    // A chunked body declares no length, so it can't be known to fit the default limit and has to
    // pass the check too. No chunk is ever sent, so the 401 can't depend on one.
    auto answer = client.exchange("POST /uploads/7 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401u);
  }
  EXPECT_EQ(handled.load(), 0);
  {
    SCOPED_TRACE("credentials: the body is read and handled");
    RawClient client(live.port());
    auto answer = client.exchange(request_text("POST", "/uploads/7", {{"Authorization", "Bearer yes"}}, large));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, std::to_string(large.size()));
  }
  {
    SCOPED_TRACE("a body within the default limit goes to the handler first");
    RawClient client(live.port());
    // This request has no credentials either, yet it gets a 200: for a small declared body the
    // admission check is not what decides, and a handler that needs credentials must check them
    // itself.
    auto answer = client.exchange(request_text("POST", "/uploads/7", {}, "small"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "5");
  }
  // The two runs are the upload with credentials and the small body; the two refusals added none.
  EXPECT_EQ(handled.load(), 2);
}

// What an answer holds is given back once its bytes are written, or once
// its client is gone while they wait: not when the handler returns.
TEST(ServerConnections, AnAnswersHoldingIsReleasedOnceItIsWrittenOrItsClientIsGone) {
  // Shared, because the deleter below keeps its own copy: the counter stays valid however late the
  // server drops the response.
  auto released = std::make_shared<std::atomic<int>>(0);
  // Far more than the sockets' buffers take while nobody reads.
  const std::string large(16 * 1024 * 1024, 'x');
  Router router;
  router.get("/large", [&](Request&) -> asio::awaitable<Response> {
    Response response = Response::text(200, large);
    // A shared_ptr made from a null pointer and a deleter still owns something: the deleter runs
    // once, with null, when the last copy goes. The count therefore rises from 0 to 1 exactly when
    // the server lets go of the response's holding.
    response.held_until_sent = std::shared_ptr<void>(nullptr, [released](void*) { ++*released; });
    co_return response;
  });
  router.get("/health", health);
  LiveServer live(std::move(router));
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a client that reads" : "a client that leaves unread");
    // The reset can't race with the turn before, which waited for its own release before it ended.
    released->store(0);
    RawClient client(live.port());
    client.send(request_text("GET", "/large"));
    // The handler has long returned; the answer waits on the client.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(released->load(), 0);
    if (reads) {
      auto answer = client.receive(false, 20s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body.size(), large.size());
    } else {
      client.close();
    }
    // Polled, because the server lets go on its own side, possibly a moment after the client has
    // its last byte or has closed.
    EXPECT_TRUE(eventually([&] { return released->load() == 1; }));
  }
  RawClient other(live.port());
  auto answer = other.exchange(request_text("GET", "/health"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");
}

// A route whose answer keeps one of two places until it is written, as an
// export's does: a client that stops reading loses its answer once the
// write has moved nothing for the write stall, and gives its place back; a
// client that reads slowly keeps its answer however long it takes.
TEST(ServerConnections, AWriteThatMovesNothingForTheStallIsCutAndGivesBackItsPlace) {
  auto places = std::make_shared<async::AsyncSemaphore>(2);
  const std::string large(16 * 1024 * 1024, 'x');
  Router router;
  router.get("/held", [&](Request&) -> asio::awaitable<Response> {
    // With both places taken, a third request is suspended here, before it has any response, until
    // one of the earlier answers is dropped.
    auto place = co_await places->acquire();
    Response response = Response::text(200, large);
    // Moving the guard into the response ties the place to the answer's life. Left as a local, it
    // would be released when the handler returned, with the bytes still unsent.
    response.held_until_sent = std::make_shared<async::SemaphoreGuard>(std::move(place));
    co_return response;
  });
  ServerOptions options;
  options.write_stall = 1s;
  // The options are copied, not moved, since the test reads write_stall again below.
  LiveServer live(std::move(router), options);

  RawClient first(live.port());
  RawClient second(live.port());
  first.send(request_text("GET", "/held"));
  second.send(request_text("GET", "/held"));
  // Both places must be gone before the third client asks, or it could get one at once and would
  // wait for nothing.
  ASSERT_TRUE(eventually([&] { return places->available() == 0; }));
  const auto asked = std::chrono::steady_clock::now();
  RawClient third(live.port());
  third.send(request_text("GET", "/held"));
  auto answer = third.receive(false, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), large.size());
  // It waited for the cuts, which came from the stall, not from its asking.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, options.write_stall / 2);
  // Bytes that were already in the sockets' buffers may still arrive, but the answer stays
  // incomplete, which counts as no answer.
  EXPECT_FALSE(first.receive(false, 5s)) << "a client that never read got its whole answer";
  EXPECT_FALSE(second.receive(false, 5s)) << "a client that never read got its whole answer";
  EXPECT_TRUE(eventually([&] { return places->available() == 2; }));

  // Pauses shorter than the stall, three times as long as it in all.
  RawClient slow(live.port());
  slow.send(request_text("GET", "/held"));
  for (int step = 0; step < 8; ++step) {
    // 0.4 s a step against a stall of 1 s; the eight steps make 3.2 s. A limit on the whole write
    // would cut this client, one on the time without progress does not.
    std::this_thread::sleep_for(options.write_stall * 4 / 10);
    EXPECT_GT(slow.take_some(large.size() / 8), 0u);
  }
  // The full length is checked afterwards, so this has to count what take_some already took as
  // part of the same answer.
  answer = slow.receive(false, 20s);
  ASSERT_TRUE(answer) << "a client that kept reading was cut";
  EXPECT_EQ(answer->body.size(), large.size());
}

TEST(ServerConnections, HandlerSeesItsPathTagHeadersAndQuery) {
  Router router;
  router.get(
      "/items/{item_id}/notes/{note}",
      [](Request& request) -> asio::awaitable<Response> {
        // The path is shown as it was sent, with "a%20b" still encoded, while the parameter cut
        // from it is decoded to "a b". The expected answer below holds both forms.
        std::string seen = request.method + " " + request.path + " ? " + request.query;
        seen += " | " + request.params.at(0).name + "=" + request.params.at(0).value;
        seen += " | " + request.params.at(1).name + "=" + request.params.at(1).value;
        // Asked for in lower case but sent as X-TOKEN: header names match whatever their case.
        seen += " | " + std::string(request.header("x-token").value_or("none"));
        // The cast needs exactly the type the route stored, here the int 7; any other type makes
        // any_cast throw.
        seen += " | tag " + std::to_string(std::any_cast<int>(request.route_tag));
        co_return Response::text(200, seen).with_header("X-Seen", "yes");
      },
      RouteOptions{.tag = 7});
  LiveServer live(std::move(router));
  RawClient client(live.port());
  auto answer = client.exchange(request_text("GET", "/items/4/notes/a%20b?x=1&y=2", {{"X-TOKEN", "abc"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /items/4/notes/a%20b ? x=1&y=2 | item_id=4 | note=a b | abc | tag 7");
  EXPECT_EQ(answer->header("x-seen"), "yes");
  EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
}

// A wait bound to the request's cancellation slot ends when the client
// leaves, if the route watches its client (reads); an unwatched route
// (writes) runs to its end. The handler learns it through the operation
// and client_gone().
TEST(ServerConnections, ClientThatLeavesCancelsTheBoundWaitOfAWatchedRoute) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch);
    // A promise can be fulfilled only once, so each turn makes its own pair. They stand before the
    // server, which keeps them alive while its handlers can still use them.
    std::promise<void> started;
    std::promise<std::pair<bool, bool>> finished;  // (aborted, client_gone)
    Router router;
    router.get(
        "/slow-read",
        [&](Request& request) -> asio::awaitable<Response> {
          // 30 s is beyond the test's 5 s of patience, so the watched case can pass only by
          // cancellation. 200 ms runs out by itself, soon after the client has left, and shows
          // that the unwatched wait was not cut short.
          const auto wait = watch ? 30s : 200ms;
          asio::steady_timer timer(co_await asio::this_coro::executor, wait);
          // With as_tuple a cancelled wait returns its error code instead of throwing, so the
          // handler goes on to report what it saw. The slot is taken before started is set, hence
          // before the client can leave.
          auto token =
              asio::bind_cancellation_slot(request.context.cancellation_slot(), asio::as_tuple(asio::use_awaitable));
          started.set_value();
          auto [ec] = co_await timer.async_wait(token);
          finished.set_value({ec == asio::error::operation_aborted, request.context.client_gone()});
          co_return Response::text(200, "too late");
        },
        RouteOptions{.watch_client = watch});
    router.get("/health", health);
    LiveServer live(std::move(router));

    RawClient client(live.port());
    client.send(request_text("GET", "/slow-read"));
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    client.close();
    auto result = finished.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    // Watched gives (true, true), unwatched (false, false): without the watch, even client_gone()
    // stays false although the client has closed.
    EXPECT_EQ(result.get(), std::make_pair(watch, watch));
    EXPECT_TRUE(eventually([&] { return live.server().open_connections() == 0; }));

    // The server goes on serving others.
    RawClient other(live.port());
    auto answer = other.exchange(request_text("GET", "/health"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
  }
}

// A read that the request's slot cancels; counts the cancellations.
asio::awaitable<void> cancellable_read(RequestContext context, std::shared_ptr<std::atomic<int>> aborted) {
  // The context and the counter are taken by value, so they live in the coroutine's own frame; the
  // detached run below may not lean on the handler's variables.
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  auto token = asio::bind_cancellation_slot(context.cancellation_slot(), asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await timer.async_wait(token);
  if (ec == asio::error::operation_aborted) ++*aborted;
}

// Several operations of one request each take a slot; all are cancelled,
// also in a task the handler spawned (the way a search runs).
TEST(ServerConnections, EverySlotTakenIsCancelled) {
  auto aborted = std::make_shared<std::atomic<int>>(0);
  std::promise<void> started;
  Router router;
  router.get(
      "/two-reads",
      [&](Request& request) -> asio::awaitable<Response> {
        auto executor = co_await asio::this_coro::executor;
        // This read runs beside the handler's own. An Asio signal's slot holds one handler and a
        // later one replaces it, so if both reads were given the same slot only one would be
        // cancelled and the count would stop at 1.
        asio::co_spawn(executor, cancellable_read(request.context, aborted), asio::detached);
        started.set_value();
        co_await cancellable_read(request.context, aborted);
        co_return Response::empty(204);
      },
      RouteOptions{.watch_client = true});
  LiveServer live(std::move(router));
  RawClient client(live.port());
  client.send(request_text("GET", "/two-reads"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // started is set before the handler's own read begins, and perhaps before the spawned one does.
  // The pause gives both time to bind their slots before the client leaves.
  std::this_thread::sleep_for(20ms);
  client.close();
  EXPECT_TRUE(eventually([&] { return aborted->load() == 2; }));
}

TEST(ServerConnections, ClientThatStaysIsNotReportedGone) {
  Router router;
  router.get(
      "/wait",
      [](Request& request) -> asio::awaitable<Response> {
        // The pause leaves the watch time to run against a client that is connected but silent,
        // which must not be taken for one that left.
        co_await vostrek::testing::sleep_for(100ms);
        co_return Response::text(200, request.context.client_gone() ? "gone" : "here");
      },
      RouteOptions{.watch_client = true});
  LiveServer live(std::move(router));
  RawClient client(live.port());
  auto answer = client.exchange(request_text("GET", "/wait"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "here");
}

TEST(ServerConnections, FaultInAHandlerEndsOnlyItsConnection) {
  for (const bool answer_faults : {false, true}) {
    SCOPED_TRACE(answer_faults);
    std::atomic<int> reported = 0;
    Router router;
    router.get("/boom", [](Request&) -> asio::awaitable<Response> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
      // the exception comes out where the server awaits the handler.
      throw std::logic_error("impossible state");
      co_return Response::empty(200);
    });
    router.get("/health", health);
    ServerOptions options;
    options.answer_faults = answer_faults;
    options.on_handler_fault = [&](std::exception_ptr) { ++reported; };
    LiveServer live(std::move(router), std::move(options));

    RawClient bystander(live.port());
    // This connection is open and used before the fault, so its second exchange below shows that
    // it survived, not merely that new ones are accepted.
    ASSERT_TRUE(bystander.exchange(request_text("GET", "/health")));
    RawClient client(live.port());
    auto answer = client.exchange(request_text("GET", "/boom"));
    if (answer_faults) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 500u);
      EXPECT_FALSE(answer->keep_alive);
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_TRUE(client.closed_by_server());
    // Read without polling: the fault has to be reported before the client can see the close.
    EXPECT_EQ(reported.load(), 1);
    auto still = bystander.exchange(request_text("GET", "/health"));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->body, "ok");
  }
}

TEST(ServerShutdown, InFlightRequestCompletesIdleConnectionsCloseNewOnesAreRefused) {
  std::promise<void> started;
  Router router;
  router.get("/slow", [&](Request&) -> asio::awaitable<Response> {
    started.set_value();
    co_await vostrek::testing::sleep_for(300ms);
    co_return Response::text(200, "done");
  });
  router.get("/health", health);
  LiveServer live(std::move(router));

  RawClient idle(live.port());
  ASSERT_TRUE(idle.exchange(request_text("GET", "/health")));
  RawClient silent(live.port());  // connected, never sent a byte
  RawClient busy(live.port());
  busy.send(request_text("GET", "/slow"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // The silent client has sent nothing, and a connect can succeed before the server accepts it.
  // Only the count shows that all three are really the server's when the shutdown starts.
  ASSERT_TRUE(eventually([&] { return live.server().open_connections() == 3; }));

  live.server().shutdown();

  EXPECT_TRUE(idle.closed_by_server(2s));
  EXPECT_TRUE(silent.closed_by_server(2s));
  auto answer = busy.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "done");
  // The request asked for no close; the shutdown turns the answer into the connection's last.
  EXPECT_FALSE(answer->keep_alive);
  EXPECT_TRUE(busy.closed_by_server(2s));
  // Each try makes a new client, since the listening socket may close a little after shutdown()
  // returns.
  EXPECT_TRUE(eventually([&] { return !RawClient(live.port()).connected(); }));
  EXPECT_TRUE(live.shut_down(2s));
  EXPECT_EQ(live.server().open_connections(), 0u);
}

TEST(ServerShutdown, WaitingForTheDrainCanGiveUp) {
  std::promise<void> started;
  Router router;
  router.get("/slow", [&](Request&) -> asio::awaitable<Response> {
    started.set_value();
    co_await vostrek::testing::sleep_for(500ms);
    co_return Response::text(200, "done");
  });
  LiveServer live(std::move(router));
  RawClient busy(live.port());
  busy.send(request_text("GET", "/slow"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  // 50 ms is far less than the handler's 500 ms, so the wait ends with false. Giving up doesn't
  // cancel the request, whose answer still arrives, and the wait can be repeated, as the last line
  // does.
  EXPECT_FALSE(live.shut_down(50ms));
  auto answer = busy.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  EXPECT_TRUE(live.shut_down(2s));
}

TEST(ServerShutdown, ServeReturnsAfterTheDrain) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so the real one must be asked of the server below.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Router router;
  router.get("/health", health);
  Server server(io.get_executor(), std::move(acceptor), std::move(router));
  const auto port = server.local_endpoint().port();
  // Empty means that serve() never returned, which a plain error code couldn't tell from success.
  // It is written on the runner's thread and read only after the join.
  std::optional<std::error_code> served;
  // Spawned before the thread starts: run() returns at once when it finds no work.
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { served = co_await server.serve(); });
  std::thread runner([&] { io.run(); });

  {
    RawClient client(port);
    auto answer = client.exchange(request_text("GET", "/health"));
    ASSERT_TRUE(answer);
    // Called from the test's thread while the runner drives the server. The idle client must then
    // see its connection closed, or the drain couldn't end.
    server.shutdown();
    EXPECT_TRUE(client.closed_by_server());
  }
  runner.join();  // run() returns once the drain has finished and nothing is left
  ASSERT_TRUE(served);
  // A default error code converts to false, so a requested shutdown counts as success.
  EXPECT_FALSE(*served);
}

}  // namespace server_test
}  // namespace vostrek::http
