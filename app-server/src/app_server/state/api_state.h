#pragma once
// The shared state every handler of the app server sees. Built once by the
// router at start-up and shared (never copied) by all requests: the plain
// values are immutable, the maps are shared and guarded by their own locks.
// The product service and the runtime client are held by pointer and only
// named here, so a route includes the headers of what it uses.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app_server/environment/environment_service.h"
#include "app_server/runs/children/child_waits.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/state/desktop_session.h"
#include "app_server/state/export_producer.h"
#include "app_server/state/input_operator_session.h"
#include "app_server/state/session_registry.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::runs {
class CompletionBrokerRegistry;
class CompletionObservations;
struct ApprovalDecisionsInFlight;
class RunningChildProviders;
class RunCapacity;
class NodeRunQueue;
class ExecutionLeaseReconciler;
struct InteractionExecutionService;
}  // namespace vostrek::app_server::runs

namespace vostrek::app_server::state {

// An upload whose client sends nothing for this long ends as one cut off.
inline constexpr std::chrono::milliseconds upload_silence_limit{120'000};

struct ApiState {
  // The product layer over product.sqlite3; none only in tests of the API
  // core that need no product database.
  std::shared_ptr<const product::ProductService> product;
  DesktopSessionAuthenticator auth;
  // The graph server and harness service client; none when the server was
  // started without the runtime options.
  std::shared_ptr<const runtime::RuntimeClient> runtime_client;
  // Runs prepared interactions; present exactly when the runtime client is.
  std::shared_ptr<const runs::InteractionExecutionService> execution;
  permissions::PermissionCatalog permission_catalog;
  std::string default_harness_configuration;
  bool allow_harness_override = false;
  bool eval_mode = false;
  bool allow_conversation_import = false;
  std::filesystem::path workspaces_dir;
  ExportProducer export_producer;
  // The user's approval decisions handed to running executions; the
  // execution service shares the map.
  std::shared_ptr<runs::ApprovalDecisionsInFlight> approval_decisions;
  std::shared_ptr<SessionRegistry<AnnotationSession>> annotation_sessions =
      std::make_shared<SessionRegistry<AnnotationSession>>();
  bool read_only_token_configured = false;
  // Present exactly when a read-only token was configured: an operator
  // proves itself with the read-only session and its own token.
  std::shared_ptr<SessionRegistry<InputOperatorSession>> input_operator_sessions;
  // "http://127.0.0.1:<port>": a cookie-authenticated write from any other
  // origin is a cross-site request.
  std::string origin;
  std::filesystem::path web_dir;
  // Shared by every environment request: its permits, folder locks and
  // cache only mean something when there is one per server.
  std::shared_ptr<const environment::EnvironmentInspector> environment_inspector =
      std::make_shared<const environment::EnvironmentInspector>();
  // The completion broker's grants and base URL, shared with the execution
  // service.
  std::shared_ptr<const runs::CompletionBrokerRegistry> completion_broker;
  // What the child observers see of each child completion, for the result
  // route's long polls; and the child completions whose provider runs now.
  std::shared_ptr<const runs::CompletionObservations> completion_observations;
  std::shared_ptr<const runs::RunningChildProviders> running_child_providers;
  // How long a child's approval observer drains after its provider ended.
  std::chrono::milliseconds child_approval_drain = runs::child_approval_drain;
  // How long an import upload may send nothing before it is given up: its
  // staging is removed as when its client leaves.
  std::chrono::milliseconds upload_silence = upload_silence_limit;
  // The process's one run capacity; none only in tests of the API core.
  std::shared_ptr<const runs::RunCapacity> run_capacity;
  // The run queues of graph nodes, created empty with the router.
  std::shared_ptr<const runs::NodeRunQueue> node_run_queue;
  // The lease reconciler's handle, only with the runtime client (the
  // execution service holds it too).
  std::shared_ptr<const runs::ExecutionLeaseReconciler> lease_reconciler;
};

}  // namespace vostrek::app_server::state
