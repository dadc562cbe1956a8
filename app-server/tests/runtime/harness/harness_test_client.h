#pragma once
// What the harness-facing tests share: a runtime client aimed at a scripted
// harness and at a graph server, the test catalog, and running one runtime
// call to its end.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_url.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/scripted_harness.h"

namespace vostrek::app_server::runtime_harness_test {

inline constexpr std::string_view harness_token = "harness-control-token-zyxwvutsrqponmlkjihgfedcba";

// A catalog with a plain configuration ("codex-default") and one that
// allows agent-authored completion ("codex-agent").
inline constexpr std::string_view harness_catalog_text = R"({
  "schemaVersion": 1,
  "configurations": [
    {"configuration": {"schemaVersion": 1, "name": "codex-default", "implementation": "codex",
                       "implementationVersion": 3, "revision": 2,
                       "permissionBindings": {"ask": {"sandbox": "workspace"}},
                       "modelCompatibility": [{"providerId": "openai"}],
                       "executionAccessContracts": ["managed-runtime@1"],
                       "settings": {"zeta": 1, "alpha": "a"}},
     "digest": "sha256:cfg"},
    {"configuration": {"schemaVersion": 1, "name": "codex-agent", "implementation": "codex",
                       "implementationVersion": 3,
                       "permissionBindings": {"ask": {}},
                       "complete": {"agentAuthored": true},
                       "graphCapabilityProfile": {"search": "disabled"},
                       "settings": {}},
     "digest": "sha256:agent"}
  ]
})";

// "METHOD /path" of every request the harness saw, in order of arrival.
inline std::vector<std::string> harness_calls(const vostrek::testing::ScriptedHarness& harness) {
  std::vector<std::string> out;
  for (const auto& request : harness.requests()) out.push_back(request.method + " " + request.path);
  return out;
}

// A client of the harness and of the graph server at `graph_url`, with the
// test catalog.
inline runtime::RuntimeClient harness_client(const vostrek::testing::ScriptedHarness& harness,
                                             const std::string& graph_url, std::string graph_token) {
  runtime::RuntimeClient client;
  client.graph_url = *runtime::parse_url(graph_url);
  client.harness_url = *runtime::parse_url(harness.url());
  client.graph_control_token = std::move(graph_token);
  client.harness_control_token = std::string(harness_token);
  // Read without the catalog's checks: the fixture is known to pass them.
  auto file = json::read_text<runtime::ConfigurationCatalog>(harness_catalog_text);
  if (!file) throw std::runtime_error("the test catalog does not read: " + file.error().message_with_position());
  auto catalog = std::make_shared<runtime::HarnessCatalog>();
  for (auto& entry : file->configurations) {
    std::string name = entry.configuration.name;
    catalog->configurations.emplace(std::move(name), std::move(entry));
  }
  client.catalog = std::move(catalog);
  return client;
}

// Runs the task on its own io_context until it ends.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
  io.run();
  return std::move(*out);
}

}  // namespace vostrek::app_server::runtime_harness_test
