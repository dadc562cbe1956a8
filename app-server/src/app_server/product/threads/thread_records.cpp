/*
 * Turns product records into the response records of the desktop interface and writes those as
 * JSON. Shape specialisations tie JSON member names to fields, and write_record and the codecs
 * emit objects from them. The `from` functions take a record by value and move its text into the
 * response, leaving members the record does not hold at a neutral start.
 * ThreadDetailResponse::from converts a whole thread, after which its chained `with_` calls
 * replace single parts. An interaction's contexts are set separately, once the product's intents
 * agree with the graph's contexts and actions. write_json is the last step and gives the text.
 */
#include "app_server/product/threads/thread_records.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/records/approval/approval_json.h"
#include "app_server/product/threads/thread_detail.h"
#include "support/json/record.h"

namespace vostrek::json {

// The strings are the names clients see and the pointers are the fields they come from, so
// renaming a field leaves the JSON alone while editing a string changes the interface. The two may
// differ in style, as "stopRuns" and stop_runs do.
template <>
struct Shape<app_server::product::CapabilitiesResponse> {
  using T = app_server::product::CapabilitiesResponse;
  static constexpr std::string_view name = "CapabilitiesResponse";
  static constexpr auto members =
      json::members(json::required("projects", &T::projects), json::required("threads", &T::threads),
                    json::required("interactions", &T::interactions), json::required("graph", &T::graph),
                    json::required("harness", &T::harness), json::required("credentials", &T::credentials),
                    json::required("annotations", &T::annotations), json::required("stopRuns", &T::stop_runs));
};

template <>
struct Shape<app_server::product::ProjectAlias> {
  using T = app_server::product::ProjectAlias;
  static constexpr std::string_view name = "ProjectAlias";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("path", &T::path));
};

template <>
struct Shape<app_server::product::ProjectResponse> {
  using T = app_server::product::ProjectResponse;
  static constexpr std::string_view name = "ProjectResponse";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("name", &T::name), json::required("path", &T::path),
                    json::required("aliases", &T::aliases), json::required("createdAt", &T::created_at),
                    json::required("updatedAt", &T::updated_at));
};

// ThreadViewResponse writes these same members at the top level of its own object and then adds
// "active". A member of that name must not be added here, or the view's object would carry the key
// twice.
template <>
struct Shape<app_server::product::ThreadResponse> {
  using T = app_server::product::ThreadResponse;
  static constexpr std::string_view name = "ThreadResponse";
  // Of the optional members here, activity alone is marked json::omit. harnessConfigurationName
  // and harnessId are separate members, though ThreadResponse::from fills both with the same text.
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("title", &T::title), json::optional("icon", &T::icon),
      json::optional("projectId", &T::project_id), json::optional("workingDirectory", &T::working_directory),
      json::optional("checkoutContext", &T::checkout_context),
      json::optional("groupedProjectId", &T::grouped_project_id),
      json::required("rootInteractionId", &T::root_interaction_id),
      json::required("harnessConfigurationName", &T::harness_configuration_name),
      json::required("harnessId", &T::harness_id), json::required("permissionProfileId", &T::permission_profile_id),
      json::required("createdAt", &T::created_at), json::required("updatedAt", &T::updated_at),
      json::required("imported", &T::imported), json::optional("archivedAt", &T::archived_at),
      json::required("archiveBlocked", &T::archive_blocked), json::optional("activity", &T::activity, json::omit),
      json::required("pausedRuns", &T::paused_runs));
};

template <>
struct Shape<app_server::product::InteractionContextResponse> {
  using T = app_server::product::InteractionContextResponse;
  static constexpr std::string_view name = "InteractionContextResponse";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("type", &T::type), json::required("target", &T::target),
      json::required("targetNode", &T::target_node), json::required("annotations", &T::annotations));
};

