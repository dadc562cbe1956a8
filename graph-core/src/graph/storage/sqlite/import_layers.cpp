/*
 * Writes edges, layers and the rows that hang off them, with edges and layers stored as accepted
 * from the start. Inserts whose row is referred to later return the new id, and the rest report
 * only success or failure. A layer must therefore be inserted before its client key, provenance
 * mark, nodes, edges and placements, which all take its id. Project and thread come from the
 * shared import scope, so the rows of one import land in the same place.
 */
#include "graph/storage/sqlite/import_layers.h"

#include <utility>

#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::import_layers {

namespace {

// The insert runs while the argument is evaluated, before this body starts, so the session's last
// row id belongs to it. The error check has to come first: after a failed insert the session would
// still report the id of some earlier row.
GraphResult<std::int64_t> inserted(sqlite::Session& session, GraphResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return session.last_insert_rowid();
}

// Reduces a changed-row count to plain success, for rows whose id no caller needs.
GraphResult<void> done(GraphResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

// The ends are written as given, neither swapped nor compared, so the caller must order them: for
// nodes 9 and 4, pass 4 as left and 9 as right.
GraphResult<std::int64_t> insert_edge(sqlite::Session& session, const ImportScope& scope, std::int64_t left,
                                      std::int64_t right, std::int64_t owner, std::string_view client_key) {
  return inserted(session, execute(session,
                                   "INSERT INTO edges(project_id,thread_id,left_id,right_id,state,"
                                   "owner_interaction_id,client_key) VALUES (?1,?2,?3,?4,'accepted',?5,?6)",
                                   scope.project_id, scope.thread_id, left, right, owner, client_key));
}

// Every layout column is named in the statement, so an absent optional is stored as NULL and
// doesn't fall back to a column default.
GraphResult<std::int64_t> insert_layer(sqlite::Session& session, const ImportScope& scope, const LayerRow& row) {
  return inserted(session, execute(session,
                                   "INSERT INTO layers(project_id,thread_id,layout_schema_version,state,"
                                   "owner_interaction_id,client_key,default_node_id,layout_edge_shape,"
                                   "layout_edge_routes,renderer) VALUES (?1,?2,?3,'accepted',?4,?5,?6,?7,?8,?9)",
                                   scope.project_id, scope.thread_id, row.layout_version, row.owner, row.client_key,
                                   row.default_node, row.edge_shape, row.edge_routes, row.renderer));
}

// Leaves layout_schema_version out of the statement, so the table's default for that column
// applies. This is the one difference from insert_unlaid_layer, and the two can't be swapped
// unless that default is NULL.
GraphResult<std::int64_t> insert_plain_layer(sqlite::Session& session, const ImportScope& scope, std::int64_t owner,
                                             std::string_view client_key) {
  return inserted(session, execute(session,
                                   "INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) "
                                   "VALUES (?1,?2,'accepted',?3,?4)",
                                   scope.project_id, scope.thread_id, owner, client_key));
}

// The NULL is spelled out so that no column default can give the layer a layout version.
GraphResult<std::int64_t> insert_unlaid_layer(sqlite::Session& session, const ImportScope& scope, std::int64_t owner,
                                              std::string_view client_key) {
  return inserted(session, execute(session,
                                   "INSERT INTO layers(project_id,thread_id,layout_schema_version,state,"
                                   "owner_interaction_id,client_key) VALUES (?1,?2,NULL,'accepted',?3,?4)",
                                   scope.project_id, scope.thread_id, owner, client_key));
}

// Records the key per import, apart from the layer's own client_key column. presenting_layer
// searches that column and not this table, so a row here doesn't make a layer findable there.
GraphResult<void> insert_layer_client_key(sqlite::Session& session, std::int64_t layer_id, std::string_view import_id,
                                          std::string_view client_key) {
  return done(execute(session,
                      "INSERT INTO imported_layer_client_keys(layer_id,import_id,client_key) VALUES (?1,?2,?3)",
                      layer_id, import_id, client_key));
}

// Adds a marker row only; the layer row itself stays unchanged.
GraphResult<void> mark_provenance_layer(sqlite::Session& session, std::int64_t layer_id, std::string_view import_id) {
  return done(execute(session, "INSERT INTO imported_provenance_layers(layer_id,import_id) VALUES (?1,?2)", layer_id,
                      import_id));
}

// This row is what makes a node a member of the layer. presenting_layer finds a layer for a node
// only once it exists.
GraphResult<void> insert_layer_node(sqlite::Session& session, std::int64_t layer_id, std::int64_t node_id,
                                    std::int64_t position) {
  return done(execute(session, "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (?1,?2,?3)", layer_id,
                      node_id, position));
}

GraphResult<void> insert_layer_edge(sqlite::Session& session, std::int64_t layer_id, std::int64_t edge_id,
                                    std::int64_t position) {
  return done(execute(session, "INSERT INTO layer_edges(layer_id,edge_id,position) VALUES (?1,?2,?3)", layer_id,
                      edge_id, position));
}

// A placement stores coordinates and doesn't make the node a member, so a placed node also needs
// its insert_layer_node row.
GraphResult<void> insert_layer_placement(sqlite::Session& session, std::int64_t layer_id, std::int64_t node_id,
                                         std::int64_t position, double x, double y) {
  return done(execute(session, "INSERT INTO layer_placements(layer_id,node_id,position,x,y) VALUES (?1,?2,?3,?4,?5)",
                      layer_id, node_id, position, x, y));
}

}  // namespace vostrek::graph::storage::import_layers
