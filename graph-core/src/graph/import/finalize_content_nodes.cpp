// The second phase of a finalisation: every content node that the import
// shows, once per portable id, with its pinned visual assets. Every pin must
// agree with the bytes staged for the import and with the node's canonical
// package before anything is stored.
#include <algorithm>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/finalize_support.h"
#include "graph/import/layout.h"
#include "graph/import/load_turn.h"
#include "graph/model/artifact.h"
#include "graph/model/authored_detail.h"
#include "graph/model/icon.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/import_nodes.h"

namespace vostrek::graph::import {

namespace {

namespace assets = storage::authored_detail_assets;

// Appended by insert_content_node to a node's plain detail text. The two leading newlines keep the
// note in a paragraph of its own after whatever the detail already says.
constexpr std::string_view omitted_detail_note =
    "\n\n_Visual detail omitted from the exported conversation because it contained a private project path._";

// Gives nothing both for an absent icon and for an icon text that image_icon does not read as an
// image, so callers treat the two cases alike: there is no image to pin.
std::optional<ImageIcon> typed_image_icon(const std::optional<std::string>& icon) {
  if (!icon) return std::nullopt;
  auto read = image_icon(*icon);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A text member of a package element; empty when it is missing or no text.
std::string_view text_member(const nlohmann::json& element, std::string_view name) {
  if (!element.is_object()) return {};
  auto found = element.find(name);
  if (found == element.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

// Returns a view into the node's own JSON, not a copy, so the node must outlive the span and its
// package must stay unchanged meanwhile. A missing package, a package that is no object, and an
// "assets" member that is missing or no array all give an empty span, which the callers simply
// loop over zero times.
std::span<const nlohmann::json> package_assets(const ImportedNode& node) {
  if (!node.authored_detail || !node.authored_detail->is_object()) return {};
  auto found = node.authored_detail->find("assets");
  if (found == node.authored_detail->end() || !found->is_array()) return {};
  const auto& array = found->get_ref<const nlohmann::json::array_t&>();
  return {array.data(), array.size()};
}

// A pin that lacks its digest or its media type matches nothing, because both must be present
// before they are compared. The presence tests also guard the dereferences after them.
bool pins_same_bytes(const ImageIcon& pin, std::string_view asset_id, std::string_view digest,
                     std::string_view media_type) {
  return pin.asset_id == asset_id && pin.digest_sha256 && pin.media_type && *pin.digest_sha256 == digest &&
         *pin.media_type == media_type;
}

// Looks for the exact triple of id, digest and media type among the node's pinned assets. The byte
// length takes no part here; check_pins compares it with the staged content instead.
bool lists_asset(const ImportedNode& node, std::string_view asset_id, std::string_view digest,
                 std::string_view media_type) {
  return std::ranges::any_of(node.authored_detail_assets, [&](const ImportedDetailAsset& asset) {
    return asset.asset_id == asset_id && asset.digest_sha256 == digest && asset.media_type == media_type;
  });
}

// An absent value stays absent instead of becoming the text "null", so the row can tell a node
// without a package from one that has one.
GraphResult<std::optional<std::string>> json_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::optional<std::string>{};
  try {
    // Objects are ordered maps: members come out sorted.
    return std::optional<std::string>(value->dump());
  } catch (const nlohmann::json::exception& error) {
    // Serialising can throw, for instance on a string that is not valid UTF-8. The exception is
    // turned into an error result here so that it does not escape through callers that only test
    // results.
    return std::unexpected(GraphError::internal(error.what()));
  }
}

// The root action's icon and its pinned content, stored on the turn's
// interaction node.
GraphResult<void> check_response_icon(sqlite::Session& transaction, FinalizeState& state,
                                      const ImportedAcceptedView& view) {
  const ImportedAction& root = view.root_action;
  const std::optional<ImageIcon> image = typed_image_icon(root.icon);
  if (!image) {
    // Without an image icon nothing may be pinned. Content that arrives anyway is refused rather
    // than dropped, since no icon would refer to it.
    if (root.icon_asset) {
      return std::unexpected(GraphError::validation("import_icon_asset_unexpected", "rootAction.iconAsset",
                                                    "Icon content requires an image icon."));
    }
    return {};
  }
  if (!root.icon_asset) {
    return std::unexpected(GraphError::validation("import_icon_pin_missing", "rootAction.icon",
                                                  "Imported response image icon requires its pinned content."));
  }
  const ImportedDetailAsset& pin = *root.icon_asset;
  // The icon text and the separate asset record both state id, digest and media type. They must
  // agree before the digest is used to fetch the staged bytes below.
  if (!pins_same_bytes(*image, pin.asset_id, pin.digest_sha256, pin.media_type)) {
    return std::unexpected(GraphError::validation("import_icon_pin_mismatch", "rootAction.icon",
                                                  "Response icon content does not match its pin."));
  }
  // Only success matters here: the canonical form is discarded, and the call serves to refuse an
  // icon text that has none.
  if (auto canonical = canonical_icon(*root.icon); !canonical) return std::unexpected(std::move(canonical.error()));
  auto staged = assets::materialize_import_content(transaction, state.stage.import_id, pin.digest_sha256);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The digest found the content, but media type and length are still claims of the import, so
  // they are compared with what the staged content reports.
  if (staged->media_type != pin.media_type || staged->byte_length != pin.byte_length) {
    return std::unexpected(GraphError::validation("import_asset_content_mismatch", "rootAction.iconAsset",
                                                  "Response icon does not match staged bytes."));
  }
  // The icon belongs to the interaction node, whose row must already be in node_ids when this
  // phase starts. An interaction without a row ends the finalisation here.
  auto owner = lookup_materialized(state.node_ids, view.interaction_node_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto owner_id = imported_node_id(*owner);
  if (!owner_id) return std::unexpected(std::move(owner_id.error()));
  return assets::insert_import_icon_reference(transaction, *owner_id, pin);
}

// Takes the turn as mutable because its nodes are moved into the registry; afterwards the turn's
// layer nodes and context targets must not be read again. Image icons of actions are only gathered
// here, and they are checked once the node that authored the action is inserted.
GraphResult<void> collect_turn(sqlite::Session& transaction, FinalizeState& state, ImportedTurn& turn) {
  if (turn.accepted_view) {
    ImportedAcceptedView& view = *turn.accepted_view;
    // The response icon is the one thing stored during collection. It hangs on the interaction
    // node, which already has its row, so it need not wait for the content nodes.
    if (auto checked = check_response_icon(transaction, state, view); !checked) return checked;
    for (ImportedResolvedLayer& layer : view.layers) {
      for (const ImportedAction& action : layer.actions) {
        // Pins are filed under the node that authored the action, not under the layer that shows
        // it. One node can so gather pins from several layers and turns, for example two from turn
        // 0 and one from turn 5, all checked together later.
        if (auto image = typed_image_icon(action.icon)) {
          state.image_icon_pins[action.source_node_id].push_back(std::move(*image));
        }
      }
      for (ImportedNode& node : layer.nodes) {
        if (auto registered = register_imported_node(state.registry, std::move(node)); !registered) return registered;
      }
    }
  }
  // Context targets go into the same registry as shown nodes. A node that was only attached as
  // context, and never appeared in a layer, thereby still gets the row that
  // finalize_context_occurrence_layers looks up.
  for (ImportedInteractionContext& context : turn.contexts) {
    if (auto registered = register_imported_node(state.registry, std::move(context.target)); !registered) {
      return registered;
    }
  }
  return {};
}

// The Detail images and image icons of one node against each other and
// against its pinned assets, then the pinned assets against the staged
// bytes (each digest materialised once per finalisation).
GraphResult<void> check_pins(sqlite::Session& transaction, const FinalizeState& state, const ImportedNode& node,
                             std::span<const ImageIcon> pins,
                             std::map<std::string, storage::StagedAssetContent>& staged) {
  // The checks run in three passes: package elements against pins and asset list, pins against the
  // asset list, then the asset list against staged bytes and back against package and pins. After
  // them, no Detail image or icon lacks its asset, and no asset lacks a use.
  const std::span<const nlohmann::json> package = package_assets(node);
  for (const nlohmann::json& element : package) {
    const std::string_view id = text_member(element, "id");
    const std::string_view digest = text_member(element, "digestSha256");
    const std::string_view media_type = text_member(element, "mediaType");
    for (const ImageIcon& pin : pins) {
      // Sharing an asset id is allowed only with equal bytes. If the package gives "a" the digest
      // D1 and an icon pins "a" with D2, the node is refused; an icon that pins "b" does not
      // concern this element.
      if (pin.asset_id == id && !pins_same_bytes(pin, id, digest, media_type)) {
        return std::unexpected(GraphError::validation(
            "import_asset_pin_conflict", "authoredDetailAssets",
            "A node's Detail and image icons must pin the same bytes for a shared asset identity."));
      }
    }
    if (!lists_asset(node, id, digest, media_type)) {
      return std::unexpected(
          GraphError::validation("import_detail_pin_missing", "authoredDetailAssets",
                                 "Every imported Detail image requires its exact pinned content association."));
    }
  }
  for (const ImageIcon& pin : pins) {
    // The pin is held in parsed form, so it is written back to icon text before canonical_icon can
    // judge it.
    if (auto canonical = canonical_icon(image_icon_text(pin)); !canonical) {
      return std::unexpected(std::move(canonical.error()));
    }
    // The order of the tests matters: digest and media type are dereferenced only after both are
    // known to be present. An incomplete pin counts as a missing one.
    if (!pin.digest_sha256 || !pin.media_type ||
        !lists_asset(node, pin.asset_id, *pin.digest_sha256, *pin.media_type)) {
      return std::unexpected(GraphError::validation("import_icon_pin_missing", "icon",
                                                    "Imported image icon requires its pinned visual content."));
    }
  }
  for (const ImportedDetailAsset& asset : node.authored_detail_assets) {
    // The cache is keyed by digest alone and belongs to the caller, so an asset used by many nodes
    // is fetched on first need and reused for the rest.
    auto cached = staged.find(asset.digest_sha256);
    if (cached == staged.end()) {
      auto content = assets::materialize_import_content(transaction, state.stage.import_id, asset.digest_sha256);
      if (!content) return std::unexpected(std::move(content.error()));
      cached = staged.emplace(asset.digest_sha256, std::move(*content)).first;
    }
    // This runs on cached content too. Two assets may name one digest yet claim different media
    // types or lengths, and the second claim must be tested although the bytes were already
    // fetched.
    if (cached->second.media_type != asset.media_type || cached->second.byte_length != asset.byte_length) {
      return std::unexpected(GraphError::validation("import_asset_content_mismatch", "authoredDetailAssets",
                                                    "Imported visual asset reference does not match staged content."));
    }
    auto canonical = std::ranges::find_if(
        package, [&](const nlohmann::json& element) { return text_member(element, "id") == asset.asset_id; });
    // The end test comes first, so an asset whose id is not in the package is never dereferenced.
    // The id alone is not enough: digest and media type must match the element found as well.
    const bool in_package = canonical != package.end() &&
                            text_member(*canonical, "digestSha256") == asset.digest_sha256 &&
                            text_member(*canonical, "mediaType") == asset.media_type;
    const bool pinned = std::ranges::any_of(pins, [&](const ImageIcon& pin) {
      return pins_same_bytes(pin, asset.asset_id, asset.digest_sha256, asset.media_type);
    });
    // One use suffices, as a Detail image or as an icon. An asset with neither is refused, so that
    // no unused content gets attached to the node.
    if (!in_package && !pinned) {
      return std::unexpected(GraphError::validation("import_asset_pin_mismatch", "authoredDetailAssets",
                                                    "Imported visual asset reference does not match its canonical "
                                                    "package."));
    }
  }
  return {};
}

// All checks of the node, its package, its pins and its artifact come before the first insert. The
// row then comes before the client key and asset references, which need its id, and the entry in
// node_ids comes last.
GraphResult<void> insert_content_node(sqlite::Session& transaction, FinalizeState& state, const std::string& key,
                                      const ImportedNode& node,
                                      std::map<std::string, storage::StagedAssetContent>& staged) {
  // Interaction nodes already stand in node_ids under their own portable ids. A content node with
  // the same id would otherwise leave two rows competing for one key.
  if (state.node_ids.contains(key)) {
    return std::unexpected(GraphError::internal("imported node ID collides with an interaction node ID"));
  }
  auto owner = lookup_materialized(state.owning_interaction, key);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (node.authored_detail) {
    if (auto valid = validate_authored_detail(*node.authored_detail); !valid) return valid;
  }
  // Indexing creates an empty list for a node whose actions had no image icon. The node's own icon
  // joins the pins of its actions, so check_pins and the reference loop below see both kinds as
  // one set.
  std::vector<ImageIcon>& pins = state.image_icon_pins[key];
  if (auto own = image_icon(node.icon)) pins.push_back(std::move(*own));
  if (auto checked = check_pins(transaction, state, node, pins, staged); !checked) return checked;

  std::string detail = node.detail;
  // The note explains a gap, so it is added only when the detail was left out and no package is
  // present. A node that is marked as omitted but still carries a package keeps its detail
  // unchanged.
  if (node.authored_detail_omitted && !node.authored_detail) detail += omitted_detail_note;
  if (node.artifact) {
    if (auto valid = validate_artifact(*node.artifact, true); !valid) return valid;
  }
  // Both JSON texts are produced before the insert, so a value that cannot be serialised ends the
  // work before this node has a row.
  auto authored_text = json_text(node.authored_detail);
  if (!authored_text) return std::unexpected(std::move(authored_text.error()));
  auto artifact_text = json_text(node.artifact);
  if (!artifact_text) return std::unexpected(std::move(artifact_text.error()));

  // The row always carries the portable id as its client key. The key the node was authored with,
  // if it has one, is stored separately by the next insert, which falls back to the portable id.
  auto row = storage::import_nodes::insert_content_node(
      transaction, import_scope(state),
      storage::import_nodes::ContentNodeRow{.kind = node.kind,
                                            .icon = node.icon,
                                            .title = node.title,
                                            .detail = detail,
                                            .authored_detail = std::move(*authored_text),
                                            .owner = *owner,
                                            .client_key = key,
                                            .artifact = std::move(*artifact_text)});
  if (!row) return std::unexpected(std::move(row.error()));
  auto node_id = imported_node_id(*row);
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto client_key = storage::import_nodes::insert_node_client_key(transaction, *row, state.stage.import_id,
                                                                  node.client_key ? *node.client_key : key);
  if (!client_key) return client_key;

  const std::span<const nlohmann::json> package = package_assets(node);
  for (const ImportedDetailAsset& asset : node.authored_detail_assets) {
    // Comparing ids is enough here: check_pins has established that a pin, a package element and
    // an asset with a common id agree on digest and media type. An asset used both as icon and as
    // Detail image passes both tests and gets both records.
    if (std::ranges::any_of(pins, [&](const ImageIcon& pin) { return pin.asset_id == asset.asset_id; })) {
      if (auto pinned = assets::insert_import_icon_reference(transaction, *node_id, asset); !pinned) {
        return pinned;
      }
    }
    if (std::ranges::any_of(
            package, [&](const nlohmann::json& element) { return text_member(element, "id") == asset.asset_id; })) {
      if (auto stored = storage::import_nodes::insert_detail_asset(transaction, *row, asset); !stored) return stored;
    }
  }
  // From here on later phases can turn the portable id into this row, for edges, layer members and
  // default nodes.
  state.node_ids.emplace(key, *row);
  return {};
}

}  // namespace

// Works in two passes. The first loads every turn and gathers nodes and icon pins; the second
// inserts. They cannot be merged, because an action in a late turn may add a pin to a node that an
// early turn showed. An error returns at once and undoes nothing here, so rows written so far
// remain in the caller's open transaction.
GraphResult<void> finalize_content_nodes(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (auto collected = collect_turn(transaction, state, *turn); !collected) return collected;
  }
  std::map<std::string, storage::StagedAssetContent> staged;
  while (!state.registry.empty()) {
    // Extracting takes the entry out of the registry while the handle keeps key and node alive for
    // the call. Each node is released after its insert, and the registry is empty on success.
    auto entry = state.registry.extract(state.registry.begin());
    if (auto inserted = insert_content_node(transaction, state, entry.key(), entry.mapped(), staged); !inserted) {
      return inserted;
    }
  }
  return {};
}

}  // namespace vostrek::graph::import
