#include "app_server/startup/opening.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include <string_view>
#include <utility>
#include <vector>

#include "app_server/api/route.h"
#include "app_server/records/catalog/runtime_product_harness.h"
#include "app_server/product/service.h"
#include "app_server/runtime/harness/approval_decisions.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/graph/personal_presentation.h"
#include "app_server/runs/children/child_resumption.h"
#include "app_server/runs/actions/node_run_queue.h"
#include "app_server/runs/children/completion_broker.h"
#include "app_server/runs/children/completion_observations.h"
#include "app_server/runs/children/running_child_providers.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/lease_reconciler.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/runs/queued_run_pause.h"
#include "app_server/runs/run_lines.h"
#include "app_server/startup/housekeeping.h"
#include "app_server/startup/presentation_profile.h"
#include "app_server/startup/route_table.h"
#include "app_server/runs/recovery/interrupted_work.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "app_server/state/api_state.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/async/co_try.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::startup {

namespace {

namespace asio = boost::asio;

// The product store: the pool, the guard against tables without migration history, the
// migrations and the schema check, on the blocking pool. Its error's text
// is the start-up error's.
asio::awaitable<std::expected<storage::sqlite::SqliteProductStore, StartupError>> open_product_store(
    const VostrekAppServerConfig& config, async::BlockingPool& pool) {
  auto job = [&config] { return storage::sqlite::SqliteProductStore::open(config.database_path); };
  auto opened = co_await async::blocking(pool, std::move(job));
  if (!opened) co_return std::unexpected(StartupError(opened.error().display()));
  co_return std::move(*opened);
}

// The model catalog follows the runtime's harness list, on the blocking
// pool; its error's text is the start-up error's.
asio::awaitable<std::expected<void, StartupError>> initialize_model_catalog(
    const storage::sqlite::SqliteProductStore& store, std::string_view default_harness,
    const std::vector<product::RuntimeProductHarness>& harnesses, async::BlockingPool& pool) {
  auto job = [&] { return store.initialize_model_catalog(default_harness, harnesses); };
  auto initialised = co_await async::blocking(pool, std::move(job));
  if (!initialised) co_return std::unexpected(StartupError(initialised.error().display()));
  co_return std::expected<void, StartupError>{};
}

// The runtime client, then whether the graph server supports personal
// presentation, before any clone is taken.
asio::awaitable<std::expected<runtime::RuntimeClient, StartupError>> open_runtime_client(
    const VostrekRuntimeConfig& runtime, async::BlockingPool& pool) {
  auto opening = runtime::RuntimeClient::open(runtime.graph_url, runtime.harness_url, runtime.graph_control_token,
                                              runtime.harness_control_token, runtime.harness_configurations.string(),
                                              runtime::RuntimeOpenBounds{.blocking = &pool});
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(StartupError(opened.error().to_string()));
  runtime::RuntimeClient client = std::move(*opened);
  auto detecting = runtime::detect_personal_presentation_support(client);
  auto detected = co_await std::move(detecting);
  if (!detected) co_return std::unexpected(StartupError(detected.error().to_string()));
  co_return client;
}

// The milliseconds of the environment value `name` when that is a positive
// number, else `fallback`: tests of a silent harness or a lingering
// provider shorten a wait without a switch of their own on the command line.
std::chrono::milliseconds milliseconds_from_environment(const char* name, std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  std::int64_t value = 0;
  const std::string_view view(text);
  const auto [end, failure] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (failure != std::errc() || end != view.data() + view.size() || value < 1) return fallback;
  return std::chrono::milliseconds(value);
}

// The bound of one approval decision's relay to the harness.
std::chrono::milliseconds approval_decision_timeout() {
  return milliseconds_from_environment("VOSTREK_APPROVAL_DECISION_TIMEOUT_MS", runtime::approval_decision_timeout);
}

// How long a child's approval observer drains after its provider ended.
std::chrono::milliseconds child_approval_drain() {
  return milliseconds_from_environment("VOSTREK_CHILD_APPROVAL_DRAIN_MS", runs::child_approval_drain);
}

// How long an import upload may send nothing before it is given up.
std::chrono::milliseconds upload_silence() {
  return milliseconds_from_environment("VOSTREK_UPLOAD_SILENCE_MS", state::upload_silence_limit);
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

  // 4. Runtime client, only with the runtime options.
  std::optional<runtime::RuntimeClient> runtime_client;
  if (config.runtime) {
    auto opened = co_await open_runtime_client(*config.runtime, pool);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    runtime_client = std::move(*opened);
  }

  // 5. Personal presentation profile, only where the graph server supports
  // it.
  if (runtime_client && runtime_client->personal_presentation_supported) {
    VOSTREK_CO_TRY(profiled, ensure_personal_presentation_profile(*runtime_client, *store,
                                                                  [] { return runs::recovery::startup_timestamp(); }));
  }

  // 6. Default harness configuration: without the runtime it is the
  // default name, nothing is checked and there are no product harnesses.
  std::string default_harness(default_harness_configuration_name);
  if (config.runtime) default_harness = config.runtime->default_harness_configuration;
  std::vector<product::RuntimeProductHarness> product_harnesses;
  if (runtime_client) {
    auto tested = test_default_harness_configuration(*runtime_client, *catalog, default_harness);
    if (!tested) co_return std::unexpected(std::move(tested.error()));
    product_harnesses = std::move(*tested);
  }

  // 7. Queued runs are paused until the user resumes them, with or without
  // the runtime: this process's capacity has no waiters for them.
  auto pausing = runs::pause_queued_runs(*store);
  auto paused = co_await std::move(pausing);
  if (!paused) co_return std::unexpected(StartupError(paused.error().display()));

  // 8. The model catalog follows the harness list.
  auto initialised = co_await initialize_model_catalog(*store, default_harness, product_harnesses, pool);
  if (!initialised) co_return std::unexpected(std::move(initialised.error()));

  // 9. Staged conversation imports live on the graph server: a previous
  // process's unfinished ones are swept there first, then here.
  if (config.allow_conversation_import) {
    if (!runtime_client) {
      co_return std::unexpected(StartupError("conversation import requires the Pellinorvaste runtime"));
    }
    VOSTREK_CO_TRY(swept, sweep_staged_conversation_imports(*store, *runtime_client));
  }

  // 10. Work the previous process cut off is settled, with or without the
  // runtime.
  auto reconciling =
      runs::recovery::reconcile_interrupted_work(*store, runtime_client ? &*runtime_client : nullptr, *catalog);
  auto reconciled = co_await std::move(reconciling);
  if (!reconciled) co_return std::unexpected(StartupError(reconciled.error().to_string()));

  // 11. Workspaces directory: the data directory's "workspaces" either way.
  std::filesystem::path workspaces =
      config.runtime ? config.runtime->workspaces_dir : config.database_path.parent_path() / "workspaces";

  // 12. Product service: a model selection is required exactly when there
  // is a runtime client.
  product::ProductService product(std::move(*store), runtime_client.has_value());

  // 13. Projects grouped by Git repository; a failure only postpones it.
  co_await consolidate_projects_or_defer(product);

  // 14. Only with a runtime client: the execution lease reconciler,
  // started and woken for its first pass, which settles the leases the
  // previous process left owed.
  std::optional<runs::ExecutionLeaseReconciler> lease_reconciler;
  if (runtime_client) {
    lease_reconciler =
        runs::ExecutionLeaseReconciler::start(co_await asio::this_coro::executor, product, *runtime_client);
    lease_reconciler->schedule();
  }

  // 15. Only with a runtime client: the children the previous process
  // left between their settlement and the end of their attempt, resumed
  // in the background and awaited at most 3 s.
  if (runtime_client) {
    // Each piece in its own statement: g++ 12 mishandles a lambda's
    // captures in a full expression that also awaits.
    const auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto mark_done = [done](const std::exception_ptr&) { done->store(true); };
    auto resuming = runs::resume_unwinding_children_until_ended(product, *runtime_client, lease_reconciler);
    asio::co_spawn(executor, std::move(resuming), std::move(mark_done));
    const auto until = std::chrono::steady_clock::now() + runs::unwinding_startup_wait;
    while (!done->load() && std::chrono::steady_clock::now() < until) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!done->load()) runs::write_line(runs::unwinding_left_line);
  }

