#include "app_server/startup/opening.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/api/route.h"
#include "app_server/product/catalog/runtime_product_harness.h"
#include "app_server/product/service.h"
#include "app_server/startup/route_table.h"
#include "app_server/state/api_state.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"

namespace vostrek::app_server::startup {

namespace {

namespace asio = boost::asio;

// Step 3: the pool, the guard against tables without migration history, the
// migrations and the schema check, on the blocking pool. Its error's text
// is the start-up error's.
asio::awaitable<std::expected<storage::sqlite::SqliteProductStore, StartupError>> open_product_store(
    const VostrekAppServerConfig& config, async::BlockingPool& pool) {
  auto job = [&config] { return storage::sqlite::SqliteProductStore::open(config.database_path); };
  auto opened = co_await async::blocking(pool, std::move(job));
  if (!opened) co_return std::unexpected(StartupError(opened.error().display()));
  co_return std::move(*opened);
}

// Step 8: the catalog follows the runtime's harness list, on the blocking
// pool; its error's text is the start-up error's.
asio::awaitable<std::expected<void, StartupError>> initialize_model_catalog(
    const storage::sqlite::SqliteProductStore& store, std::string_view default_harness,
    const std::vector<product::RuntimeProductHarness>& harnesses, async::BlockingPool& pool) {
  auto job = [&] { return store.initialize_model_catalog(default_harness, harnesses); };
  auto initialised = co_await async::blocking(pool, std::move(job));
  if (!initialised) co_return std::unexpected(StartupError(initialised.error().display()));
  co_return std::expected<void, StartupError>{};
}

}  // namespace

asio::awaitable<std::expected<VostrekAppServer, StartupError>> VostrekAppServer::open(VostrekAppServerConfig config,
                                                                                      async::BlockingPool& pool) {
  // 1. Tokens: the server task refused equal tokens already; this guards
  // the same rule for every caller.
  if (config.read_only_control_token && *config.read_only_control_token == config.desktop_control_token) {
    co_return std::unexpected(StartupError("read-only control token must be distinct from write authority"));
  }

  // 2. Permission catalog.
  auto catalog = co_await permissions::PermissionCatalog::load(pool, config.permission_catalog);
  if (!catalog) co_return std::unexpected(StartupError(catalog.error().to_string()));

  // 3. Product store.
  auto store = co_await open_product_store(config, pool);
  if (!store) co_return std::unexpected(std::move(store.error()));

  // 4-5. The runtime client: the server task ends a start with the runtime
  // options before this point, so there is none here.

  // 6. Default harness configuration: without the runtime it is the
  // default name and nothing is checked.
  // The runtime client will supply the product harnesses; until then the
  // list is empty.
  std::string default_harness(default_harness_configuration_name);
  if (config.runtime) default_harness = config.runtime->default_harness_configuration;
  const std::vector<product::RuntimeProductHarness> product_harnesses;

  // 8. The model catalog follows the harness list.
  auto initialised = co_await initialize_model_catalog(*store, default_harness, product_harnesses, pool);
  if (!initialised) co_return std::unexpected(std::move(initialised.error()));

  // 9. Staged conversation imports live on the graph server.
  if (config.allow_conversation_import && !config.runtime) {
    co_return std::unexpected(StartupError("conversation import requires the Pellinorvaste runtime"));
  }

  // 11. Workspaces directory.
  std::filesystem::path workspaces =
      config.runtime ? config.runtime->workspaces_dir : config.database_path.parent_path() / "workspaces";

  // 12. Product service: a model selection is required exactly when there
  // is a runtime client.
  product::ProductService product(std::move(*store), config.runtime.has_value());

  // 13. Projects grouped by Git repository; a failure only postpones it.
  auto consolidated = co_await product.consolidate_projects();
  if (!consolidated)
    std::fprintf(stderr, "project consolidation deferred: %s\n", consolidated.error().display().c_str());

  VostrekAppServer server{
      .product = std::move(product),
      .web_dir = std::move(config.web_dir),
      .desktop_control_token = std::move(config.desktop_control_token),
      .read_only_control_token = std::move(config.read_only_control_token),
      .origin = std::move(config.origin),
      .permission_catalog = std::move(*catalog),
      .default_harness_configuration = std::move(default_harness),
      .workspaces_dir = std::move(workspaces),
      .producer =
          state::ExportProducer{std::move(config.producer_desktop_version), std::move(config.producer_build_commit),
                                std::move(config.producer_platform), std::move(config.producer_architecture)},
      .allow_harness_override = config.runtime && config.runtime->allow_harness_override,
      .eval_mode = config.runtime && config.runtime->eval_mode,
      .allow_conversation_import = config.allow_conversation_import,
  };
  co_return server;
}

http::Router VostrekAppServer::router() const {
  auto shared = std::make_shared<state::ApiState>(state::ApiState{
      .product = product,
      .auth = state::DesktopSessionAuthenticator(desktop_control_token, read_only_control_token),
      .runtime_configured = false,
      .permission_catalog = permission_catalog,
      .default_harness_configuration = default_harness_configuration,
      .allow_harness_override = allow_harness_override,
      .eval_mode = eval_mode,
      .allow_conversation_import = allow_conversation_import,
      .workspaces_dir = workspaces_dir,
      .export_producer = producer,
      .annotation_sessions = std::make_shared<state::SessionRegistry<state::AnnotationSession>>(),
      .read_only_token_configured = read_only_control_token.has_value(),
      .origin = origin,
      .web_dir = web_dir,
  });
  return api::router(std::move(shared), route_table());
}

}  // namespace vostrek::app_server::startup
