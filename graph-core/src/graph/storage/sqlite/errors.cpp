/*
 * Wraps the text of a lower-level failure in a graph error: migration failures keep a kind of
 * their own, while SQLite and write-road failures both become storage errors.
 */
#include "graph/storage/sqlite/errors.h"

#include "support/sqlite/error.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/write_road.h"

namespace vostrek::graph::storage {

GraphError storage_error(const sqlite::SqliteError& error) { return GraphError::storage(error.text()); }

GraphError migration_error(const sqlite::MigrationError& error) { return GraphError::migration(error.text()); }

GraphError road_error(const sqlite::RoadError& error) { return GraphError::storage(error.text()); }

}  // namespace vostrek::graph::storage
