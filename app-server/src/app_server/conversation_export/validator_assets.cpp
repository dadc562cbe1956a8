// Image contents and who may refer to them, and the definitions of graph
// records that stay immutable across the file.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/shared_operations.h"
#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/validator_detail.h"
#include "graph/model/image_icon.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export {

using namespace validation;

namespace {

// Image records are decoded and checked one at a time, and just their media type and length stay
// in contents_, keyed by digest. The node and root icon checks then match each association with a
// pin from the detail or an icon, look its digest up in contents_ and note it in reached_digests_.
// That lookup is why contents must be pushed before turns. Beside this runs a second path, the
// register functions: they hash layers, nodes, edges, actions and contexts and compare the digest
// with the one recorded for the same id in tables the caller passes in.
constexpr std::uint64_t max_content_bytes = 8'388'608;
constexpr std::string_view content_path = "record.visualAssetContent";
constexpr std::string_view conflict_message_tail = " has conflicting immutable definitions.";

// The comparison is exact, so another letter case or an added parameter makes the type
// unsupported.
bool supported_media_type(std::string_view media_type) {
  return media_type == "image/jpeg" || media_type == "image/png" || media_type == "image/svg+xml";
}

bool known_provenance(std::string_view source) { return source == "user" || source == "system"; }

// emplace leaves an existing entry alone and returns it, so one call both looks up and inserts.
// The first digest of an id stays the reference: an equal one passes, a different one fails and
// does not replace it.
ExportCheck record_fingerprint(Fingerprints& fingerprints, const std::string& id, const Fingerprint& fingerprint,
                               std::string_view code, std::string_view path) {
  const auto [known, inserted] = fingerprints.emplace(id, fingerprint);
  if (!inserted && known->second != fingerprint) {
    return failure(code, std::string(path), "Portable ID " + id + std::string(conflict_message_tail));
  }
  return {};
}

// The core is hashed from one array text with its fields in a fixed order. The separators keep
// neighbours apart: title "ab" with detail "c" and title "a" with detail "bc" give different
// texts. Changing the order or the closing constant changes every core digest.
NodeDefinitionDigest node_definition(const ExportNode& node) {
  std::string core = "[";
  for (const std::string_view member :
       {std::string_view(node.id), std::string_view(node.kind), std::string_view(node.icon),
        std::string_view(node.title), std::string_view(node.detail), std::string_view("accepted")}) {
    // A size of 1 means that just the opening bracket has been written, so the first member gets
    // no comma.
    if (core.size() > 1) core += ',';
    json::append_string(core, member);
  }
  core += ']';
  NodeDefinitionDigest digest;
  digest.core = text::sha256(core);
  if (node.authored_detail) digest.authored_detail = text::sha256(json::write_value(node.authored_detail->value()));
  if (node.artifact) digest.artifact = text::sha256(json::write_value(node.artifact->value()));
  // An empty association list leaves the digest unset, so it reads as "not stated" and does not
  // conflict with a copy that lists assets.
  if (!node.authored_detail_assets.empty()) digest.assets = fingerprint_record(node.authored_detail_assets);
  return digest;
}

// A part missing on either side is no conflict; this is what lets a copy leave out its detail,
// artifact or assets.
bool optional_conflict(const std::optional<Fingerprint>& known, const std::optional<Fingerprint>& fresh) {
  return known && fresh && *known != *fresh;
}

}  // namespace

// The digest covers the layer, its nodes, edges and actions in their given order, so reordering a
// list changes it. The action digests are taken from the same text, which saves writing each
// action twice. They are appended to the caller's vector, which is not cleared here.
Fingerprint validation::layer_fingerprint(const ExportResolvedLayer& layer,
                                          std::vector<Fingerprint>& action_fingerprints) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("layer");
  json::write(out, layer.layer);
  out.key("nodes");
  json::write(out, layer.nodes);
  out.key("edges");
  json::write(out, layer.edges);
  out.key("actions");
  out.begin_array();
  for (const auto& action : layer.actions) {
    // After the first, the writer puts a comma before the action's text.
    const std::size_t start = text.size() + (text.back() == '[' ? 0 : 1);
    json::write(out, action);
    // The offset leaves out the comma, so an action's digest does not depend on its place in the
    // list. If the text is 40 bytes long and ends in "[", the action starts at 40; if it is 90
    // bytes long after an earlier action, the comma lands at 90 and the action starts at 91. An
    // offset also stays valid when the text reallocates, and the view is hashed before the next
    // write.
    action_fingerprints.push_back(text::sha256(std::string_view(text).substr(start)));
  }
  out.end_array();
  out.end_object();
  return text::sha256(text);
}

