/*
 * Builds the list that the server hands to its router, one entry per method and path. An entry
 * names the token class a caller must hold and the handler, and may add a body limit and a flag
 * that cancels the handler when its client leaves. Some families append their own entries through
 * a function that takes the vector by reference; the rest are written out in place. No handler is
 * called and no server state is touched here, as the state joins the table only in the router.
 */
#include "graph_server/startup/route_table.h"

#include "graph_server/routes/actions/actions.h"
#include "graph_server/routes/capabilities/capabilities.h"
#include "graph_server/routes/closures/closures.h"
#include "graph_server/routes/graph_reads/graph_reads.h"
#include "graph_server/routes/current/submit.h"
#include "graph_server/routes/current/transitions.h"
#include "graph_server/routes/draft_previews/renderer_bridge.h"
#include "graph_server/routes/detail_assets/detail_assets.h"
#include "graph_server/routes/edges/edges.h"
#include "graph_server/routes/interactions/interaction_creation.h"
#include "graph_server/routes/interaction_reads/interaction_reads.h"
#include "graph_server/routes/invocations/invocations.h"
#include "graph_server/routes/health/health.h"
#include "graph_server/routes/icons/icons.h"
#include "graph_server/routes/imports/finalize.h"
#include "graph_server/routes/imports/imported_invocations.h"
#include "graph_server/routes/imports/removal.h"
#include "graph_server/routes/imports/staging.h"
#include "graph_server/routes/layers/layers.h"
#include "graph_server/routes/live_answers/live_answers.h"
#include "graph_server/routes/neighbours/neighbours.h"
#include "graph_server/routes/nodes/nodes.h"
#include "graph_server/routes/projections/projections.h"
#include "graph_server/routes/presentation/node_presentation.h"
#include "graph_server/routes/presentation/personal_presentation.h"
#include "graph_server/routes/search/search.h"
#include "graph_server/routes/thread_icon/thread_icon.h"
#include "graph_server/routes/visual_assets/visual_assets.h"

