#pragma once
// The steps that the two rebuilds of the index share: running a step under
// the rebuild's one deadline, opening a generation's store, building a whole
// generation from the canonical snapshot, checking an index against that
// snapshot, checking the active pointer, and the expected version set.
//
// Steps that end at the deadline are abandoned, not stopped: blocking work
// runs to its end unobserved and its result is dropped, so everything a
// step needs is handed over by value.
//
// g++ 12: name every step before awaiting it (see support/async/blocking_pool.h).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph/database.h"
#include "graph/error.h"
#include "graph/search_index.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/store.h"
#include "support/budget_stretch.h"

namespace vostrek::graph_server::search_index {

class DodovadSearchIndex;

// What start-up opens the index with.
inline constexpr std::chrono::milliseconds store_query_timeout{5000 * budget_stretch};
inline constexpr std::chrono::seconds rebuild_time_limit{60};

// engine, storage_format, vostrek_schema, query_contract, derived_index;
// the first two are the engine's own texts (store.h).
graph::SearchIndexVersions expected_versions();

// "project:7" or "thread:7" (an optional sign, digits, a value above 0).
std::optional<graph::SearchTarget> parse_target(std::string_view text);

// Internal "Dodovad canonical rebuild exceeded its 60 second deadline".
graph::GraphError rebuild_timeout();

// Awaits the step until the deadline; past it, the step is left to finish
// on its own and the answer is the rebuild time-out.
template <class T>
using Step = std::function<boost::asio::awaitable<graph::GraphResult<T>>()>;
template <class T>
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<T>> until(Deadline deadline, Step<T> step);

// Blocking file-system work on the graph store's blocking pool, under the
// deadline. Its chained error becomes `internal`; a fault of the work
// becomes "search lifecycle worker failed: {}".
template <class T>
using BlockingWork = std::function<std::expected<T, ChainedError>()>;
template <class T>
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<T>> blocking_until(graph::GraphDatabase database,
                                                                           Deadline deadline, BlockingWork<T> work);

// What the first reading of the active pointer found: the generation it
// names, or one just migrated from the older layout.
struct ActiveReading {
  std::optional<std::filesystem::path> generation;
  bool legacy = false;
};

// Opens a generation's store (creating its schema when new) under the
// deadline; a fault of the opening thread is "search index worker failed: {}".
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::shared_ptr<DodovadStore>>> open_store_until(
    graph::GraphDatabase database, Deadline deadline, StoreLayout layout, std::filesystem::path generation,
    std::chrono::milliseconds query_timeout);

// Writes the whole snapshot into the new, empty generation (each closure
// once, in the write of its own target) and checks the result; answers the
// index over the filled store, shared with nothing.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<std::shared_ptr<DodovadSearchIndex>>> build_generation(
    graph::GraphDatabase database, std::chrono::milliseconds query_timeout, Deadline deadline, StoreLayout layout,
    std::filesystem::path generation, std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot);

// The index holds exactly the snapshot's revisions and the elements its
// closures imply. Reads run under the deadline.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<bool>> revisions_match(
    std::shared_ptr<DodovadSearchIndex> index, std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot,
    Deadline deadline);

// The pointer still names `expected` (or still nothing).
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> require_unchanged_pointer(
    graph::GraphDatabase database, Deadline deadline, StoreLayout layout,
    std::optional<std::filesystem::path> expected);

// build_generation, then the generation reopened and checked again; the
// stores are closed when it returns.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> build_and_verify(
    graph::GraphDatabase database, std::chrono::milliseconds query_timeout, Deadline deadline, StoreLayout layout,
    std::filesystem::path generation, std::shared_ptr<const graph::SearchIndexRebuildSnapshot> snapshot);

// The recorded receipt of a finished rebuild, under the deadline.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> record_receipt_until(
    graph::GraphDatabase database, Deadline deadline, graph::SearchIndexRevisions revisions,
    graph::SearchIndexVersions versions);

// Deletes a generation that will not be published; its own failure is the
// caller's to weigh.
[[nodiscard]] boost::asio::awaitable<graph::GraphResult<void>> remove_generation(graph::GraphDatabase database,
                                                                                 Deadline deadline,
                                                                                 std::filesystem::path generation);

}  // namespace vostrek::graph_server::search_index
