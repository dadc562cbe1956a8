/*
 * Defines nested value records and, below them, the tables that map their members to JSON names. A
 * turn holds its accepted view, which holds resolved layers, which hold nodes, edges and actions;
 * links between records are kept as id strings, and the tables do not check that an id has a
 * matching record. Stored texts come in through the read_stored functions, and the receipt leaves
 * through receipt_value. A new member needs both a field and a table entry, since the field alone
 * is neither read nor written.
 */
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
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/icon.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "graph/model/layer.h"
#include "graph/model/skipped_submitted_input.h"

namespace vostrek::graph {

// The pin of one staged visual asset inside a node or an action icon.
struct ImportedDetailAsset {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  // The length as stated by the record; reading does not compare it with any content.
  std::uint64_t byte_length = 0;
  std::string provenance_source;
  std::string provenance_file_name;

  // The records that contain this one default their equality too, and a defaulted equality is
  // deleted if a member has none. Keep the operator on each nested type.
  friend bool operator==(const ImportedDetailAsset&, const ImportedDetailAsset&) = default;
};

// The kind is plain text here, so reading accepts any string for it.
struct ImportedNode {
  std::string id;
  // Absent and empty are different values: an absent key is left out when written, while an empty
  // one is still a key.
  std::optional<std::string> client_key;
  std::string kind;
  std::string icon;  // the icon wire form's text: a symbol name or compact JSON
  std::string title;
  std::string detail;
  // Held as generic JSON, so the member table puts no structure on what is inside.
  std::optional<nlohmann::json> authored_detail;
  // A flag of its own, separate from authored_detail: the table allows any combination of the two.
  bool authored_detail_omitted = false;
  std::vector<ImportedDetailAsset> authored_detail_assets;
  std::optional<nlohmann::json> artifact;

  friend bool operator==(const ImportedNode&, const ImportedNode&) = default;
};

// Equality compares the endpoints by position, so an edge from "a" to "b" differs from one from
// "b" to "a".
struct ImportedEdge {
  std::string id;
  std::array<std::string, 2> endpoints;

  friend bool operator==(const ImportedEdge&, const ImportedEdge&) = default;
};

// The side is optional, so an end can name its node and leave the side unstated.
struct ImportedEdgeEnd {
  std::string node_id;
  std::optional<std::string> side;

  friend bool operator==(const ImportedEdgeEnd&, const ImportedEdgeEnd&) = default;
};

// Refers to its edge by id. Unlike the edge's fixed pair of endpoints, ends is a list whose length
// is not limited here, and it may be empty.
struct ImportedEdgeRoute {
  std::string edge_id;
  std::optional<std::string> shape;
  std::vector<ImportedEdgeEnd> ends;
  std::vector<LayoutPoint> waypoints;

  friend bool operator==(const ImportedEdgeRoute&, const ImportedEdgeRoute&) = default;
};

// One record type serves several places: a layer's actions, the root action of an accepted view,
// and a stage's standalone inputs. A change to its members therefore changes the stored form of
// both turns and stages.
struct ImportedAction {
  // Three states: absent, false and true. Testing the optional itself tells only whether a value
  // was given, not whether it is true.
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
  // Ids only; the actions they name are not held here.
  std::vector<std::string> input_action_ids;
  // Held by value, so copying the action copies its input description too.
  std::optional<InputAction> input;
  std::optional<ImportedDetailAsset> icon_asset;

  friend bool operator==(const ImportedAction&, const ImportedAction&) = default;
};

// Coordinates compare exactly, with no tolerance, so two placements that differ only by rounding
// are unequal.
struct ImportedNodePlacement {
  std::string node_id;
  double x = 0;
  double y = 0;

  friend bool operator==(const ImportedNodePlacement&, const ImportedNodePlacement&) = default;
};

// Placements name nodes by id and are kept in list order, which also counts for equality: the same
// placements in another order make a different layout.
struct ImportedLayerLayout {
  std::uint32_t version = 0;
  std::vector<ImportedNodePlacement> placements;
  std::optional<std::string> edge_shape;
  std::vector<ImportedEdgeRoute> edge_routes;

  friend bool operator==(const ImportedLayerLayout&, const ImportedLayerLayout&) = default;
};

// The nodes and edges here are lists of ids; the full records sit beside the layer in
// ImportedResolvedLayer.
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

// Here layer.nodes holds strings while nodes holds records, and the same goes for edges. Code that
// adds or removes a node has to update both lists itself, since nothing in this type keeps them in
// step.
struct ImportedResolvedLayer {
  ImportedLayer layer;
  std::vector<ImportedNode> nodes;
  std::vector<ImportedEdge> edges;
  std::vector<ImportedAction> actions;