namespace vostrek::graph_server {

// In the entries written out here, /api/control/ paths carry TokenClass::control and /api/graph/
// paths carry TokenClass::graph. Nothing in this function ties the two together, so a new entry
// must set both to match, or the route would ask for the wrong kind of token.
std::vector<RouteEntry> route_table() {
  std::vector<RouteEntry> routes;
  // Families add their routes in the table's order; later families
  // (capabilities, interaction creation, visual assets, reads, imports)
  // add theirs here as their handlers land.
  add_health_routes(routes);
  // Entries are filled by position: method, path, token class, handler, body limit, client flag.
  // An entry that stops after the handler, like this one, takes the defaults for the last two and
  // is not cancelled when its client leaves.
  routes.push_back({"PUT", "/api/control/visual-assets/bridge", TokenClass::control, register_visual_assets_bridge});
  routes.push_back({"PUT", "/api/control/draft-previews/bridge", TokenClass::control, register_draft_preview_bridge});
  routes.push_back({"POST", "/api/control/interactions", TokenClass::control, create_interaction});
  routes.push_back({"POST", "/api/control/durable-invocations/prepare", TokenClass::control, prepare_user_invocation});
  routes.push_back({"POST", "/api/control/recursive-completions", TokenClass::control, prepare_recursive_completion});
  // The fifth field gives this route a body limit of its own; the flag after it is left out, so
  // the validation does not watch its client.
  routes.push_back({"POST", "/api/control/visual-assets/imports/validate", TokenClass::control,
                    validate_visual_asset_import, import_body_limit});
  // This entry and the next share one path and are told apart by method alone: POST remints a
  // capability, DELETE revokes one.
  routes.push_back({"POST", "/api/control/capabilities", TokenClass::control, remint_capability});
  routes.push_back({"DELETE", "/api/control/capabilities", TokenClass::control, revoke_capability});
  // Removing an import and reading its inert invocations.
  routes.push_back({"DELETE", "/api/control/conversation-imports", TokenClass::control, remove_imported_conversation});
  // This read and the detail asset read below leave the client flag out, so unlike the reads
  // grouped further down they run on after their client has gone.
  routes.push_back({"GET", "/api/control/conversation-imports/{thread_id}/invocations", TokenClass::control,
                    imported_invocation_presentations});
  routes.push_back(
      {"GET", "/api/control/nodes/{node_id}/detail-assets/{asset_id}", TokenClass::control, control_detail_asset});
  // The transitions never watch their client: a fence that has paused must
  // reach its resume or finalize-revoke even when nobody waits for it.
  routes.push_back(
      {"POST", "/api/control/interactions/{id}/current/transitions", TokenClass::control, control_transition_current});
  // Receipts follow the same rule as the transitions above: no flag, so a client that disconnects
  // does not cut the handler short.
  routes.push_back(
      {"POST", "/api/control/interactions/{id}/current/receipts", TokenClass::control, control_current_receipt});
  routes.push_back({"POST", "/api/graph/nodes", TokenClass::graph, submit_node});
  routes.push_back({"POST", "/api/graph/detail-assets/resolve", TokenClass::graph, resolve_detail_assets});
  // The default body limit is spelled out only because the flag comes after it; a positional entry
  // cannot skip a field.
  routes.push_back({"GET", "/api/graph/visual-assets/scope", TokenClass::graph, visual_assets_scope,
                    http::default_body_limit, true});
  // Takes its own body limit but no flag, so an operation that has begun is not cancelled by a
  // lost client, while the scope read above is.
  routes.push_back({"POST", "/api/graph/visual-assets/operations", TokenClass::graph, visual_assets_operation,
                    visual_assets_operation_body_limit});
  routes.push_back({"POST", "/api/graph/edges", TokenClass::graph, create_edge});
  routes.push_back({"POST", "/api/graph/layers", TokenClass::graph, submit_layer});
  routes.push_back({"POST", "/api/graph/layers/{id}/discard", TokenClass::graph, discard_layer});
  routes.push_back({"POST", "/api/graph/actions", TokenClass::graph, add_action});
  // The graph form of the transition has no interaction id in its path, whereas the control form
  // above names one as {id}. The two have separate handlers for that reason among others, and a
  // change to one does not reach the other.
  routes.push_back({"POST", "/api/graph/current/transitions", TokenClass::graph, transition_current});
  routes.push_back({"POST", "/api/graph/submit", TokenClass::graph, submit_completion});
  routes.push_back({"POST", "/api/graph/thread-icon", TokenClass::graph, propose_thread_icon});
  routes.push_back({"POST", "/api/graph/completions/prepare", TokenClass::graph, prepare_graph_completion});
  routes.push_back({"POST", "/api/graph/icons/discover", TokenClass::graph, discover_icons});
  routes.push_back({"POST", "/api/graph/icons/inspect", TokenClass::graph, inspect_icons});
  // A POST that still carries the flag: the query travels in the body, but an abandoned search is
  // dropped like the other reads.
  routes.push_back({"POST", "/api/graph/search", TokenClass::graph, search, http::default_body_limit, true});
  // Accepted closures and the agent's plain reads; reads stop with their client.
  {
    // The enclosing braces keep this name local. Without them, the constant of the same name
    // declared later in the function would be a redefinition.
    constexpr auto limit = http::default_body_limit;
    routes.push_back(
        {"GET", "/api/control/interactions/{id}/accepted-closure", TokenClass::control, accepted_closure, limit, true});
    // POST here does not mean a write that must finish; the flag is set just as for the single
    // closure above.
    routes.push_back({"POST", "/api/control/accepted-closures", TokenClass::control, accepted_closures, limit, true});
    // Neither this path nor the input path below names an interaction; the control reads near the
    // end offer the same two subjects under /api/control/interactions/{id}/.
    routes.push_back({"GET", "/api/graph/current", TokenClass::graph, graph_current, limit, true});
    routes.push_back({"GET", "/api/graph/input", TokenClass::graph, interaction_input, limit, true});
    routes.push_back({"GET", "/api/graph/nodes/{id}", TokenClass::graph, get_node, limit, true});
    routes.push_back({"GET", "/api/graph/layers/{id}", TokenClass::graph, get_layer, limit, true});
    routes.push_back({"GET", "/api/graph/actions/{id}", TokenClass::graph, get_action, limit, true});
    routes.push_back({"GET", "/api/graph/nodes/{id}/output", TokenClass::graph, completion_output, limit, true});
  }
  // Entries added by a family land at the point of the call, so moving such a call moves its whole
  // block within the table.
  add_projection_routes(routes);
  add_live_answer_routes(routes);
  // Presentation: node presentations and personal presentation versions.
  routes.push_back({"GET", "/api/graph/nodes/{id}/presentation", TokenClass::graph, get_node_presentation,
                    http::default_body_limit, true});
  // Staging shares its path with the read above but drops the flag, so it is not abandoned halfway
  // when the client leaves.
  routes.push_back({"POST", "/api/graph/nodes/{id}/presentation", TokenClass::graph, stage_node_presentation});
  routes.push_back({"GET", "/api/control/personal-presentation", TokenClass::control, personal_presentation_contract,
                    http::default_body_limit, true});
  routes.push_back({"POST", "/api/control/personal-presentation/versions", TokenClass::control,
                    publish_personal_presentation_version});
  // Attaching has no flag, while the GET on the same path below does; keep that split when adding
  // methods to a path.
  routes.push_back({"POST", "/api/control/interactions/{id}/personal-presentation", TokenClass::control,
                    attach_personal_presentation});
  routes.push_back({"GET", "/api/control/interactions/{id}/personal-presentation", TokenClass::control,
                    control_personal_presentation, http::default_body_limit, true});
  routes.push_back({"GET", "/api/graph/personal-presentation", TokenClass::graph, graph_personal_presentation,
                    http::default_body_limit, true});
  add_neighbour_routes(routes);
  // Control reads of one interaction; cancelled when their client leaves.
  constexpr auto limit = http::default_body_limit;
  routes.push_back({"GET", "/api/control/interactions/{id}", TokenClass::control, interaction_metadata, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/input", TokenClass::control, control_input, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/input-children", TokenClass::control, control_input_children,
                    limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/context-actions", TokenClass::control,
                    control_context_actions, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/output", TokenClass::control, control_output, limit, true});
  routes.push_back(
      {"GET", "/api/control/interactions/{id}/current", TokenClass::control, control_current, limit, true});
  // Two placeholders name the interaction and then the layer within it, in contrast to the graph
  // read of a layer, which takes the layer id alone.
  routes.push_back(
      {"GET", "/api/control/interactions/{id}/layers/{layer_id}", TokenClass::control, control_layer, limit, true});
  routes.push_back({"GET", "/api/control/interactions/{id}/layers/{layer_id}/owner", TokenClass::control,
                    control_layer_owner, limit, true});
  routes.push_back(
      {"GET", "/api/control/interactions/{id}/actions/{action_id}", TokenClass::control, control_action, limit, true});
  // Conversation imports.
  add_import_staging_routes(routes);
  // Finalising runs to its end even when its client leaves.
  routes.push_back({"POST", "/api/control/conversation-import-stages/{import_id}/finalize", TokenClass::control,
                    finalize_imported_conversation});
  return routes;
}

}  // namespace vostrek::graph_server
