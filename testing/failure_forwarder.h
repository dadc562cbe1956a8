#pragma once
// Sits in front of a real server (the graph server) on its own thread and a
// loopback port, and forwards every request to it unchanged (method,
// target, headers, body; the answer's status, headers and body come back
// as they were), except those a test has scripted: an answer of its own
// (a 500 or 404 on a named route), a hang, or the real answer replaced by
// another (a minted token, a changed field).
//
//   testing::FailureForwarder forwarder(graph.port());
//   forwarder.on({"GET", "/api/control/interaction-features"}, testing::ScriptedAnswer::json(500, "{}"));
//   forwarder.rewrite({"POST", "/api/control/capabilities"}, [](const auto&, testing::ScriptedAnswer real) {
//     real.body = minted;
//     return real;
//   }, 1);
//   ... point the client at forwarder.url() ...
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

struct ForwardedRequest {
  SeenRequest request;
  // The upstream's status; none when the request was not forwarded (an
  // answer of the forwarder's own) or the upstream did not answer (502).
  std::optional<unsigned> upstream_status;
  unsigned status = 0;  // as answered to the client; 0 while held
};

class FailureForwarder {
 public:
  // Runs on the forwarder's thread, once per request of its route, with the
  // upstream's answer.
  using Rewrite = std::function<ScriptedAnswer(const SeenRequest&, ScriptedAnswer upstream)>;

  // Forwards to 127.0.0.1:`upstream_port`. An upstream that cannot be
  // reached answers 502.
  explicit FailureForwarder(std::uint16_t upstream_port);
  ~FailureForwarder();
  FailureForwarder(const FailureForwarder&) = delete;
  FailureForwarder& operator=(const FailureForwarder&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/") const;

  // Answered by the forwarder, never forwarded. From any thread.
  void on(const ScriptedRoute& route, ScriptedAnswer answer, std::optional<std::size_t> times = every_request);
  // Forwarded; the upstream's answer is replaced by the rewrite's.
  void rewrite(const ScriptedRoute& route, Rewrite rewrite, std::optional<std::size_t> times = every_request);
  // Drops the route's scripts: forwarded unchanged again.
  void reset(const ScriptedRoute& route);

  std::vector<ForwardedRequest> requests() const;
  std::vector<ForwardedRequest> requests(const ScriptedRoute& route) const;
  std::vector<ForwardedRequest> wait_for(const ScriptedRoute& route, std::size_t count,
                                         std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vostrek::testing
