/*
 * Holds an accepted graph view as value records and binds them to JSON. Nodes and edges carry
 * their own ids; a layer lists nodes and edges as text and may have a layout, which places nodes
 * and routes edges by id, so records refer to each other by text and not by pointer. Most types go
 * through a member list, the record state through a one-row table, and the omission reason through
 * a hand-written codec with a fallback.
 */
#pragma once
// The graph records of an accepted view: nodes, edges, layer snapshots and
// their layouts. Shape only: ids, names, ranges, counts and membership are
// the export validator's. Keys are written in declaration order, absent
// optional values left out; unknown keys are skipped and not kept; a known
// key twice and a required key absent are refused, naming the key. The
// written bytes are fingerprints, so every writer is deterministic.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/visual_asset_association.h"
#include "graph/model/icon.h"
#include "graph/model/layer.h"
#include "support/json/enum.h"
#include "support/json/shape.h"
#include "support/json/shared_value.h"

namespace vostrek::app_server::conversation_export {

// An export carries accepted content only.
enum class ExportRecordState { accepted };

// Why a node's authored detail package was left out of the file; a reason
// this reader does not know reads as `unknown`.
enum class ExportAuthoredDetailOmission { private_path, sensitive_data, unknown };

// The raw detail package, the reason for its omission and its assets are three separate fields;
// the record itself does not stop a package and a reason from being set together.
struct ExportNode {
  std::string id;
  std::optional<std::string> client_key;
  std::string kind;
  std::string icon;  // a symbol name, or the compact text of an image reference
  std::string title;
  std::string detail;
  std::optional<json::SharedValue> authored_detail;  // raw, written with members sorted
  std::optional<ExportAuthoredDetailOmission> authored_detail_omitted;
  // Empty and absent are one case here: a missing key reads as an empty list, and an empty list is
  // written as no key.
  std::vector<ExportVisualAssetAssociation> authored_detail_assets;
  std::optional<json::SharedValue> artifact;  // raw, written with members sorted
  // The default is the only value the type has, yet the key is still required on reading and
  // written each time.
  ExportRecordState state = ExportRecordState::accepted;

  friend bool operator==(const ExportNode&, const ExportNode&) = default;
};

// [b, a] is another definition than [a, b].
struct ExportEdge {
  std::string id;
  // The type fixes the count at two, but the texts may be equal or empty as far as this record is
  // concerned.
  std::array<std::string, 2> endpoints;
  ExportRecordState state = ExportRecordState::accepted;

  friend bool operator==(const ExportEdge&, const ExportEdge&) = default;
};

struct ExportEdgeEnd {
  std::string node_id;
  // Free text and not an enum, so a side this code has no name for is kept and written back
  // unchanged.
  std::optional<std::string> side;

  friend bool operator==(const ExportEdgeEnd&, const ExportEdgeEnd&) = default;
};

// Only the edge id is required: {"edgeId":"e1"} reads as a route with no shape, ends or waypoints,
// and is written back in the same form.
struct ExportEdgeRoute {
  std::string edge_id;
  std::optional<std::string> shape;
  std::vector<ExportEdgeEnd> ends;
  std::vector<graph::LayoutPoint> waypoints;

  friend bool operator==(const ExportEdgeRoute&, const ExportEdgeRoute&) = default;
};

// Equality compares the doubles exactly, without tolerance: an x of 0.1 + 0.2 and an x of 0.3 make
// different placements.
struct ExportNodePlacement {
  std::string node_id;
  double x = 0;
  double y = 0;

  friend bool operator==(const ExportNodePlacement&, const ExportNodePlacement&) = default;
};

struct ExportLayerLayout {
  std::uint32_t version = 0;
  std::vector<ExportNodePlacement> placements;
  // A shape for the layout as a whole, beside the optional shape of each route; the record keeps
  // both and does not merge them.
  std::optional<std::string> edge_shape;
  std::vector<ExportEdgeRoute> edge_routes;

  friend bool operator==(const ExportLayerLayout&, const ExportLayerLayout&) = default;
};

struct ExportLayer {
  std::optional<std::string> default_node_id;
  std::string id;
  std::optional<std::string> client_key;
  // Order counts: ["n1","n2"] and ["n2","n1"] compare unequal and give different bytes.
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  // An absent layout is not the same as one without placements, which is still written with its
  // version and an empty list.
  std::optional<ExportLayerLayout> layout;
  std::optional<std::string> renderer;
  ExportRecordState state = ExportRecordState::accepted;