// failureCategory and failureMessage belong together: InteractionAttemptResponse::from derives the
// message from the category, so a response made there has both or neither. The other optional
// members are passed on from the stored attempt as they are.
template <>
struct Shape<app_server::product::InteractionAttemptResponse> {
  using T = app_server::product::InteractionAttemptResponse;
  static constexpr std::string_view name = "InteractionAttemptResponse";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("attemptNumber", &T::attempt_number),
      json::required("startedAt", &T::started_at), json::optional("finishedAt", &T::finished_at),
      json::required("modelSelection", &T::model_selection), json::required("familyRevision", &T::family_revision),
      json::required("harnessConfigurationName", &T::harness_configuration_name),
      json::required("harnessConfigurationRevision", &T::harness_configuration_revision),
      json::required("harnessConfigurationDigest", &T::harness_configuration_digest),
      json::required("adapterId", &T::adapter_id),
      json::required("adapterImplementationVersion", &T::adapter_implementation_version),
      json::required("accessContract", &T::access_contract), json::required("outcome", &T::outcome),
      json::optional("failureCategory", &T::failure_category), json::optional("failureMessage", &T::failure_message),
      json::required("effectBoundary", &T::effect_boundary),
      json::optional("attemptAdmissionId", &T::attempt_admission_id),
      json::optional("admittedPlan", &T::admitted_plan));
};

// interactionGraph, queueReason and runNodeId are the optional members marked json::omit here.
// InteractionResponse::from leaves the first and the last empty and sets queueReason for a queued
// interaction alone.
template <>
struct Shape<app_server::product::InteractionResponse> {
  using T = app_server::product::InteractionResponse;
  static constexpr std::string_view name = "InteractionResponse";
  static constexpr auto members = json::members(
      json::optional("interactionGraph", &T::interaction_graph, json::omit), json::required("id", &T::id),
      json::required("threadId", &T::thread_id), json::required("sequence", &T::sequence),
      json::required("text", &T::text), json::required("createdAt", &T::created_at),
      json::optional("graphNodeId", &T::graph_node_id), json::required("completionStatus", &T::completion_status),
      json::optional("queueReason", &T::queue_reason, json::omit),
      json::optional("runNodeId", &T::run_node_id, json::omit), json::required("stopRequested", &T::stop_requested),
      json::optional("stopError", &T::stop_error),
      json::optional("harnessConfigurationName", &T::harness_configuration_name),
      json::optional("harnessConfigurationDigest", &T::harness_configuration_digest),
      json::required("permissionProfileId", &T::permission_profile_id),
      json::optional("modelSelection", &T::model_selection),
      json::optional("effectiveExecutionDigest", &T::effective_execution_digest),
      json::optional("effectivePermissionReceipt", &T::effective_permission_receipt),
      json::optional("completionOutput", &T::completion_output),
      json::optional("completionError", &T::completion_error), json::optional("latestAttempt", &T::latest_attempt),
      json::required("projectionFresh", &T::projection_fresh), json::required("contexts", &T::contexts),
      json::required("submittedInputs", &T::submitted_inputs));
};

// A true `settled` does not promise the two settlement ids: it is also true when there is a safe
// reason and no settlement. A reader has to treat settlementNodeId and settlementRootLayerId as
// possibly absent in either case.
template <>
struct Shape<app_server::product::CompletionExecutionEvidenceResponse> {
  using T = app_server::product::CompletionExecutionEvidenceResponse;
  static constexpr std::string_view name = "CompletionExecutionEvidenceResponse";
  static constexpr auto members = json::members(
      json::required("interactionId", &T::interaction_id), json::required("graphCompletionId", &T::graph_completion_id),
      json::required("harnessConfigurationName", &T::harness_configuration_name),
      json::required("harnessConfigurationDigest", &T::harness_configuration_digest),
      json::required("modelExecutionDigest", &T::model_execution_digest), json::required("phase", &T::phase),
      json::required("attached", &T::attached),
      json::optional("attachmentSchemaVersion", &T::attachment_schema_version),
      json::optional("attachmentProvider", &T::attachment_provider), json::required("settled", &T::settled),
      json::optional("settlementNodeId", &T::settlement_node_id),
      json::optional("settlementRootLayerId", &T::settlement_root_layer_id),
      json::optional("safeReason", &T::safe_reason));
};

