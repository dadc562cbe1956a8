/*
 * Reads layers from SQLite, checks them and writes drafts back. A read takes the layer row and its
 * ordered member, edge and placement lists, and record_from validates them together; visible then
 * applies the state and owner rule, and resolve adds the full nodes, edges and actions. A write is
 * split in two: insert_draft or rewrite_draft handles the layer row, and write_members has to
 * follow to fill the member tables. Nothing here opens a transaction, so a caller that needs
 * several statements to succeed or fail together must hold one.
 */
#include "graph/storage/sqlite/layers.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "graph/model/action.h"
#include "graph/model/edge.h"
#include "graph/model/node.h"
#include "graph/model/record_state.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::graph::storage {

namespace {

template <class T>
GraphResult<T> sql(std::expected<T, sqlite::SqliteError>&& result) {
  return storage_result(std::move(result));
}

// The query must take the layer id as its only parameter and return the named column. The order of
// the result is that of the query's ORDER BY, which callers rely on as the member order.
GraphResult<std::vector<std::int64_t>> id_column(sqlite::Session& session, std::string_view query,
                                                 std::string_view column, LayerId layer_id) {
  auto statement = session.query(query, layer_id.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  return sql(statement->collect([&](const sqlite::Row& row) { return row.get<std::int64_t>(column); }));
}

// Whether the batched read returned exactly the members, in order.
template <class Record, class Id, class IdOf>
bool all_members(const std::vector<Record>& records, const std::vector<Id>& members, IdOf id_of) {
  // Lengths are compared as well as ids: records 4, 9 against members 4, 7, 9 give false, and so
  // do the right ids in another order.
  return std::ranges::equal(records, members, {}, id_of);
}

// Returning the bare unexpected lets resolve hand it straight back as its own result type.
std::unexpected<GraphError> not_accepted(std::string_view what, std::int64_t id) {
  return std::unexpected(GraphError::forbidden(fmt::format("{} {} has not been accepted", what, id)));
}

}  // namespace

// Columns are looked up by name, so the SELECT in layers::record has to keep these names,
// including the client_key alias. Reading stops at the first column that fails. Ids and state stay
// raw here; record_from checks them.
std::expected<LayerRow, sqlite::SqliteError> LayerRow::from_row(const sqlite::Row& row) {
  LayerRow out;
  auto default_node = row.get<std::optional<std::int64_t>>("default_node_id");
  if (!default_node) return std::unexpected(std::move(default_node.error()));
  out.default_node_id = *default_node;
  auto id = row.get<std::int64_t>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = *id;
  auto client_key = row.get<std::string>("client_key");
  if (!client_key) return std::unexpected(std::move(client_key.error()));
  out.client_key = std::move(*client_key);
  auto state = row.get<std::string>("state");
  if (!state) return std::unexpected(std::move(state.error()));
  out.state = std::move(*state);
  auto owner = row.get<std::int64_t>("owner_interaction_id");
  if (!owner) return std::unexpected(std::move(owner.error()));
  out.owner_interaction_id = *owner;
  auto version = row.get<std::optional<std::int64_t>>("layout_schema_version");
  if (!version) return std::unexpected(std::move(version.error()));
  out.layout_schema_version = *version;
  auto shape = row.get<std::optional<std::string>>("layout_edge_shape");
  if (!shape) return std::unexpected(std::move(shape.error()));
  out.layout_edge_shape = std::move(*shape);
  auto routes = row.get<std::optional<std::string>>("layout_edge_routes");
  if (!routes) return std::unexpected(std::move(routes.error()));
  out.layout_edge_routes = std::move(*routes);
  auto renderer = row.get<std::optional<std::string>>("renderer");
  if (!renderer) return std::unexpected(std::move(renderer.error()));
  out.renderer = std::move(*renderer);
  return out;
}

// The node id is kept as a raw integer until stored_layout converts it.
std::expected<PlacementRow, sqlite::SqliteError> PlacementRow::from_row(const sqlite::Row& row) {
  auto node_id = row.get<std::int64_t>("node_id");
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  auto x = row.get<double>("x");
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = row.get<double>("y");
  if (!y) return std::unexpected(std::move(y.error()));
  return PlacementRow{*node_id, *x, *y};
}

// Gives an empty optional rather than an error when there is no row, and leaves the choice of
// error to the caller. The parts come from four separate SELECTs, so they are sure to agree only
// if no other connection can write between them, as inside one transaction.
GraphResult<std::optional<LayerRecord>> layers::record(sqlite::Session& session, const ReaderScope& scope,
                                                       LayerId layer_id) {
  // The text is built once and reused. A key in imported_layer_client_keys takes precedence over
  // the layer's own client_key, and a layer listed in imported_provenance_layers is treated as
  // absent. The scope condition is numbered from parameter 2, so project and thread must be bound
  // right after the layer id.
  static const std::string layer_query = fmt::format(
      "SELECT id,COALESCE((SELECT k.client_key FROM imported_layer_client_keys k WHERE k.layer_id=layers.id),"
      "client_key) AS client_key,state,owner_interaction_id,layout_schema_version,layout_edge_shape,"
      "layout_edge_routes,default_node_id,renderer FROM layers WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM "
      "imported_provenance_layers p WHERE p.layer_id=layers.id) AND {}",
      scope_condition(2));
  auto statement = session.query(layer_query, layer_id.value(), bind_value(scope.project), scope.thread.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(storage_error(stepped.error()));
  // An unknown id, a layer outside the scope and a layer excluded by the provenance table all end
  // here and cannot be told apart.
  if (!*stepped) return std::optional<LayerRecord>{};
  auto row = sql(LayerRow::from_row(**stepped));
  if (!row) return std::unexpected(std::move(row.error()));
  // The row's values have been copied into LayerRow by now, so the statement can be released
  // before the next queries run instead of staying open on its row.
  statement->reset();

  // The position order becomes the order of GraphLayer::nodes, which resolve later compares item
  // by item with its batched read.
  auto raw_nodes =
      id_column(session, "SELECT node_id FROM layer_nodes WHERE layer_id=?1 ORDER BY position", "node_id", layer_id);
  if (!raw_nodes) return std::unexpected(std::move(raw_nodes.error()));
  auto node_ids = layers::valid_node_ids(*raw_nodes);
  if (!node_ids) return std::unexpected(std::move(node_ids.error()));
  auto raw_edges =
      id_column(session, "SELECT edge_id FROM layer_edges WHERE layer_id=?1 ORDER BY position", "edge_id", layer_id);
  if (!raw_edges) return std::unexpected(std::move(raw_edges.error()));
  auto edge_ids = layers::valid_edge_ids(*raw_edges);
  if (!edge_ids) return std::unexpected(std::move(edge_ids.error()));
  auto placement_statement =
      session.query("SELECT node_id,x,y FROM layer_placements WHERE layer_id=?1 ORDER BY position", layer_id.value());
  if (!placement_statement) return std::unexpected(storage_error(placement_statement.error()));
  auto placements = sql(placement_statement->collect(&PlacementRow::from_row));
  if (!placements) return std::unexpected(std::move(placements.error()));

  auto record = layers::record_from(layer_id, std::move(*row), std::move(*node_ids), std::move(*edge_ids), *placements);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<LayerRecord>(std::move(*record));
}

// Expects node and edge ids that are already converted, while the row and the placements are still
// raw. The layer_id argument serves the layout check and the error messages; the id in the result
// comes from the row.
GraphResult<LayerRecord> layers::record_from(LayerId layer_id, LayerRow row, std::vector<NodeId> node_ids,
                                             std::vector<EdgeId> edge_ids, std::span<const PlacementRow> placements) {
  // A layer may have no default node, but one that is set must be a member: with members 4 and 7,
  // a default of 9 is an Internal error.
  if (row.default_node_id &&
      std::ranges::none_of(node_ids, [&](NodeId id) { return id.value() == *row.default_node_id; })) {
    return std::unexpected(
        GraphError::internal(fmt::format("layer {} has a default node outside its membership", layer_id.value())));
  }
  // The layout is checked against the member lists, so this must come before they are moved into
  // the result below.
  auto layout = layers::stored_layout(layer_id, row.layout_schema_version, row.layout_edge_shape,
                                      row.layout_edge_routes, placements, node_ids, edge_ids);
  if (!layout) return std::unexpected(std::move(layout.error()));

  auto default_node = stored_optional_id<NodeId>(row.default_node_id);
  if (!default_node) return std::unexpected(std::move(default_node.error()));
  auto id = layers::valid_layer_id(row.id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto state = parse_record_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  auto owner = layers::valid_node_id(row.owner_interaction_id);
  if (!owner) return std::unexpected(std::move(owner.error()));

  return LayerRecord{
      .layer =
          GraphLayer{
              .default_node_id = *default_node,
              .id = *id,
              .client_key = std::move(row.client_key),
              .nodes = std::move(node_ids),
              .edges = std::move(edge_ids),
              .layout = std::move(*layout),
              .renderer = std::move(row.renderer),
              .state = *state,
          },
      .owner_interaction_id = *owner,
  };
}

// An accepted layer is readable by any interaction whose scope finds it. In every other state,
// stopped included, only the owning interaction may read it, and others get Forbidden instead of
// NotFound.
GraphResult<GraphLayer> layers::visible(sqlite::Session& session, const ReaderScope& reader, LayerId layer_id) {
  auto record = layers::record(session, reader, layer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("layer {}", layer_id.value())));
  if ((*record)->layer.state != RecordState::accepted && (*record)->owner_interaction_id != reader.interaction) {
    return std::unexpected(
        GraphError::forbidden(fmt::format("layer {} is not readable by this interaction", layer_id.value())));
  }
  return std::move((*record)->layer);
}

// Looks for another layer that shows the node with the 'artifact' renderer and is not stopped. The
// layer identified by owner and client_key together is left out: for owner 5 and key "a", a layer
// of owner 5 with key "b" still counts, as does one of owner 6 with key "a". If several match,
// which one is returned is not defined, as the query has no ORDER BY.
GraphResult<std::optional<LayerId>> layers::live_artifact_layer(sqlite::Session& session, NodeId node, NodeId owner,
                                                                std::string_view client_key) {
  auto id = fetch_scalar<std::int64_t>(
      session,
      "SELECT l.id FROM layer_nodes ln JOIN layers l ON l.id=ln.layer_id WHERE ln.node_id=?1 AND "
      "l.renderer='artifact' AND l.state<>'stopped' AND NOT (l.owner_interaction_id=?2 AND l.client_key=?3) LIMIT 1",
      node.value(), owner.value(), client_key);
  if (!id) return std::unexpected(std::move(id.error()));
  // The outer result says whether the query worked and the inner optional whether a layer matched;
  // no match is a normal answer.
  if (!*id) return std::optional<LayerId>();
  auto valid = layers::valid_layer_id(**id);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::optional<LayerId>(*valid);
}

namespace {

struct IdStateRow {
  std::int64_t id = 0;
  std::string state;

  static std::expected<IdStateRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(IdStateRow{.id = in.get<std::int64_t>("id"), .state = in.get<std::string>("state")});
  }
};

// Unwraps to the integer that is bound to default_node_id while keeping "no default node" distinct
// from any id.
std::optional<std::int64_t> optional_id(const std::optional<NodeId>& id) {
  if (!id) return std::nullopt;
  return id->value();
}

}  // namespace

// There is no filter on state, so a stopped or accepted layer is found as well as a draft, and the
// state is returned with the id for the caller to decide on. The key is compared with the layer's
// own column, not with the imported key that layers::record prefers.
GraphResult<std::optional<std::pair<LayerId, RecordState>>> layers::owned_by_client_key(sqlite::Session& session,
                                                                                        NodeId owner,
                                                                                        std::string_view client_key) {
  auto row = fetch_optional_row<IdStateRow>(
      session, "SELECT id,state FROM layers WHERE owner_interaction_id=?1 AND client_key=?2", owner.value(),
      client_key);
  if (!row) return std::unexpected(std::move(row.error()));
  using Found = std::optional<std::pair<LayerId, RecordState>>;
  if (!*row) return Found();
  auto id = layers::valid_layer_id((*row)->id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto state = parse_record_state((*row)->state);
  if (!state) return std::unexpected(std::move(state.error()));
  return Found(std::pair{*id, *state});
}

// Project, thread and owner are taken from the reader, and the layout from its own argument rather
// than from draft.layout. Only the layer row is written; the new id is what write_members needs to
// add nodes, edges and placements.
GraphResult<LayerId> layers::insert_draft(sqlite::Session& session, const ReaderScope& reader, const LayerDraft& draft,
                                          const LayerLayout& layout, const std::optional<std::string>& renderer) {
  // Routes are turned into text first, so a coordinate that cannot be stored fails before anything
  // is written.
  auto routes = layers::stored_routes(layout);
  if (!routes) return std::unexpected(std::move(routes.error()));
  auto id = fetch_scalar<std::int64_t>(
      session,
      "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key,layout_schema_version,"
      "default_node_id,layout_edge_shape,layout_edge_routes,renderer) VALUES (?1,?2,'draft',?3,?4,?5,?6,?7,?8,?9) "
      "RETURNING id",
      bind_value(reader.project), reader.thread.value(), reader.interaction.value(), draft.client_key,
      static_cast<std::int64_t>(layout.version), optional_id(draft.default_node_id), layout.edge_shape, *routes,
      renderer);
  if (!id) return std::unexpected(std::move(id.error()));
  // RETURNING delivers the new id from the INSERT itself, so a missing row here means the database
  // did not answer as expected.
  if (!*id) return std::unexpected(GraphError::internal("database returned an invalid layer ID"));
  return layers::valid_layer_id(**id);
}

// Keeps the layer's id, client key, owner and state, and replaces its layout columns, default node
// and renderer. Node and edge memberships are removed and not put back here, so write_members has
// to follow. The state is not tested, so the caller must already know that the layer is a draft.
GraphResult<void> layers::rewrite_draft(sqlite::Session& session, LayerId layer, const LayerDraft& draft,
                                        const LayerLayout& layout, const std::optional<std::string>& renderer) {
  // Serialising comes before the deletes, so routes that cannot be stored leave the old membership
  // in place.
  auto routes = layers::stored_routes(layout);
  if (!routes) return std::unexpected(std::move(routes.error()));
  if (auto done = execute(session, "DELETE FROM layer_nodes WHERE layer_id=?1", layer.value()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = execute(session, "DELETE FROM layer_edges WHERE layer_id=?1", layer.value()); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The parameters are numbered out of text order: the layer id is ?2 and so the second argument,
  // although it stands last in the SQL.
  auto updated = execute(session,
                         "UPDATE layers SET layout_schema_version=?1,default_node_id=?3,layout_edge_shape=?4,"
                         "layout_edge_routes=?5,renderer=?6 WHERE id=?2",
                         static_cast<std::int64_t>(layout.version), layer.value(), optional_id(draft.default_node_id),
                         layout.edge_shape, *routes, renderer);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// The list index is stored as the position, counted from 0: nodes 12, 7 become (12, 0) and (7, 1),
// and layers::record reads them back as 12, 7 instead of sorted by id. When an insert fails, the
// rows before it stay until the caller rolls back.
GraphResult<void> layers::write_members(sqlite::Session& session, LayerId layer, const LayerDraft& draft,
                                        const LayerLayout& layout) {
  for (std::size_t i = 0; i < draft.nodes.size(); ++i) {
    auto done = execute(session, "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (?1,?2,?3)", layer.value(),
                        draft.nodes[i].value(), static_cast<std::int64_t>(i));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  for (std::size_t i = 0; i < draft.edges.size(); ++i) {
    auto done = execute(session, "INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (?1,?2,?3)", layer.value(),
                        draft.edges[i].value(), static_cast<std::int64_t>(i));
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // A placement's position is its index in the layout's own list, which need not match the node's
  // position in the layer.
  for (std::size_t i = 0; i < layout.placements.size(); ++i) {
    const NodePlacement& placement = layout.placements[i];
    auto done =
        execute(session, "INSERT INTO layer_placements(layer_id,node_id,position,x,y) VALUES (?1,?2,?3,?4,?5)",
                layer.value(), placement.node_id.value(), static_cast<std::int64_t>(i), placement.x, placement.y);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// The walk starts at the owner's draft navigate actions that sit on the owner node itself and
// outside any layer, then follows the owner's draft navigate actions from each layer reached. If
// the root leads to 3 and 3 leads to 8, both are reachable; a layer 9 that merely points at 8 is
// not. Accepted actions do not count, and an owner without a starting action reaches nothing.
GraphResult<bool> layers::reachable_from_root(sqlite::Session& session, NodeId owner, LayerId layer) {
  // UNION (not UNION ALL) ends the walk on cycles of navigate actions.
  return fetch_exists(session,
                      "WITH RECURSIVE reached(layer_id) AS ("
                      "SELECT target_layer_id FROM actions WHERE owner_interaction_id=?1 AND source_node_id=?1 "
                      "AND source_layer_id IS NULL AND kind='navigate' AND state='draft' "
                      "AND target_layer_id IS NOT NULL "
                      "UNION SELECT a.target_layer_id FROM actions a JOIN reached r ON a.source_layer_id=r.layer_id "
                      "WHERE a.owner_interaction_id=?1 AND a.kind='navigate' AND a.state='draft' "
                      "AND a.target_layer_id IS NOT NULL) "
                      "SELECT EXISTS(SELECT 1 FROM reached WHERE layer_id=?2)",
                      owner.value(), layer.value());
}

// The conditions are part of the UPDATE, so testing and changing happen in one statement. The
// result is false, not an error, when the layer does not exist, belongs to another owner or is no
// longer a draft; a second call for the same layer therefore returns false.
GraphResult<bool> layers::stop_draft(sqlite::Session& session, LayerId layer, NodeId owner) {
  auto changed =
      execute(session, "UPDATE layers SET state='stopped' WHERE id=?1 AND owner_interaction_id=?2 AND state='draft'",
              layer.value(), owner.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

// Lists by ascending id. A layer that stop_draft has stopped no longer appears in the next
// listing.
GraphResult<std::vector<LayerId>> layers::draft_ids(sqlite::Session& session, NodeId owner) {
  auto statement =
      session.query("SELECT id FROM layers WHERE owner_interaction_id=?1 AND state='draft' ORDER BY id", owner.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto raw = sql(statement->collect([](const sqlite::Row& row) { return row.get<std::int64_t>("id"); }));
  if (!raw) return std::unexpected(std::move(raw.error()));
  return convert_all(std::move(*raw), [](std::int64_t id) { return layers::valid_layer_id(id); });
}

namespace layers {

// These four are where integers from layer tables become typed ids; a value that stored_id refuses
// comes back as an error instead of travelling on as an id.
GraphResult<NodeId> valid_node_id(std::int64_t value) { return stored_id<NodeId>(value); }
GraphResult<EdgeId> valid_edge_id(std::int64_t value) { return stored_id<EdgeId>(value); }
GraphResult<LayerId> valid_layer_id(std::int64_t value) { return stored_id<LayerId>(value); }
GraphResult<ActionId> valid_action_id(std::int64_t value) { return stored_id<ActionId>(value); }

// All or nothing: the first bad value fails the whole list. Order and duplicates are kept, and an
// empty input gives an empty list.
GraphResult<std::vector<NodeId>> valid_node_ids(std::span<const std::int64_t> values) {
  std::vector<NodeId> out;
  out.reserve(values.size());
  for (std::int64_t value : values) {
    auto id = valid_node_id(value);
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

GraphResult<std::vector<EdgeId>> valid_edge_ids(std::span<const std::int64_t> values) {
  std::vector<EdgeId> out;
  out.reserve(values.size());
  for (std::int64_t value : values) {
    auto id = valid_edge_id(value);
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

// Rebuilds the layout from its columns and placement rows and checks it against the membership.
// Bad stored data is an error here, so a caller sees either a layout that passed validation or
// none at all.
GraphResult<std::optional<LayerLayout>> stored_layout(LayerId layer_id, std::optional<std::int64_t> version,
                                                      const std::optional<std::string>& edge_shape,
                                                      const std::optional<std::string>& edge_routes,
                                                      std::span<const PlacementRow> placements,
                                                      std::span<const NodeId> node_ids,
                                                      std::span<const EdgeId> edge_ids) {
  // A null version marks a layer without a layout, and its edge shape and routes are then ignored.
  // Placement rows contradict that state, so they are reported instead of being dropped silently.
  if (!version) {
    if (!placements.empty()) {
      return std::unexpected(GraphError::internal(
          fmt::format("legacy layer {} has stored placements without a layout version", layer_id.value())));
    }
    return std::optional<LayerLayout>{};
  }
  // The range is tested before the cast to 32 bits, which would otherwise wrap: 4294967296 would
  // become 0 and -1 would become 4294967295.
  if (*version < 0 || *version > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(
        GraphError::internal(fmt::format("layer {} has invalid layout version {}", layer_id.value(), *version)));
  }
  LayerLayout layout;
  layout.version = static_cast<std::uint32_t>(*version);
  layout.placements.reserve(placements.size());
  for (const PlacementRow& placement : placements) {
    auto node_id = valid_node_id(placement.node_id);
    if (!node_id) return std::unexpected(std::move(node_id.error()));
    layout.placements.push_back(NodePlacement{*node_id, placement.x, placement.y});
  }
  // A null column leaves the route list empty, the counterpart of stored_routes, which gives no
  // text for an empty list.
  if (edge_routes) {
    auto routes = json::read_text<std::vector<EdgeRoute>>(*edge_routes);
    if (!routes) {
      return std::unexpected(GraphError::internal(
          fmt::format("layer {} has unreadable stored edge routes: {}", layer_id.value(), routes.error().with_path())));
    }
    layout.edge_routes = std::move(*routes);
  }
  layout.edge_shape = edge_shape;
  // Runs last because it needs the complete layout. The finding is rewrapped as Internal, since
  // the fault lies in stored data and not in what the current caller submitted.
  if (auto valid = validate_authored_layout(&layout, node_ids, edge_ids); !valid) {
    return std::unexpected(GraphError::internal(
        fmt::format("layer {} has invalid stored layout: {}", layer_id.value(), valid.error().display())));
  }
  return std::optional<LayerLayout>(std::move(layout));
}

// Gives the text for layout_edge_routes, or none when there are no routes, so that stored_layout
// reads back an empty list. Every waypoint is checked before any text is made, and the error names
// the edge concerned.
GraphResult<std::optional<std::string>> stored_routes(const LayerLayout& layout) {
  if (layout.edge_routes.empty()) return std::optional<std::string>{};
  // A coordinate without a JSON form would be written as null and never
  // read back.
  for (const EdgeRoute& route : layout.edge_routes) {
    for (const LayoutPoint& point : route.waypoints) {
      if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
        return std::unexpected(GraphError::internal(fmt::format(
            "could not store edge routes: edge {} has a waypoint that is not a finite number", route.edge_id.value())));
      }
    }
  }
  std::string text;
  text.reserve(128);
  json::append(text, layout.edge_routes);
  return std::optional<std::string>(std::move(text));
}

// Returns a copy and leaves the draft as it was. A draft is expected to have been through
// validation by now, so a missing layout is an Internal error and not a finding about the input.
GraphResult<LayerLayout> layout(const LayerDraft& draft) {
  if (!draft.layout) return std::unexpected(GraphError::internal("validated layer draft has no layout"));
  return *draft.layout;
}

// Loads a layer with everything needed to show it, keeping nodes and edges in the layer's order.
// With accepted_only the layer and each of its nodes and edges must be accepted, and the first
// that is not ends the call with Forbidden. Actions need no such test of their own here: the flag
// lets only accepted layers through, and those use the stored action list.
GraphResult<ResolvedLayer> resolve(sqlite::Session& session, const ReaderScope& reader, LayerId layer_id,
                                   bool accepted_only) {
  auto layer = layers::visible(session, reader, layer_id);
  if (!layer) return std::unexpected(std::move(layer.error()));
  // visible lets an interaction read its own unaccepted layers, so this further test is what
  // refuses them when accepted_only is set.
  if (accepted_only && layer->state != RecordState::accepted) {
    return std::unexpected(GraphError::forbidden(fmt::format("layer {} has not been accepted", layer_id.value())));
  }

  ResolvedLayer resolved;
  resolved.nodes.reserve(layer->nodes.size());
  // One statement for all members; when some member is not visible the
  // per-member reads below run instead, so the refusal names that member.
  auto batch_nodes = layer->nodes.empty() ? GraphResult<std::vector<NodeRecord>>()
                                          : nodes::visible_in_layer(session, reader, layer_id);
  // A batch that failed also goes to the per-member reads, which then supply the error. For a
  // layer without nodes the batch is a default-constructed empty list, equal to the empty
  // membership, so no node query runs.
  if (batch_nodes && all_members(*batch_nodes, layer->nodes, [](const NodeRecord& r) { return r.node.id; })) {
    for (NodeRecord& record : *batch_nodes) resolved.nodes.push_back(std::move(record.node));
    // The nodes are already in member order, so the one named is the first unaccepted member.
    if (accepted_only) {
      for (const GraphNode& node : resolved.nodes) {
        if (node.state != RecordState::accepted) return not_accepted("node", node.id.value());
      }
    }
  } else {
    // If each of these reads succeeds although the batch did not match, the result is still
    // complete and in member order.
    for (NodeId node_id : layer->nodes) {
      auto node = nodes::visible(session, reader, node_id);
      if (!node) return std::unexpected(std::move(node.error()));
      if (accepted_only && node->state != RecordState::accepted) return not_accepted("node", node_id.value());
      resolved.nodes.push_back(std::move(*node));
    }
  }
  resolved.edges.reserve(layer->edges.size());
  // Edges choose between batch and single reads independently of the nodes, so one may use the
  // batch while the other falls back.
  auto batch_edges = layer->edges.empty() ? GraphResult<std::vector<EdgeRecord>>()
                                          : edges::visible_in_layer(session, reader, layer_id);
  if (batch_edges && all_members(*batch_edges, layer->edges, [](const EdgeRecord& r) { return r.edge.id; })) {
    for (EdgeRecord& record : *batch_edges) resolved.edges.push_back(std::move(record.edge));
    if (accepted_only) {
      for (const GraphEdge& edge : resolved.edges) {
        if (edge.state != RecordState::accepted) return not_accepted("edge", edge.id.value());
      }
    }
  } else {
    for (EdgeId edge_id : layer->edges) {
      auto edge = edges::visible(session, reader, edge_id);
      if (!edge) return std::unexpected(std::move(edge.error()));
      if (accepted_only && edge->edge.state != RecordState::accepted) return not_accepted("edge", edge_id.value());
      resolved.edges.push_back(std::move(edge->edge));
    }
  }

  // The layer's state decides where actions come from: a fixed list in layer_actions or a live
  // query. A stopped layer, which its owner can still read, takes the live branch as well.
  if (layer->state == RecordState::accepted) {
    // Once accepted, a layer shows the actions it was accepted with.
    auto snapshot = id_column(session, "SELECT action_id FROM layer_actions WHERE layer_id=?1 ORDER BY position",
                              "action_id", layer_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    resolved.actions.reserve(snapshot->size());
    for (std::int64_t raw : *snapshot) {
      auto action_id = valid_action_id(raw);
      if (!action_id) return std::unexpected(std::move(action_id.error()));
      auto action = actions::record(session, reader, *action_id);
      if (!action) return std::unexpected(std::move(action.error()));
      // The stored list promises this action, so one that the reader's lookup does not find fails
      // the whole call instead of leaving a gap in the list.
      if (!*action) {
        return std::unexpected(
            GraphError::internal(fmt::format("snapshotted action {} is missing", action_id->value())));
      }
      resolved.actions.push_back(std::move((*action)->action));
    }
  } else {
    // A draft shows what its member nodes hold now: accepted actions, and
    // the reader's own unaccepted actions authored from this layer on its
    // draft members.
    auto actions = resolved.nodes.empty() ? GraphResult<std::vector<ActionRecord>>()
                                          : actions::for_layer_members(session, reader, layer_id);
    // Unlike the node and edge batches, this read has no fallback, so its failure ends the call.
    // Without nodes the list is empty and no query is run.
    if (!actions) return std::unexpected(std::move(actions.error()));
    // Only the members read above count; their state decides which drafts show.
    std::unordered_map<std::int64_t, RecordState> member_states;
    for (const GraphNode& node : resolved.nodes) member_states.emplace(node.id.value(), node.state);
    for (ActionRecord& record : *actions) {
      GraphAction& action = record.action;
      auto member = member_states.find(action.source_node_id.value());
      // An action whose source node is not among the resolved nodes is skipped without an error.
      if (member == member_states.end()) continue;
      // Take draft layer 3 with draft node 7 and accepted node 8. A draft action authored from
      // layer 3 shows on 7 but not on 8, and one authored from layer 5 shows on neither. An
      // accepted action shows on both, whichever layer it came from. An action without a source
      // layer never equals layer_id, so it shows only once accepted.
      const bool keep =
          action.state == RecordState::accepted ||
          (action.source_layer_id == std::optional<LayerId>(layer_id) && member->second == RecordState::draft);
      if (keep) resolved.actions.push_back(std::move(action));
    }
  }

  // The layer is moved last because the steps above still read its member lists and state.
  resolved.layer = std::move(*layer);
  return resolved;
}

}  // namespace layers

}  // namespace vostrek::graph::storage
