#pragma once
// The pictures of an export: every image icon of a captured node or action
// and every asset of an authored detail package that goes whole, each read
// from the graph server at the revision its snapshot pinned, its bytes once
// per distinct digest. This is the part without reads: the collector is
// handed each answer in turn (product/export_build/visual_asset_collection.h
// drives it) and checks it, de-duplicates contents and keeps the share's
// size estimate.
//
//   auto collector = VisualAssetCollector::start(closures, context_nodes, redactor, pins_required);
//   while (*collector->next_node()) {
//     for (std::size_t i = 0; i < collector->pin_count(); ++i) { ... read, accept ... }
//     collector->finish_node();
//   }
//   VisualAssets assets = std::move(*collector).finish();
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/visual_asset_association.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "graph/model/ids.h"
#include "support/json/shared_value.h"

namespace vostrek::graph {
struct AcceptedGraphClosure;
struct GraphAction;
struct GraphNode;
}  // namespace vostrek::graph

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

using NodeAssetAssociations =
    std::unordered_map<graph::NodeId, std::vector<conversation_export::ExportVisualAssetAssociation>>;

// What one collection gives: each node's associations in assetId order, and
// the contents they name in digest order.
using AssociationsByNode = NodeAssetAssociations;

struct VisualAssets {
  NodeAssetAssociations by_node;
  std::vector<conversation_export::ExportVisualAssetContent> contents;
};

// The image icons of standalone bound inputs, by action, and their contents.
struct BoundInputAssets {
  std::unordered_map<graph::ActionId, conversation_export::ExportVisualAssetAssociation> icon_assets;
  std::vector<conversation_export::ExportVisualAssetContent> contents;
};

// The hosted viewer's transport limit, which a share's content estimate
// may reach but not pass.
inline constexpr std::uint64_t share_estimate_limit = 16'777'216;

// The share's estimate passed 16,777,216 bytes: what it had reached.
struct ShareEstimateExceeded {
  std::uint64_t bytes = 0;
  friend bool operator==(const ShareEstimateExceeded&, const ShareEstimateExceeded&) = default;
};
using AssetCollectionError = std::variant<InvalidExportState, ShareEstimateExceeded>;

// The graph server's redacted file name, or "asset" when that is blank or
// longer than 4,194,304 bytes.
std::string portable_asset_filename(std::string_view name, const ProjectPathRedactor& redactor);

// The bytes of the share line of one content: its record with an empty
// base64 text, the base64 length of `byte_length` bytes and the line feed,
// saturating.
std::uint64_t content_line_estimate(const std::string& digest, const std::string& media_type,
                                    std::uint64_t byte_length);

// Adds the incoming contents the target lacks; one digest with other
// bytes is "Portable asset content definitions conflict". The target ends
// in digest order.
ExportStateResult<void> merge_visual_contents(std::vector<conversation_export::ExportVisualAssetContent>& target,
                                              std::vector<conversation_export::ExportVisualAssetContent> incoming);
// The contents stored with an imported thread joined to the collected ones:
// "Imported Invocation asset content conflicts with the accepted snapshot"
// for one digest with other bytes. Ends in digest order.
ExportStateResult<void> merge_imported_asset_contents(
    std::vector<conversation_export::ExportVisualAssetContent>& contents,
    std::span<const conversation_export::ExportVisualAssetContent> stored);

// One read of a pin: its asset id and the revision it must name, if any.
struct AssetPinRead {
  std::string asset_id;
  std::optional<std::uint64_t> expected_revision;
};

// One collection over closures and context image nodes. The closures and
// nodes are held by reference: they must outlive the collector.
class VisualAssetCollector {
 public:
  // Revision pins ("conflicting snapshot asset revisions"), the image icon
  // pins by the node that shows them and the visiting order. Pins are
  // required when `pins_required` or a closure needs the current snapshot.
  static ExportStateResult<VisualAssetCollector> start(std::span<const graph::AcceptedGraphClosure* const> closures,
                                                       std::span<const graph::GraphNode> context_image_nodes,
                                                       const ProjectPathRedactor& redactor, bool pins_required);

