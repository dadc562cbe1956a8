/*
 * Builds the server's route list by passing one vector through the registration function of each
 * route family. The router is made from this list together with the shared request state. Nothing
 * here depends on configuration: the same families are registered with or without a runtime
 * client, so differences between set-ups have to come from that state when a request is handled.
 */
#include "app_server/startup/route_table.h"

#include <boost/asio/awaitable.hpp>
#include "app_server/routes/actions/action_routes.h"
#include "app_server/routes/annotations/annotation_routes.h"
#include "app_server/routes/application_state/application_state.h"
#include "app_server/routes/capabilities/capabilities.h"
#include "app_server/routes/completions/completion_routes.h"
#include "app_server/routes/context_drafts/context_drafts.h"
#include "app_server/routes/imports/import_publish_routes.h"
#include "app_server/routes/imports/import_upload.h"
#include "app_server/routes/input_drafts/input_drafts.h"
#include "app_server/routes/input_operator_sessions/input_operator_sessions.h"
#include "app_server/routes/live_answers/live_answer_routes.h"
#include "app_server/routes/model_settings/model_settings_routes.h"
#include "app_server/routes/projects/project_routes.h"
#include "app_server/routes/runs/resume_routes.h"
#include "app_server/routes/runs/retry_routes.h"
#include "app_server/routes/runs/approval_routes.h"
#include "app_server/routes/runs/stop_routes.h"
#include "app_server/routes/threads/export_routes.h"
#include "app_server/routes/threads/interaction_routes.h"
#include "app_server/routes/threads/thread_routes.h"

namespace vostrek::app_server::startup {

// Each call fills a fresh vector and keeps no state between calls, so a new family takes effect
// only once its function is called here.
std::vector<api::RouteEntry> route_table() {
  std::vector<api::RouteEntry> routes;
  routes::add_capability_routes(routes);
  routes::add_application_state_route(routes);
  routes::projects::add_project_routes(routes);
  routes::threads::add_thread_routes(routes);
  routes::threads::add_export_routes(routes);
  routes::annotations::add_annotation_routes(routes);
  routes::context_drafts::add_context_draft_routes(routes);
  routes::input_drafts::add_input_draft_routes(routes);
  // Registered even without a read-only token, in which case the request state holds a null
  // registry for these sessions.
  routes::input_operator_sessions::add_input_operator_session_routes(routes);
  routes::live_answers::add_live_answer_routes(routes);
  routes::model_settings::add_model_settings_routes(routes);
  // Both import families are registered whatever allow_conversation_import says; the flag reaches
  // handlers through the request state.
  routes::imports::add_import_upload_route(routes);
  routes::imports::add_import_publish_routes(routes);
  routes::threads::add_interaction_routes(routes);
  routes::completions::add_completion_routes(routes);
  routes::actions::add_action_routes(routes);
  // Run control: stop, retry in place, resume and discard of restarted
  // runs, approval decisions.
  routes::run_control::add_stop_routes(routes);
  routes::run_control::add_retry_routes(routes);
  routes::run_control::add_resume_routes(routes);
  routes::run_control::add_approval_decision_routes(routes);
  return routes;
}

}  // namespace vostrek::app_server::startup