// The result points into the icons of the given layers, so it must not outlive them. A node whose
// actions have no icons gets no entry, and repeated icons are kept.
NodeActionIcons validation::index_action_icons(std::span<const ExportResolvedLayer> layers) {
  NodeActionIcons icons;
  for (const auto& layer : layers) {
    for (const auto& action : layer.actions) {
      if (action.icon) icons[action.source_node_id].push_back(&*action.icon);
    }
  }
  return icons;
}

ExportCheck register_definition(Fingerprints& fingerprints, const std::string& id, const ExportAction& action,
                                std::string_view path) {
  return record_fingerprint(fingerprints, id, fingerprint_record(action), code::action_identity_conflict, path);
}

// Same rule as for actions, but a conflict is reported with the code for contexts.
ExportCheck register_definition(Fingerprints& fingerprints, const std::string& id,
                                const ExportInteractionContext& context, std::string_view path) {
  return record_fingerprint(fingerprints, id, fingerprint_record(context), code::context_action_identity_conflict,
                            path);
}

// A new id stores the digests as they are. For a known id all four parts are compared before
// anything is filled in, so a conflicting copy leaves the recorded definition unchanged.
ExportCheck register_node_definition(NodeDefinitions& definitions, const ExportNode& node, std::string_view path,
                                     std::string_view code) {
  NodeDefinitionDigest fresh = node_definition(node);
  const auto [known, inserted] = definitions.emplace(node.id, fresh);
  if (inserted) return {};
  NodeDefinitionDigest& recorded = known->second;
  if (recorded.core != fresh.core || optional_conflict(recorded.authored_detail, fresh.authored_detail) ||
      optional_conflict(recorded.artifact, fresh.artifact) || optional_conflict(recorded.assets, fresh.assets)) {
    return failure(code, std::string(path), "Portable ID " + node.id + std::string(conflict_message_tail));
  }
  // Parts that earlier copies left out are taken from this one, so later copies are held to them.
  // If copy 1 has no artifact, copy 2 has A and copy 3 has B, copy 2 fills the gap and copy 3
  // conflicts; without this step copy 3 would pass.
  if (!recorded.authored_detail) recorded.authored_detail = fresh.authored_detail;
  if (!recorded.artifact) recorded.artifact = fresh.artifact;
  if (!recorded.assets) recorded.assets = fresh.assets;
  return {};
}

// The whole layer is compared first, so a change inside a known layer id is reported as a layer
// conflict. The node, edge and action checks after it catch records that differ between layers
// with different ids. The tables are filled along the way, so after a failure they keep what was
// registered before it.
ExportCheck register_immutable_view_records(std::span<const ExportResolvedLayer> layers, std::string_view path,
                                            Fingerprints& layers_seen, NodeDefinitions& nodes, Fingerprints& edges,
                                            Fingerprints& actions,
                                            const std::unordered_set<std::string>& root_action_ids) {
  // A later copy of a node equal to one registered here adds nothing.
  std::unordered_map<std::string_view, const ExportNode*> registered;
  std::vector<Fingerprint> action_fingerprints;
  for (const auto& layer : layers) {
    // layer_fingerprint appends, so without this clear the index used for the actions below would
    // pick digests of an earlier layer.
    action_fingerprints.clear();
    VOSTREK_EXPORT_CHECK(record_fingerprint(layers_seen, layer.layer.id, layer_fingerprint(layer, action_fingerprints),
                                            code::layer_identity_conflict, path));
    for (const auto& node : layer.nodes) {
      const auto [first, inserted] = registered.emplace(node.id, &node);
      // A copy that differs from the first is not yet a conflict, since it may just add or leave
      // out an optional part; the digest comparison decides.
      if (!inserted && *first->second == node) continue;
      VOSTREK_EXPORT_CHECK(register_node_definition(nodes, node, path, code::node_identity_conflict));
    }
    for (const auto& edge : layer.edges) {
      VOSTREK_EXPORT_CHECK(
          record_fingerprint(edges, edge.id, fingerprint_record(edge), code::edge_identity_conflict, path));
    }
    for (std::size_t a = 0; a < layer.actions.size(); ++a) {
      const ExportAction& action = layer.actions[a];
      // Tested before the action is registered, so the failure names the root action even when the
      // two definitions are equal. The path carries the action's id instead of its position.
      if (root_action_ids.contains(action.id)) {
        return failure(code::root_action_repeated, keyed(cat(path, ".acceptedView"), ".action", action.id),
                       "A root action cannot also appear as a resolved layer action.");
      }
      // The digests were pushed in the order of layer.actions, so the same index finds the one for
      // this action.
      VOSTREK_EXPORT_CHECK(
          record_fingerprint(actions, action.id, action_fingerprints[a], code::action_identity_conflict, path));
    }
  }
  return {};
}