  friend bool operator==(const ImportedResolvedLayer&, const ImportedResolvedLayer&) = default;
};

// The root layer is given by id, not by position, so finding it means searching layers. Reading
// accepts an id that matches none of them, and an empty list as well.
struct ImportedAcceptedView {
  std::string interaction_node_id;
  ImportedAction root_action;
  std::string root_layer_id;
  std::vector<ImportedResolvedLayer> layers;

  friend bool operator==(const ImportedAcceptedView&, const ImportedAcceptedView&) = default;
};

// Both ids are strings of the portable kind, not the numeric ActionId used in receipts.
struct ImportedInvokeOrigin {
  std::string source_turn_id;
  std::string source_action_id;

  friend bool operator==(const ImportedInvokeOrigin&, const ImportedInvokeOrigin&) = default;
};

// The target is a whole node record, not an id, so the context can be read without searching any
// layer for it.
struct ImportedInteractionContext {
  std::string id;
  ImportedNode target;
  std::string source_interaction_node_id;
  std::string source_layer_id;
  std::vector<std::string> annotations;

  friend bool operator==(const ImportedInteractionContext&, const ImportedInteractionContext&) = default;
};

// Locates an input by four separate ids, all of them required when read.
struct ImportedInputSource {
  std::string interaction_node_id;
  std::string layer_id;
  std::string action_id;
  std::string node_id;

  friend bool operator==(const ImportedInputSource&, const ImportedInputSource&) = default;
};

// Carries its own copy of the action beside source.action_id. Reading does not compare the id in
// the source with the one in the copy.
struct ImportedSubmittedInput {
  std::string id;
  std::string root_turn_id;
  ImportedInputSource source;
  InputAction action;
  SubmittedInputValue value;

  friend bool operator==(const ImportedSubmittedInput&, const ImportedSubmittedInput&) = default;
};

// The unit that read_stored_turn reads. Only the source turn id, the text and the accepted view
// have fixed places in the written object; the other members appear when they hold something.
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
  // The receipt has a member of the same name, but both are plain strings that nothing here
  // compares.
  std::string import_id;
  std::string source_sha256;
  // Unlike the string ids inside turns, this and the thread id are numeric row ids, whose codec
  // refuses 0 or less.
  std::optional<ProjectId> project_id;
  // Holds 0, which is not a valid id, until the record is read or a caller sets it.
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
  // Stays encoded after reading. Its size is a count of base64 characters, not of bytes: three
  // bytes take four characters.
  std::string content_base64;

  friend bool operator==(const ImportedVisualAssetContent&, const ImportedVisualAssetContent&) = default;
};

// An absent id or output is written as null, so the member names are present in the written object
// whether or not the turn produced anything.
struct ImportedTurnReceipt {
  std::string source_turn_id;
  // Plain integers on the wire: read without the positive-id check.
  std::optional<NodeId> graph_node_id;
  std::optional<LayerId> root_layer_id;
  std::optional<ActionId> root_action_id;
  // A completion output in its JSON form (members sorted), or none; read
  // only when it reads as a CompletionOutput.
  std::optional<nlohmann::json> output;

  friend bool operator==(const ImportedTurnReceipt&, const ImportedTurnReceipt&) = default;
};

// Skipped inputs are reported in a list of their own, beside the turns and not inside them.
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

  // Copies all three views into owned strings, so the result may outlive the texts it was made
  // from.
  static ImportedInputRejection make(std::string_view code, std::string_view path, std::string_view message);
};

// Stored texts (a staged turn, a stage's standalone inputs and inert
// invocations) were written by this program; one that no longer reads is
// Internal with the reader's message, which carries no member path.
[[nodiscard]] GraphResult<ImportedTurn> read_stored_turn(std::string_view text);
// Expects a JSON array at the top level, even for a single action. One element that does not read
// fails the whole call, and no partial list is returned.
[[nodiscard]] GraphResult<std::vector<ImportedAction>> read_stored_actions(std::string_view text);
// Elements stay generic JSON, so only the outer array and the JSON syntax are checked.
[[nodiscard]] GraphResult<std::vector<nlohmann::json>> read_stored_inert_invocations(std::string_view text);

