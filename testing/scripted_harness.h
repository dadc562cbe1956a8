#pragma once
// A stand-in for the harness service on support/http's server, on its own
// thread and a loopback port. It records every request (method, path,
// query, bearer token, body) and answers each route from its scripts, with
// keep-alive as the real service would.
//
//   testing::ScriptedHarness harness;
//   harness.on(testing::harness_routes::admit, testing::ScriptedAnswer::json(201, admission));
//   ... point the runtime client at harness.url() ...
//   auto releases = harness.wait_for(testing::harness_routes::release, 1, std::chrono::seconds(5));
//
// Unscripted, the harness opens sessions (201 {"harnessSessionId": ...},
// every time, also for a session already open) and releases leases
// (200 {}); every other request answers 404 with a JSON error body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scripted_routes.h"

namespace vostrek::testing {

// The harness service's routes, as the app server calls them.
namespace harness_routes {
inline const ScriptedRoute open_session{"POST", "/sessions"};
inline const ScriptedRoute admit{"POST", "/sessions/{thread}/execution-leases"};
inline const ScriptedRoute release{"DELETE", "/sessions/{thread}/execution-leases/{lease}"};
inline const ScriptedRoute complete{"POST", "/sessions/{thread}/complete"};
inline const ScriptedRoute approval_events{"GET", "/sessions/{thread}/approval-events"};
inline const ScriptedRoute cancel{"POST", "/sessions/{thread}/cancel"};
// A child completion an agent launched, started in its thread's session,
// and the long wait ("?waitMs=") for its provider's end.
inline const ScriptedRoute start_invoked{"POST", "/sessions/{thread}/invoked-completions"};
inline const ScriptedRoute observe_invoked{"GET", "/sessions/{thread}/invoked-completions/{completion}"};
}  // namespace harness_routes

// Answers of the harness service as the app server reads them.
namespace harness_answers {
// 200 {"output": <output_json>} of a completion.
ScriptedAnswer output(std::string_view output_json);
// A failure with the harness's classification: {"error": {"code",
// "message"}, "failureCategory", "effectBoundary"}.
ScriptedAnswer failure(unsigned status, std::string_view category, std::string_view boundary);
// The answer of a completion the harness cancelled on request:
// 409 {"error", "cancellationSettled": true}.
ScriptedAnswer cancellation_settled();
// 200 {"cancelled": ...} of a cancel.
ScriptedAnswer cancelled(bool cancelled);
// 200 snapshot of the approval log; `events_json` and `pending_json` are
// JSON arrays.
ScriptedAnswer approval_snapshot(std::string_view session, std::uint64_t latest_sequence,
                                 std::string_view events_json = "[]", std::string_view pending_json = "[]");
// 200 {"attachment", "completionId"} of a started child; no attachment
// member when `attachment_json` is empty.
ScriptedAnswer invoked_started(std::int64_t completion_id, std::string_view attachment_json = "");
// 200 {"running": true}: the child's provider still runs.
ScriptedAnswer invoked_running();
// 200 {"completionId", "running": false}: the child's provider ended.
ScriptedAnswer invoked_ended(std::int64_t completion_id);
}  // namespace harness_answers

class ScriptedHarness {
 public:
  // Runs on the harness's thread, once per request of its route.
  using Responder = std::function<ScriptedAnswer(const SeenRequest&)>;

  ScriptedHarness();
  // Held requests are let go (their connections close unanswered) and the
  // thread is joined.
  ~ScriptedHarness();
  ScriptedHarness(const ScriptedHarness&) = delete;
  ScriptedHarness& operator=(const ScriptedHarness&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path` ("/" by default).
  std::string url(std::string_view path = "/") const;

  // Any route, also one outside harness_routes (a read through the harness
  // control GET). From any thread.
  void on(const ScriptedRoute& route, ScriptedAnswer answer, std::optional<std::size_t> times = every_request);
  void on(const ScriptedRoute& route, Responder responder, std::optional<std::size_t> times = every_request);
  // Drops the route's scripts: back to the default answer.
  void reset(const ScriptedRoute& route);
  // The responder runs on a thread of its own while the request waits, so
  // the stand-in answers other requests meanwhile (an agent that writes to
  // the graph while the app server polls approvals and cancels). Joined
  // when the harness stops.
  void on_held(const ScriptedRoute& route, Responder responder, std::optional<std::size_t> times = every_request);

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(const ScriptedRoute& route) const;
  // Waits up to `limit` until `count` requests (of `route`) have arrived;
  // gives those recorded by then.
  std::vector<SeenRequest> wait_for(std::size_t count, std::chrono::milliseconds limit) const;
  std::vector<SeenRequest> wait_for(const ScriptedRoute& route, std::size_t count,
                                    std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vostrek::testing