// The order of records, the digest's form and the media type are judged before the costly
// decoding. The entry is added after the last check, so a refused record leaves contents_ as it
// was.
ExportCheck ConversationExportValidator::push_visual_asset_content(const ExportVisualAssetContent& content) {
  if (first_error_) return std::unexpected(*first_error_);
  const std::string b(content_path);
  if (export_version_ == 1) {
    return fail(ExportValidationError(code::record_type_not_supported, "recordType",
                                      "Visual asset content records require exportVersion 2."));
  }
  // The asset checks look a digest up at once and report it missing, so an image that came after a
  // turn could not serve that turn.
  if (turns_seen_ > 0) {
    return fail(ExportValidationError(code::visual_asset_content_order_invalid, "records",
                                      "Visual asset content records must precede every turn record."));
  }
  if (!text::is_digest_text(content.digest_sha256, "")) {
    return fail(ExportValidationError(code::visual_asset_digest_invalid, b + ".digestSha256",
                                      "Visual asset digests must be 64 lowercase hexadecimal characters."));
  }
  if (!supported_media_type(content.media_type)) {
    return fail(ExportValidationError(code::visual_asset_media_type_invalid, b + ".mediaType",
                                      "Visual assets support JPEG, PNG, and sanitized SVG content."));
  }
  // One decoded image at a time: the bytes live only in this call.
  auto bytes = text::base64_decode(content.content_base64);
  // Encoding the bytes again catches texts that a lenient decoder would accept. "QQ==" and "QR=="
  // both carry the byte "A" if the unused low bits are ignored, but the encoder gives "QQ==" for
  // it, so the second form is refused.
  if (!bytes || text::base64_encode(*bytes) != content.content_base64) {
    return fail(ExportValidationError(code::visual_asset_base64_invalid, b + ".contentBase64",
                                      "Visual asset content must use canonical base64."));
  }
  // The limit applies to the decoded bytes, not to the longer base64 text; exactly 8,388,608 bytes
  // still pass.
  if (bytes->empty() || bytes->size() > max_content_bytes) {
    return fail(ExportValidationError(code::visual_asset_content_size_invalid, b + ".byteLength",
                                      "Visual asset content must be nonempty and at most 8 MiB."));
  }
  // The length is compared first, so a wrong one fails without hashing. After this test the
  // declared length is the real one, which the later metadata comparisons rely on.
  if (bytes->size() != content.byte_length || text::sha256_hex(*bytes) != content.digest_sha256) {
    return fail(ExportValidationError(code::visual_asset_content_corrupt, b,
                                      "Visual asset bytes must match the declared length and SHA-256 digest."));
  }
  // A second record with the same digest is refused even if all its fields agree. As the test
  // comes last, a damaged repeat is reported as corrupt and not as a duplicate.
  if (contents_.contains(content.digest_sha256)) {
    return fail(ExportValidationError(code::visual_asset_content_duplicate, "record.visualAssetContent.digestSha256",
                                      "Visual asset content must be globally deduplicated by digest."));
  }
  contents_.emplace(content.digest_sha256, VisualAssetContentMetadata{content.media_type, content.byte_length});
  return {};
}

// Builds the icon index of the whole view for this single node. For all nodes of a view,
// check_view_visual_assets builds it once and shares it.
ExportCheck ConversationExportValidator::validate_node_visual_assets(const ExportNode& node,
                                                                     std::span<const ExportResolvedLayer> layers,
                                                                     std::string_view path) {
  return check_node_visual_assets(node, index_action_icons(layers), path);
}

ExportCheck ConversationExportValidator::check_view_visual_assets(std::span<const ExportResolvedLayer> layers,
                                                                  std::string_view path, NodePaths paths) {
  // Indexed over all layers at once, because an action in one layer may have as its source a node
  // that also stands in another.
  const NodeActionIcons icons = index_action_icons(layers);
  // A node's answer rests on its record, the view's action icons and the
  // content table, so a later copy equal to the one checked has it already:
  // one node in every layer parses its actions' icons once, not once a layer.
  std::unordered_map<std::string_view, const ExportNode*> checked;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    for (std::size_t n = 0; n < layers[l].nodes.size(); ++n) {
      const ExportNode& node = layers[l].nodes[n];
      const auto [first, inserted] = checked.emplace(node.id, &node);
      // Skipping is sound because a failure of the first copy would already have returned. A copy
      // that differs from the first is checked each time it appears.
      if (!inserted && *first->second == node) continue;
      const std::string at =
          paths == NodePaths::positional ? indexed(indexed(path, ".layers", l), ".nodes", n) : std::string(path);
      VOSTREK_EXPORT_CHECK(check_node_visual_assets(node, icons, at));
    }
  }
  return {};
}

