#pragma once
// A store with interactions that hold a graph capability, and writers for
// them, so authoring tests start from what an agent has after minting.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/interaction_creation.h"
#include "graph/writer.h"
#include "db_fixture.h"

namespace vostrek::graph::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

class WriterFixture : public DbFixture {
 protected:
  // For results that have no default value (futures need one).
  template <class T>
  T run_boxed(boost::asio::awaitable<T> work) {
    return *run(boxed(std::move(work)));
  }

  // A new interaction in `thread` (and `project`) with its authority
  // activated once, as minting a graph token does.
  NodeId interaction(std::int64_t thread = 1, std::optional<std::int64_t> project = std::nullopt) {
    std::optional<ProjectId> at_project;
    if (project) at_project = ProjectId::unchecked(*project);
    auto created = run(create_interaction_with_context(
        db(), {.project = at_project, .thread = ThreadId::unchecked(thread), .text = "draw it", .contexts = {}}));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      return NodeId::unchecked(1);
    }
    return created->node.id;
  }

  // The writer an agent's graph token gets: the epoch of a fresh activation.
  GraphWriter agent(NodeId interaction) {
    auto epoch = run(db().activate_completion_authority(interaction));
    if (!epoch) ADD_FAILURE() << epoch.error().display();
    auto writer = run_boxed(db().writer_for_completion_authority({.interaction = interaction, .epoch = epoch.value_or(0)}));
    if (!writer) {
      ADD_FAILURE() << writer.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*writer);
  }

  // Trusted control's writer: no epoch.
  GraphWriter control(NodeId interaction) {
    auto writer = run_boxed(db().writer_for_subgraph(interaction));
    if (!writer) {
      ADD_FAILURE() << writer.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*writer);
  }

  static NodeDraft node_draft(std::string key, std::string title = "A title") {
    return NodeDraft{.client_key = std::move(key),
                     .kind = "concept",
                     .icon = "box",
                     .title = std::move(title),
                     .detail = "Some detail."};
  }

  GraphNode submit_node(const GraphWriter& writer, std::string key) {
    auto node = run(writer.submit_node_with_artifact(node_draft(std::move(key)), AuthoredDetailChange::keep(),
                                                     std::nullopt, std::nullopt, std::nullopt));
    if (!node) {
      ADD_FAILURE() << node.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*node);
  }

  // A laid-out draft of the nodes in a row, joined by `edges`.
  static LayerDraft layer_draft(std::string key, const std::vector<NodeId>& nodes, const std::vector<EdgeId>& edges) {
    LayerDraft draft{.default_node_id = std::nullopt,
                     .client_key = std::move(key),
                     .nodes = nodes,
                     .edges = edges,
                     .layout = LayerLayout{},
                     .size_justification = std::nullopt,
                     .renderer = std::nullopt};
    draft.layout->edge_shape = "straight";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const double x = nodes.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(nodes.size() - 1);
      draft.layout->placements.push_back({.node_id = nodes[i], .x = x, .y = 0.5});
    }
    return draft;
  }

  GraphEdge edge(const GraphWriter& writer, std::string key, NodeId a, NodeId b) {
    auto edge = run(writer.create_edge({.client_key = std::move(key), .endpoints = {a, b}}));
    if (!edge) {
      ADD_FAILURE() << edge.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return *edge;
  }

  GraphLayer layer(const GraphWriter& writer, const LayerDraft& draft) {
    auto layer = run(writer.submit_layer_with_renderer(std::nullopt, draft));
    if (!layer) {
      ADD_FAILURE() << layer.error().display();
      throw std::runtime_error("fixture step failed");
    }
    return std::move(*layer);
  }
};

}  // namespace vostrek::graph::testing
