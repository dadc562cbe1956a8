/*
 * Compares execution plans and routes, reads the admitted ones from JSON, and computes the digests
 * that identify a plan and its harness policy. A digest hashes a domain, a zero byte and a written
 * form, so a change to that form changes the digest. The schema version steers the plan side: it
 * picks the domain, decides whether the version is written, and sets which roles the routes must
 * carry.
 */
#include "app_server/records/catalog/execution_plan.h"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/text/digest.h"

namespace vostrek::app_server::product {

namespace {

bool same_route_role(const ModelFamilyRole& left, const ModelFamilyRole& right) {
  return left.name == right.name && left.description == right.description;
}

// Unlike corresponds_to, this includes the adapter implementation version, which only admitted
// routes have.
bool same_admitted_route(const AdmittedExecutionModelRoute& left, const AdmittedExecutionModelRoute& right) {
  return same_roles(left.roles, right.roles) && left.provider_id == right.provider_id &&
         left.adapter_id == right.adapter_id && left.access_contract == right.access_contract &&
         left.model_id == right.model_id && left.adapter_implementation_version == right.adapter_implementation_version;
}

// The zero byte marks where the domain ends. Without it, domain "ab" with body "c" would hash the
// same input as "a" with "bc".
std::string execution_domain_digest(std::string_view domain, std::string_view body) {
  std::string input;
  input.reserve(domain.size() + 1 + body.size());
  input.append(domain);
  input.push_back('\0');
  input.append(body);
  return text::sha256_digest("sha256:", input);
}

// The plan's members but its own digest, in table order.
void write_unsigned_plan(json::Writer& out, const AdmittedExecutionModelPlan& plan) {
  out.begin_object();
  // Version 1 plans are digested without this member; writing it for them would change their
  // digests. On reading, its absence stands for version 1.
  if (plan.schema_version != historical_model_plan_schema_version) {
    out.key("schemaVersion");
    out.write_u64(plan.schema_version);
  }
  // Names and order from here on are digest input, so renaming or moving a member changes the
  // digest of the same plan.
  out.key("familyId");
  json::write(out, plan.family_id);
  out.key("familyRevision");
  out.write_i64(plan.family_revision);
  out.key("orchestrator");
  json::write(out, plan.orchestrator);
  out.key("roster");
  json::write(out, plan.roster);
  // Covering the policy digest ties the plan's digest to the policy as well. The plan's own
  // `digest` is left out because it is computed from this text.
  out.key("harnessPolicyDigest");
  out.write_string(plan.harness_policy_digest);
  out.end_object();
}

}  // namespace

bool same_roles(const RouteRoles& left, const RouteRoles& right) {
  // Settles the cases where either side is none, so the dereferences below are valid. None against
  // an empty list gives false.
  if (!left || !right) return !left && !right;
  if (left->size() != right->size()) return false;
  // Position counts: the same two roles in swapped order are not equal.
  for (std::size_t index = 0; index < left->size(); ++index) {
    if (!same_route_role((*left)[index], (*right)[index])) return false;
  }
  return true;
}

InteractionModelSelection ExecutionModelSelection::interaction_selection() const {
  return InteractionModelSelection{family_id, provider_id, model_id};
}

bool operator==(const ExecutionModelRoute& left, const ExecutionModelRoute& right) {
  return same_roles(left.roles, right.roles) && left.provider_id == right.provider_id &&
         left.adapter_id == right.adapter_id && left.access_contract == right.access_contract &&
         left.model_id == right.model_id;
}

bool operator==(const AdmittedExecutionModelRoute& left, const AdmittedExecutionModelRoute& right) {
  return same_admitted_route(left, right);
}

bool AdmittedExecutionModelRoute::corresponds_to(const ExecutionModelRoute& route) const {
  return same_roles(roles, route.roles) && provider_id == route.provider_id && adapter_id == route.adapter_id &&
         access_contract == route.access_contract && model_id == route.model_id;
}

// Digests take no part, since the unadmitted plan has none. The roster sizes are compared first,
// which keeps the index below in range for both.
bool AdmittedExecutionModelPlan::corresponds_to(const ExecutionModelPlan& plan) const {
  if (schema_version != plan.schema_version || family_id != plan.family_id || family_revision != plan.family_revision ||
      !orchestrator.corresponds_to(plan.orchestrator) || roster.size() != plan.roster.size()) {
    return false;
  }
  for (std::size_t index = 0; index < roster.size(); ++index) {
    if (!roster[index].corresponds_to(plan.roster[index])) return false;
  }
  return true;
}

nlohmann::json json_value(const ExecutionModelRoute& route) { return json::to_value(route); }
nlohmann::json json_value(const ExecutionModelPlan& plan) { return json::to_value(plan); }
nlohmann::json json_value(const ExecutionHarnessPolicy& policy) { return json::to_value(policy); }

// Reads the form only: the digest is not recomputed and the roles are not matched to the version.
// unsigned_model_plan_digest and roles_fit_schema_version do that as separate calls.
std::expected<AdmittedExecutionModelPlan, json::ReadError> read_admitted_execution_model_plan(std::string_view text) {
  return json::read_text<AdmittedExecutionModelPlan>(text);
}

std::expected<AdmittedExecutionModelPlan, json::ReadError> read_admitted_execution_model_plan_value(
    const nlohmann::json& value) {
  return json::read_value<AdmittedExecutionModelPlan>(value);
}

std::expected<AdmittedExecutionModelRoute, json::ReadError> read_admitted_execution_model_route(std::string_view text) {
  return json::read_text<AdmittedExecutionModelRoute>(text);
}

std::expected<AdmittedExecutionModelRoute, json::ReadError> read_admitted_execution_model_route_value(
    const nlohmann::json& value) {
  return json::read_value<AdmittedExecutionModelRoute>(value);
}

// Goes through the JSON value and so hashes members sorted by name, whereas the plan digest hashes
// members in table order. Swapping one way of writing for the other would change the digests.
std::string harness_policy_digest(const ExecutionHarnessPolicy& policy) {
  return execution_domain_digest(harness_policy_digest_domain, json::write_value(json_value(policy)));
}

std::optional<std::string_view> model_plan_digest_domain(std::uint32_t schema_version) {
  if (schema_version == historical_model_plan_schema_version) return model_plan_v1_digest_domain;
  if (schema_version == current_model_plan_schema_version) return model_plan_v2_digest_domain;
  return std::nullopt;
}

// Version 1 only needs roles to be absent. Version 2 takes one pass over the roster, checking
// every route's roles and remembering the route that carries the orchestrator role.
bool roles_fit_schema_version(const AdmittedExecutionModelPlan& plan) {
  if (plan.schema_version == historical_model_plan_schema_version) {
    if (plan.orchestrator.roles) return false;
    for (const auto& route : plan.roster) {
      if (route.roles) return false;
    }
    return true;
  }
  if (plan.schema_version != current_model_plan_schema_version) return false;
  if (!plan.orchestrator.roles || !validate_roles(*plan.orchestrator.roles)) return false;
  const AdmittedExecutionModelRoute* leader = nullptr;
  for (const auto& route : plan.roster) {
    if (!route.roles || !validate_roles(*route.roles)) return false;
    // Comes after the roles check, so routes without the orchestrator role are validated too.
    if (!carries_orchestrator_role(*route.roles)) continue;
    // A second orchestrator route ends the check at once; with none, `leader` stays null and the
    // final test fails.
    if (leader != nullptr) return false;
    leader = &route;
  }
  // Full equality: a roster route that differs from the orchestrator only in adapter
  // implementation version is refused.
  return leader != nullptr && same_admitted_route(*leader, plan.orchestrator);
}

std::string unsigned_model_plan_text(const AdmittedExecutionModelPlan& plan) {
  std::string text;
  json::Writer writer(text);
  write_unsigned_plan(writer, plan);
  return text;
}

std::optional<std::string> unsigned_model_plan_digest(const AdmittedExecutionModelPlan& plan) {
  // An unknown version, such as 3, has no domain, so nothing is written or hashed for it.
  const auto domain = model_plan_digest_domain(plan.schema_version);
  if (!domain) return std::nullopt;
  return execution_domain_digest(*domain, unsigned_model_plan_text(plan));
}

bool read_present_roles(json::Reader& in, RouteRoles& out) {
  // Tested before `out` is touched, so a wrong kind leaves it as it was. After that the list is
  // put in place before its elements are read: an empty array gives a present, empty list, and a
  // failure partway can leave `out` holding a list.
  if (in.kind() != json::Kind::array) return in.fail_invalid_type(json::phrase::a_sequence);
  return json::read(in, out.emplace());
}

void write_present_roles(json::Writer& out, const RouteRoles& roles) {
  if (roles) {
    json::write(out, *roles);
  } else {
    out.write_null();
  }
}

// An explicit 1 is refused like any other number but 2, because version 1 is expressed by leaving
// the member out. `out` is set only once the version has passed.
bool read_present_schema_version(json::Reader& in, std::uint32_t& out) {
  std::uint32_t version = 0;
  if (!in.read_u32(version)) return false;
  if (version != current_model_plan_schema_version) return in.fail(std::string(model_plan_schema_version_message));
  out = version;
  return true;
}

void write_schema_version(json::Writer& out, const std::uint32_t& version) { out.write_u64(version); }

}  // namespace vostrek::app_server::product