// Most members map straight to a field, but nativeInvocation is read and written by the graph's
// own pair of functions instead of a Shape here. The static_cast spells out the signature of
// write_passed_on, which settles which function is meant where a bare address of an overloaded
// name could not be deduced by json::with.
template <>
struct Shape<app_server::product::ActionInvocationResponse> {
  using T = app_server::product::ActionInvocationResponse;
  static constexpr std::string_view name = "ActionInvocationResponse";
  static constexpr auto members = json::members(
      json::required("preparationRecoverable", &T::preparation_recoverable),
      json::required("preparationRejected", &T::preparation_rejected),
      json::optional("presentingLayerId", &T::presenting_layer_id, json::omit), json::required("durable", &T::durable),
      json::optional("reusable", &T::reusable, json::omit), json::required("invocationKey", &T::invocation_key),
      json::required("sourceInteractionId", &T::source_interaction_id), json::required("actionId", &T::action_id),
      json::optional("resultInteractionId", &T::result_interaction_id), json::required("graphOnly", &T::graph_only),
      json::required("occupancyOnly", &T::occupancy_only),
      json::optional("nativeInvocation", &T::native_invocation, json::omit,
                     json::with(&graph::conversation_snapshot::read_passed_on,
                                static_cast<void (*)(Writer&, const graph::InvocationGraphSnapshot&)>(
                                    &graph::conversation_snapshot::write_passed_on))),
      json::required("resultCompletionStatus", &T::result_completion_status),
      json::required("createdAt", &T::created_at), json::required("agentInvoked", &T::agent_invoked),
      json::defaulted("providerRunning", &T::provider_running, json::omit),
      json::optional("execution", &T::execution, json::omit));
};

template <>
struct Shape<app_server::product::ImportedInvocationSourceTurnResponse> {
  using T = app_server::product::ImportedInvocationSourceTurnResponse;
  static constexpr std::string_view name = "ImportedInvocationSourceTurnResponse";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("sequence", &T::sequence),
                                                json::required("interactionNodeId", &T::interaction_node_id),
                                                json::required("completion", &T::completion));
};

// The ids that tie a history entry to a source or a result are optional, while the thread, the
// record and the visual asset contents are required. An entry can therefore be shown even when its
// source interaction, source turn or result is not known.
template <>
struct Shape<app_server::product::ImportedInvocationHistoryResponse> {
  using T = app_server::product::ImportedInvocationHistoryResponse;
  static constexpr std::string_view name = "ImportedInvocationHistoryResponse";
  static constexpr auto members = json::members(
      json::required("inert", &T::inert), json::required("threadId", &T::thread_id),
      json::optional("sourceInteractionId", &T::source_interaction_id), json::optional("sourceTurn", &T::source_turn),
      json::optional("sourceNodeId", &T::source_node_id), json::optional("sourceActionId", &T::source_action_id),
      json::optional("presentingLayerId", &T::presenting_layer_id),
      json::optional("resultInteractionId", &T::result_interaction_id), json::required("record", &T::record),
      json::required("visualAssetContents", &T::visual_asset_contents));
};

// The top-level object of the thread detail, whose lists are made of the response types above.
// ThreadDetailResponse::from does not touch conversationCompatibility, importedInvocationHistory
// or invocationInventoryAvailable, so these have the type's own defaults until they are set
// afterwards.
template <>
struct Shape<app_server::product::ThreadDetailResponse> {
  using T = app_server::product::ThreadDetailResponse;
  static constexpr std::string_view name = "ThreadDetailResponse";
  static constexpr auto members = json::members(
      json::optional("conversationCompatibility", &T::conversation_compatibility), json::required("thread", &T::thread),
      json::required("interactions", &T::interactions), json::required("actionInvocations", &T::action_invocations),
      json::required("importedInvocationHistory", &T::imported_invocation_history),
      json::required("approvals", &T::approvals),
      json::required("invocationInventoryAvailable", &T::invocation_inventory_available));
};

namespace api_records {

// Writes a value as one complete JSON object, taking the members from the Shape of T. The braces
// are kept apart from detail::write_members so that a codec can add members of its own between
// them, as the one for ThreadViewResponse does.
template <class T>
void write_record(Writer& out, const T& value) {
  out.begin_object();
  detail::write_members(out, value);
  out.end_object();
}

}  // namespace api_records

using api_records::write_record;

