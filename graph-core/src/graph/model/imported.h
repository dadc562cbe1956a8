#pragma once
// The records of a conversation import: the stage that begins it, its turns
// with their accepted views, the staged visual asset bytes, and the receipt
// that finalising answers. The app server writes the stage records and reads
// the receipt; the graph server reads the stage records and writes the
// receipt. Every identifier inside a turn is a portable id: opaque text,
// compared byte for byte, never parsed.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/model/layer.h"

namespace vostrek::graph {

// The pin of one staged visual asset inside a node or an action icon.
struct ImportedDetailAsset {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string provenance_source;
  std::string provenance_file_name;

  friend bool operator==(const ImportedDetailAsset&, const ImportedDetailAsset&) = default;
};

struct ImportedNode {
  std::string id;
  std::optional<std::string> client_key;
  std::string kind;
  std::string icon;  // the icon wire form's text: a symbol name or compact JSON
  std::string title;
  std::string detail;
  std::optional<nlohmann::json> authored_detail;
  bool authored_detail_omitted = false;
  std::vector<ImportedDetailAsset> authored_detail_assets;
  std::optional<nlohmann::json> artifact;

  friend bool operator==(const ImportedNode&, const ImportedNode&) = default;
};

struct ImportedEdge {
  std::string id;
  std::array<std::string, 2> endpoints;

  friend bool operator==(const ImportedEdge&, const ImportedEdge&) = default;
};

struct ImportedEdgeEnd {
  std::string node_id;
  std::optional<std::string> side;

  friend bool operator==(const ImportedEdgeEnd&, const ImportedEdgeEnd&) = default;
};

struct ImportedEdgeRoute {
  std::string edge_id;
  std::optional<std::string> shape;
  std::vector<ImportedEdgeEnd> ends;
  std::vector<LayoutPoint> waypoints;

  friend bool operator==(const ImportedEdgeRoute&, const ImportedEdgeRoute&) = default;
};

struct ImportedAction {
  std::optional<bool> reusable;
  bool converted_from_invoke = false;
  std::string id;
  std::optional<std::string> client_key;
  std::string source_node_id;
  std::optional<std::string> source_layer_id;
  std::string kind;
  std::optional<std::string> relation;
  std::string label;
  std::string variant;
  std::optional<std::string> icon;  // the optional icon wire form's text
  std::optional<std::string> description;
  std::optional<std::string> target_layer_id;
  std::optional<std::string> interaction_text;
  std::vector<std::string> input_action_ids;
  std::optional<InputAction> input;
  std::optional<ImportedDetailAsset> icon_asset;

  friend bool operator==(const ImportedAction&, const ImportedAction&) = default;
};

struct ImportedNodePlacement {
  std::string node_id;
  double x = 0;
  double y = 0;

  friend bool operator==(const ImportedNodePlacement&, const ImportedNodePlacement&) = default;
};

struct ImportedLayerLayout {
  std::uint32_t version = 0;
  std::vector<ImportedNodePlacement> placements;
  std::optional<std::string> edge_shape;
  std::vector<ImportedEdgeRoute> edge_routes;

  friend bool operator==(const ImportedLayerLayout&, const ImportedLayerLayout&) = default;
};

struct ImportedLayer {
  std::optional<std::string> default_node_id;
  std::string id;
  std::optional<std::string> client_key;
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  std::optional<ImportedLayerLayout> layout;
  std::optional<std::string> renderer;

  friend bool operator==(const ImportedLayer&, const ImportedLayer&) = default;
};

struct ImportedResolvedLayer {
  ImportedLayer layer;
  std::vector<ImportedNode> nodes;
  std::vector<ImportedEdge> edges;
  std::vector<ImportedAction> actions;

  friend bool operator==(const ImportedResolvedLayer&, const ImportedResolvedLayer&) = default;
};

struct ImportedAcceptedView {
  std::string interaction_node_id;
  ImportedAction root_action;
  std::string root_layer_id;
  std::vector<ImportedResolvedLayer> layers;

  friend bool operator==(const ImportedAcceptedView&, const ImportedAcceptedView&) = default;
};

struct ImportedInvokeOrigin {
  std::string source_turn_id;
  std::string source_action_id;

  friend bool operator==(const ImportedInvokeOrigin&, const ImportedInvokeOrigin&) = default;
};

struct ImportedInteractionContext {
  std::string id;
  ImportedNode target;
  std::string source_interaction_node_id;
  std::string source_layer_id;
  std::vector<std::string> annotations;

  friend bool operator==(const ImportedInteractionContext&, const ImportedInteractionContext&) = default;
};

struct ImportedInputSource {
  std::string interaction_node_id;
  std::string layer_id;
  std::string action_id;
  std::string node_id;

  friend bool operator==(const ImportedInputSource&, const ImportedInputSource&) = default;
};

struct ImportedSubmittedInput {
  std::string id;
  std::string root_turn_id;
  ImportedInputSource source;
  InputAction action;
  SubmittedInputValue value;

  friend bool operator==(const ImportedSubmittedInput&, const ImportedSubmittedInput&) = default;
};

struct ImportedTurn {
  std::string source_turn_id;
  std::string text;
  std::optional<std::string> interaction_node_id;
  std::optional<ImportedInvokeOrigin> invoke_origin;
  std::vector<ImportedInteractionContext> contexts;
  std::vector<ImportedSubmittedInput> submitted_inputs;
  std::optional<ImportedAcceptedView> accepted_view;

  friend bool operator==(const ImportedTurn&, const ImportedTurn&) = default;
};

// The body that begins a stage.
struct ImportedConversationStage {
  std::string import_id;
  std::string source_sha256;
  std::optional<ProjectId> project_id;
  ThreadId thread_id;
  std::string created_at;
  std::vector<nlohmann::json> inert_invocations;  // history only, never run
  std::vector<ImportedAction> standalone_inputs;

  friend bool operator==(const ImportedConversationStage&, const ImportedConversationStage&) = default;
};

// The bytes of one visual asset of a stage.
struct ImportedVisualAssetContent {
  std::string digest_sha256;
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string content_base64;

  friend bool operator==(const ImportedVisualAssetContent&, const ImportedVisualAssetContent&) = default;
};

struct SkippedSubmittedInput {
  std::string source_turn_id;
  std::string submitted_input_id;
  std::string code;
  std::string path;
  std::string message;

  friend bool operator==(const SkippedSubmittedInput&, const SkippedSubmittedInput&) = default;
};

struct ImportedTurnReceipt {
  std::string source_turn_id;
  std::optional<NodeId> graph_node_id;
  std::optional<LayerId> root_layer_id;
  std::optional<ActionId> root_action_id;
  // A completion output in its JSON form (members sorted), or none.
  std::optional<nlohmann::json> output;

  friend bool operator==(const ImportedTurnReceipt&, const ImportedTurnReceipt&) = default;
};

struct ImportedConversationReceipt {
  std::string import_id;
  std::vector<ImportedTurnReceipt> turns;
  std::vector<SkippedSubmittedInput> skipped_submitted_inputs;

  friend bool operator==(const ImportedConversationReceipt&, const ImportedConversationReceipt&) = default;
};

// Why finalising skipped one submitted input; not a wire record.
struct ImportedInputRejection {
  std::string code;  // a fixed text of the program
  std::string path;
  std::string message;

  static ImportedInputRejection make(std::string_view code, std::string_view path, std::string_view message);
};

}  // namespace vostrek::graph
