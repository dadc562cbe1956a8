/*
 * Builds one completion bottom-up through the graph core's own calls, each run to its end on the
 * given `io` before the next starts. Every later step needs ids that an earlier one returned:
 * nodes come before the edges and the layer that name them, and layers before the actions that
 * open them. A single writer, bound to the new interaction and its activated epoch, does all the
 * authoring until the completion is closed.
 */
#pragma once
// Accepted completions authored through the graph core, as an agent would
// author them: each one interaction whose root layer of `nodes_per_layer`
// laid-out nodes in a chain expands into `layers - 1` more such layers
// (layers * nodes_per_layer nodes, layers * (nodes_per_layer - 1) edges,
// `layers` actions), in thread `thread`.
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_store.h"
#include "graph/completion/authority.h"
#include "graph/completion/complete.h"
#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/interaction_handle.h"
#include "graph/writer/actions.h"
#include "graph/writer/edges.h"
#include "graph/writer/layers.h"
#include "graph/writer/nodes.h"
#include "search_index_bench.h"

namespace vostrek::bench {

// With the defaults a completion holds 5 * 8 = 40 nodes, 5 * 7 = 35 edges and 5 actions, four
// between layers and one from the interaction.
struct CompletionShape {
  // Counts the root layer too. Each further layer hangs off its own root node, so `layers - 1`
  // must not exceed `nodes_per_layer`.
  int layers = 5;
  int nodes_per_layer = 8;
};

// A chain of new nodes in one laid-out draft layer.
inline graph::GraphLayer chain_layer(boost::asio::io_context& io, const graph::GraphWriter& writer,
                                     const std::string& key, int nodes, std::vector<graph::NodeId>* nodes_out) {
  using namespace graph;
  LayerDraft draft{.default_node_id = std::nullopt,
                   .client_key = key,
                   .nodes = {},
                   .edges = {},
                   .layout = LayerLayout{},
                   .size_justification = "The chain reads best as one view.",
                   .renderer = std::nullopt};
  draft.layout->edge_shape = "straight";
  for (int i = 0; i < nodes; ++i) {
    // Client keys derive from the layer's key, so the first node of "answer 3 detail 1" is "answer
    // 3 detail 1-n0".
    NodeDraft node{.client_key = fmt::format("{}-n{}", key, i),
                   .kind = "concept",
                   .icon = "box",
                   .title = fmt::format("{} part {}", key, i),
                   .detail = fmt::format("Part {} of {} explains one step in a sentence or two.", i, key)};
    auto stored = must(run(io, writer::submit_node_with_artifact(writer, std::move(node), AuthoredDetailChange::keep(),
                                                                 std::nullopt, std::nullopt, std::nullopt)),
                       "submit node");
    draft.nodes.push_back(stored.id);
    // Spreads the chain evenly from x = 0 to x = 1 at mid height: 8 nodes step by 1/7. The max
    // keeps a single node at 0 instead of dividing zero by zero.
    draft.layout->placements.push_back(
        {.node_id = stored.id, .x = static_cast<double>(i) / std::max(1, nodes - 1), .y = 0.5});
  }
  // Starts at 1 because each edge joins a node to the one before it, so n nodes give n - 1 edges
  // and a single node gives none.
  for (int i = 1; i < nodes; ++i) {
    auto edge = must(run(io, writer::create_edge(writer, {.client_key = fmt::format("{}-e{}", key, i),
                                                          .endpoints = {draft.nodes[i - 1], draft.nodes[i]}})),
                     "create edge");
    draft.edges.push_back(edge.id);
  }
  *nodes_out = draft.nodes;
  // The draft is moved away here, so the node ids have to be copied out beforehand.
  return must(run(io, writer::submit_layer_with_renderer(writer, std::nullopt, std::move(draft))), "submit layer");
}

// `from` is the layer that shows `source`; it is empty for the root action, whose source is the
// interaction node.
inline graph::ActionDraft expand(std::string key, graph::NodeId source, std::optional<graph::LayerId> from,
                                 graph::LayerId target) {
  return graph::ActionDraft{.client_key = std::move(key),
                            .source_node_id = source,
                            .source_layer_id = from,
                            .kind = graph::ActionKind::navigate,
                            .relation = graph::NavigateRelation::expand,
                            .label = "Open",
                            .target_layer_id = target};
}

// One accepted completion in `thread`; `number` tells its texts apart.
inline void author_completion(boost::asio::io_context& io, const graph::GraphDatabase& db, std::int64_t thread,
                              int number, CompletionShape shape = {}) {
  using namespace graph;
  // No thread is created here; the caller's id is taken as it is.
  ContextInteractionRequest request{
      .project = std::nullopt, .thread = ThreadId::unchecked(thread), .text = fmt::format("question {}", number)};
  auto created = must(run(io, create_interaction_with_context(db, std::move(request))), "create interaction");
  const NodeId interaction = created.node.id;
  auto epoch = must(run(io, activate_completion_authority(db, interaction)), "activate authority");
  auto writer =
      must(run(io, writer_for_completion_authority(db, {.interaction = interaction, .epoch = epoch})), "writer");

  // Child layers are stored before the root, each kept with its node ids.
  std::vector<std::pair<GraphLayer, std::vector<NodeId>>> children;
  for (int c = 1; c < shape.layers; ++c) {
    std::vector<NodeId> nodes;
    GraphLayer layer =
        chain_layer(io, writer, fmt::format("answer {} detail {}", number, c), shape.nodes_per_layer, &nodes);
    children.emplace_back(std::move(layer), std::move(nodes));
  }
  std::vector<NodeId> root_nodes;
  GraphLayer root = chain_layer(io, writer, fmt::format("answer {}", number), shape.nodes_per_layer, &root_nodes);
  // Root node c opens child c, so with the defaults nodes 0 to 3 expand and nodes 4 to 7 do not.
  for (std::size_t c = 0; c < children.size(); ++c) {
    must(run(io, writer::add_action_with_prepared_icon(
                     writer, expand(fmt::format("open-{}", c), root_nodes[c], root.id, children[c].first.id),
                     std::nullopt)),
         "expand action");
  }
  must(run(io, writer::add_action_with_prepared_icon(writer, expand("answer", interaction, std::nullopt, root.id),
                                                     std::nullopt)),
       "root action");
  // Comes last, once the interaction reaches the root layer and the root reaches each child.
  must(run(io, completion::complete(writer, interaction)), "complete");
}

}  // namespace vostrek::bench
