/*
 * Decides whether a replacement presentation still gives a node's actions usable controls, and
 * stages it when it does. A document's HTML is scanned into a MountIndex, binding_matches compares
 * a mount's capability with a stored action, and validate_bindings joins the two in both
 * directions. stage runs these checks on the write transaction and stores the row as its last
 * step. validate repeats the permission, revision and binding checks when the completion is
 * planned, because the node may have changed since staging. The first refusal ends a run and is
 * returned as the error.
 */
#include "graph/completion/attached_navigation.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/completion/mount_elements.h"
#include "graph/interaction_handle.h"
#include "graph/model/authored_detail.h"
#include "graph/model/permission.h"
#include "graph/permissions.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/text/digest.h"

namespace vostrek::graph::attached_navigation {

namespace {

using Json = nlohmann::json;

// A validated document always has these members; a stored one that lacks
// them reads as having nothing, so it exposes nothing.
const Json& list_member(const Json& object, std::string_view name) {
  // Static because the function returns a reference: a local empty array would be gone by the time
  // the caller reads it.
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  const auto it = object.find(name);
  return it != object.end() && it->is_array() ? *it : empty;
}

// Points into the object, so the object must outlive the result. A member holding JSON null still
// yields a pointer, which lets callers tell a null member from an absent one.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Every mount element of the document, with the position of its component.
struct LocatedElement {
  // The index counts components without readable HTML too, so it can be used directly on the
  // components array.
  std::size_t component = 0;
  MountElement element;
};

// Holds a reference into the document, which must therefore outlive the index. Elements that share
// a mount id are all kept, because usable has to see the second one to refuse it. Building the
// index scans the HTML of each component, so one index should serve all mounts of a document.
class MountIndex {
 public:
  explicit MountIndex(const Json& document) : components_(list_member(document, "components")) {
    for (std::size_t i = 0; i < components_.size(); ++i) {
      const std::string* html = text_member(components_[i], "html");
      if (html == nullptr) continue;
      for (MountElement& element : mount_elements(*html)) elements_.push_back({i, std::move(element)});
    }
  }

  // Looks for the mount's element across all components before comparing the component, so a copy
  // elsewhere also disqualifies it. With id "m1" in components 0 and 2, the second hit returns
  // false even if the mount names component 0.
  bool usable(const Json& mount) const {
    const std::string* id = text_member(mount, "id");
    if (id == nullptr) return false;
    const LocatedElement* found = nullptr;
    for (const LocatedElement& located : elements_) {
      if (located.element.mount != *id) continue;
      if (found != nullptr) return false;  // shown twice: neither copy is the control
      found = &located;
    }
    if (found == nullptr) return false;
    const Json* component_id = member(mount, "componentId");
    const Json* in_component = member(components_[found->component], "id");
    // The ids are compared as JSON values, so both must be present and of the same type: the
    // number 1 does not equal the string "1".
    if (component_id == nullptr || in_component == nullptr || *component_id != *in_component) return false;
    const std::string* host = text_member(mount, "host");
    if (host == nullptr || *host != found->element.name || !fits_capability(mount, *host)) return false;
    return !found->element.hidden && !found->element.disabled && !found->element.concealed;
  }

 private:
  // Input capabilities need a form field and everything else needs a link or button element. A
  // missing or unreadable kind falls into the second group, so this check alone does not refuse
  // it.
  static bool fits_capability(const Json& mount, std::string_view host) {
    const Json* capability = member(mount, "capability");
    const std::string* kind = capability != nullptr ? text_member(*capability, "kind") : nullptr;
    if (kind != nullptr && *kind == "input") return host == "textarea" || host == "select" || host == "input";
    return host == "a" || host == "button";
  }