// Works in stages: read the icons, collect the pins of the detail and the icons, merge them by
// asset id, match each association with a pin and with stored content, and at the end compare the
// counts. The count test needs the earlier stages, which show that the associations have distinct
// ids and that each has its pin.
ExportCheck ConversationExportValidator::check_node_visual_assets(const ExportNode& node,
                                                                  const NodeActionIcons& action_icons,
                                                                  std::string_view path) {
  const std::string n(path);
  static const std::vector<const std::string*> no_icons;
  const auto found_icons = action_icons.find(node.id);
  const auto& icons = found_icons == action_icons.end() ? no_icons : found_icons->second;
  // Each icon read once: whether it is an image reference, and its pin.
  std::vector<std::pair<std::string_view, std::optional<graph::ImageIcon>>> read;
  read.reserve(icons.size() + 1);
  const auto read_icon = [&read](std::string_view icon) {
    auto image = graph::image_icon(icon);
    read.emplace_back(icon, image ? std::optional<graph::ImageIcon>(std::move(*image)) : std::nullopt);
  };
  read_icon(node.icon);
  for (const auto* icon : icons) read_icon(*icon);
  bool shows_image = false;
  for (const auto& [text, image] : read) shows_image = shows_image || image.has_value();
  // A detail marked as omitted counts as absent here, so its pins are not read even if the value
  // is present.
  const bool retained_detail = node.authored_detail && !node.authored_detail_omitted;
  // Pins come from a retained detail or from icons. With neither a detail nor an image icon, an
  // association has nothing to answer to.
  if (!shows_image && !node.authored_detail_assets.empty() && !retained_detail) {
    return failure(code::authored_detail_asset_without_detail, n,
                   "Visual asset associations require a retained Detail package or pinned image icon.");
  }
  std::vector<json::SharedValue> pins;
  if (retained_detail) {
    const nlohmann::json& detail = node.authored_detail->value();
    const auto assets = detail.is_object() ? detail.find("assets") : detail.end();
    // The tests run left to right, so the array test is reached just for a member that was found.
    // An empty array is accepted, a missing one is not.
    if (!detail.is_object() || assets == detail.end() || !assets->is_array()) {
      return failure(code::authored_detail_assets_invalid, n, "An authored detail must declare its asset pins.");
    }
    for (const auto& pin : *assets) pins.emplace_back(pin);
  }
  // An icon that yields no pin adds nothing; the count test at the end deals with an image icon
  // left without one.
  for (const auto& [text, image] : read) {
    auto pin = image ? conversation_export_service::icon_asset_pin(text, *image)
                     : conversation_export_service::icon_asset_pin(text);
    if (pin) pins.push_back(std::move(*pin));
  }
  // The map points into the pins vector, so nothing may be added to that vector from here on.
  std::unordered_map<std::string, const nlohmann::json*> distinct;
  for (const auto& shared : pins) {
    const nlohmann::json& pin = shared.value();
    const auto id = pin.is_object() ? pin.find("id") : pin.end();
    // A pin that is no object or has no string id goes under the empty key, so two such pins must
    // be equal or they conflict.
    std::string key = pin.is_object() && id != pin.end() && id->is_string() ? id->get<std::string>() : std::string();
    const auto [known, inserted] = distinct.emplace(std::move(key), &pin);
    // Equal pins fold into one. If the detail, the node's icon and two action icons all pin the
    // same asset with equal values, distinct holds one entry and one association is expected.
    if (!inserted && *known->second != pin) {
      return failure(code::asset_pin_conflict, n, "Icon and detail pins conflict.");
    }
  }
  std::unordered_set<std::string_view> asset_ids;
  for (std::size_t i = 0; i < node.authored_detail_assets.size(); ++i) {
    const ExportVisualAssetAssociation& association = node.authored_detail_assets[i];
    const std::string p = indexed(n, ".authoredDetailAssets", i);
    VOSTREK_EXPORT_CHECK(require_string(association.asset_id, p + ".assetId"));
    if (!known_provenance(association.provenance.source)) {
      return failure(code::visual_asset_provenance_invalid, p + ".provenance.source",
                     "Visual asset provenance must be user or system.");
    }
    VOSTREK_EXPORT_CHECK(require_string(association.provenance.file_name, p + ".provenance.fileName"));
    if (!asset_ids.insert(association.asset_id).second) {
      return failure(code::authored_detail_asset_duplicate, p + ".assetId",
                     "A node may associate a logical visual asset only once.");
    }
    bool pinned = false;
    if (const auto pin = distinct.find(association.asset_id); pin != distinct.end()) {
      const nlohmann::json& value = *pin->second;
      // A member that is missing or not a string counts as a mismatch. The type test must come
      // before get_ref, which throws on another type.
      const auto text_member = [&value](const char* name, std::string_view expected) {
        const auto member = value.find(name);
        return member != value.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
      };
      // A pin whose representation is not "image" cannot be matched by an association, yet it
      // still counts in distinct, so a node with associations or an image icon cannot pass while
      // it carries one.
      pinned = value.is_object() && text_member("id", association.asset_id) &&
               text_member("digestSha256", association.digest_sha256) &&
               text_member("mediaType", association.media_type) && text_member("representation", "image");
    }
    if (!pinned) {
      return failure(code::authored_detail_asset_pin_mismatch, p,
                     "The exported asset association must exactly match its authored detail asset pin.");
    }
    const auto content = contents_.find(association.digest_sha256);
    if (content == contents_.end()) {
      return failure(code::visual_asset_content_missing, p + ".digestSha256",
                     "Every exported asset association must resolve to header content.");
    }
    // The pin was compared by id, digest and media type but not by length, so the byte length is
    // tied to the stored content here.
    if (content->second.media_type != association.media_type ||
        content->second.byte_length != association.byte_length) {
      return failure(code::visual_asset_content_metadata_mismatch, p,
                     "The exported asset association must match its header content metadata.");
    }
    // Two associations with different asset ids may share one digest; the set then keeps it once.
    reached_digests_.insert(association.digest_sha256);
  }
  const bool bare = node.authored_detail_assets.empty() && !shows_image;
  // Equal counts are enough, because each association has its own id and a pin under it: 3 pins
  // with 2 associations fail, 3 with 3 leave no pin uncovered. A node with neither associations
  // nor an image icon is exempt, even if its detail lists pins. The last operand catches an image
  // icon that produced no pin, where 0 equals 0 would pass.
  if (!bare && (node.authored_detail_assets.size() != distinct.size() || (shows_image && distinct.empty()))) {
    return failure(code::authored_detail_asset_inventory_mismatch, n + ".authoredDetailAssets",
                   "Portable authored detail assets must include every package pin or remain absent for a legacy "
                   "export.");
  }
  return {};
}

