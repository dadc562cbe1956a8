/*
 * Answers requests on the service's loop thread and records them for the test's threads to read or
 * wait for. handle() takes a script for the method and path, gets an answer from it (or from
 * fallback() when there is none), stores the request and passes the answer to detail::deliver. A
 * held responder works on its own thread while the coroutine polls for its result. State::mutex
 * guards the recorded requests and `changed` wakes the waiters. Shutdown joins the responder
 * threads first and stops the loop second.
 */
#include "testing/scripted_harness.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http/request.h"
#include "support/http/response.h"
#include "testing/scripted_service.h"

namespace vostrek::testing {
namespace {

// A type of its own so that the variant below can tell a held responder from a plain one; both
// wrap the same std::function.
struct HeldResponder {
  ScriptedHarness::Responder responder;
};

using HarnessAction = std::variant<ScriptedAnswer, ScriptedHarness::Responder, HeldResponder>;

// One held request's answer, filled by its responder's thread.
struct HeldAnswer {
  // Guards `answer`, which the responder's thread writes and the loop thread reads.
  std::mutex mutex;
  std::optional<ScriptedAnswer> answer;
};

const std::vector<const ScriptedRoute*>& known_routes() {
  static const std::vector<const ScriptedRoute*> routes = {
      &harness_routes::open_session,  &harness_routes::admit,           &harness_routes::release,
      &harness_routes::complete,      &harness_routes::approval_events, &harness_routes::cancel,
      &harness_routes::start_invoked, &harness_routes::observe_invoked,
  };
  return routes;
}

// Names the route of a request that had no script, so the record still carries a pattern: GET
// /sessions/7/approval-events gives "/sessions/{thread}/approval-events". Empty when no known
// route matches.
std::string known_pattern(std::string_view method, std::string_view path) {
  for (const auto* route : known_routes()) {
    if (route->matches(method, path)) return route->pattern;
  }
  return {};
}

}  // namespace

// `mutex` guards `requests` and `responders`; `scripts` is used outside it. The service's handler
// keeps a raw pointer to this object, so it must stay at one address until the service is gone.
struct ScriptedHarness::State {
  detail::RouteScripts<HarnessAction> scripts;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SeenRequest> requests;
  std::atomic<std::uint64_t> sessions_opened{0};
  std::unique_ptr<detail::ScriptedService> service;
  std::vector<std::thread> responders;  // of held requests

  // The caller holds `mutex`. A null route counts every request.
  std::size_t count(const ScriptedRoute* route) const {
    if (route == nullptr) return requests.size();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const SeenRequest& seen) {
      return route->matches(seen.method, seen.path);
    }));
  }

  std::vector<SeenRequest> of(const ScriptedRoute* route) const {
    std::vector<SeenRequest> found;
    for (const auto& seen : requests) {
      if (route == nullptr || route->matches(seen.method, seen.path)) found.push_back(seen);
    }
    return found;
  }

  // Session numbers start at 1, so the first unscripted open answers "harness-session-1" and the
  // next "harness-session-2", whatever thread they name.
  ScriptedAnswer fallback(const SeenRequest& seen) {
    if (harness_routes::open_session.matches(seen.method, seen.path)) {
      const auto number = ++sessions_opened;
      return ScriptedAnswer::json(201, fmt::format(R"({{"harnessSessionId":"harness-session-{}"}})", number));
    }
    if (harness_routes::release.matches(seen.method, seen.path)) return ScriptedAnswer::json(200, "{}");
    return ScriptedAnswer::json(
        404, fmt::format(R"({{"error":{{"code":"not_scripted","message":"no script for {} {}"}}}})", seen.method,
                         seen.path));
  }

  // A plain responder is called right here on the loop thread, so no other request is served until
  // it returns. Its request is recorded after that, so a plain responder that reads requests()
  // does not find the one it is answering.
  boost::asio::awaitable<http::Response> handle(http::Request& request) {
    auto script = scripts.take(request.method, request.path);
    SeenRequest seen =
        detail::seen_request(request, script ? script->first : known_pattern(request.method, request.path));
    ScriptedAnswer answer;
    std::shared_ptr<HeldAnswer> held;
    if (!script) {
      answer = fallback(seen);
    } else if (auto* fixed = std::get_if<ScriptedAnswer>(&script->second)) {
      answer = *fixed;
    } else if (auto* responder = std::get_if<Responder>(&script->second)) {
      answer = (*responder)(seen);
    } else {
      held = std::make_shared<HeldAnswer>();
      std::lock_guard lock(mutex);
      // Copies `seen`, because the original is moved into `requests` below, and shares `held`, so
      // the answer lives until both the thread and the coroutine are done with it. The responder
      // runs before the lock is taken, which keeps the loop's check from blocking on a slow one.
      responders.emplace_back([held, seen, respond = std::get<HeldResponder>(script->second).responder] {
        ScriptedAnswer made = respond(seen);
        std::lock_guard done(held->mutex);
        held->answer = std::move(made);
      });
    }
    {
      // A held request is recorded while its responder may still be working, so a test can wait
      // for its arrival and act before the answer exists.
      std::lock_guard lock(mutex);
      requests.push_back(std::move(seen));
    }
    changed.notify_all();
    if (held) {
      const auto executor = co_await boost::asio::this_coro::executor;
      while (true) {
        {
          std::lock_guard lock(held->mutex);
          if (held->answer) {
            answer = std::move(*held->answer);
            break;
          }
        }
        // A timer instead of a blocking wait leaves the loop free for other requests, at the cost
        // of noticing the answer up to about 5 ms late. The lock above is released before the
        // coroutine suspends.
        boost::asio::steady_timer pause(executor, std::chrono::milliseconds(5));
        auto waiting = pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(waiting);
      }
    }
    co_return co_await detail::deliver(std::move(answer));
  }
};