  // 16. The run capacity starts empty.
  runs::RunCapacity run_capacity;

  // 17. The opened server.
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
      .runtime_client = std::move(runtime_client),
      .lease_reconciler = std::move(lease_reconciler),
      .allow_harness_override = config.runtime && config.runtime->allow_harness_override,
      .eval_mode = config.runtime && config.runtime->eval_mode,
      .allow_conversation_import = config.allow_conversation_import,
      .run_capacity = std::move(run_capacity),
  };
  co_return server;
}

RouterParts VostrekAppServer::router_parts() const {
  return RouterParts{
      .runtime_client = runtime_client,
      .lease_reconciler = lease_reconciler,
      .permission_catalog = permission_catalog,
      .default_harness_configuration = default_harness_configuration,
      .workspaces_dir = workspaces_dir,
      .allow_harness_override = allow_harness_override,
      .eval_mode = eval_mode,
      .allow_conversation_import = allow_conversation_import,
      .producer = producer,
      .origin = origin,
      .run_capacity = run_capacity,
  };
}

http::Router VostrekAppServer::router() const {
  RouterParts parts = router_parts();
  // The decisions in flight and the broker's registry first: the execution
  // service shares both. Callbacks of child completions come to this
  // server's own origin, and only when the graph server runs them.
  auto approval_decisions = std::make_shared<runs::ApprovalDecisionsInFlight>();
  approval_decisions->harness_timeout = approval_decision_timeout();
  std::optional<std::string> broker_base;
  if (parts.runtime_client && parts.runtime_client->temporal_features.provider_recursion) broker_base = parts.origin;
  const runs::CompletionBrokerRegistry completion_broker(std::move(broker_base));
  // The run road's handles, only with the runtime.
  std::shared_ptr<const runs::ExecutionLeaseReconciler> lease_reconciler_handle;
  std::shared_ptr<const runs::InteractionExecutionService> execution;
  if (parts.runtime_client && product) {
    if (parts.lease_reconciler) {
      lease_reconciler_handle = std::make_shared<const runs::ExecutionLeaseReconciler>(*parts.lease_reconciler);
    }
    execution = std::make_shared<const runs::InteractionExecutionService>(runs::InteractionExecutionService{
        .runtime = *parts.runtime_client,
        .permission_catalog = parts.permission_catalog,
        .workspaces_dir = parts.workspaces_dir,
        .product = *product,
        .approval_decisions = approval_decisions,
        .completion_broker = completion_broker,
        .reconciler = parts.lease_reconciler,
    });
  }
  auto shared = std::make_shared<state::ApiState>(state::ApiState{
      .product = product ? std::make_shared<const product::ProductService>(*product) : nullptr,
      .auth = state::DesktopSessionAuthenticator(desktop_control_token, read_only_control_token),
      .runtime_client = parts.runtime_client
                            ? std::make_shared<const runtime::RuntimeClient>(std::move(*parts.runtime_client))
                            : nullptr,
      .execution = std::move(execution),
      .permission_catalog = std::move(parts.permission_catalog),
      .default_harness_configuration = std::move(parts.default_harness_configuration),
      .allow_harness_override = parts.allow_harness_override,
      .eval_mode = parts.eval_mode,
      .allow_conversation_import = parts.allow_conversation_import,
      .workspaces_dir = std::move(parts.workspaces_dir),
      .export_producer = std::move(parts.producer),
      .approval_decisions = std::move(approval_decisions),
      .annotation_sessions = std::make_shared<state::SessionRegistry<state::AnnotationSession>>(),
      .read_only_token_configured = read_only_control_token.has_value(),
      .input_operator_sessions =
          read_only_control_token ? std::make_shared<state::SessionRegistry<state::InputOperatorSession>>() : nullptr,
      .origin = std::move(parts.origin),
      .web_dir = web_dir,
      .completion_broker = std::make_shared<const runs::CompletionBrokerRegistry>(completion_broker),
      .completion_observations = std::make_shared<const runs::CompletionObservations>(),
      .running_child_providers = std::make_shared<const runs::RunningChildProviders>(),
      .child_approval_drain = child_approval_drain(),
      .upload_silence = upload_silence(),
      .run_capacity = std::make_shared<const runs::RunCapacity>(std::move(parts.run_capacity)),
      .node_run_queue = std::make_shared<const runs::NodeRunQueue>(),
      .lease_reconciler = std::move(lease_reconciler_handle),
  });
  return api::router(std::move(shared), route_table());
}

}  // namespace vostrek::app_server::startup
