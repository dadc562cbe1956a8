#pragma once
// The answer records of a thread and what it holds (its project, its
// interactions and their attempts, its invocations, its imported history,
// its detail) and of the capability switches: the records several route
// families answer, so they sit with the thread reads that build them.
// Written in their declared member order as compact JSON. Each record
// comes from a product record by `from` (which cannot fail) and is then
// completed by the operation or route that answers. The
// records are written only: `json::Codec<R>::write` (declared below, so
// other records can hold them) and `write_json`.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app_server/conversation_export/completion_receipt.h"
#include "app_server/conversation_export/invocation.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/interaction_context_intent.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "graph/model/context.h"
#include "graph/model/conversation_snapshot.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/interaction_input.h"
#include "support/json/shared_value.h"
#include "support/json/writer.h"

namespace vostrek::app_server::product {

struct ThreadDetail;

struct CapabilitiesResponse {
  bool projects = true;
  bool threads = true;
  bool interactions = true;
  bool graph = false;
  bool harness = false;
  bool credentials = false;
  bool annotations = false;
  bool stop_runs = false;
};

// A project as the interface shows it: {"id", "name", "path", "aliases":
// [{"id", "path"}], "createdAt", "updatedAt"}.
struct ProjectResponse {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  std::vector<product::ProjectAlias> aliases;
  std::string created_at;
  std::string updated_at;

  static ProjectResponse from(product::Project project);
};

// A thread. Null when absent: "icon", "projectId", "workingDirectory",
// "checkoutContext", "groupedProjectId", "archivedAt"; left out when
// absent: "activity". "harnessId" repeats the harness configuration name.
struct ThreadResponse {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> icon;
  std::optional<std::int64_t> project_id;
  std::optional<std::string> working_directory;
  std::optional<json::SharedValue> checkout_context;
  std::optional<std::int64_t> grouped_project_id;
  std::int64_t root_interaction_id = 0;
  std::string harness_configuration_name;
  std::string harness_id;
  std::string permission_profile_id;
  std::string created_at;
  std::string updated_at;
  bool imported = false;
  std::optional<std::string> archived_at;
  bool archive_blocked = false;
  std::optional<std::string> activity;
  std::int64_t paused_runs = 0;

  static ThreadResponse from(product::Thread thread);

  friend bool operator==(const ThreadResponse&, const ThreadResponse&) = default;
};

// A thread of the list: the thread's members at the top level, then
// "active".
struct ThreadViewResponse {
  ThreadResponse thread;
  bool active = false;

  static ThreadViewResponse from(product::ThreadView view);

  friend bool operator==(const ThreadViewResponse&, const ThreadViewResponse&) = default;
};

// One context of a message, as product and graph agree on it.
struct InteractionContextResponse {
  graph::ActionId id;
  std::string type;
  graph::InteractionContextTarget target;
  graph::InteractionInputNode target_node;
  std::vector<std::string> annotations;

  friend bool operator==(const InteractionContextResponse&, const InteractionContextResponse&) = default;
};

inline constexpr std::string_view contexts_diverged_message = "product and graph interaction contexts diverged";

// One response per position when the intents, the graph's contexts and
// their context actions have one length and agree at every position (same
// node, same occurrence, same annotations in the same order); otherwise
// `contexts_diverged_message`.
[[nodiscard]] std::expected<std::vector<InteractionContextResponse>, std::string> project_interaction_contexts(
    std::span<const product::InteractionContextIntent> intents, std::span<const graph::InteractionContext> contexts,
    std::span<const graph::InteractionContextAction> actions);

// One attempt. "modelSelection" is the attempt's family, provider and
// model; "failureMessage" is the user's sentence for the failure category.
struct InteractionAttemptResponse {
  std::int64_t id = 0;
  std::int64_t attempt_number = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
  product::InteractionModelSelection model_selection;
  std::int64_t family_revision = 0;
  std::string harness_configuration_name;
  std::int64_t harness_configuration_revision = 0;
  std::string harness_configuration_digest;
  std::string adapter_id;
  std::int64_t adapter_implementation_version = 0;
  std::string access_contract;
  std::string outcome;
  std::optional<std::string> failure_category;
  std::optional<std::string> failure_message;
  std::string effect_boundary;
  std::optional<std::string> attempt_admission_id;
  std::optional<product::AdmittedExecutionModelPlan> admitted_plan;

  static InteractionAttemptResponse from(product::InteractionAttempt attempt);

  friend bool operator==(const InteractionAttemptResponse&, const InteractionAttemptResponse&) = default;
};

// The sentence an attempt failed with that category shows the user.
std::string attempt_failure_message(std::string_view failure_category);

// Where a context of a message leads in the graph view.
struct NavigationContext {
  graph::LayerId source_layer_id;
  graph::NodeId node_id;

