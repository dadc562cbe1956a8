/*
 * Converts export records into the forms that building and validating have in common. The
 * functions keep no state and change none of their arguments. An icon pin is made either from the
 * icon's JSON text or from a reference already read from it, with the first as the fallback of the
 * second. The plan conversion descends from plan to route to roles and keeps the order of the
 * roster and the roles.
 */
#include "app_server/conversation_export/builder/shared_operations.h"

#include <nlohmann/json.hpp>

#include "graph/model/image_icon.h"
#include "support/json/compact.h"
#include "support/json/record.h"

namespace vostrek::app_server::conversation_export_service {

std::optional<json::SharedValue> icon_asset_pin(std::string_view icon) {
  // With exceptions turned off, malformed JSON yields a discarded value. That is not an object, so
  // it ends in the same empty result as a wrong kind.
  const nlohmann::json value = nlohmann::json::parse(icon, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "image") {
    return std::nullopt;
  }
  const auto asset_id = value.find("assetId");
  const auto digest = value.find("digestSha256");
  const auto media_type = value.find("mediaType");
  // Only presence is tested: `"digestSha256": null` passes and is copied into the pin as null.
  if (asset_id == value.end() || digest == value.end() || media_type == value.end()) return std::nullopt;
  nlohmann::json pin = nlohmann::json::object();
  pin["id"] = *asset_id;
  pin["digestSha256"] = *digest;
  pin["mediaType"] = *media_type;
  pin["representation"] = "image";
  return json::SharedValue(std::move(pin));
}

std::optional<json::SharedValue> icon_asset_pin(std::string_view icon, const graph::ImageIcon& image) {
  // The text is then an object of the reference's members alone, each once,
  // with these string values.
  if (image.kind != "image") return std::nullopt;
  // An empty optional does not tell an absent member from a null one, and the two differ: absent
  // means no pin, null means a pin with a null member. Only the text can decide.
  if (!image.digest_sha256 || !image.media_type) return icon_asset_pin(icon);
  nlohmann::json pin = nlohmann::json::object();
  pin["id"] = image.asset_id;
  pin["digestSha256"] = *image.digest_sha256;
  pin["mediaType"] = *image.media_type;
  pin["representation"] = "image";
  return json::SharedValue(std::move(pin));
}

// The input's own id and root turn id are not part of the key, so two inputs that differ only
// there compare as equal.
std::string submitted_input_sort_key(const conversation_export::ExportSubmittedInput& input) {
  std::string key = "[";
  json::append_string(key, input.source.interaction_node_id);
  key += ',';
  json::append_string(key, input.source.layer_id);
  key += ',';
  json::append_string(key, input.source.action_id);
  key += ',';
  json::append_string(key, input.source.node_id);
  key += ',';
  json::append(key, input.action);
  key += ',';
  json::append(key, input.value);
  key += ']';
  return key;
}

std::vector<product::ModelFamilyRole> copy_model_roles(std::span<const conversation_export::ExportModelRole> roles) {
  std::vector<product::ModelFamilyRole> copy;
  copy.reserve(roles.size());
  for (const auto& role : roles) copy.push_back(product::ModelFamilyRole{role.name, role.description});
  return copy;
}

namespace {

product::AdmittedExecutionModelRoute catalog_route(
    const conversation_export::ExportAdmittedExecutionModelRoute& route) {
  product::AdmittedExecutionModelRoute copy;
  // Absent roles leave the member at its default, while a present but empty list is still
  // assigned.
  if (route.roles) copy.roles = copy_model_roles(*route.roles);
  copy.provider_id = product::ProviderId(route.provider_id);
  copy.adapter_id = route.adapter_id;
  copy.access_contract = route.access_contract;
  copy.model_id = route.model_id;
  copy.adapter_implementation_version = route.adapter_implementation_version;
  return copy;
}

}  // namespace

product::AdmittedExecutionModelPlan catalog_plan(const conversation_export::ExportAdmittedExecutionModelPlan& plan) {
  product::AdmittedExecutionModelPlan copy;
  copy.schema_version = plan.schema_version;
  // This conversion has no error result, so a malformed family id is not reported here.
  copy.family_id = product::ModelFamilyId::unchecked(plan.family_id);
  copy.family_revision = plan.family_revision;
  copy.orchestrator = catalog_route(plan.orchestrator);
  copy.roster.reserve(plan.roster.size());
  for (const auto& route : plan.roster) copy.roster.push_back(catalog_route(route));
  copy.harness_policy_digest = plan.harness_policy_digest;
  copy.digest = plan.digest;
  return copy;
}

}  // namespace vostrek::app_server::conversation_export_service