// The receipt as a generic value: members sorted by name at every depth.
nlohmann::json receipt_value(const ImportedConversationReceipt& receipt);

namespace imported {
// A turn receipt's ids: any signed 64-bit integer.
template <class Id>
bool read_plain_id(json::Reader& in, Id& out) {
  // Goes through unchecked because from, which the normal id codec uses, would refuse 0 or less. A
  // receipt holding -3 therefore reads as an id of -3. On a failed read, out keeps its old value.
  std::int64_t value = 0;
  if (!in.read_i64(value)) return false;
  out = Id::unchecked(value);
  return true;
}
// Writes the bare number, the same form as the normal id codec; only reading differs between the
// two.
template <class Id>
void write_plain_id(json::Writer& out, const Id& id) {
  out.write_i64(id.value());
}
// A receipt's output, held as the value it was read from.
bool read_output(json::Reader& in, nlohmann::json& out);
// Writes the stored value itself instead of rebuilding it from a CompletionOutput, so what
// read_output kept goes out again.
void write_output(json::Writer& out, const nlohmann::json& output);
}  // namespace imported

}  // namespace vostrek::graph

// Member tables. Members whose written form leaves them out when absent may
// also be left off the end of a positional array; those written as null are
// required by position.
namespace vostrek::json {

// The quoted names are the wire form and the member pointers are the C++ side. Renaming a field is
// free, but changing a quoted name makes texts already stored under the old one unreadable.
template <>
struct Shape<graph::ImportedDetailAsset> {
  using T = graph::ImportedDetailAsset;
  static constexpr std::string_view name = "ImportedDetailAsset";
  static constexpr auto members =
      json::members(json::required("assetId", &T::asset_id), json::required("digestSha256", &T::digest_sha256),
                    json::required("mediaType", &T::media_type), json::required("byteLength", &T::byte_length),
                    json::required("provenanceSource", &T::provenance_source),
                    json::required("provenanceFileName", &T::provenance_file_name));
  // A member name missing from the table fails the read, so a writer that adds a member breaks
  // readers that still have the older table.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::ImportedNode> {
  using T = graph::ImportedNode;
  static constexpr std::string_view name = "ImportedNode";
  // In array form the first six places, up to detail, must be present, and the four after them may
  // be left off. clientKey is second, so it keeps its place in an array even when there is no key.
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::optional("clientKey", &T::client_key, json::omit, json::may_be_left_off),
      json::required("kind", &T::kind), json::required("icon", &T::icon, graph::icon::wire),
      json::required("title", &T::title), json::required("detail", &T::detail),
      json::optional("authoredDetail", &T::authored_detail, json::omit, json::may_be_left_off),
      json::defaulted("authoredDetailOmitted", &T::authored_detail_omitted, json::omit),
      json::defaulted("authoredDetailAssets", &T::authored_detail_assets, json::omit),
      json::optional("artifact", &T::artifact, json::omit, json::may_be_left_off));
};

template <>
struct Shape<graph::ImportedEdge> {
  using T = graph::ImportedEdge;
  static constexpr std::string_view name = "ImportedEdge";
  // The endpoints are a fixed array of two, which leaves no room for an edge with one end or
  // three.
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("endpoints", &T::endpoints));
};

template <>
struct Shape<graph::ImportedEdgeEnd> {
  using T = graph::ImportedEdgeEnd;
  static constexpr std::string_view name = "ImportedEdgeEnd";
  // In array form ["n1"] is enough: the node is given and the side is left off.
  static constexpr auto members = json::members(json::required("nodeId", &T::node_id),
                                                json::optional("side", &T::side, json::omit, json::may_be_left_off));
};

template <>
struct Shape<graph::ImportedEdgeRoute> {
  using T = graph::ImportedEdgeRoute;
  static constexpr std::string_view name = "ImportedEdgeRoute";
  // Only edgeId is required, so {"edgeId":"e1"} reads as a route with no shape, no ends and no
  // waypoints.
  static constexpr auto members = json::members(
      json::required("edgeId", &T::edge_id), json::optional("shape", &T::shape, json::omit, json::may_be_left_off),
      json::defaulted("ends", &T::ends, json::omit), json::defaulted("waypoints", &T::waypoints, json::omit));
};