ExportCheck ConversationExportValidator::validate_icon_carrier(
    const std::optional<std::string>& icon, const std::optional<ExportVisualAssetAssociation>& association,
    std::string_view path) {
  const std::string q(path);
  // An absent icon is read as empty text, so both cases take the same way through the parser.
  const auto image = graph::image_icon(icon ? std::string_view(*icon) : std::string_view());
  // Image and association must be present together or absent together. The code below dereferences
  // both and relies on this return.
  if (!image || !association) {
    if (!image && !association) return {};
    return failure(code::icon_asset_inventory_mismatch, q,
                   "Only an image root action carries exactly one icon asset association.");
  }
  // One code covers a difference in kind, id, digest or media type, an unknown provenance and a
  // blank file name. The failure names the carrier's path, not the field.
  if (image->kind != "image" || image->asset_id != association->asset_id ||
      image->digest_sha256 != association->digest_sha256 || image->media_type != association->media_type ||
      !known_provenance(association->provenance.source) || text::is_blank(association->provenance.file_name)) {
    return failure(code::icon_asset_pin_mismatch, q,
                   "Root image icon association must exactly match its pinned bytes.");
  }
  const auto content = contents_.find(association->digest_sha256);
  if (content == contents_.end()) {
    return failure(code::visual_asset_content_missing, q, "Root image icon must resolve to exported bytes.");
  }
  if (content->second.media_type != association->media_type ||
      content->second.byte_length != association->byte_length) {
    return failure(code::visual_asset_content_metadata_mismatch, q, "Root image icon content metadata must match.");
  }
  // Marked after the last check, so a refused association does not count its digest as reached.
  reached_digests_.insert(association->digest_sha256);
  return {};
}

ExportCheck ConversationExportValidator::validate_root_icon_asset(const ExportAction& root_action,
                                                                  std::string_view path) {
  return validate_icon_carrier(root_action.icon, root_action.icon_asset, path);
}

}  // namespace vostrek::app_server::conversation_export