  friend bool operator==(const NavigationContext&, const NavigationContext&) = default;
};

// One message and its run. Left out when absent: "interactionGraph",
// "queueReason", "runNodeId"; every other optional member is null when
// absent. The conversion leaves the graph-side members empty (contexts,
// submitted inputs, graph view, run node) and "projectionFresh" true; the
// thread routes fill them.
struct InteractionResponse {
  std::optional<json::SharedValue> interaction_graph;
  std::int64_t id = 0;
  std::int64_t thread_id = 0;
  std::int64_t sequence = 0;
  std::string text;
  std::string created_at;
  std::optional<std::int64_t> graph_node_id;
  std::string completion_status;
  std::optional<std::string> queue_reason;  // "capacity" or "node", only while queued
  std::optional<std::int64_t> run_node_id;
  bool stop_requested = false;
  std::optional<std::string> stop_error;
  std::optional<std::string> harness_configuration_name;
  std::optional<std::string> harness_configuration_digest;
  std::string permission_profile_id;
  std::optional<product::InteractionModelSelection> model_selection;
  std::optional<std::string> effective_execution_digest;
  std::optional<json::SharedValue> effective_permission_receipt;
  std::optional<json::SharedValue> completion_output;
  std::optional<std::string> completion_error;
  std::optional<InteractionAttemptResponse> latest_attempt;
  bool projection_fresh = true;
  std::vector<InteractionContextResponse> contexts;
  std::vector<graph::SubmittedInput> submitted_inputs;

  static InteractionResponse from(product::Interaction interaction);

  // Replaces the contexts with `project_interaction_contexts`' answer; on
  // its divergence text the contexts stay as they were.
  [[nodiscard]] std::expected<void, std::string> set_contexts(
      std::span<const product::InteractionContextIntent> intents, std::span<const graph::InteractionContext> contexts,
      std::span<const graph::InteractionContextAction> actions);
  // An imported interaction has no stored intents: each context action
  // stands for its own (its target and annotations).
  [[nodiscard]] std::expected<void, std::string> set_imported_contexts(
      std::span<const graph::InteractionContextAction> actions, std::span<const graph::InteractionContext> contexts);
  void set_submitted_inputs(std::vector<graph::SubmittedInput> inputs) { submitted_inputs = std::move(inputs); }
  // One entry per context, in order.
  std::vector<NavigationContext> navigation_contexts() const;

  friend bool operator==(const InteractionResponse&, const InteractionResponse&) = default;
};

// What is known of a child completion's execution row. The permission
// origin digest and the row's times are not written.
struct CompletionExecutionEvidenceResponse {
  std::int64_t interaction_id = 0;
  std::int64_t graph_completion_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string model_execution_digest;
  std::string phase;  // "reserved", "launching", "attached", "settled"
  bool attached = false;
  std::optional<std::uint64_t> attachment_schema_version;
  std::optional<std::string> attachment_provider;
  bool settled = false;
  std::optional<std::int64_t> settlement_node_id;
  std::optional<std::int64_t> settlement_root_layer_id;
  std::optional<std::string> safe_reason;

  static CompletionExecutionEvidenceResponse from(storage::CompletionExecution execution);

  friend bool operator==(const CompletionExecutionEvidenceResponse&,
                         const CompletionExecutionEvidenceResponse&) = default;
};

// One action invocation. Left out when absent: "presentingLayerId",
// "reusable", "nativeInvocation", "execution"; "providerRunning" is left
// out while false; "resultInteractionId" is null when absent. The
// conversion sets "reusable" false for an invocation that is not durable
// and leaves it out for a durable one.
struct ActionInvocationResponse {
  bool preparation_recoverable = false;
  bool preparation_rejected = false;
  std::optional<std::int64_t> presenting_layer_id;
  bool durable = false;
  std::optional<bool> reusable;
  std::string invocation_key;
  std::int64_t source_interaction_id = 0;
  std::int64_t action_id = 0;
  std::optional<std::int64_t> result_interaction_id;
  bool graph_only = false;
  bool occupancy_only = false;
  std::optional<graph::InvocationGraphSnapshot> native_invocation;  // written as the graph server passed it
  std::string result_completion_status;
  std::string created_at;
  bool agent_invoked = false;
  bool provider_running = false;
  std::optional<CompletionExecutionEvidenceResponse> execution;

  // No equality: the graph's invocation snapshot it carries has none.
  static ActionInvocationResponse from(product::ActionInvocation invocation);
};

// The turn an imported invocation was made in. "completion" is the export
// record of the turn's completion, written by its own writer.
struct ImportedInvocationSourceTurnResponse {
  std::int64_t id = 0;
  std::uint32_t sequence = 0;
  std::string interaction_node_id;
  conversation_export::ExportCompletionReceipt completion;

