#pragma once
// A runtime client in front of the real graph server: the graph server
// binary on a fresh database, a forwarder between them that counts what the
// client sends and injects what the graph server would not do, and a
// catalog of one configuration that binds the "ask" and "auto" profiles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_url.h"
#include "graph_records/graph_server_process.h"
#include "testing/coroutines.h"
#include "testing/failure_forwarder.h"

namespace vostrek::app_server::runtime_preparation_fixture {

using Json = nlohmann::json;

inline constexpr std::string_view configuration_name = "codex-main";
inline constexpr std::string_view configuration_digest = "sha256:cfg";

inline const permissions::PermissionProfile ask_profile{"ask", "Ask first", "workspace-write", "user"};
inline const permissions::PermissionProfile full_profile{"full", "Full access", "unrestricted", "none"};

inline runtime::HarnessCatalog one_configuration_catalog() {
  runtime::CatalogEntry entry;
  entry.configuration.schema_version = 1;
  entry.configuration.name = std::string(configuration_name);
  entry.configuration.implementation = "codex";
  entry.configuration.implementation_version = 1;
  // "full" is named but not bound to an object.
  entry.configuration.permission_bindings =
      runtime::CatalogJsonValue(Json{{"ask", Json::object()}, {"auto", Json::object()}, {"full", true}});
  entry.configuration.settings = runtime::CatalogJsonValue(Json::object());
  entry.digest = std::string(configuration_digest);
  runtime::HarnessCatalog catalog;
  catalog.configurations.emplace(entry.configuration.name, std::move(entry));
  return catalog;
}

// Runs one asynchronous operation to its end on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*out);
}

struct GraphSide {
  app_server::testing::GraphServerProcess server;
  std::unique_ptr<vostrek::testing::FailureForwarder> forwarder;
  runtime::RuntimeClient client;

  explicit GraphSide(const std::vector<std::string>& options = {}) : server(options) {
    if (server.port() == 0) {
      ADD_FAILURE() << "the graph server did not start: " << server.standard_error();
      return;
    }
    forwarder = std::make_unique<vostrek::testing::FailureForwarder>(server.port());
    auto graph_url = runtime::loopback_url(forwarder->url("/"), "graph");
    auto harness_url = runtime::loopback_url("http://127.0.0.1:9/", "harness");
    if (!graph_url || !harness_url) {
      ADD_FAILURE() << "the runtime URLs do not parse";
      return;
    }
    client.graph_url = std::move(*graph_url);
    client.harness_url = std::move(*harness_url);
    client.graph_control_token = std::string(app_server::testing::graph_control_token);
    client.harness_control_token = "harness-control-token";
    client.catalog = std::make_shared<const runtime::HarnessCatalog>(one_configuration_catalog());
    // A hung attempt ends quickly; the pauses stay as they are.
    client.attempt_timeout = std::chrono::milliseconds(300);
  }

  // The status a graph route answers to the token: 401 while the graph
  // server does not know it.
  int graph_status(std::string_view token) const {
    const auto answer = server.call("GET", "/api/graph/input", token);
    return answer ? answer->status : 0;
  }

  // A plain interaction created directly on the graph server.
  std::int64_t create_plain(std::string_view text, std::int64_t thread = 70) const {
    const auto answer = server.control(
        "POST", "/api/control/interactions",
        Json{{"projectId", 7}, {"threadId", thread}, {"text", std::string(text)}, {"mintCapability", false}}.dump());
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << "creating an interaction: " << (answer ? answer->body : std::string("no answer"));
      return 0;
    }
    return Json::parse(answer->body).at("node").at("id").get<std::int64_t>();
  }

  // A control request straight to the graph server; the answer's JSON, or
  // null with a failure when it is not 200.
  Json control(std::string_view method, const std::string& target, const Json& body) const {
    const auto answer = server.control(method, target, body.is_null() ? std::string() : body.dump());
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << method << " " << target << ": " << (answer ? answer->body : std::string("no answer"));
      return nullptr;
    }
    return Json::parse(answer->body);
  }
  // An authoring request with a graph token; the answer's JSON.
  Json author(const std::string& target, std::string_view token, const Json& body) const {
    const auto answer = server.call("POST", target, token, body.dump());
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << target << ": " << (answer ? answer->body : std::string("no answer"));
      return nullptr;
    }
    return Json::parse(answer->body);
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    return forwarder->requests({std::string(method), std::string(path)}).size();
  }
};

}  // namespace vostrek::app_server::runtime_preparation_fixture
