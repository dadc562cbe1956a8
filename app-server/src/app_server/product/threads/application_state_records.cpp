/*
 * Turns the product's application state into the answer record and writes that record as one JSON
 * object. The conversion fills in what the product state holds and leaves the graph-derived
 * members at their defaults, so a caller can replace the interactions and invocations with
 * projected ones before writing. The writer builds the text member by member, and the order of its
 * statements is the order of the members in the answer.
 */
#include "app_server/product/threads/application_state_records.h"

#include <utility>

#include "app_server/records/approval/approval_json.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {

namespace {

// Takes the writer as a parameter because approvals go through json::write_text while the other
// lists have a write_json of their own. An empty list gives [] and two items give [a,b].
template <class T, class Write>
void state_response_list(std::string& out, const std::vector<T>& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += write(item);
  }
  out += ']';
}

// The lambda is needed since write_json is an overload set and cannot be passed as a value; the
// item type picks the overload.
template <class T>
void state_response_records(std::string& out, const std::vector<T>& items) {
  state_response_list(out, items, [](const T& item) { return write_json(item); });
}

}  // namespace

// Consumes the state: its records are moved into their response forms in the order they came.
ApplicationStateResponse ApplicationStateResponse::from(product::ApplicationState state) {
  ApplicationStateResponse response;
  response.projects.reserve(state.projects.size());
  for (auto& project : state.projects) response.projects.push_back(ProjectResponse::from(std::move(project)));
  response.threads.reserve(state.threads.size());
  for (auto& view : state.threads) response.threads.push_back(ThreadViewResponse::from(std::move(view)));
  response.interactions.reserve(state.interactions.size());
  for (auto& interaction : state.interactions) {
    response.interactions.push_back(InteractionResponse::from(std::move(interaction)));
  }
  response.action_invocations.reserve(state.action_invocations.size());
  for (auto& invocation : state.action_invocations) {
    response.action_invocations.push_back(ActionInvocationResponse::from(std::move(invocation)));
  }
  response.approvals = std::move(state.approvals);
  const product::ProductCapabilities& flags = state.capabilities;
  // The last two flags start false whatever the product state says, so a caller that offers them
  // has to set them on the returned record.
  response.capabilities = CapabilitiesResponse{.projects = flags.projects,
                                               .threads = flags.threads,
                                               .interactions = flags.interactions,
                                               .graph = flags.graph,
                                               .harness = flags.harness,
                                               .credentials = flags.credentials,
                                               .annotations = false,
                                               .stop_runs = false};
  return response;
}

// Works on an rvalue: the list is moved in and the record moves on to the caller, so chained calls
// copy no list. `this->` tells the member from the parameter of the same name.
ApplicationStateResponse ApplicationStateResponse::with_interactions(std::vector<InteractionResponse> interactions) && {
  this->interactions = std::move(interactions);
  return std::move(*this);
}

ApplicationStateResponse ApplicationStateResponse::with_action_invocations(
    std::vector<ActionInvocationResponse> invocations) && {
  action_invocations = std::move(invocations);
  return std::move(*this);
}

// Commas sit in front of each later member name, so a member added after the first needs its own
// leading comma. Draft revision 12 gives "inputDraftRevision":12.
std::string write_json(const ApplicationStateResponse& response) {
  std::string out = "{\"conversationCompatibility\":";
  out += response.conversation_compatibility
             ? storage::sqlite::conversation_compatibility::write_json(*response.conversation_compatibility)
             : "null";
  out += ",\"projects\":";
  state_response_records(out, response.projects);
  out += ",\"threads\":";
  state_response_records(out, response.threads);
  out += ",\"interactions\":";
  state_response_records(out, response.interactions);
  out += ",\"actionInvocations\":";
  state_response_records(out, response.action_invocations);
  out += ",\"importedInvocationHistory\":";
  state_response_records(out, response.imported_invocation_history);
  out += ",\"approvals\":";
  state_response_list(out, response.approvals,
                      [](const approval::ApprovalReceipt& receipt) { return json::write_text(receipt); });
  out += ",\"capabilities\":";
  out += write_json(response.capabilities);
  out += ",\"currentProjection\":";
  out += response.current_projection ? json::write_text(*response.current_projection) : "null";
  out += ",\"inputDraftRevision\":";
  out += response.input_draft_revision ? std::to_string(*response.input_draft_revision) : "null";
  out += ",\"invocationInventoryAvailable\":";
  out += response.invocation_inventory_available ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace vostrek::app_server::product