  friend bool operator==(const ImportedInvocationSourceTurnResponse&,
                         const ImportedInvocationSourceTurnResponse&) = default;
};

// One invocation of an imported conversation. Every optional member is null
// when absent; "record" is the invocation's export record, written
// unchanged: its declared key order, its nulls included.
struct ImportedInvocationHistoryResponse {
  bool inert = false;
  std::int64_t thread_id = 0;
  std::optional<std::int64_t> source_interaction_id;
  std::optional<ImportedInvocationSourceTurnResponse> source_turn;
  std::optional<std::int64_t> source_node_id;
  std::optional<std::int64_t> source_action_id;
  std::optional<std::int64_t> presenting_layer_id;
  std::optional<std::int64_t> result_interaction_id;
  conversation_export::ExportInvocation record;
  std::vector<conversation_export::ExportVisualAssetContent> visual_asset_contents;

  friend bool operator==(const ImportedInvocationHistoryResponse&, const ImportedInvocationHistoryResponse&) = default;
};

// A thread with its interactions, invocations and approvals. The
// conversion leaves the compatibility null and the imported history empty,
// and takes the inventory as available; the builders complete it. The
// detail's project is not written.
struct ThreadDetailResponse {
  std::optional<storage::sqlite::conversation_compatibility::ConversationCompatibility> conversation_compatibility;
  ThreadResponse thread;
  std::vector<InteractionResponse> interactions;
  std::vector<ActionInvocationResponse> action_invocations;
  std::vector<ImportedInvocationHistoryResponse> imported_invocation_history;
  std::vector<approval::ApprovalReceipt> approvals;
  bool invocation_inventory_available = true;

  static ThreadDetailResponse from(product::ThreadDetail detail);

  // Marks the thread's archive blocked while `registry.in_thread(thread id)`
  // reports a child provider running in it; a blocked archive stays
  // blocked.
  template <class Registry>
  ThreadDetailResponse with_running_child_providers(const Registry& registry) && {
    if (registry.in_thread(thread.id)) thread.archive_blocked = true;
    return std::move(*this);
  }
  // Each invocation gets the evidence of the execution of its result
  // interaction, and none when the map has no entry for it.
  ThreadDetailResponse with_completion_executions(
      const std::map<std::int64_t, storage::CompletionExecution>& executions) &&;
  ThreadDetailResponse with_conversation_compatibility(
      storage::sqlite::conversation_compatibility::ConversationCompatibility compatibility) &&;
  ThreadDetailResponse with_interactions(std::vector<InteractionResponse> responses) &&;
  ThreadDetailResponse with_action_invocations(std::vector<ActionInvocationResponse> responses) &&;
  ThreadDetailResponse with_imported_invocation_history(std::vector<ImportedInvocationHistoryResponse> history) &&;

  friend bool operator==(const ThreadDetailResponse&, const ThreadDetailResponse&) = default;
};

std::string write_json(const CapabilitiesResponse& response);
std::string write_json(const ProjectResponse& response);
std::string write_json(const ThreadResponse& response);
std::string write_json(const ThreadViewResponse& response);
std::string write_json(const InteractionContextResponse& response);
std::string write_json(const InteractionAttemptResponse& response);
std::string write_json(const InteractionResponse& response);
std::string write_json(const CompletionExecutionEvidenceResponse& response);
std::string write_json(const ActionInvocationResponse& response);
std::string write_json(const ImportedInvocationSourceTurnResponse& response);
std::string write_json(const ImportedInvocationHistoryResponse& response);
std::string write_json(const ThreadDetailResponse& response);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

// Written only, so that records of other modules can hold these.
template <>
struct Codec<app_server::product::ProjectResponse> {
  static void write(Writer& out, const app_server::product::ProjectResponse& value);
};
template <>
struct Codec<app_server::product::ThreadResponse> {
  static void write(Writer& out, const app_server::product::ThreadResponse& value);
};
template <>
struct Codec<app_server::product::ThreadViewResponse> {
  static void write(Writer& out, const app_server::product::ThreadViewResponse& value);
};
template <>
struct Codec<app_server::product::InteractionContextResponse> {
  static void write(Writer& out, const app_server::product::InteractionContextResponse& value);
};
template <>
struct Codec<app_server::product::InteractionAttemptResponse> {
  static void write(Writer& out, const app_server::product::InteractionAttemptResponse& value);
};
template <>
struct Codec<app_server::product::InteractionResponse> {
  static void write(Writer& out, const app_server::product::InteractionResponse& value);
};
template <>
struct Codec<app_server::product::CompletionExecutionEvidenceResponse> {
  static void write(Writer& out, const app_server::product::CompletionExecutionEvidenceResponse& value);
};
template <>
struct Codec<app_server::product::ActionInvocationResponse> {
  static void write(Writer& out, const app_server::product::ActionInvocationResponse& value);
};
template <>
struct Codec<app_server::product::ImportedInvocationSourceTurnResponse> {
  static void write(Writer& out, const app_server::product::ImportedInvocationSourceTurnResponse& value);
};
template <>
struct Codec<app_server::product::ImportedInvocationHistoryResponse> {
  static void write(Writer& out, const app_server::product::ImportedInvocationHistoryResponse& value);
};
template <>
struct Codec<app_server::product::ThreadDetailResponse> {
  static void write(Writer& out, const app_server::product::ThreadDetailResponse& value);
};

}  // namespace vostrek::json
