/*
 * Relays HTTP requests to an upstream port and keeps a record of each, letting scripts replace or
 * alter the answers. A request first takes its script, is recorded, then gets a fixed answer or
 * goes through `forward`, with a rewrite applied if one is scripted; its outcome is noted before
 * delivery. The service's handler and the test's calls share one `State`, whose mutex and
 * condition variable let a test wait for requests to arrive.
 */
#include "testing/failure_forwarder.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <variant>

#include "support/http/client.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "testing/scripted_service.h"

namespace vostrek::testing {
namespace {

using ForwarderAction = std::variant<ScriptedAnswer, FailureForwarder::Rewrite>;

// Headers of one hop, which the server and the client write for themselves.
bool hop_by_hop(std::string_view name) {
  // Content-length is the clearest case: a rewrite may change the body's size, and the old length
  // would then be wrong.
  for (const std::string_view own : {"content-length", "connection", "keep-alive", "transfer-encoding"}) {
    if (http::iequals(name, own)) return true;
  }
  return false;
}

}  // namespace

// `mutex` guards `requests`, and `changed` is notified after each write to them. Entries are
// appended and never removed, so an index from `record` stays good for `answered`.
struct FailureForwarder::State {
  std::uint16_t upstream_port = 0;
  http::Client client;
  detail::RouteScripts<ForwarderAction> scripts;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ForwardedRequest> requests;
  std::unique_ptr<detail::ScriptedService> service;

  // The caller must hold `mutex`; locking it here would deadlock, as it is not recursive. A null
  // route selects every request.
  std::vector<ForwardedRequest> of(const ScriptedRoute* route) const {
    std::vector<ForwardedRequest> found;
    for (const auto& call : requests) {
      if (route == nullptr || route->matches(call.request.method, call.request.path)) found.push_back(call);
    }
    return found;
  }

  std::size_t record(ForwardedRequest call) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = requests.size();
      requests.push_back(std::move(call));
    }
    changed.notify_all();
    return index;
  }

  void answered(std::size_t index, std::optional<unsigned> upstream, unsigned status) {
    {
      std::lock_guard lock(mutex);
      requests[index].upstream_status = upstream;
      requests[index].status = status;
    }
    changed.notify_all();
  }

  boost::asio::awaitable<ScriptedAnswer> forward(const http::Request& request, std::optional<unsigned>& upstream) {
    http::ClientRequest out;
    out.method = request.method;
    out.port = upstream_port;
    out.target = request.target;
    for (const auto& header : request.headers) {
      if (!hop_by_hop(header.name)) out.headers.emplace_back(header.name, header.value);
    }
    out.body = request.body;
    out.timeout = std::chrono::seconds(60);
    auto sending = client.send(std::move(out));
    auto answer = co_await std::move(sending);
    // `upstream` stays empty on this path, which tells a 502 made here from one the upstream sent:
    // that one is recorded with `upstream_status` 502.
    if (!answer) {
      co_return ScriptedAnswer::json(
          502, fmt::format(R"({{"error":{{"code":"upstream","message":"{}"}}}})", answer.error().message));
    }
    upstream = answer->status;
    ScriptedAnswer passed;
    passed.status = answer->status;
    for (auto& [name, value] : answer->headers) {
      if (!hop_by_hop(name)) passed.headers.emplace_back(std::move(name), std::move(value));
    }
    passed.body = std::move(answer->body);
    co_return passed;
  }

  boost::asio::awaitable<http::Response> handle(http::Request& request) {
    auto script = scripts.take(request.method, request.path);
    ForwardedRequest call;
    call.request = detail::seen_request(request, script ? script->first : std::string());
    // A copy, because the record is moved away in the next step and a rewrite still needs the
    // request after the upstream has answered.
    const SeenRequest seen = call.request;
    const std::size_t index = record(std::move(call));

    std::optional<unsigned> upstream;
    ScriptedAnswer answer;
    if (script) {
      if (auto* fixed = std::get_if<ScriptedAnswer>(&script->second)) {
        answer = *fixed;
      } else {
        auto forwarding = forward(request, upstream);
        auto real = co_await std::move(forwarding);
        // The rewrite runs without the mutex held, and also receives the 502 that `forward` makes
        // when the upstream fails.
        answer = std::get<Rewrite>(script->second)(seen, std::move(real));
      }
    } else {
      auto forwarding = forward(request, upstream);
      answer = co_await std::move(forwarding);
    }
    if (answer.hang) {
      // Status 0 marks a held request; `upstream` can still have a value if a rewrite turned a
      // real answer into a hang.
      answered(index, upstream, 0);
    } else {
      answered(index, upstream, answer.status);
    }
    co_return co_await detail::deliver(std::move(answer));
  }
};

FailureForwarder::FailureForwarder(std::uint16_t upstream_port) : state_(std::make_unique<State>()) {
  // Set before the service exists, so the first request already finds the port.
  state_->upstream_port = upstream_port;
  state_->service = std::make_unique<detail::ScriptedService>(
      [state = state_.get()](http::Request& request) { return state->handle(request); });
}

// The service goes first because its handler holds a plain pointer to the state and uses the
// scripts, client and records.
FailureForwarder::~FailureForwarder() { state_->service.reset(); }

std::uint16_t FailureForwarder::port() const { return state_->service->port(); }

std::string FailureForwarder::url(std::string_view path) const { return state_->service->url(path); }

void FailureForwarder::on(const ScriptedRoute& route, ScriptedAnswer answer, std::optional<std::size_t> times) {
  state_->scripts.add(route, ForwarderAction(std::move(answer)), times);
}

void FailureForwarder::rewrite(const ScriptedRoute& route, Rewrite rewrite, std::optional<std::size_t> times) {
  state_->scripts.add(route, ForwarderAction(std::move(rewrite)), times);
}

void FailureForwarder::reset(const ScriptedRoute& route) { state_->scripts.reset(route); }

std::vector<ForwardedRequest> FailureForwarder::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->of(nullptr);
}

std::vector<ForwardedRequest> FailureForwarder::requests(const ScriptedRoute& route) const {
  std::lock_guard lock(state_->mutex);
  return state_->of(&route);
}

std::vector<ForwardedRequest> FailureForwarder::wait_for(const ScriptedRoute& route, std::size_t count,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts arrivals, not answers, so a returned entry may still have status 0. At the limit the
  // result is whatever has arrived, possibly fewer than `count`.
  state_->changed.wait_for(lock, limit, [&] { return state_->of(&route).size() >= count; });
  return state_->of(&route);
}

}  // namespace vostrek::testing
