/*
 * Replaces the action references in a package on a private copy, so a failure at any stage leaves
 * the caller's package as it was. The copy is validated, each capability that has an action is
 * passed through the mapping, and the result is sealed again and validated once more. The share
 * mapping is one such callback: it finds the single stored action a reference names, checks it
 * against the capability kind, and builds a new reference from the portable id tables. Those
 * tables are shared state that may bind new ids on each call, so the order of lookups shapes the
 * ids in the export.
 */
#include "graph/model/authored_detail_mapping.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "graph/model/authored_detail.h"

namespace vostrek::graph {

namespace {

using Json = nlohmann::json;

// The validator answers with one Validation error; anything else is taken
// as its first issue, or its display text when it has none.
ValidationIssue issue_of(const GraphError& error) {
  if (const auto* v = error.get_if<GraphError::Validation>()) return {v->code, v->path, v->message};
  if (const auto* many = error.get_if<GraphError::ValidationIssues>(); many && !many->issues.empty()) {
    return many->issues.front();
  }
  return {"authored_detail_invalid", "authoredDetail", error.display()};
}

// Tests the whole path before reading it, because at() throws on a missing member. Null covers
// both an absent value and one that is not a string; otherwise the pointer aims into `value` and
// lasts only as long as that stays unchanged.
const std::string* string_at(const Json& value, const char* pointer) {
  const Json::json_pointer where(pointer);
  if (!value.is_object() || !value.contains(where)) return nullptr;
  const Json& found = value.at(where);
  return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

// Layers must agree on both sides: an action with a source layer needs a reference naming that
// layer's client key, while one without must be a navigation and the reference must omit
// `sourceLayer` altogether.
bool matches(const GraphAction& action, const Json& reference) {
  if (action.state != RecordState::accepted || !action.client_key) return false;
  const std::string* client_key = string_at(reference, "/clientKey");
  if (client_key == nullptr || *client_key != *action.client_key) return false;
  if (action.source_layer_id) {
    const std::string* layer_key = string_at(reference, "/sourceLayer/clientKey");
    return action.source_layer_client_key && layer_key != nullptr && *layer_key == *action.source_layer_client_key;
  }
  return action.kind == ActionKind::navigate && !reference.contains("sourceLayer");
}

bool navigate_with(const GraphAction& action, NavigateRelation relation) {
  return action.kind == ActionKind::navigate && action.relation == relation;
}

bool fits(const GraphAction& action, std::string_view kind) {
  if (kind == "expand") return navigate_with(action, NavigateRelation::expand);
  if (kind == "reference") return navigate_with(action, NavigateRelation::reference);
  if (kind == "input") return action.kind == ActionKind::input;
  if (kind == "invoke") {
    // An invoke already resolved into a navigation to its result.
    const bool resolved = navigate_with(action, NavigateRelation::expand) && action.target_layer_id &&
                          (action.converted_from_invoke || action.resolved_invoke_interaction_id);
    return action.kind == ActionKind::invoke || resolved;
  }
  return false;
}

}  // namespace

ValidationIssue invalid_share_binding() {
  return {"share_detail_binding_invalid", "authoredDetail.mounts",
          "A shared detail action must resolve to its exact accepted source node, layer, and action."};
}

IssueResult<Json> map_authored_detail_actions(const Json& package, const AuthoredDetailActionMapping& mapping) {
  if (auto valid = validate_authored_detail(package); !valid) return std::unexpected(issue_of(valid.error()));

  Json copy = package;
  for (Json& mount : copy["mounts"]) {
    // Mounts without an action have nothing to rewrite and stay in the copy unchanged.
    if (!mount.is_object() || !mount.contains("capability")) continue;
    Json& capability = mount["capability"];
    if (!capability.is_object() || !capability.contains("action")) continue;
    // The validator has made every capability kind a string.
    const std::string& kind = capability["kind"].get_ref<const std::string&>();
    auto replaced = mapping(capability["action"], kind);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    capability["action"] = std::move(*replaced);
  }

  copy.erase("integritySha256");
  copy["integritySha256"] = authored_detail_integrity(copy);

  // The mapping may return any JSON, and new ids can change the package's size, so the earlier
  // check says nothing about the rewritten content.
  if (auto valid = validate_authored_detail(copy); !valid) return std::unexpected(issue_of(valid.error()));
  return copy;
}

IssueResult<Json> ShareDetailMapping::operator()(const Json& action, std::string_view kind) const {
  const std::string* node_key = string_at(action, "/sourceNode/clientKey");
  if (node_key == nullptr || !node_client_key_ || *node_key != *node_client_key_) {
    return std::unexpected(invalid_share_binding());
  }

  const GraphAction* matched = nullptr;
  if (const auto found = actions_->find(node_id_); found != actions_->end()) {
    for (const GraphAction& candidate : found->second) {
      if (!matches(candidate, action)) continue;
      // The scan goes on after a hit to prove uniqueness: two matching actions are refused even if
      // only one would fit the kind, which is tested afterwards.
      if (matched != nullptr) return std::unexpected(invalid_share_binding());
      matched = &candidate;
    }
  }
  if (matched == nullptr || !fits(*matched, kind)) return std::unexpected(invalid_share_binding());

  // Action first, then node, then layer: the order in which the tables
  // meet new ids.
  Json reference = Json::object();
  reference["clientKey"] = ids_->action(matched->id);
  reference["sourceNode"] = Json{{"clientKey", ids_->node(node_id_)}};
  // Added only for an action with a source layer, so a navigation without one keeps the two-member
  // form.
  if (matched->source_layer_id) reference["sourceLayer"] = Json{{"clientKey", ids_->layer(*matched->source_layer_id)}};
  return reference;
}

}  // namespace vostrek::graph
