#pragma once
// Inside the scripted stand-ins only: support/http's server on a private
// event loop and thread, with one handler for every request, and the
// scripts of each route.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"
#include "support/http/router.h"
#include "testing/scripted_routes.h"

namespace vostrek::testing::detail {

class ScriptedService {
 public:
  explicit ScriptedService(http::Handler handler);
  // Stops the loop where it is: held and delayed requests end unanswered.
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::uint16_t port_ = 0;
};

SeenRequest seen_request(const http::Request& request, std::string route);

// The answer as the server writes it, once its delay has passed; a hang
// waits until the loop stops.
async::Awaitable<http::Response> deliver(ScriptedAnswer answer);

// Scripts by route, in the order added; safe from any thread.
template <class Action>
class RouteScripts {
 public:
  void add(const ScriptedRoute& route, Action action, std::optional<std::size_t> times) {
    if (times && *times == 0) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({route, std::move(action), times});
  }

  void reset(const ScriptedRoute& route) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.route == route; });
  }

  // The first script whose route matches, with its pattern; one use is spent.
  std::optional<std::pair<std::string, Action>> take(std::string_view method, std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->route.matches(method, path)) continue;
      std::pair<std::string, Action> found{it->route.pattern, it->action};
      if (it->left && --*it->left == 0) entries_.erase(it);
      return found;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    ScriptedRoute route;
    Action action;
    std::optional<std::size_t> left;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vostrek::testing::detail