ScriptedHarness::ScriptedHarness() : state_(std::make_unique<State>()) {
  state_->service = std::make_unique<detail::ScriptedService>(
      [state = state_.get()](http::Request& request) { return state->handle(request); });
}

// The threads are swapped out under the lock but joined without it, since a responder may call
// requests() or wait for another answer from this harness, and both need the mutex. For the same
// reason the loop keeps running until the last join.
ScriptedHarness::~ScriptedHarness() {
  std::vector<std::thread> responders;
  {
    std::lock_guard lock(state_->mutex);
    responders.swap(state_->responders);
  }
  for (auto& responder : responders) responder.join();
  state_->service.reset();
}

std::uint16_t ScriptedHarness::port() const { return state_->service->port(); }

std::string ScriptedHarness::url(std::string_view path) const { return state_->service->url(path); }

void ScriptedHarness::on(const ScriptedRoute& route, ScriptedAnswer answer, std::optional<std::size_t> times) {
  state_->scripts.add(route, HarnessAction(std::move(answer)), times);
}

void ScriptedHarness::on(const ScriptedRoute& route, Responder responder, std::optional<std::size_t> times) {
  state_->scripts.add(route, HarnessAction(std::move(responder)), times);
}

void ScriptedHarness::reset(const ScriptedRoute& route) { state_->scripts.reset(route); }

void ScriptedHarness::on_held(const ScriptedRoute& route, Responder responder, std::optional<std::size_t> times) {
  state_->scripts.add(route, HarnessAction(HeldResponder{std::move(responder)}), times);
}

namespace harness_answers {

// `output_json` is pasted in unescaped and must itself be JSON: output("[1]") gives
// {"output":[1]}, and a string needs its own quotes.
ScriptedAnswer output(std::string_view output_json) {
  return ScriptedAnswer::json(200, fmt::format(R"({{"output":{}}})", output_json));
}

// `category` and `boundary` land between quotes without escaping, so they must not contain quotes
// or backslashes.
ScriptedAnswer failure(unsigned status, std::string_view category, std::string_view boundary) {
  return ScriptedAnswer::json(status,
                              fmt::format(R"({{"error":{{"code":"completion_failed","message":"the agent failed"}},)"
                                          R"("failureCategory":"{}","effectBoundary":"{}"}})",
                                          category, boundary));
}

ScriptedAnswer cancellation_settled() {
  return ScriptedAnswer::json(
      409, R"({"error":{"code":"cancelled","message":"the completion was cancelled"},"cancellationSettled":true})");
}

ScriptedAnswer cancelled(bool cancelled) {
  return ScriptedAnswer::json(200, cancelled ? R"({"cancelled":true})" : R"({"cancelled":false})");
}

ScriptedAnswer approval_snapshot(std::string_view session, std::uint64_t latest_sequence, std::string_view events_json,
                                 std::string_view pending_json) {
  return ScriptedAnswer::json(
      200, fmt::format(R"({{"harnessSessionId":"{}","latestSequence":{},"events":{},"pendingRequests":{}}})", session,
                       latest_sequence, events_json, pending_json));
}

// An empty attachment leaves the member out instead of sending null: completion 7 alone gives
// {"completionId":7}.
ScriptedAnswer invoked_started(std::int64_t completion_id, std::string_view attachment_json) {
  if (attachment_json.empty()) return ScriptedAnswer::json(200, fmt::format(R"({{"completionId":{}}})", completion_id));
  return ScriptedAnswer::json(200,
                              fmt::format(R"({{"attachment":{},"completionId":{}}})", attachment_json, completion_id));
}

ScriptedAnswer invoked_running() { return ScriptedAnswer::json(200, R"({"running":true})"); }

ScriptedAnswer invoked_ended(std::int64_t completion_id) {
  return ScriptedAnswer::json(200, fmt::format(R"({{"completionId":{},"running":false}})", completion_id));
}

}  // namespace harness_answers

std::vector<SeenRequest> ScriptedHarness::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<SeenRequest> ScriptedHarness::requests(const ScriptedRoute& route) const {
  std::lock_guard lock(state_->mutex);
  return state_->of(&route);
}

// Returns at the limit too, without an error, so the caller must check the size of the result. It
// can hold more than `count` entries, as everything recorded so far is copied.
std::vector<SeenRequest> ScriptedHarness::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->count(nullptr) >= count; });
  return state_->of(nullptr);
}

// Only requests matching `route` count towards `count`, though any arrival wakes the wait to check
// again.
std::vector<SeenRequest> ScriptedHarness::wait_for(const ScriptedRoute& route, std::size_t count,
                                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->count(&route) >= count; });
  return state_->of(&route);
}

}  // namespace vostrek::testing
