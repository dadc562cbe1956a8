/*
 * Describes how a turn ended as plain value records with defaulted equality, and binds their
 * fields to JSON keys in the specializations of the second half. A completion receipt may nest a
 * model selection, a permission receipt and an admitted plan; the plan holds one orchestrator
 * route and a roster of routes, each with optional roles. The member lists fix the key names,
 * their order and which keys are required, while tables give the enum texts. Only the plan's
 * version passes through a hand-written pair of functions, so a new field or enumerator needs a
 * change in both halves.
 */
#pragma once
// The completion receipt of a turn: status, harness, model, permissions and,
// for runs admitted under a model plan, the admitted plan. Absent optional
// values are left out, never written as null; absent or null reads as
// absent. Unknown keys are skipped and not kept, except in a role, which
// refuses them. The plan's written form is what its digest covers, so the
// order, the omissions and the version codec are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/enum.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

// The normalized receipt of the permissions a run was prepared under; also
// the stored form of `effective_permission_receipt_json`, whose extra
// members and null disclosure this record drops.
struct ExportPermissionReceipt {
  // Unlike the plan's version, this is a plain required number: no value is checked here, and the
  // 0 stands only in a record built in code.
  std::uint32_t schema_version = 0;
  std::string permission_profile_id;
  std::string label;
  std::string authority;
  std::string reviewer;
  bool binding_present = false;
  bool unconfined_host_access = false;
  // An empty string is a present value and differs from an empty optional, both in equality and in
  // the written form.
  std::optional<std::string> disclosure;

  friend bool operator==(const ExportPermissionReceipt&, const ExportPermissionReceipt&) = default;
};

// The order of the enumerators does not reach the JSON; the texts come from the Enum table below,
// so a new status needs a row there.
enum class ExportCompletionStatus { not_started, running, submitted, waiting_for_approval, accepted, failed, stopped };

// Kept apart from the turn's status, which has a single `failed` where this tells a model failure
// from an execution failure.
enum class ExportAttemptOutcome { running, accepted, model_failed, execution_failed, cancelled };

struct ExportModelSelection {
  std::string provider_id;
  std::string model_id;
  std::int64_t model_family_id = 0;

  friend bool operator==(const ExportModelSelection&, const ExportModelSelection&) = default;
};

// Equality sees the description as an optional, so a role without one differs from a role whose
// description is "".
struct ExportModelRole {
  std::string name;
  std::optional<std::string> description;

  friend bool operator==(const ExportModelRole&, const ExportModelRole&) = default;
};

// Absent roles equal only absent roles; an empty list is kept and written.
struct ExportAdmittedExecutionModelRoute {
  // Folding the absent case into an empty vector would add "roles":[] to a route that had no such
  // key, and so change the bytes the plan's digest covers.
  std::optional<std::vector<ExportModelRole>> roles;
  std::string provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;
  std::string adapter_implementation_version;

  friend bool operator==(const ExportAdmittedExecutionModelRoute&, const ExportAdmittedExecutionModelRoute&) = default;
};

// Version 1 (historical) is told by the absence of "schemaVersion" and
// written without it; a present "schemaVersion" must be 2.
struct ExportAdmittedExecutionModelPlan {
  // Must agree with the default in the Shape below: a plan built in code and a plan read without
  // the key then compare equal, and both are written without it.
  std::uint32_t schema_version = 1;
  std::int64_t family_id = 0;
  std::int64_t family_revision = 0;
  ExportAdmittedExecutionModelRoute orchestrator;
  // Order is part of the value: equality goes element by element and the array is written as it
  // stands, so sorting the roster changes the written form.
  std::vector<ExportAdmittedExecutionModelRoute> roster;
  std::string harness_policy_digest;
  // Carried as text like the other members; nothing in this record computes it, so changing
  // another field leaves it as it was.
  std::string digest;

  friend bool operator==(const ExportAdmittedExecutionModelPlan&, const ExportAdmittedExecutionModelPlan&) = default;
};

// Only the status and the permission profile id are required.
// {"status":"running","permissionProfileId":"p"} is a whole receipt, with every other field left
// empty.
struct ExportCompletionReceipt {
  ExportCompletionStatus status = ExportCompletionStatus::not_started;
  std::optional<ExportAttemptOutcome> attempt_outcome;
  std::optional<std::string> harness_configuration_name;
  std::optional<std::string> harness_configuration_digest;
  std::optional<ExportModelSelection> model_selection;
  // Stands beside the id inside `effective_permission_receipt`; the record does not compare the
  // two.
  std::string permission_profile_id;
  std::optional<std::string> effective_execution_digest;
  std::optional<ExportPermissionReceipt> effective_permission_receipt;
  std::optional<std::string> error;
  std::optional<std::string> attempt_admission_id;
  // Empty means no plan at all. A version 1 plan is still a present object, merely one without
  // "schemaVersion", so the two cases stay distinct.
  std::optional<ExportAdmittedExecutionModelPlan> admitted_model_plan;

  friend bool operator==(const ExportCompletionReceipt&, const ExportCompletionReceipt&) = default;
};

