// Layer authoring: a draft layer created or rewritten in place under its
// client key, and the discard of a draft layer.
#include "graph/writer/layers.h"

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/model/artifact.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

// Builds a candidate from the draft's visible nodes and edges, checks it, then inserts or rewrites
// the row and writes its members. A refusal comes back as an unexpected value, so a failure
// halfway relies on the surrounding write to roll back what was already stored.
GraphResult<GraphLayer> submit_in(const GraphWriter& writer, sqlite::Session& tx,
                                  const std::optional<std::string>& renderer, const LayerDraft& draft) {
  // Comes before any lookup, so a closed interaction is refused for that reason and not for a
  // fault in its draft.
  if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  const auto reader = writer.scope().reader_scope();
  const NodeId owner = writer.scope().root;

  // The ids in the draft are resolved to full records here, because the renderer check and
  // validate() need the contents and not just the ids.
  LayerCandidate candidate{.draft = draft, .nodes = {}, .edges = {}};
  candidate.nodes.reserve(draft.nodes.size());
  // Nodes are resolved in draft order, and the first one this reader cannot see ends the
  // submission, so the candidate keeps the same order and count as draft.nodes.
  for (NodeId id : draft.nodes) {
    auto node = storage::nodes::visible(tx, reader, id);
    if (!node) return std::unexpected(std::move(node.error()));
    candidate.nodes.push_back(std::move(*node));
  }
  candidate.edges.reserve(draft.edges.size());
  for (EdgeId id : draft.edges) {
    auto edge = storage::edges::visible(tx, reader, id);
    if (!edge) return std::unexpected(std::move(edge.error()));
    // The edge lookup answers a wrapper record; only its edge part goes into the candidate.
    candidate.edges.push_back(edge->edge);
  }

  // The view points into renderer, which outlives the check; an absent renderer stays an absent
  // view and is not turned into an empty string.
  std::optional<std::string_view> renderer_text;
  if (renderer) renderer_text = *renderer;
  if (auto rendered = validate_layer_renderer(renderer_text, candidate.nodes, candidate.edges.size()); !rendered) {
    return std::unexpected(std::move(rendered.error()));
  }
  // Only the first node of an artifact layer is looked up, and an empty draft skips this because
  // front() needs an element. A hit refuses the draft and names the other layer, so one artifact
  // node is not shown by two layers.
  if (renderer && *renderer == "artifact" && !draft.nodes.empty()) {
    const NodeId first = draft.nodes.front();
    auto other = storage::layers::live_artifact_layer(tx, first, owner, draft.client_key);
    if (!other) return std::unexpected(std::move(other.error()));
    if (*other) {
      return std::unexpected(GraphError::validation(
          "artifact_node_in_another_layer", "nodes",
          fmt::format("Node {} already has artifact layer {}. Show another view of the same file as a new artifact "
                      "node in its own layer.",
                      first.value(), (*other)->value())));
    }
  }
  // The shape is checked after the renderer rules, so a draft that breaks both is answered with
  // the renderer error.
  if (auto shaped = candidate.validate(); !shaped) return std::unexpected(std::move(shaped.error()));

  // The client key is looked up under this interaction as owner, and the result decides between
  // insert and rewrite: no row means a new layer, a row means its state must still be draft.
  auto existing = storage::layers::owned_by_client_key(tx, owner, draft.client_key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Computed before the first write because the row and its members both take it; a layout failure
  // therefore leaves nothing to undo.
  auto layout = storage::layers::layout(draft);
  if (!layout) return std::unexpected(std::move(layout.error()));
  // Set by both branches below, so the member write can treat a new and a rewritten layer alike.
  LayerId id;
  if (!*existing) {
    auto inserted = storage::layers::insert_draft(tx, reader, draft, *layout, renderer);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    id = *inserted;
  } else {
    // The inner optional is known to hold a value here; the pair gives the stored id and the state
    // that decides whether a rewrite is allowed.
    const auto [existing_id, state] = **existing;
    switch (state) {
      case RecordState::accepted:
        return std::unexpected(
            GraphError::validation("immutable_layer", "layer",
                                   "This layer was already accepted. Create a new layer instead of editing history."));
      case RecordState::stopped:
        return std::unexpected(GraphError::validation("discarded_layer", "layer",
                                                      "This layer was discarded and cannot be revived. Create a new "
                                                      "layer with a new client key instead."));
      case RecordState::draft:
        break;
    }
    // The row keeps its id, so resubmitting under the same key changes the layer's content without
    // changing its identity.
    if (auto rewritten = storage::layers::rewrite_draft(tx, existing_id, draft, *layout, renderer); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
    id = existing_id;
  }
  // Needs the id, so it follows the insert or rewrite, and it runs in both cases.
  if (auto members = storage::layers::write_members(tx, id, draft, *layout); !members) {
    return std::unexpected(std::move(members.error()));
  }
  // The answer is assembled from the draft and not read back. The layout can be moved because the
  // member write above was its last reader.
  return GraphLayer{.default_node_id = draft.default_node_id,
                    .id = id,
                    .client_key = draft.client_key,
                    .nodes = draft.nodes,
                    .edges = draft.edges,
                    .layout = std::move(*layout),
                    .renderer = renderer,
                    .state = RecordState::draft};
}

// Stops a draft layer after checking, in this order, that the interaction is writable, the layer
// exists for this reader, it is owned here, it is still a draft and the root action does not reach
// it.
GraphResult<GraphLayer> discard_in(const GraphWriter& writer, sqlite::Session& tx, LayerId id) {
  if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  const NodeId owner = writer.scope().root;
  auto record = storage::layers::record(tx, writer.scope().reader_scope(), id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("layer {}", id.value())));
  // Moves only the layer out of the record; the owner id beside it is still intact for the next
  // check.
  GraphLayer layer = std::move((*record)->layer);
  // Reading reaches further than owning: a layer this interaction may see but does not own gets
  // forbidden, while one the lookup does not find gets not found.
  if ((*record)->owner_interaction_id != owner) {
    return std::unexpected(GraphError::forbidden(fmt::format("layer {} belongs to another interaction", id.value())));
  }
  switch (layer.state) {
    case RecordState::accepted:
      return std::unexpected(GraphError::validation("immutable_layer", "layer",
                                                    "This layer was already accepted and cannot be discarded."));
    case RecordState::stopped:
      // Discarding twice answers the layer as it is.
      return layer;
    case RecordState::draft:
      break;
  }
  // Asked only for drafts, after the state switch, so a repeated discard is answered without this
  // check.
  auto reachable = storage::layers::reachable_from_root(tx, owner, id);
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  if (*reachable) {
    return std::unexpected(GraphError::validation(
        "reachable_layer", "layer",
        fmt::format("Layer {} is reachable from the current root action. Retarget the incoming action before "
                    "discarding this layer.",
                    id.value())));
  }
  // Answers false when no draft row was stopped. The state was read in this same transaction, so
  // that is reported as an internal error and not as a refusal.
  auto stopped = storage::layers::stop_draft(tx, id, owner);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  if (!*stopped) {
    return std::unexpected(
        GraphError::internal(fmt::format("draft layer {} changed while it was being discarded", id.value())));
  }
  // Brings the copy read earlier in line with the row just written, which saves a second read.
  layer.state = RecordState::stopped;
  return layer;
}

}  // namespace

// The lambda captures by reference. renderer and draft live in this coroutine's frame until the
// write has finished, but writer is the caller's object and must stay alive until then.
boost::asio::awaitable<GraphResult<GraphLayer>> writer::submit_layer_with_renderer(const GraphWriter& writer,
                                                                                   std::optional<std::string> renderer,
                                                                                   LayerDraft draft) {
  auto work = [&](sqlite::Session& tx) { return submit_in(writer, tx, renderer, draft); };
  co_return co_await writer.database().store().write<GraphLayer>(std::move(work));
}

boost::asio::awaitable<GraphResult<GraphLayer>> writer::discard_layer(const GraphWriter& writer, LayerId id) {
  auto work = [&](sqlite::Session& tx) { return discard_in(writer, tx, id); };
  co_return co_await writer.database().store().write<GraphLayer>(std::move(work));
}

}  // namespace vostrek::graph
