#pragma once
// The product layer's records: plain values that own their texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/records/run_status.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::product {

using ProjectId = std::int64_t;
using ThreadId = std::int64_t;

// A project listed under a top-level project (same Git checkout).
struct ProjectAlias {
  ProjectId id = 0;
  std::string path;

  friend bool operator==(const ProjectAlias&, const ProjectAlias&) = default;
};

// A folder the user registered; `aliases` is filled only by the listing of
// top-level projects.
struct Project {
  ProjectId id = 0;
  std::string name;
  std::string path;
  std::vector<ProjectAlias> aliases;
  std::string created_at;  // decimal Unix milliseconds
  std::string updated_at;

  friend bool operator==(const Project&, const Project&) = default;
};

// One project's place after grouping by Git repository: the project, the
// project its group is listed under (itself for the group's own project)
// and the repository name it takes.
struct ProjectAssignment {
  ProjectId project_id = 0;
  ProjectId group_project_id = 0;
  std::string name;

  friend bool operator==(const ProjectAssignment&, const ProjectAssignment&) = default;
};

// One conversation, with what the database derives for it (first message,
// listed project, activity, archive guard, paused runs) in the one thread
// read.
struct Thread {
  ThreadId id = 0;
  std::string title;
  std::optional<ProjectId> project_id;  // none without a project, or once its row is gone
  std::string created_at;               // decimal Unix milliseconds
  std::string updated_at;
  std::string harness_configuration_name;
  std::string permission_profile_id;
  InteractionId root_interaction_id;
  bool imported = false;
  std::optional<std::string> icon;
  bool icon_selection_eligible = false;
  std::optional<std::string> working_directory;
  std::optional<ProjectId> grouped_project_id;  // the group's project, else the thread's own
  std::optional<json::SharedValue> checkout_context;
  std::optional<std::string> activity;     // "needs_approval", "stopping", "running", "failed"
  std::optional<std::string> archived_at;  // ISO-8601 UTC with milliseconds and "Z"
  bool archive_blocked = false;
  std::int64_t paused_runs = 0;

  friend bool operator==(const Thread&, const Thread&) = default;
};

// One execution attempt of a run.
struct InteractionAttempt {
  std::int64_t id = 0;
  std::int64_t attempt_number = 0;
  std::string started_at;
  std::optional<std::string> finished_at;  // none exactly while running
  std::int64_t family_id = 0;
  std::int64_t family_revision = 0;
  std::string harness_configuration_name;
  std::int64_t harness_configuration_revision = 0;
  std::string harness_configuration_digest;
  std::string provider_id;
  std::string adapter_id;
  std::int64_t adapter_implementation_version = 0;
  std::string model_id;
  std::string access_contract;
  std::string outcome;  // one of attempt_outcome (records/run_status.h)
  std::optional<std::string> failure_category;
  std::string effect_boundary;  // "none", "partial_output", "graph_write", "tool_effect", "unknown"
  std::optional<std::string> attempt_admission_id;
  std::optional<AdmittedExecutionModelPlan> admitted_plan;  // its digest checked against the stored one

  friend bool operator==(const InteractionAttempt&, const InteractionAttempt&) = default;
};

// One message of a thread and its run, with its latest attempt.
struct Interaction {
  InteractionId id;
  ThreadId thread_id = 0;
  std::int64_t sequence = 0;
  std::string text;
  std::string created_at;
  std::optional<std::int64_t> graph_node_id;
  RunStatus completion_status = RunStatus::not_started;
  bool stop_requested = false;
  std::optional<std::string> stop_error;
  bool capacity_wait = false;  // only while queued
  std::optional<std::string> harness_configuration_name;
  std::optional<std::string> harness_configuration_digest;
  std::optional<json::SharedValue> completion_output;  // a stored JSON null stays a null value
  std::optional<std::string> completion_error;
  std::optional<InteractionAttempt> latest_attempt;
  std::string permission_profile_id;
  std::optional<std::string> effective_execution_digest;
  std::optional<json::SharedValue> effective_permission_receipt;
  std::optional<InteractionModelSelection> model_selection;

  friend bool operator==(const Interaction&, const Interaction&) = default;
};

// One action invocation row, with its result's status as read.
struct ActionInvocation {
  std::int64_t source_interaction_id = 0;
  std::int64_t action_id = 0;
  std::int64_t result_interaction_id = 0;
  std::string created_at;
  std::string result_completion_status;
  bool agent_invoked = false;
  bool durable = false;        // a graph node was prepared for the result
  std::string invocation_key;  // "legacy" before keyed invocations

  friend bool operator==(const ActionInvocation&, const ActionInvocation&) = default;
};

// A thread of the application state's list; `active` marks the selected one.
struct ThreadView {
  Thread thread;
  bool active = false;

  friend bool operator==(const ThreadView&, const ThreadView&) = default;
};

// What the interface's capability switches start from: graph and harness are
// set exactly when the runtime client is configured.
struct ProductCapabilities {
  bool projects = true;
  bool threads = true;
  bool interactions = true;
  bool graph = false;
  bool harness = false;
  bool credentials = false;

  friend bool operator==(const ProductCapabilities&, const ProductCapabilities&) = default;
};

// The application state as the product service reads it: every project, the
// thread list, and the selected thread's interactions, invocations and
// approvals (empty without a selected thread).
struct ApplicationState {
  std::vector<Project> projects;
  std::vector<ThreadView> threads;
  std::vector<Interaction> interactions;
  std::vector<ActionInvocation> action_invocations;
  std::vector<approval::ApprovalReceipt> approvals;
  ProductCapabilities capabilities;
};

}  // namespace vostrek::app_server::product
