#pragma once
// The real graph server behind a failure-injecting forwarder, and a runtime
// client pointed at the forwarder: every request the client sends is seen
// (and can be scripted) on its way to the real server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_url.h"
#include "graph_records/graph_server_process.h"
#include "testing/coroutines.h"
#include "testing/failure_forwarder.h"

namespace vostrek::app_server::runtime::presentation_fixture {

using Json = nlohmann::json;

// Runs one task to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
  io.run();
  return std::move(*out);
}

inline RuntimeClient client_at(std::uint16_t port) {
  RuntimeClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  client.graph_url = *loopback_url(url, "graph");
  client.harness_url = *loopback_url(url, "harness");
  client.graph_control_token = std::string(testing::graph_control_token);
  client.harness_control_token = "harness-control-token-not-the-graph-one";
  return client;
}

inline Json parse(std::string_view text) { return Json::parse(text, nullptr, false); }

// The body of a seen request as JSON (discarded when it is not JSON).
inline Json body_of(const vostrek::testing::ForwardedRequest& seen) { return parse(seen.request.body); }

struct Graph {
  testing::GraphServerProcess server{{"--temporal-schema-read", "--temporal-root-current-write"}};
  vostrek::testing::FailureForwarder forwarder{server.port()};
  RuntimeClient client = client_at(forwarder.port());

  // A new interaction of thread 1 with the graph token the server mints for
  // it; its answer as JSON, discarded when it did not answer 200.
  Json create_interaction(std::string_view text = "Draw the modules") const {
    const Json body{{"threadId", 1}, {"text", text}};
    return answer(server.control("POST", "/api/control/interactions", body.dump()));
  }

  // The status a graph route gives the token: 401 once it is revoked.
  int graph_status(std::string_view token) const {
    const auto answered = server.call("GET", "/api/graph/current", token);
    return answered ? answered->status : 0;
  }

  // The method and path of every request the forwarder saw, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : forwarder.requests()) out.push_back(r.request.method + " " + r.request.path);
    return out;
  }

  static Json answer(const std::optional<vostrek::testing::RawResponse>& response) {
    if (!response || response->status != 200) return Json(Json::value_t::discarded);
    return parse(response->body);
  }
};

}  // namespace vostrek::app_server::runtime::presentation_fixture
