#pragma once
// Opening the server between binding and the ready line, in a fixed order
// of seventeen steps. Every step runs to its end before the next; a step
// either ends the start-up with its error (nothing after it runs) or, for
// the two that may only be put off, writes one line on standard error.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/product/service.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/state/export_producer.h"
#include "support/async/awaitable_fwd.h"
#include "support/http/router.h"
#include "support/process/startup_error.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::app_server::startup {

using process::StartupError;

// Present only when all five runtime options are given.
struct VostrekRuntimeConfig {
  std::string graph_url;
  std::string harness_url;
  std::string graph_control_token;
  std::string harness_control_token;
  std::filesystem::path harness_configurations;
  std::string default_harness_configuration;
  std::filesystem::path workspaces_dir;  // the data directory's "workspaces"
  bool allow_harness_override = false;
  bool eval_mode = false;
};

struct VostrekAppServerConfig {
  std::filesystem::path database_path;  // the data directory's "product.sqlite3"
  std::filesystem::path web_dir;
  std::filesystem::path permission_catalog;
  std::string desktop_control_token;
  std::optional<std::string> read_only_control_token;
  std::string producer_desktop_version;
  std::string producer_build_commit;
  std::string producer_platform;
  std::string producer_architecture;
  std::optional<VostrekRuntimeConfig> runtime;
  std::string origin;  // "http://127.0.0.1:<port>"
  bool allow_conversation_import = false;
};

inline constexpr std::string_view default_harness_configuration_name = "codex-basic";

// What the router keeps beside the product service, the tokens and the web
// directory; every handler sees these values through the request state.
struct RouterParts {
  std::optional<runtime::RuntimeClient> runtime_client;
  // Only with the runtime client.
  std::optional<runs::ExecutionLeaseReconciler> lease_reconciler;
  permissions::PermissionCatalog permission_catalog;
  std::string default_harness_configuration;
  std::filesystem::path workspaces_dir;
  bool allow_harness_override = false;
  bool eval_mode = false;
  bool allow_conversation_import = false;
  state::ExportProducer producer;
  std::string origin;
  runs::RunCapacity run_capacity;
};

// The opened server; lives until the process ends.
struct VostrekAppServer {
  // Copies share the product database's pool.
  std::optional<product::ProductService> product;
  std::filesystem::path web_dir;
  std::string desktop_control_token;
  std::optional<std::string> read_only_control_token;
  std::string origin;
  permissions::PermissionCatalog permission_catalog;
  std::string default_harness_configuration;
  std::filesystem::path workspaces_dir;
  state::ExportProducer producer;
  // Present exactly when the runtime options were given.
  std::optional<runtime::RuntimeClient> runtime_client;
  // Running exactly when the runtime client is present.
  std::optional<runs::ExecutionLeaseReconciler> lease_reconciler;
  bool allow_harness_override = false;
  bool eval_mode = false;
  bool allow_conversation_import = false;

  // One per process; the router's state shares it.
  runs::RunCapacity run_capacity;

  // Once per process. `pool` runs the steps' blocking work (files, SQLite).
  static async::Awaitable<std::expected<VostrekAppServer, StartupError>> open(VostrekAppServerConfig config,
                                                                              async::BlockingPool& pool);

  // The router over clones of the product service, the tokens, the web
  // directory and `router_parts()`.
  http::Router router() const;
  RouterParts router_parts() const;
};

}  // namespace vostrek::app_server::startup