// The Shape of a type has to be specialised before the codec that uses it, because C++ does not
// allow a specialisation to appear after the template was already instantiated for that type. New
// response types should keep this order: Shape first, then the codec, then write_json.
void Codec<app_server::product::ProjectResponse>::write(Writer& out,
                                                        const app_server::product::ProjectResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ThreadResponse>::write(Writer& out, const app_server::product::ThreadResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ThreadViewResponse>::write(Writer& out,
                                                           const app_server::product::ThreadViewResponse& value) {
  // The thread's members at the top level, not nested.
  out.begin_object();
  // write_members emits no braces, which leaves the object open for "active" to follow the
  // thread's own members. Calling write_record here would close the object too early.
  detail::write_members(out, value.thread);
  out.key("active");
  out.write_bool(value.active);
  out.end_object();
}
void Codec<app_server::product::InteractionContextResponse>::write(
    Writer& out, const app_server::product::InteractionContextResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::InteractionAttemptResponse>::write(
    Writer& out, const app_server::product::InteractionAttemptResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::InteractionResponse>::write(Writer& out,
                                                            const app_server::product::InteractionResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::CompletionExecutionEvidenceResponse>::write(
    Writer& out, const app_server::product::CompletionExecutionEvidenceResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ActionInvocationResponse>::write(
    Writer& out, const app_server::product::ActionInvocationResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ImportedInvocationSourceTurnResponse>::write(
    Writer& out, const app_server::product::ImportedInvocationSourceTurnResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ImportedInvocationHistoryResponse>::write(
    Writer& out, const app_server::product::ImportedInvocationHistoryResponse& value) {
  write_record(out, value);
}
void Codec<app_server::product::ThreadDetailResponse>::write(Writer& out,
                                                             const app_server::product::ThreadDetailResponse& value) {
  write_record(out, value);
}

}  // namespace vostrek::json

namespace vostrek::app_server::product {

namespace response_fields {

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_integer(const nlohmann::json* value) {
  // A null pointer counts as a missing value, so the result of member can be passed in unchecked.
  // Text, fractions, booleans and JSON null give none as well, and nothing throws.
  if (value == nullptr) return std::nullopt;
  // The unsigned case has to come first: nlohmann's is_number_integer is true for unsigned numbers
  // too, so the later branch would take them without the range check.
  if (value->is_number_unsigned()) {
    const auto raw = value->get<std::uint64_t>();
    // The comparison is made on unsigned values, before the cast. 9223372036854775807 passes and
    // is returned, while 9223372036854775808 gives none instead of turning into a negative number.
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  // Unsigned numbers have returned by now, so what arrives here is stored as a signed 64-bit
  // integer and needs no range check. A number such as 5.0 is a float to nlohmann and falls
  // through to none.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// The member `name` of an object; none for anything else.
const nlohmann::json* member(const nlohmann::json* object, const char* name) {
  // Null in gives null out, which lets calls be nested to walk down a path without a check at each
  // level. The returned pointer refers into the caller's document and must not outlive it or a
  // change to it.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &*found;
}

// Two targets are the same when all three ids agree. The same node reached from another source
// interaction or another layer is a different target.
bool same_target(const graph::InteractionContextTarget& left, const graph::InteractionContextTarget& right) {
  return left.node_id == right.node_id && left.source_interaction_node_id == right.source_interaction_node_id &&
         left.source_layer_id == right.source_layer_id;
}

}  // namespace response_fields

using response_fields::member;
using response_fields::same_target;
using response_fields::signed_integer;

ProjectResponse ProjectResponse::from(product::Project project) {
  return ProjectResponse{.id = project.id,
                         .name = std::move(project.name),
                         .path = std::move(project.path),
                         .aliases = std::move(project.aliases),
                         .created_at = std::move(project.created_at),
                         .updated_at = std::move(project.updated_at)};
}

ThreadResponse ThreadResponse::from(product::Thread thread) {
  // The configuration name serves as the harness id too. The copy must be taken before the
  // initialiser below, which moves the name out of `thread` before it reaches harness_id; reading
  // the name there instead would find a moved-from string.
  std::string harness_id = thread.harness_configuration_name;
  return ThreadResponse{.id = thread.id,
                        .title = std::move(thread.title),
                        .icon = std::move(thread.icon),
                        .project_id = thread.project_id,
                        .working_directory = std::move(thread.working_directory),
                        .checkout_context = std::move(thread.checkout_context),
                        .grouped_project_id = thread.grouped_project_id,
                        .root_interaction_id = thread.root_interaction_id.value,
                        .harness_configuration_name = std::move(thread.harness_configuration_name),
                        .harness_id = std::move(harness_id),
                        .permission_profile_id = std::move(thread.permission_profile_id),
                        .created_at = std::move(thread.created_at),
                        .updated_at = std::move(thread.updated_at),
                        .imported = thread.imported,
                        .archived_at = std::move(thread.archived_at),
                        .archive_blocked = thread.archive_blocked,
                        .activity = std::move(thread.activity),
                        .paused_runs = thread.paused_runs};
}

// Keeps the thread as an ordinary ThreadResponse beside the flag; it is the codec that merges the
// two into one flat object.
ThreadViewResponse ThreadViewResponse::from(product::ThreadView view) {
  return ThreadViewResponse{.thread = ThreadResponse::from(std::move(view.thread)), .active = view.active};
}

// Joins three lists that describe the same contexts, matched by position: what the product meant
// to send, what the graph holds and the actions made for it. It is all or nothing, so one mismatch
// gives the error and no partial list. Three empty lists are a valid match and give an empty
// result.
std::expected<std::vector<InteractionContextResponse>, std::string> project_interaction_contexts(
    std::span<const product::InteractionContextIntent> intents, std::span<const graph::InteractionContext> contexts,
    std::span<const graph::InteractionContextAction> actions) {
  // Each kind of mismatch gives the same fixed message, so a caller can learn that the lists
  // differ but not where or how.
  const auto diverged = [] { return std::unexpected(std::string(contexts_diverged_message)); };
  // The loop indexes all three spans with one counter, so equal lengths must be settled first.
  // With two intents, two contexts and one action, index 1 would read past the end of the actions.
  if (intents.size() != contexts.size() || intents.size() != actions.size()) return diverged();
  std::vector<InteractionContextResponse> responses;
  responses.reserve(intents.size());
  for (std::size_t index = 0; index < intents.size(); ++index) {
    const auto& intent = intents[index];
    const auto& context = contexts[index];
    const auto& action = actions[index];
    // A graph context gives just its target node to compare, so its id is checked against the
    // intent, while the action has a full target and is compared on all three ids. Annotations
    // must be equal in all three lists. Since matching goes by position, the same contexts in
    // another order also count as diverged.
    if (intent.target.node_id != context.target_node.id || !same_target(intent.target, action.target) ||
        intent.annotations != context.annotations || intent.annotations != action.annotations) {
      return diverged();
    }
    // The id and type are known to the action alone and the node's details to the graph context
    // alone. Target and annotations have just been found equal, so it does not matter which list
    // they are taken from.
    responses.push_back(InteractionContextResponse{.id = action.id,
                                                   .type = action.type,
                                                   .target = intent.target,
                                                   .target_node = context.target_node,
                                                   .annotations = context.annotations});
  }
  return responses;
}

// Turns a stored failure category into a sentence for the user that says what to do next. The
// match is exact and case-sensitive: "provider_5xx" gives the first message, while "Provider_5xx"
// or a category not listed gives the general one at the end. A new category therefore works
// without a change here, but with the least specific advice.
std::string attempt_failure_message(std::string_view category) {
  const auto one_of = [category](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), category) != names.end();
  };
  if (one_of({"transport", "provider_5xx", "provider_timeout", "provider_transport"})) {
    return "The selected provider could not complete this turn. Choose an available model and send again.";
  }
  if (one_of({"rate_limit", "provider_rate_limit"})) {
    return "The selected provider is rate limited. Choose another model or try again later.";
  }
  if (one_of({"authentication", "provider_disconnected", "provider_authentication"})) {
    return "The selected provider is not connected. Reconnect it or choose another model.";
  }
  if (one_of({"model_denied", "model_not_found", "model_unavailable"})) {
    return "The selected model is no longer available. Choose another model and send again.";
  }
  return "This attempt failed. Review the attempt details before trying again.";
}

InteractionAttemptResponse InteractionAttemptResponse::from(product::InteractionAttempt attempt) {
  std::optional<std::string> message;
  // The category must be read before the initialisers below move it into the response. Without a
  // category the message stays empty too, even if the attempt's outcome is a failure.
  if (attempt.failure_category) message = attempt_failure_message(*attempt.failure_category);
  return InteractionAttemptResponse{
      .id = attempt.id,
      .attempt_number = attempt.attempt_number,
      .started_at = std::move(attempt.started_at),
      .finished_at = std::move(attempt.finished_at),
      .model_selection =
          product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(attempt.family_id),
                                             .provider_id = product::ProviderId(std::move(attempt.provider_id)),
                                             .model_id = std::move(attempt.model_id)},
      .family_revision = attempt.family_revision,
      .harness_configuration_name = std::move(attempt.harness_configuration_name),
      .harness_configuration_revision = attempt.harness_configuration_revision,
      .harness_configuration_digest = std::move(attempt.harness_configuration_digest),
      .adapter_id = std::move(attempt.adapter_id),
      .adapter_implementation_version = attempt.adapter_implementation_version,
      .access_contract = std::move(attempt.access_contract),
      .outcome = std::move(attempt.outcome),
      .failure_category = std::move(attempt.failure_category),
      .failure_message = std::move(message),
      .effect_boundary = std::move(attempt.effect_boundary),
      .attempt_admission_id = std::move(attempt.attempt_admission_id),
      .admitted_plan = std::move(attempt.admitted_plan)};
}

// Converts what the product record knows by itself; nothing from the graph is consulted. The
// interaction graph, the run node, the contexts and the submitted inputs start empty, and
// projection_fresh starts true, so a caller whose graph data is not current has to lower it.
InteractionResponse InteractionResponse::from(product::Interaction interaction) {
  std::optional<std::string> queue_reason;
  // A reason is given for a queued interaction alone. One that waits for capacity gets "capacity"
  // and any other queued one gets "node"; in every other status the reason stays empty, whatever
  // capacity_wait says.
  if (interaction.completion_status == product::RunStatus::queued)
    queue_reason = interaction.capacity_wait ? "capacity" : "node";
  std::optional<InteractionAttemptResponse> latest_attempt;
  // The attempt is moved out of the interaction, which is this function's own copy, so the
  // caller's record is not affected unless the caller moved it in.
  if (interaction.latest_attempt)
    latest_attempt = InteractionAttemptResponse::from(std::move(*interaction.latest_attempt));
  return InteractionResponse{.interaction_graph = std::nullopt,
                             .id = interaction.id.value,
                             .thread_id = interaction.thread_id,
                             .sequence = interaction.sequence,
                             .text = std::move(interaction.text),
                             .created_at = std::move(interaction.created_at),
                             .graph_node_id = interaction.graph_node_id,
                             .completion_status = std::string(product::run_status_text(interaction.completion_status)),
                             .queue_reason = std::move(queue_reason),
                             .run_node_id = std::nullopt,
                             .stop_requested = interaction.stop_requested,
                             .stop_error = std::move(interaction.stop_error),
                             .harness_configuration_name = std::move(interaction.harness_configuration_name),
                             .harness_configuration_digest = std::move(interaction.harness_configuration_digest),
                             .permission_profile_id = std::move(interaction.permission_profile_id),
                             .model_selection = std::move(interaction.model_selection),
                             .effective_execution_digest = std::move(interaction.effective_execution_digest),
                             .effective_permission_receipt = std::move(interaction.effective_permission_receipt),
                             .completion_output = std::move(interaction.completion_output),
                             .completion_error = std::move(interaction.completion_error),
                             .latest_attempt = std::move(latest_attempt),
                             .projection_fresh = true,
                             .contexts = {},
                             .submitted_inputs = {}};
}

// Replaces the contexts when the three lists agree. On an error the contexts set earlier stay as
// they were, because the assignment comes after the check.
std::expected<void, std::string> InteractionResponse::set_contexts(
    std::span<const product::InteractionContextIntent> intents,
    std::span<const graph::InteractionContext> graph_contexts,
    std::span<const graph::InteractionContextAction> actions) {
  auto projected = project_interaction_contexts(intents, graph_contexts, actions);
  if (!projected) return std::unexpected(std::move(projected.error()));
  contexts = std::move(*projected);
  return {};
}

// For an imported interaction the intents are rebuilt from the actions, so comparing intents with
// actions cannot fail. What is still checked is the graph's side: the same number of contexts, in
// the same order, with matching node ids and annotations. Three actions against two graph contexts
// give the diverged error.
std::expected<void, std::string> InteractionResponse::set_imported_contexts(
    std::span<const graph::InteractionContextAction> actions,
    std::span<const graph::InteractionContext> graph_contexts) {
  std::vector<product::InteractionContextIntent> intents;
  intents.reserve(actions.size());
  for (const auto& action : actions) {
    intents.push_back(product::InteractionContextIntent{.target = action.target, .annotations = action.annotations});
  }
  // The parameters come in another order here than in set_contexts. The spans have different
  // element types, so a mix-up does not compile.
  return set_contexts(intents, graph_contexts, actions);
}

// Reads the contexts already set on the response, so it gives an empty list before set_contexts or
// set_imported_contexts has succeeded. Order and duplicates are kept; the source interaction's
// node id is left out.
std::vector<NavigationContext> InteractionResponse::navigation_contexts() const {
  std::vector<NavigationContext> navigation;
  navigation.reserve(contexts.size());
  for (const auto& context : contexts) {
    navigation.push_back(
        NavigationContext{.source_layer_id = context.target.source_layer_id, .node_id = context.target.node_id});
  }
  return navigation;
}

// Reduces a completion execution to the few facts shown to the user. The attachment and settlement
// documents themselves are not passed on: their presence becomes a flag and single members are
// picked out. A member that is missing or of the wrong type leaves its field empty and does not
// fail the conversion.
CompletionExecutionEvidenceResponse CompletionExecutionEvidenceResponse::from(storage::CompletionExecution execution) {
  // An execution counts as settled with either a settlement or a safe reason. With a safe reason
  // alone, `settled` is true while both settlement ids below stay empty.
  CompletionExecutionEvidenceResponse response{
      .interaction_id = execution.interaction_id,
      .graph_completion_id = execution.graph_completion_id,
      .harness_configuration_name = std::move(execution.harness_configuration_name),
      .harness_configuration_digest = std::move(execution.harness_configuration_digest),
      .model_execution_digest = std::move(execution.model_execution_digest),
      .phase = std::string(storage::phase_name(execution.phase)),
      .attached = execution.attachment.has_value(),
      .settled = execution.settlement.has_value() || execution.safe_reason.has_value(),
      .safe_reason = std::move(execution.safe_reason)};
  if (execution.attachment) {
    const nlohmann::json& attachment = execution.attachment->value();
    // The sign is checked before the value is read as unsigned, since -1 would otherwise become
    // 18446744073709551615. A version of 2 is taken, while -1, 2.5 and "2" all leave the field
    // empty.
    if (const auto* version = member(&attachment, "schemaVersion");
        version != nullptr && version->is_number_integer() &&
        (version->is_number_unsigned() || version->get<std::int64_t>() >= 0)) {
      response.attachment_schema_version = version->get<std::uint64_t>();
    }
    // The type check is needed because nlohmann's get throws when asked for a string from any
    // other JSON type.
    if (const auto* provider = member(&attachment, "provider"); provider != nullptr && provider->is_string()) {
      response.attachment_provider = provider->get<std::string>();
    }
  }
  if (execution.settlement) {
    const nlohmann::json& settlement = execution.settlement->value();
    response.settlement_node_id = signed_integer(member(&settlement, "nodeId"));
    // Walks rootLayer, layer and id in turn. {"rootLayer":{"layer":{"id":7}}} gives 7; if a level
    // is missing or is not an object, the null passes through the remaining calls and the id stays
    // empty.
    response.settlement_root_layer_id = signed_integer(member(member(member(&settlement, "rootLayer"), "layer"), "id"));
  }
  return response;
}

ActionInvocationResponse ActionInvocationResponse::from(product::ActionInvocation invocation) {
  std::optional<bool> reusable;
  // Three states are possible: an invocation that is not durable is known not to be reusable,
  // while for a durable one the question is left open. The empty value must not be read as false.
  if (!invocation.durable) reusable = false;
  // The product record says nothing about preparation, the presenting layer, the native
  // invocation, a running provider or the execution. These start at false or empty, and
  // with_completion_executions is the step below that fills in the execution.
  return ActionInvocationResponse{.preparation_recoverable = false,
                                  .preparation_rejected = false,
                                  .presenting_layer_id = std::nullopt,
                                  .durable = invocation.durable,
                                  .reusable = reusable,
                                  .invocation_key = std::move(invocation.invocation_key),
                                  .source_interaction_id = invocation.source_interaction_id,
                                  .action_id = invocation.action_id,
                                  .result_interaction_id = invocation.result_interaction_id,
                                  .graph_only = false,
                                  .occupancy_only = false,
                                  .native_invocation = std::nullopt,
                                  .result_completion_status = std::move(invocation.result_completion_status),
                                  .created_at = std::move(invocation.created_at),
                                  .agent_invoked = invocation.agent_invoked,
                                  .provider_running = false,
                                  .execution = std::nullopt};
}

// Converts the parts one by one and keeps the order of the interactions and invocations. The
// result is a base for the chained calls below; its interactions have no contexts yet and its
// invocations no execution evidence.
ThreadDetailResponse ThreadDetailResponse::from(product::ThreadDetail detail) {
  ThreadDetailResponse response;
  response.thread = ThreadResponse::from(std::move(detail.thread));
  response.interactions.reserve(detail.interactions.size());
  for (auto& interaction : detail.interactions) {
    response.interactions.push_back(InteractionResponse::from(std::move(interaction)));
  }
  response.action_invocations.reserve(detail.action_invocations.size());
  for (auto& invocation : detail.action_invocations) {
    response.action_invocations.push_back(ActionInvocationResponse::from(std::move(invocation)));
  }
  response.approvals = std::move(detail.approvals);
  return response;
}

// Attaches evidence to each invocation whose result interaction is a key of the map. Call it after
// with_action_invocations, which replaces the whole list and with it any evidence attached before.
ThreadDetailResponse ThreadDetailResponse::with_completion_executions(
    const std::map<std::int64_t, storage::CompletionExecution>& executions) && {
  for (auto& invocation : action_invocations) {
    // Clearing first makes the outcome depend on this map alone: an invocation without a result,
    // or whose result is not in the map, ends with no evidence even if it had some.
    invocation.execution.reset();
    if (!invocation.result_interaction_id) continue;
    const auto found = executions.find(*invocation.result_interaction_id);
    // `from` takes its argument by value, so the entry is copied and the map stays intact. Two
    // invocations with the same result interaction can therefore both receive it.
    if (found != executions.end()) invocation.execution = CompletionExecutionEvidenceResponse::from(found->second);
  }
  // Inside a && member function *this is still an lvalue, so without std::move the whole detail
  // would be copied at each link of the chain. The object the call was made on is left moved-from;
  // use the returned one.
  return std::move(*this);
}

ThreadDetailResponse ThreadDetailResponse::with_conversation_compatibility(
    storage::sqlite::conversation_compatibility::ConversationCompatibility compatibility) && {
  conversation_compatibility = std::move(compatibility);
  return std::move(*this);
}

// Takes the place of all the interactions that `from` converted; nothing is merged. A list that
// leaves some out removes them from the response.
ThreadDetailResponse ThreadDetailResponse::with_interactions(std::vector<InteractionResponse> responses) && {
  interactions = std::move(responses);
  return std::move(*this);
}

// Replaces the whole list, including any execution evidence the old entries had, so this belongs
// before with_completion_executions in a chain.
ThreadDetailResponse ThreadDetailResponse::with_action_invocations(std::vector<ActionInvocationResponse> responses) && {
  action_invocations = std::move(responses);
  return std::move(*this);
}

// The history is kept apart from action_invocations, so with_completion_executions never attaches
// evidence to these entries.
ThreadDetailResponse ThreadDetailResponse::with_imported_invocation_history(
    std::vector<ImportedInvocationHistoryResponse> history) && {
  imported_invocation_history = std::move(history);
  return std::move(*this);
}

// One plain overload for each response type, chosen by the argument. A new response type needs its
// own line here as well as its JSON description above.
std::string write_json(const CapabilitiesResponse& response) { return json::write_text(response); }
std::string write_json(const ProjectResponse& response) { return json::write_text(response); }
std::string write_json(const ThreadResponse& response) { return json::write_text(response); }
std::string write_json(const ThreadViewResponse& response) { return json::write_text(response); }
std::string write_json(const InteractionContextResponse& response) { return json::write_text(response); }
std::string write_json(const InteractionAttemptResponse& response) { return json::write_text(response); }
std::string write_json(const InteractionResponse& response) { return json::write_text(response); }
std::string write_json(const CompletionExecutionEvidenceResponse& response) { return json::write_text(response); }
std::string write_json(const ActionInvocationResponse& response) { return json::write_text(response); }
std::string write_json(const ImportedInvocationSourceTurnResponse& response) { return json::write_text(response); }
std::string write_json(const ImportedInvocationHistoryResponse& response) { return json::write_text(response); }
std::string write_json(const ThreadDetailResponse& response) { return json::write_text(response); }

}  // namespace vostrek::app_server::product