  const Json& components_;
  std::vector<LocatedElement> elements_;
};

// The capability kind an action is exposed as; none for a navigate action
// without relation (and for records no control exposes).
std::optional<std::string_view> exposed_kind(const GraphAction& action) {
  switch (action.kind) {
    case ActionKind::navigate:
      if (!action.relation) return std::nullopt;
      return to_string(*action.relation);
    case ActionKind::invoke:
      return "invoke";
    case ActionKind::input:
      return "input";
    case ActionKind::interaction_context:
      return std::nullopt;
  }
  // Reached only by a value outside the listed enumerators; such an action is exposed as nothing.
  return std::nullopt;
}

// A capability mount whose capability or inner kind cannot be read still counts as an action
// control. It then fails binding_matches and the document is refused, instead of the mount being
// passed over. Only the kind "link" is exempt, since it binds no action.
bool is_action_control(const Json& mount) {
  const std::string* kind = text_member(mount, "kind");
  if (kind == nullptr || *kind != "capability") return false;
  const Json* capability = member(mount, "capability");
  const std::string* capability_kind = capability != nullptr ? text_member(*capability, "kind") : nullptr;
  return capability_kind == nullptr || *capability_kind != "link";
}

// Takes the index ready-made so that one HTML scan serves the whole run. The first pass goes from
// stored actions to mounts and finds actions left without a control; the second goes from mounts
// to actions and finds controls that bind nothing here. Both passes use the same record list, read
// on the caller's transaction.
GraphResult<void> validate_bindings_with(sqlite::Session& session, const InteractionScope& scope, NodeId node,
                                         const Json& document, const MountIndex& index) {
  const auto reader = scope.reader_scope();
  auto visible = storage::nodes::visible(session, reader, node);
  if (!visible) return std::unexpected(std::move(visible.error()));
  auto records = storage::actions::for_source(session, reader, node, std::nullopt, false);
  if (!records) return std::unexpected(std::move(records.error()));

  // Asked before the bindings, so a replacement that adds no navigation is refused even when its
  // controls are complete.
  auto added = storage::attached_navigation::has_draft_addition(session, scope.root, node);
  if (!added) return std::unexpected(std::move(added.error()));
  if (!*added) {
    return std::unexpected(GraphError::validation("attached_addition_required", "authoredDetail",
                                                  "Replacement requires at least one new authorized navigate action."));
  }

  const Json& mounts = list_member(document, "mounts");
  for (const storage::ActionRecord& record : *records) {
    // One and the same mount must both name the action and be usable. A hidden mount with the
    // right binding does not count, but another visible one for the same action still can.
    const bool exposed = std::ranges::any_of(mounts, [&](const Json& mount) {
      return binding_matches(mount, record.action, visible->client_key) && index.usable(mount);
    });
    if (!exposed) {
      return std::unexpected(GraphError::validation(
          "attached_action_binding_required", "authoredDetail.mounts",
          fmt::format("Replacement must expose preserved or new action {} with its exact identity and kind.",
                      record.action.id.value())));
    }
  }
  // Usability is not asked here: even a hidden or disabled control may not name an action outside
  // the node's records.
  for (const Json& mount : mounts) {
    if (!is_action_control(mount)) continue;
    const bool bound = std::ranges::any_of(*records, [&](const storage::ActionRecord& record) {
      return binding_matches(mount, record.action, visible->client_key);
    });
    if (!bound) {
      return std::unexpected(GraphError::validation("attached_action_binding_unknown", "authoredDetail.mounts",
                                                    "Replacement controls must bind actions on this exact persistent "
                                                    "node."));
    }
  }
  return {};
}

// Entry i of the package's assets names prepared asset i, and each prepared
// asset's bytes are the ones its digest pins.
GraphResult<void> check_prepared_assets(const Json& document, std::span<const PreparedDetailAsset> prepared) {
  const Json& entries = list_member(document, "assets");
  // The size comparison comes first because the loop indexes entries with positions of prepared.
  // Matching is by position, so assets a, b against prepared b, a fail at position 0.
  bool same = entries.size() == prepared.size();
  for (std::size_t i = 0; same && i < prepared.size(); ++i) {
    const std::string* id = text_member(entries[i], "id");
    const std::string* digest = text_member(entries[i], "digestSha256");
    const std::string* media_type = text_member(entries[i], "mediaType");
    same = id != nullptr && digest != nullptr && media_type != nullptr && *id == prepared[i].asset_id &&
           *digest == prepared[i].digest_sha256 && *media_type == prepared[i].media_type;
  }
  if (!same) {
    return std::unexpected(GraphError::validation("authored_detail_asset_snapshot_mismatch", "authoredDetail.assets",
                                                  "Prepared assets must match the full replacement package."));
  }
  // The loop above tied the document's digests to the prepared ones, so hashing the bytes here
  // ties the content to the document as well. The length is compared first, which spares the hash
  // when it already differs.
  for (const PreparedDetailAsset& asset : prepared) {
    const std::string_view bytes(reinterpret_cast<const char*>(asset.content.data()), asset.content.size());
    if (asset.content.size() != asset.byte_length || text::sha256_hex(bytes) != asset.digest_sha256) {
      return std::unexpected(GraphError::validation("authored_detail_asset_integrity_mismatch", "authoredDetail.assets",
                                                    "Prepared asset bytes do not match the pinned digest."));
    }
  }
  return {};
}

}  // namespace

// Demands equality, not a minimum: with 4 expected, a published 5 is refused and so is a published
// 3. Running on the caller's session makes the answer hold for the work done in that same
// transaction.
GraphResult<void> check_revision(sqlite::Session& session, NodeId node, std::uint64_t expected) {
  auto published = storage::attached_navigation::revision(session, node);
  if (!published) return std::unexpected(std::move(published.error()));
  if (*published != expected) {
    return std::unexpected(GraphError::validation(
        "stale_presentation_revision", "expectedRevision",
        "The node presentation changed. Reread its presentation and actions, then repair the full replacement."));
  }
  return {};
}

GraphResult<void> validate_bindings(sqlite::Session& session, const InteractionScope& scope, NodeId node,
                                    const Json& document) {
  // The temporary index lives until the end of this return statement, which covers the whole call.
  return validate_bindings_with(session, scope, node, document, MountIndex(document));
}

// Scans the document's HTML again on each call; to test many mounts, build one MountIndex as
// validate_bindings does.
bool usable_mount(const Json& document, const Json& mount) { return MountIndex(document).usable(mount); }

// Compares kind, client key, source node and source layer in turn, and the first disagreement
// answers false. An action with no exposed kind matches no mount.
bool binding_matches(const Json& mount, const GraphAction& action, const std::optional<std::string>& node_client_key) {
  const auto kind = exposed_kind(action);
  if (!kind) return false;
  const Json* capability = member(mount, "capability");
  if (capability == nullptr) return false;
  const std::string* capability_kind = text_member(*capability, "kind");
  if (capability_kind == nullptr) return false;
  // A navigate action that resolved an invoke is still shown as the invoke.
  const bool resolved_invoke = action.kind == ActionKind::navigate && action.resolved_invoke_interaction_id;
  // A navigate action with a resolved invoke may appear under its relation or as "invoke". It
  // still needs a relation, because exposed_kind has already turned it away otherwise.
  if (*capability_kind != *kind && !(*capability_kind == "invoke" && resolved_invoke)) return false;

  const Json* binding = member(*capability, "action");
  if (binding == nullptr || !binding->is_object()) return false;
  // The key must agree in both directions: a stated key needs the same key on the action, and an
  // action with a key needs it stated. When neither has one, kind and source decide.
  if (const std::string* client_key = text_member(*binding, "clientKey")) {
    if (!action.client_key || *action.client_key != *client_key) return false;
  } else if (action.client_key) {
    return false;
  }
  const Json* source_node = member(*binding, "sourceNode");
  if (source_node == nullptr || !reference_matches(*source_node, action.source_node_id.value(), node_client_key)) {
    return false;
  }
  const Json* source_layer = member(*binding, "sourceLayer");
  // The layer must be stated exactly when the action has one. Even a null sourceLayer member
  // counts as stated and is refused for an action without a layer.
  if (!action.source_layer_id) return source_layer == nullptr;
  return source_layer != nullptr &&
         reference_matches(*source_layer, action.source_layer_id->value(), action.source_layer_client_key);
}

// Either part is enough, but parts given together must both agree. For a record with id 7 and key
// "k", {id: 7} matches, {id: 7, clientKey: "j"} does not, and {} names nothing.
bool reference_matches(const Json& reference, std::int64_t id, const std::optional<std::string>& client_key) {
  const Json* stated_id = member(reference, "id");
  const Json* stated_key = member(reference, "clientKey");
  if (stated_id == nullptr && stated_key == nullptr) return false;
  if (stated_id != nullptr) {
    // Only a whole, non-negative number written as an integer names a row.
    bool same = false;
    // Tested before the signed case because is_number_integer is also true for unsigned values.
    // The id >= 0 test keeps a negative id from turning into a huge number in the cast. A 7.0 is a
    // float and matches neither branch.
    if (stated_id->is_number_unsigned()) {
      same = id >= 0 && stated_id->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    } else if (stated_id->is_number_integer()) {
      const auto value = stated_id->get<std::int64_t>();
      same = value >= 0 && value == id;
    }
    if (!same) return false;
  }
  if (stated_key == nullptr) return true;
  // A key that is not text, such as null, agrees only with a record that has no client key.
  if (!stated_key->is_string()) return !client_key;
  return client_key && *client_key == stated_key->get_ref<const std::string&>();
}

// Splits the nodes into two groups. Those without a staged replacement are judged by the authored
// detail they already have, the staged ones by their stored package.
GraphResult<void> validate(sqlite::Session& session, const InteractionScope& scope) {
  const auto reader = scope.reader_scope();
  auto staged = storage::attached_navigation::pending(session, scope.root);
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::set<std::int64_t> staged_nodes;
  for (const auto& row : *staged) staged_nodes.insert(row.node_id);

  auto drafts = storage::attached_navigation::draft_actions(session, reader);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  // The store lists them in no order; the first refusal must not depend on it.
  std::ranges::sort(*drafts);
  for (const ActionId id : *drafts) {
    if (id.value() < 1) return std::unexpected(GraphError::internal("Invalid attached action."));
    auto record = storage::actions::record(session, reader, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(GraphError::internal("Missing attached action."));
    const NodeId source = (*record)->action.source_node_id;
    // The node's current detail need not show the new action yet; the staged package that will
    // replace it is checked in the loop below.
    if (staged_nodes.contains(source.value())) continue;
    auto node = storage::nodes::visible(session, reader, source);
    if (!node) return std::unexpected(std::move(node.error()));
    // Without an authored detail there is no document with mounts to hold against the actions.
    if (!node->authored_detail) continue;
    if (auto bound = validate_bindings(session, scope, source, *node->authored_detail); !bound) return bound;
  }

  // Staging happened earlier, so its result may no longer hold. A draft action added to the node
  // after staging, for example, has no control in the stored package and is refused here.
  for (const auto& row : *staged) {
    if (row.node_id < 1) return std::unexpected(GraphError::internal("Invalid presentation node."));
    const NodeId node = NodeId::unchecked(row.node_id);
    if (auto granted = authorize_permission(session, scope, NavigateAdd{.node_id = node}); !granted) return granted;
    // Checked ahead of the cast below, which would turn -1 into a very large revision and report
    // it as stale instead of as a broken row.
    if (row.expected_revision < 0) return std::unexpected(GraphError::internal("Invalid presentation revision."));
    if (auto current = check_revision(session, node, static_cast<std::uint64_t>(row.expected_revision)); !current) {
      return current;
    }
    // An unreadable package is Internal and not Validation, because stage wrote this text itself
    // from a validated document.
    auto package = json::read_text<Json>(row.package);
    if (!package) return std::unexpected(GraphError::internal(package.error().with_path()));
    if (auto bound = validate_bindings(session, scope, node, *package); !bound) return bound;
  }
  return {};
}

// Access is settled before the document is examined, and the document is validated before its
// members are relied on. The revision comes before the bindings, so an author working from an old
// presentation is told to reread it instead of getting a binding error. Nothing is stored until
// the last call.
GraphResult<void> stage(sqlite::Session& transaction, const GraphWriter& writer, NodeId node,
                        std::uint64_t expected_revision, const Json& document,
                        std::span<const PreparedDetailAsset> prepared_assets) {
  if (auto writable = writer.ensure_writable(transaction); !writable) return writable;
  if (auto granted = authorize_permission(transaction, writer.scope(), NavigateAdd{.node_id = node}); !granted) {
    return granted;
  }
  if (auto valid = validate_authored_detail(document); !valid) return valid;
  // validate does not repeat this check or the package validation, so this is where assets and
  // document are tied together.
  if (auto assets = check_prepared_assets(document, prepared_assets); !assets) return assets;
  if (auto current = check_revision(transaction, node, expected_revision); !current) return current;
  if (auto bound = validate_bindings(transaction, writer.scope(), node, document); !bound) return bound;
  // The row stores a signed revision. A value above the int64 maximum would become negative in the
  // cast, which validate refuses as invalid.
  if (expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(GraphError::internal("Invalid presentation revision."));
  }
  const std::vector<PreparedDetailAsset> assets(prepared_assets.begin(), prepared_assets.end());
  return storage::attached_navigation::stage_pending(transaction, writer.scope().root, node,
                                                     static_cast<std::int64_t>(expected_revision),
                                                     canonical_json(document), json::write_text(assets));
}

boost::asio::awaitable<GraphResult<void>> stage_presentation(const GraphWriter& writer, NodeId node,
                                                             std::uint64_t expected_revision, Json document,
                                                             std::vector<PreparedDetailAsset> prepared_assets) {
  // Captures by reference are sound here because the document and assets are parameters held in
  // the coroutine frame, and the write is awaited before the frame ends. The writer is itself a
  // reference, so the caller must keep it alive until the awaitable completes.
  auto work = [&](sqlite::Session& transaction) {
    return stage(transaction, writer, node, expected_revision, document, prepared_assets);
  };
  co_return co_await writer.database().store().write<void>(std::move(work));
}

}  // namespace vostrek::graph::attached_navigation