  friend bool operator==(const ExportLayer&, const ExportLayer&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Enum<app_server::conversation_export::ExportRecordState> {
  // With a single row, "accepted" is the only text that maps to a state; there is no fallback
  // value as there is for the omission reason below.
  static constexpr std::pair<std::string_view, app_server::conversation_export::ExportRecordState> values[] = {
      {"accepted", app_server::conversation_export::ExportRecordState::accepted}};
};

template <>
struct Codec<app_server::conversation_export::ExportAuthoredDetailOmission> {
  using Omission = app_server::conversation_export::ExportAuthoredDetailOmission;
  // The kind is tested first, so a number or an object gives a type error, while a string with an
  // unfamiliar reason is accepted.
  static bool read(Reader& in, Omission& out) {
    std::string_view text;
    if (in.kind() != Kind::string) return in.fail_invalid_type(phrase::a_string);
    in.read_string_view(text);
    // The match is exact, with hyphens: "private-path" gives `private_path`, but "private_path" or
    // "too-large" falls through to `unknown`.
    out = text == "private-path"     ? Omission::private_path
          : text == "sensitive-data" ? Omission::sensitive_data
                                     : Omission::unknown;
    return true;
  }
  // The text that was read is not kept, so "too-large" comes back as "unknown". The bytes change
  // once; reading them again gives the same value.
  static void write(Writer& out, Omission value) {
    out.write_string(value == Omission::private_path     ? "private-path"
                     : value == Omission::sensitive_data ? "sensitive-data"
                                                         : "unknown");
  }
};

template <>
struct Shape<app_server::conversation_export::ExportNode> {
  using T = app_server::conversation_export::ExportNode;
  static constexpr std::string_view name = "ExportNode";
  // The icon alone among the strings goes through a converter of its own, `graph::icon::wire`,
  // though it is held as plain text in memory.
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::optional("clientKey", &T::client_key, json::omit),
                    json::required("kind", &T::kind), json::required("icon", &T::icon, graph::icon::wire),
                    json::required("title", &T::title), json::required("detail", &T::detail),
                    json::optional("authoredDetail", &T::authored_detail, json::omit),
                    json::optional("authoredDetailOmitted", &T::authored_detail_omitted, json::omit),
                    json::defaulted("authoredDetailAssets", &T::authored_detail_assets, json::omit),
                    json::optional("artifact", &T::artifact, json::omit), json::required("state", &T::state));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportEdge> {
  using T = app_server::conversation_export::ExportEdge;
  static constexpr std::string_view name = "ExportEdge";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("endpoints", &T::endpoints), json::required("state", &T::state));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportEdgeEnd> {
  using T = app_server::conversation_export::ExportEdgeEnd;
  static constexpr std::string_view name = "ExportEdgeEnd";
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::optional("side", &T::side, json::omit));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportEdgeRoute> {
  using T = app_server::conversation_export::ExportEdgeRoute;
  static constexpr std::string_view name = "ExportEdgeRoute";
  // An input with "ends":[] or "waypoints":[] loses those keys when written, so its bytes may
  // differ from the source although the records are equal.
  static constexpr auto members = json::members(
      json::required("edgeId", &T::edge_id), json::optional("shape", &T::shape, json::omit),
      json::defaulted("ends", &T::ends, json::omit), json::defaulted("waypoints", &T::waypoints, json::omit));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportNodePlacement> {
  using T = app_server::conversation_export::ExportNodePlacement;
  static constexpr std::string_view name = "ExportNodePlacement";
  // Both coordinates are required, so a placement with only "x" is refused and not put at y = 0.
  static constexpr auto members =
      json::members(json::required("nodeId", &T::node_id), json::required("x", &T::x), json::required("y", &T::y));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportLayerLayout> {
  using T = app_server::conversation_export::ExportLayerLayout;
  static constexpr std::string_view name = "ExportLayerLayout";
  // An empty `placements` must still be given and is written as [], whereas empty `edgeRoutes`
  // leave no key.
  static constexpr auto members =
      json::members(json::required("version", &T::version), json::required("placements", &T::placements),
                    json::optional("edgeShape", &T::edge_shape, json::omit),
                    json::defaulted("edgeRoutes", &T::edge_routes, json::omit));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportLayer> {
  using T = app_server::conversation_export::ExportLayer;
  static constexpr std::string_view name = "ExportLayer";
  // The optional default node is written ahead of the id. A layer without nodes or edges must
  // still state "nodes":[] and "edges":[], since both keys are required.
  static constexpr auto members =
      json::members(json::optional("defaultNodeId", &T::default_node_id, json::omit), json::required("id", &T::id),
                    json::optional("clientKey", &T::client_key, json::omit), json::required("nodes", &T::nodes),
                    json::required("edges", &T::edges), json::optional("layout", &T::layout, json::omit),
                    json::optional("renderer", &T::renderer, json::omit), json::required("state", &T::state));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
