#pragma once
// The one place where failures of the SQLite layer become graph errors.
#include <expected>
#include <type_traits>
#include <utility>

#include "graph/error.h"
#include "support/sqlite/error.h"

namespace vostrek::sqlite {
struct MigrationError;
struct RoadError;
}  // namespace vostrek::sqlite

namespace vostrek::graph::storage {

// Storage: "graph storage failed: " + the SQLite layer's text.
GraphError storage_error(const sqlite::SqliteError& error);
// Migration: "graph migration failed: " + the runner's text.
GraphError migration_error(const sqlite::MigrationError& error);
// Storage: "graph storage failed: " + the write road's text.
GraphError road_error(const sqlite::RoadError& error);

// A SQLite result as a graph result, its error converted to Storage.
template <class T>
[[nodiscard]] GraphResult<T> storage_result(std::expected<T, sqlite::SqliteError>&& result) {
  if (!result) return std::unexpected(storage_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace vostrek::graph::storage