  bool pins_required() const noexcept { return pins_required_; }

  // Moves to the next node that shows a picture, with its pins in id order;
  // false when every node was visited. Refuses an authored detail package
  // without an "assets" list and two different pins under one id.
  ExportStateResult<bool> next_node();
  graph::NodeId node() const noexcept;
  std::size_t pin_count() const noexcept { return pins_.size(); }

  // What the pin's metadata and content reads name; "authored detail asset
  // id is invalid", or "runtime lacks coherent asset revision pins" for a
  // node without a revision pin when pins are required.
  ExportStateResult<AssetPinRead> pin_read(std::size_t pin) const;
  // The metadata read answered 404: the node is skipped (success) when pins
  // are not required and it shows no image icon, else the failure.
  ExportStateResult<void> metadata_unavailable();
  // The metadata answer checked against the pin, as the node's association.
  ExportStateResult<conversation_export::ExportVisualAssetAssociation> accept_metadata(std::size_t pin,
                                                                                       const json::SharedValue& answer);
  // Whether the association's bytes are still to be read; in share mode the
  // content's line is counted first and may pass the transport limit.
  std::expected<bool, AssetCollectionError> needs_content(
      const conversation_export::ExportVisualAssetAssociation& association);
  // The content answer for an association that `needs_content`.
  ExportStateResult<void> accept_content(const conversation_export::ExportVisualAssetAssociation& association,
                                         const json::SharedValue& answer);
  // Keeps the association for the node; its digest's content must carry the
  // same media type and length.
  ExportStateResult<void> add(conversation_export::ExportVisualAssetAssociation association);
  // Ends the node's visit: its associations in assetId order.
  void finish_node();

  std::uint64_t size_estimate() const noexcept { return estimate_; }
  // The associations by node and the contents that some kept node names.
  VisualAssets finish() &&;

 private:
  VisualAssetCollector(const ProjectPathRedactor& redactor) : redactor_(&redactor) {}

  const ProjectPathRedactor* redactor_;
  bool pins_required_ = false;
  std::unordered_map<graph::NodeId, std::uint64_t> revisions_;
  std::unordered_map<graph::NodeId, std::vector<json::SharedValue>> icon_pins_;
  std::vector<const graph::GraphNode*> nodes_;
  std::unordered_set<graph::NodeId> context_nodes_;
  std::unordered_set<graph::NodeId> visited_;
  std::map<std::string, conversation_export::ExportVisualAssetContent> contents_;
  std::unordered_set<std::string> referenced_;
  NodeAssetAssociations by_node_;
  std::uint64_t estimate_ = 0;

  // The node being visited.
  std::size_t position_ = 0;
  bool started_ = false;
  bool had_icon_pins_ = false;
  bool skipped_ = false;
  std::vector<json::SharedValue> pins_;
  std::vector<std::string> digests_;
  std::vector<conversation_export::ExportVisualAssetAssociation> associations_;
};

// The closure a standalone bound input's icon is collected in: its source
// node found in a layer of the closures ("Standalone input source Node is
// outside the captured graph"), without its package and showing the
// action's icon, under the revisions of the closure that holds it. None
// when the action shows no image icon.
ExportStateResult<std::optional<graph::AcceptedGraphClosure>> bound_input_closure(
    const graph::GraphAction& action, std::span<const graph::AcceptedGraphClosure* const> closures);
// The association of the action's image icon among its source node's
// ("Standalone input image pin has no captured bytes").
ExportStateResult<conversation_export::ExportVisualAssetAssociation> bound_input_association(
    const graph::GraphAction& action, const VisualAssets& collected);

// The closures of a build in the collection's order: every present one,
// then the others.
std::vector<const graph::AcceptedGraphClosure*> closure_order(
    std::span<const std::optional<graph::AcceptedGraphClosure>> turns,
    std::span<const graph::AcceptedGraphClosure> others = {});
std::vector<const graph::AcceptedGraphClosure*> closure_order(std::span<const graph::AcceptedGraphClosure> closures);

}  // namespace vostrek::app_server::conversation_export_service
