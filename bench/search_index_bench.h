#pragma once
// What the search index benchmarks share: an index handle on one store in
// a generation of an index directory in a temporary folder (TMPDIR chooses
// the disk), accepted publications built by hand, one publication through
// the handle as the graph core drives it, and the process's resident memory.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench_store.h"
#include "graph/model/accepted_graph.h"
#include "graph/search_index.h"
#include "graph_server/search_index/directory.h"
#include "graph_server/search_index/lifecycle.h"
#include "graph_server/search_index/search_index.h"
#include "graph_server/search_index/store.h"
#include "testing/temp_dir.h"

namespace vostrek::bench {

template <class T, class E>
T must(std::expected<T, E> result, std::string_view what) {
  if (!result) {
    if constexpr (requires { result.error().display(); }) {
      fmt::print(stderr, "{}: {}\n", what, result.error().display());
    } else {
      fmt::print(stderr, "{}: {}\n", what, result.error().full());
    }
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The store's checkpoint and reopening settings as options of a benchmark:
// start-up's by default; `resolved` after parsing.
struct StoreSettings {
  graph_server::search_index::StoreOptions options =
      graph_server::search_index::disk_store_options(graph_server::search_index::store_query_timeout);
  std::uint64_t checkpoint_kib = options.checkpoint_threshold_bytes / 1024;

  void add_to(CLI::App& app) {
    app.add_option("--checkpoint-kib", checkpoint_kib, "log size at which the store checkpoints")
        ->check(CLI::PositiveNumber);
    app.add_option("--commits-per-opening", options.commits_per_opening,
                   "commits after which the store is closed and opened again (0: never)");
  }
  graph_server::search_index::StoreOptions resolved() const {
    auto out = options;
    out.checkpoint_threshold_bytes = checkpoint_kib * 1024;
    return out;
  }
};

// The handle start-up would serve: one store on disk with the desktop
// buffer pool and thread bounds.
struct IndexOnDisk {
  testing::TempDir dir{"vostrek-index-bench"};
  graph_server::search_index::StoreLayout layout{.root = dir / "graph.sqlite3.dodovad"};
  std::shared_ptr<graph_server::search_index::DodovadSearchIndex> index;

  IndexOnDisk()
      : IndexOnDisk(graph_server::search_index::disk_store_options(graph_server::search_index::store_query_timeout)) {}
  explicit IndexOnDisk(const graph_server::search_index::StoreOptions& options) {
    namespace si = graph_server::search_index;
    auto generation = must(layout.create_generation(), "create generation");
    auto store = must(si::DodovadStore::open_path(layout, generation, options), "open index store");
    index = si::DodovadSearchIndex::from_store(std::move(store));
  }
};

inline graph::GraphNode node(std::int64_t id, std::string title, std::string detail) {
  graph::GraphNode out;
  out.id = graph::NodeId::unchecked(id);
  out.kind = "concept";
  out.icon = "doc.text";
  out.title = std::move(title);
  out.detail = std::move(detail);
  out.state = graph::RecordState::accepted;
  return out;
}

// The interaction `base` expanding into one accepted layer of `nodes` nodes
// and `edges` edges: a chain, then chords two apart. Every id lies in
// [base, base + 1000).
inline graph::AcceptedGraphPublication layer_publication(std::int64_t base, int nodes, int edges) {
  graph::AcceptedGraphPublication publication;
  publication.node_id = graph::NodeId::unchecked(base);
  publication.interaction = node(base, fmt::format("Question {}", base), "How do the parts of the system fit?");
  const auto layer_id = graph::LayerId::unchecked(base + 1);
  publication.root_layer_id = layer_id;

  graph::ResolvedLayer resolved;
  resolved.layer.id = layer_id;
  resolved.layer.state = graph::RecordState::accepted;
  for (int i = 0; i < nodes; ++i) {
    const std::int64_t id = base + 10 + i;
    resolved.layer.nodes.push_back(graph::NodeId::unchecked(id));
    resolved.nodes.push_back(node(id, fmt::format("Part {} of {}", i, base),
                                  fmt::format("Part {} explains one step of answer {} in a sentence or two, "
                                              "with words a reader might search for.",
                                              i, base)));
  }
  for (int e = 0; e < edges; ++e) {
    // Chain first (i, i+1), then chords (i, i+2).
    const int chain = nodes - 1;
    const int from = e < chain ? e : (e - chain) % (nodes - 2);
    const int to = e < chain ? e + 1 : from + 2;
    graph::GraphEdge edge;
    edge.id = graph::EdgeId::unchecked(base + 200 + e);
    edge.endpoints = {resolved.layer.nodes[from], resolved.layer.nodes[to]};
    edge.state = graph::RecordState::accepted;
    resolved.edges.push_back(edge);
    resolved.layer.edges.push_back(edge.id);
  }
  publication.layers = {std::move(resolved)};

  graph::GraphAction root;
  root.id = graph::ActionId::unchecked(base + 999);
  root.source_node_id = publication.node_id;
  root.kind = graph::ActionKind::navigate;
  root.relation = graph::NavigateRelation::expand;
  root.label = "Answer";
  root.target_layer_id = layer_id;
  root.state = graph::RecordState::accepted;
  publication.root_action = root;
  return publication;
}

// One accepted publication of `target` at `revision`, in the graph core's
// order: begin, apply, mark the SQLite commit unknown, commit, confirm it.
inline void publish(boost::asio::io_context& io, graph_server::search_index::DodovadSearchIndex& index,
                    graph::SearchTarget target, graph::SearchIndexRevision revision,
                    graph::AcceptedGraphPublication publication) {
  const std::string identity = fmt::format("bench:{}:{}", target.to_string(), revision);
  auto work = [&]() -> boost::asio::awaitable<graph::GraphResult<void>> {
    auto begun =
        co_await index.begin_until(target, revision, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    auto write = std::move(*begun);
    std::vector<graph::SearchTarget> targets{target};
    auto applied = co_await write->apply(std::move(publication), std::move(targets));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (auto marked = index.canonical_commit_unknown(target, identity); !marked) {
      co_return std::unexpected(std::move(marked.error()));
    }
    auto committed = co_await write->commit();
    if (!committed) co_return std::unexpected(std::move(committed.error()));
    index.canonical_commit_confirmed(target);
    co_return graph::GraphResult<void>{};
  };
  must(run(io, work()), "publish");
}

// Resident set size from /proc/self/statm, in MiB.
inline double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) / (1024.0 * 1024.0);
}

// The resident part of the engine's buffer pool, in MiB: the pool lives in
// one reserved address range of terabytes, far larger than any other
// mapping of the process, and only the pages it holds are resident.
inline double buffer_pool_mib() {
  constexpr std::uint64_t reserved_kib = std::uint64_t{1} << 30;  // 1 TiB
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uint64_t size_kib = 0, resident_kib = 0;
  while (std::getline(smaps, line)) {
    if (line.starts_with("Size:")) {
      size_kib = std::strtoull(line.c_str() + 5, nullptr, 10);
    } else if (line.starts_with("Rss:") && size_kib >= reserved_kib) {
      resident_kib += std::strtoull(line.c_str() + 4, nullptr, 10);
    }
  }
  return static_cast<double>(resident_kib) / 1024.0;
}

// Bytes the C heap has handed out and not had back, in MiB: what the
// program and the engine hold outside the buffer pool.
inline double heap_in_use_mib() {
  const auto info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

}  // namespace vostrek::bench
