#pragma once
// What the search index's rebuilds read from and write to the canonical
// store: the snapshot of every accepted publication with the revision each
// target should carry, the stored version set, and the receipt that records
// a finished rebuild. SQLite is canonical; the index is rebuilt from it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "graph/database.h"
#include "graph/error.h"
#include "graph/model/accepted_graph.h"
#include "graph/search_index.h"

namespace vostrek::graph {

// In the order the version set lists them.
enum class SearchIndexComponent { engine, storage_format, vostrek_schema, query_contract, derived_index };

// "engine", "storage_format", "vostrek_schema", "query_contract", "derived_index".
std::string_view component_text(SearchIndexComponent component) noexcept;

using SearchIndexVersions = std::vector<std::pair<SearchIndexComponent, std::string>>;
using SearchIndexRevisions = std::vector<std::pair<SearchTarget, SearchIndexRevision>>;

// One accepted completion's publication as a rebuild writes it: once, in
// the write of `target` (the first of `targets`), under every target.
struct SearchIndexRebuildClosure {
  SearchTarget target;
  AcceptedGraphPublication publication;
  std::vector<SearchTarget> targets;

  friend bool operator==(const SearchIndexRebuildClosure&, const SearchIndexRebuildClosure&) = default;
};

struct SearchIndexRebuildSnapshot {
  // Sorted by target: every project before every thread, each by id.
  SearchIndexRevisions revisions;
  std::vector<SearchIndexRebuildClosure> closures;

  friend bool operator==(const SearchIndexRebuildSnapshot&, const SearchIndexRebuildSnapshot&) = default;
};

// Read in one read transaction; writes nothing and takes no lock of the
// graph core.
[[nodiscard]] vostrek::async::Awaitable<GraphResult<SearchIndexRebuildSnapshot>> search_index_rebuild_snapshot(
    GraphDatabase database);
// The same read with every layer resolved by its own statements, as a
// single closure's read does: the answer the snapshot must always equal.
[[nodiscard]] vostrek::async::Awaitable<GraphResult<SearchIndexRebuildSnapshot>>
search_index_rebuild_snapshot_layer_by_layer(GraphDatabase database);

// The stored version of one component; none without a row.
[[nodiscard]] vostrek::async::Awaitable<GraphResult<std::optional<std::string>>> stored_search_index_version(
    GraphDatabase database, SearchIndexComponent component);

// One write transaction begun IMMEDIATE: upserts every revision, then every
// version; never deletes. A failure rolls it all back (Storage).
[[nodiscard]] vostrek::async::Awaitable<GraphResult<void>> record_search_index_rebuild_receipt(
    GraphDatabase database, SearchIndexRevisions revisions, SearchIndexVersions versions);

}  // namespace vostrek::graph