namespace completion_receipt_detail {
// Inline, so that every source including this header shares one object; the reader copies it into
// a string when it fails.
inline constexpr std::string_view present_plan_version =
    "present model plan schemaVersion must be 2; historical v1 omits the field";
// A present version must be the integer 2; null reads as absent (version 1).
bool read_plan_version(json::Reader& in, std::uint32_t& out);
// Writes whatever number it is given, 1 included. Leaving out version 1 is the work of the
// defaulted member in the plan's Shape, not of this function.
void write_plan_version(json::Writer& out, const std::uint32_t& version);
}  // namespace completion_receipt_detail

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportPermissionReceipt> {
  using T = app_server::conversation_export::ExportPermissionReceipt;
  static constexpr std::string_view name = "ExportPermissionReceipt";
  static constexpr auto members =
      json::members(json::required("schemaVersion", &T::schema_version),
                    json::required("permissionProfileId", &T::permission_profile_id),
                    json::required("label", &T::label), json::required("authority", &T::authority),
                    json::required("reviewer", &T::reviewer), json::required("bindingPresent", &T::binding_present),
                    json::required("unconfinedHostAccess", &T::unconfined_host_access),
                    json::optional("disclosure", &T::disclosure, json::omit));
  static constexpr bool positional = false;
};

template <>
struct Enum<app_server::conversation_export::ExportCompletionStatus> {
  using E = app_server::conversation_export::ExportCompletionStatus;
  // One row for each of the seven enumerators; a status without a row would have no text to be
  // written as.
  static constexpr std::pair<std::string_view, E> values[] = {
      {"not_started", E::not_started}, {"running", E::running},
      {"submitted", E::submitted},     {"waiting_for_approval", E::waiting_for_approval},
      {"accepted", E::accepted},       {"failed", E::failed},
      {"stopped", E::stopped}};
};

template <>
struct Enum<app_server::conversation_export::ExportAttemptOutcome> {
  using E = app_server::conversation_export::ExportAttemptOutcome;
  static constexpr std::pair<std::string_view, E> values[] = {{"running", E::running},
                                                              {"accepted", E::accepted},
                                                              {"model_failed", E::model_failed},
                                                              {"execution_failed", E::execution_failed},
                                                              {"cancelled", E::cancelled}};
};

template <>
struct Shape<app_server::conversation_export::ExportModelSelection> {
  using T = app_server::conversation_export::ExportModelSelection;
  static constexpr std::string_view name = "ExportModelSelection";
  // All three keys are required, so a selection naming a provider and a model but no family is
  // refused and not read as family 0.
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("modelId", &T::model_id),
                    json::required("modelFamilyId", &T::model_family_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportModelRole> {
  using T = app_server::conversation_export::ExportModelRole;
  static constexpr std::string_view name = "ExportModelRole";
  static constexpr auto members =
      json::members(json::required("name", &T::name), json::optional("description", &T::description, json::omit));
  // A role such as {"name":"a","extra":1} fails here, while the route around it would skip the
  // same extra key.
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportAdmittedExecutionModelRoute> {
  using T = app_server::conversation_export::ExportAdmittedExecutionModelRoute;
  static constexpr std::string_view name = "ExportAdmittedExecutionModelRoute";
  // "roles" comes first although it is optional. Moving it behind the required keys would change
  // the written bytes of every route that has roles.
  static constexpr auto members =
      json::members(json::optional("roles", &T::roles, json::omit), json::required("providerId", &T::provider_id),
                    json::required("adapterId", &T::adapter_id), json::required("accessContract", &T::access_contract),
                    json::required("modelId", &T::model_id),
                    json::required("adapterImplementationVersion", &T::adapter_implementation_version));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportAdmittedExecutionModelPlan> {
  using T = app_server::conversation_export::ExportAdmittedExecutionModelPlan;
  static constexpr std::string_view name = "ExportAdmittedExecutionModelPlan";
  // No key or a null gives 1, the number 2 gives 2, and an explicit 1 is refused by
  // `read_plan_version`. On writing, 1 equals the default and is omitted, so a plan read with
  // "schemaVersion":null comes out without the key, and one holding 2 comes out with it in first
  // place.
  static constexpr auto members = json::members(
      json::defaulted("schemaVersion", &T::schema_version, std::uint32_t{1}, json::omit,
                      json::with(&app_server::conversation_export::completion_receipt_detail::read_plan_version,
                                 &app_server::conversation_export::completion_receipt_detail::write_plan_version)),
      json::required("familyId", &T::family_id), json::required("familyRevision", &T::family_revision),
      json::required("orchestrator", &T::orchestrator), json::required("roster", &T::roster),
      json::required("harnessPolicyDigest", &T::harness_policy_digest), json::required("digest", &T::digest));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportCompletionReceipt> {
  using T = app_server::conversation_export::ExportCompletionReceipt;
  static constexpr std::string_view name = "ExportCompletionReceipt";
  // The list ties no member to another: a status of "accepted" beside an attempt outcome of
  // "model_failed" is read as given. An error inside a nested record, such as a plan of version 3,
  // fails the receipt around it.
  static constexpr auto members = json::members(
      json::required("status", &T::status), json::optional("attemptOutcome", &T::attempt_outcome, json::omit),
      json::optional("harnessConfigurationName", &T::harness_configuration_name, json::omit),
      json::optional("harnessConfigurationDigest", &T::harness_configuration_digest, json::omit),
      json::optional("modelSelection", &T::model_selection, json::omit),
      json::required("permissionProfileId", &T::permission_profile_id),
      json::optional("effectiveExecutionDigest", &T::effective_execution_digest, json::omit),
      json::optional("effectivePermissionReceipt", &T::effective_permission_receipt, json::omit),
      json::optional("error", &T::error, json::omit),
      json::optional("attemptAdmissionId", &T::attempt_admission_id, json::omit),
      json::optional("admittedModelPlan", &T::admitted_model_plan, json::omit));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