template <>
struct Shape<graph::ImportedAction> {
  using T = graph::ImportedAction;
  static constexpr std::string_view name = "ImportedAction";
  // Members without json::omit, such as relation and description, are written as null when absent.
  // Of the 17 places in array form, input is the sixteenth and is one of these, so only iconAsset
  // after it can be left off. Inserting an entry in the middle shifts the later places and changes
  // how existing arrays read.
  static constexpr auto members = json::members(
      json::optional("reusable", &T::reusable, json::omit, json::may_be_left_off),
      json::defaulted("convertedFromInvoke", &T::converted_from_invoke, json::omit), json::required("id", &T::id),
      json::optional("clientKey", &T::client_key, json::omit, json::may_be_left_off),
      json::required("sourceNodeId", &T::source_node_id), json::optional("sourceLayerId", &T::source_layer_id),
      json::required("kind", &T::kind), json::optional("relation", &T::relation), json::required("label", &T::label),
      json::required("variant", &T::variant),
      json::optional("icon", &T::icon, graph::icon::optional_wire, json::may_be_left_off),
      json::optional("description", &T::description), json::optional("targetLayerId", &T::target_layer_id),
      json::optional("interactionText", &T::interaction_text),
      json::defaulted("inputActionIds", &T::input_action_ids, json::omit), json::optional("input", &T::input),
      json::optional("iconAsset", &T::icon_asset, json::omit, json::may_be_left_off));
};

template <>
struct Shape<graph::ImportedNodePlacement> {
  using T = graph::ImportedNodePlacement;
  static constexpr std::string_view name = "ImportedNodePlacement";
  // Both coordinates are required, so a 0 after a successful read was in the text and does not
  // stand for a missing value.
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("x", &T::x), json::required("y", &T::y));
};

template <>
struct Shape<graph::ImportedLayerLayout> {
  using T = graph::ImportedLayerLayout;
  static constexpr std::string_view name = "ImportedLayerLayout";
  // The version is read as a number and not compared with any known value; its default of 0 is
  // only the state before reading.
  static constexpr auto members =
      json::members(json::required("version", &T::version), json::required("placements", &T::placements),
                    json::optional("edgeShape", &T::edge_shape, json::omit, json::may_be_left_off),
                    json::defaulted("edgeRoutes", &T::edge_routes, json::omit));
};

template <>
struct Shape<graph::ImportedLayer> {
  using T = graph::ImportedLayer;
  static constexpr std::string_view name = "ImportedLayer";
  // An absent layout is written as null, while an absent default node or renderer is left out. In
  // array form the layout therefore holds the sixth place, and only the renderer can be left off.
  static constexpr auto members = json::members(
      json::optional("defaultNodeId", &T::default_node_id, json::omit, json::may_be_left_off),
      json::required("id", &T::id), json::optional("clientKey", &T::client_key, json::omit, json::may_be_left_off),
      json::required("nodes", &T::nodes), json::required("edges", &T::edges), json::optional("layout", &T::layout),
      json::optional("renderer", &T::renderer, json::omit, json::may_be_left_off));
};

template <>
struct Shape<graph::ImportedResolvedLayer> {
  using T = graph::ImportedResolvedLayer;
  static constexpr std::string_view name = "ImportedResolvedLayer";
  // All four members are required, so a layer without edges or actions still has to carry empty
  // arrays for them.
  static constexpr auto members =
      json::members(json::required("layer", &T::layer), json::required("nodes", &T::nodes),
                    json::required("edges", &T::edges), json::required("actions", &T::actions));
};

template <>
struct Shape<graph::ImportedAcceptedView> {
  using T = graph::ImportedAcceptedView;
  static constexpr std::string_view name = "ImportedAcceptedView";
  // The root action is required and has no null form: a turn without one has to leave out the
  // whole accepted view.
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::required("rootAction", &T::root_action),
      json::required("rootLayerId", &T::root_layer_id), json::required("layers", &T::layers));
};

template <>
struct Shape<graph::ImportedInvokeOrigin> {
  using T = graph::ImportedInvokeOrigin;
  static constexpr std::string_view name = "ImportedInvokeOrigin";
  static constexpr auto members = json::members(json::required("sourceTurnId", &T::source_turn_id),
                                                json::required("sourceActionId", &T::source_action_id));
};

template <>
struct Shape<graph::ImportedInteractionContext> {
  using T = graph::ImportedInteractionContext;
  static constexpr std::string_view name = "ImportedInteractionContext";
  // A missing annotations member reads as an empty list. It has no json::omit, unlike the lists in
  // ImportedTurn, so an empty list is still written.
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("target", &T::target),
      json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
      json::required("sourceLayerId", &T::source_layer_id), json::defaulted("annotations", &T::annotations));
};

template <>
struct Shape<graph::ImportedInputSource> {
  using T = graph::ImportedInputSource;
  static constexpr std::string_view name = "ImportedInputSource";
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::required("layerId", &T::layer_id),
      json::required("actionId", &T::action_id), json::required("nodeId", &T::node_id));
};

template <>
struct Shape<graph::ImportedSubmittedInput> {
  using T = graph::ImportedSubmittedInput;
  static constexpr std::string_view name = "ImportedSubmittedInput";
  // The action and value have their own readers, so a fault inside either one fails the whole
  // submitted input.
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("rootTurnId", &T::root_turn_id),
      json::required("source", &T::source), json::required("action", &T::action), json::required("value", &T::value));
};

template <>
struct Shape<graph::ImportedTurn> {
  using T = graph::ImportedTurn;
  static constexpr std::string_view name = "ImportedTurn";
  // The accepted view comes last and is written as null when absent, so an array form needs all
  // seven places even though the four before it could be omitted from an object.
  static constexpr auto members =
      json::members(json::required("sourceTurnId", &T::source_turn_id), json::required("text", &T::text),
                    json::optional("interactionNodeId", &T::interaction_node_id, json::omit, json::may_be_left_off),
                    json::optional("invokeOrigin", &T::invoke_origin, json::omit, json::may_be_left_off),
                    json::defaulted("contexts", &T::contexts, json::omit),
                    json::defaulted("submittedInputs", &T::submitted_inputs, json::omit),
                    json::optional("acceptedView", &T::accepted_view));
};

template <>
struct Shape<graph::ImportedConversationStage> {
  using T = graph::ImportedConversationStage;
  static constexpr std::string_view name = "ImportedConversationStage";
  // The shortest array form has five places, ending at createdAt; both lists after it then read as
  // empty. projectId is third and written as null when absent, so it keeps its place.
  static constexpr auto members =
      json::members(json::required("importId", &T::import_id), json::required("sourceSha256", &T::source_sha256),
                    json::optional("projectId", &T::project_id), json::required("threadId", &T::thread_id),
                    json::required("createdAt", &T::created_at),
                    json::defaulted("inertInvocations", &T::inert_invocations, json::omit),
                    json::defaulted("standaloneInputs", &T::standalone_inputs, json::omit));
};

template <>
struct Shape<graph::ImportedVisualAssetContent> {
  using T = graph::ImportedVisualAssetContent;
  static constexpr std::string_view name = "ImportedVisualAssetContent";
  static constexpr auto members =
      json::members(json::required("digestSha256", &T::digest_sha256), json::required("mediaType", &T::media_type),
                    json::required("byteLength", &T::byte_length), json::required("contentBase64", &T::content_base64));
  // Refuses unknown members, as the detail asset table does.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::ImportedTurnReceipt> {
  using T = graph::ImportedTurnReceipt;
  static constexpr std::string_view name = "ImportedTurnReceipt";
  // The three ids name their own read and write functions; without them the normal id codec would
  // refuse a stored 0 or negative id. The output is likewise routed through read_output, so it is
  // checked as a completion output but kept as generic JSON.
  static constexpr auto members = json::members(
      json::required("sourceTurnId", &T::source_turn_id),
      json::optional(
          "graphNodeId", &T::graph_node_id,
          json::with(&graph::imported::read_plain_id<graph::NodeId>, &graph::imported::write_plain_id<graph::NodeId>)),
      json::optional("rootLayerId", &T::root_layer_id,
                     json::with(&graph::imported::read_plain_id<graph::LayerId>,
                                &graph::imported::write_plain_id<graph::LayerId>)),
      json::optional("rootActionId", &T::root_action_id,
                     json::with(&graph::imported::read_plain_id<graph::ActionId>,
                                &graph::imported::write_plain_id<graph::ActionId>)),
      json::optional("output", &T::output, json::with(&graph::imported::read_output, &graph::imported::write_output)));
};

template <>
struct Shape<graph::ImportedConversationReceipt> {
  using T = graph::ImportedConversationReceipt;
  static constexpr std::string_view name = "ImportedConversationReceipt";
  // The table order does not show in receipt_value, which sorts members by name: importId,
  // skippedSubmittedInputs, turns.
  static constexpr auto members =
      json::members(json::required("importId", &T::import_id), json::required("turns", &T::turns),
                    json::defaulted("skippedSubmittedInputs", &T::skipped_submitted_inputs, json::omit));
};

}  // namespace vostrek::json
