// Action authoring: a draft action created, or rewritten in place under its
// client key on the same source node. Where an action may start depends on
// its source node: the interaction itself (the root action), a draft node of
// the interaction, or an accepted node it was granted navigation on.
#include "graph/writer/actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/model/image_icon.h"
#include "graph/model/permission.h"
#include "graph/permissions.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/attached_navigation.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"
#include "support/text/debug_quote.h"

namespace vostrek::graph {

using storage::LayerRecord;

namespace writer {

// Holds the icon and the prepared bytes to each other in both directions: an image icon needs a
// prepared asset, and a prepared asset needs an image icon. An icon that is not an image passes
// only when nothing was prepared.
GraphResult<void> validate_prepared_icon(const std::optional<std::string>& icon,
                                         const std::optional<PreparedDetailAsset>& prepared) {
  auto image = image_icon(icon ? std::string_view(*icon) : std::string_view());
  if (image) {
    // Asset id, digest and media type must all agree. The same asset id with another digest is
    // refused, so the action cannot name one content while another gets pinned.
    const bool pinned = prepared && prepared->asset_id == image->asset_id &&
                        image->digest_sha256 == prepared->digest_sha256 && image->media_type == prepared->media_type;
    if (pinned) return {};
    return std::unexpected(GraphError::validation(
        "image_icon_unpinned", "icon",
        "Image icons must resolve registered bytes through the authenticated visual asset bridge."));
  }
  if (prepared) {
    return std::unexpected(
        GraphError::validation("image_icon_unexpected", "icon", "Image content requires an image icon."));
  }
  return {};
}

}  // namespace writer

namespace {

// Chosen once per call in `add_in` from the source node. It selects the source check, then decides
// in `check_target` which layers may be opened, and finally whether an attachment is recorded.
enum class SourcePath { root, attached, draft };

bool has_member(const GraphLayer& layer, NodeId node) {
  return std::ranges::find(layer.nodes, node) != layer.nodes.end();
}

// The relation is optional, and an unset one equals no value, so a navigate draft without a
// relation fails this test for expand and for reference alike.
bool is_navigate(const ActionDraft& draft, NavigateRelation relation) {
  return draft.kind == ActionKind::navigate && draft.relation == relation;
}

// An accepted node of the visible graph: the grant, the reader's view of
// it, the kind, the provenance layer and the key held by someone else.
GraphResult<void> check_attached(const GraphWriter& writer, sqlite::Session& tx, const ActionDraft& draft) {
  const auto reader = writer.scope().reader_scope();
  const NodeId node = draft.source_node_id;
  // The grant is tested before the reader's view and the action kind, so a caller without it gets
  // the permission error and not one of the later ones.
  if (auto granted = authorize_permission(tx, writer.scope(), NavigateAdd{.node_id = node}); !granted) {
    return granted;
  }
  if (auto visible = storage::nodes::visible(tx, reader, node); !visible)
    return std::unexpected(std::move(visible.error()));
  // Only the kind is limited here. Both expand and reference go on, and `check_target` then holds
  // both to its rule for references.
  if (draft.kind != ActionKind::navigate) {
    return std::unexpected(GraphError::forbidden("Attached nodes authorize navigate additions only."));
  }
  // The layer is optional on this path, while `check_draft_source` demands one. When given, it
  // must be visible to the reader, accepted, and contain the node; a draft layer is refused even
  // if the node is in it.
  if (draft.source_layer_id) {
    auto layer = storage::layers::visible(tx, reader, *draft.source_layer_id);
    if (!layer) return std::unexpected(std::move(layer.error()));
    if (layer->state != RecordState::accepted || !has_member(*layer, node)) {
      return std::unexpected(GraphError::validation(
          "invalid_source_provenance", "sourceLayerId",
          "Optional source-layer provenance must be an accepted visible occurrence of this node."));
    }
  }
  // This concerns a key held outside the interaction. A key the interaction already uses on this
  // node is found later by `owned_by_client_key` and leads to a rewrite.
  auto held = storage::actions::identity_held_elsewhere(tx, node, draft.client_key, writer.scope().root);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) {
    return std::unexpected(GraphError::validation("action_identity_conflict", "clientKey",
                                                  "This persistent node already has that action identity. Preserve "
                                                  "it and use a new clientKey for the addition."));
  }
  return {};
}

// The interaction's one navigate/expand root, under one client key.
GraphResult<void> check_root(const GraphWriter& writer, sqlite::Session& tx, const ActionDraft& draft) {
  if (draft.source_layer_id) {
    return std::unexpected(GraphError::validation("unexpected_root_source_layer", "sourceLayerId",
                                                  "The interaction root is not authored from a layer. Remove "
                                                  "sourceLayerId and retry."));
  }
  if (!is_navigate(draft, NavigateRelation::expand)) {
    return std::unexpected(GraphError::validation(
        "invalid_root_action", "relation", "The interaction root action must be navigate with relation=expand."));
  }
  // The answer pairs the root action's id with its client key. With an active root under key "a",
  // a draft with key "a" passes and may rewrite it, while key "b" is refused; with no active root,
  // any key passes. Whether the found action is still a draft is left to `add_in`.
  auto root = storage::actions::active_root_identity(tx, writer.scope().root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root && (*root)->second != draft.client_key) {
    return std::unexpected(GraphError::validation(
        "root_action_already_exists", "clientKey",
        fmt::format("This interaction already has active root action {} with clientKey {}. Reuse that clientKey to "
                    "update the existing draft root action, or call graph.submit(interactionNode) if it is already "
                    "correct.",
                    (*root)->first.value(), text::debug_quote((*root)->second))));
  }
  return {};
}

// The single root action is a navigate/expand without source layer that
// opens `layer`.
GraphResult<bool> is_root_layer(const GraphWriter& writer, sqlite::Session& tx, LayerId layer) {
  const NodeId interaction = writer.scope().root;
  // The interaction's node is passed as the source because root actions start from it.
  auto roots = storage::actions::for_source(tx, writer.scope().reader_scope(), interaction, interaction, false);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // No root, or more than one, answers false and not an error, so the caller falls back to the
  // stricter rule for referenced layers.
  if (roots->size() != 1) return false;
  const GraphAction& root = roots->front().action;
  return root.kind == ActionKind::navigate && root.relation == NavigateRelation::expand && !root.source_layer_id &&
         root.target_layer_id == layer;
}

// A draft node of the interaction, authored from a draft layer of the
// interaction that holds it; a layer the interaction references admits
// only reference navigation unless the root expands into it.
GraphResult<void> check_draft_source(const GraphWriter& writer, sqlite::Session& tx, const ActionDraft& draft) {
  const NodeId interaction = writer.scope().root;
  if (!draft.source_layer_id) {
    return std::unexpected(
        GraphError::validation("missing_source_layer", "sourceLayerId",
                               "Identify the layer you are authoring from with sourceLayerId and retry."));
  }
  const LayerId layer_id = *draft.source_layer_id;
  // Two levels are tested: the outer result fails when the lookup itself failed, and the inner
  // optional is empty when there is no such layer.
  auto record = storage::layers::record(tx, writer.scope().reader_scope(), layer_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return std::unexpected(GraphError::validation(
        "unknown_source_layer", "sourceLayerId",
        fmt::format("Source layer {} does not exist. Submit that layer first.", layer_id.value())));
  }
  const GraphLayer& layer = (*record)->layer;
  // Both halves are needed: a draft layer of another interaction is refused, and so is a layer of
  // this interaction that is already accepted.
  if (layer.state != RecordState::draft || (*record)->owner_interaction_id != interaction) {
    return std::unexpected(GraphError::validation("invalid_source_layer", "sourceLayerId",
                                                  "New actions must be authored from a current-interaction draft "
                                                  "layer."));
  }
  if (!has_member(layer, draft.source_node_id)) {
    return std::unexpected(GraphError::validation(
        "source_node_outside_layer", "sourceNodeId",
        fmt::format("Node {} is not in source layer {}. Choose a source layer that contains the node.",
                    draft.source_node_id.value(), layer_id.value())));
  }
  auto relations = storage::actions::relations_for_owned_target(tx, interaction, layer_id);
  if (!relations) return std::unexpected(std::move(relations.error()));
  // One reference among the relations is enough. A layer reached by both expand and reference
  // still counts as referenced and is restricted unless it is the root layer.
  const bool referenced = std::ranges::find(*relations, NavigateRelation::reference) != relations->end();
  // The root lookup runs only when it can change the answer: reference navigation is admitted from
  // either sort of layer, so it skips the query.
  if (referenced && !is_navigate(draft, NavigateRelation::reference)) {
    auto root_layer = is_root_layer(writer, tx, layer_id);
    if (!root_layer) return std::unexpected(std::move(root_layer.error()));
    if (!*root_layer) {
      return std::unexpected(GraphError::validation(
          "reference_layer_authoring_restricted", "relation",
          "This action starts from a reference layer. Reference layers may author only reference navigation. Change "
          "the relation to reference, or author the action from an expansion layer."));
    }
  }
  return {};
}

// Judges the target by relation and source path together, so it can run only after `add_in` has
// settled the path. A draft without a target layer passes at once.
GraphResult<void> check_target(const GraphWriter& writer, sqlite::Session& tx, const ActionDraft& draft,
                               SourcePath path) {
  if (!draft.target_layer_id) return {};
  const NodeId interaction = writer.scope().root;
  const LayerId target_id = *draft.target_layer_id;
  auto record = storage::layers::record(tx, writer.scope().reader_scope(), target_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return std::unexpected(GraphError::validation(
        "unknown_target_layer", "targetLayerId",
        fmt::format("Target layer {} does not exist. Submit that layer first.", target_id.value())));
  }
  const RecordState state = (*record)->layer.state;
  // Ownership counts as well as state: another interaction's draft is not an own draft and fails
  // both rules below.
  const bool own_draft = state == RecordState::draft && (*record)->owner_interaction_id == interaction;

  // The root may keep pointing at the layer the completion currently shows,
  // even once that layer was accepted.
  bool current_root_target = false;
  if (path == SourcePath::root && draft.relation == NavigateRelation::expand && state == RecordState::accepted &&
      (*record)->owner_interaction_id == interaction) {
    // The completion is read only for an expand root aimed at an accepted layer of this
    // interaction; in the other cases its state could not change the outcome.
    auto completion = storage::currents::state(tx, interaction);
    if (!completion) return std::unexpected(std::move(completion.error()));
    // If the root targets accepted layer 7 and the active completion shows 7, the target stands.
    // If the completion shows 8, or is no longer active, the expand check below refuses it.
    current_root_target =
        completion->lifecycle == CompletionLifecycle::active && completion->current_layer_id == target_id;
  }

  if (draft.relation == NavigateRelation::expand && path != SourcePath::attached) {
    if (!own_draft && !current_root_target) {
      return std::unexpected(GraphError::validation(
          "expand_target_must_be_current_draft", "targetLayerId",
          "Expand actions must target a draft layer created for the current interaction. Create a current draft "
          "layer, or use relation=reference for visible accepted context."));
    }
  } else if (draft.relation) {
    // Reached by references from any source and by expand from an attached node. An accepted layer
    // may belong to another interaction, but a draft must be this one's own.
    if (state != RecordState::accepted && !own_draft) {
      return std::unexpected(
          GraphError::validation("reference_target_not_visible", "targetLayerId",
                                 "Reference actions may target a current draft layer or a visible accepted layer."));
    }
  }
  return {};
}

// Does the whole authoring inside one write transaction: all checks come first, then the action
// row, then what hangs on it. An error returned after a write has begun relies on the store
// undoing everything this work changed.
GraphResult<GraphAction> add_in(const GraphWriter& writer, sqlite::Session& tx, const ActionDraft& draft,
                                const std::optional<PreparedDetailAsset>& prepared_icon) {
  if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  const auto reader = writer.scope().reader_scope();
  const NodeId interaction = writer.scope().root;

  // Bindings are judged on their own, before the source node is looked at.
  if (auto inputs = storage::actions::validate_invoke_inputs(tx, reader, draft.source_node_id, draft.input_action_ids);
      !inputs) {
    return std::unexpected(std::move(inputs.error()));
  }
  auto source = storage::nodes::record(tx, draft.source_node_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) {
    return std::unexpected(GraphError::not_found(fmt::format("source node {}", draft.source_node_id.value())));
  }

  // Left unset here because each branch that continues assigns it; the last branch returns.
  SourcePath path;
  // Tested before the node's state, so the interaction's own node takes the root path whether it
  // is a draft or accepted.
  if (draft.source_node_id == interaction) {
    path = SourcePath::root;
    if (auto root = check_root(writer, tx, draft); !root) return std::unexpected(std::move(root.error()));
  } else if ((*source)->node.state == RecordState::accepted) {
    path = SourcePath::attached;
    if (auto attached = check_attached(writer, tx, draft); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  } else if ((*source)->node.state == RecordState::draft && (*source)->owner_interaction_id == interaction) {
    // A draft node owned by another interaction fails this test and ends in the refusal below.
    path = SourcePath::draft;
    if (auto drafted = check_draft_source(writer, tx, draft); !drafted) {
      return std::unexpected(std::move(drafted.error()));
    }
  } else {
    return std::unexpected(GraphError::validation(
        "immutable_action_source", "sourceNodeId",
        "New actions can only be authored on a draft node created for this interaction. Reused accepted nodes keep "
        "their existing actions."));
  }
  if (auto target = check_target(writer, tx, draft, path); !target) return std::unexpected(std::move(target.error()));

  // Looked up by interaction, source node and client key together. This decides between insert and
  // rewrite, so repeating a call with the same key does not add a second action.
  auto existing = storage::actions::owned_by_client_key(tx, interaction, draft.source_node_id, draft.client_key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  ActionId id;
  if (!*existing) {
    auto inserted = storage::actions::insert_draft(tx, reader, draft);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    id = *inserted;
  } else {
    // Tested before anything is written, so an accepted action keeps its row, payload and
    // bindings.
    if ((*existing)->action.state != RecordState::draft) {
      return std::unexpected(GraphError::validation(
          "immutable_action", "action",
          "This action was already accepted. Create a new node and action instead of editing history."));
    }
    // The rewrite keeps the existing id, so whatever refers to the action by id still finds it.
    id = (*existing)->action.id;
    if (auto updated = storage::actions::update_draft(tx, id, draft); !updated) {
      return std::unexpected(std::move(updated.error()));
    }
  }
  // Both always run, so a rewrite drops what the new draft no longer has.
  if (auto payload = storage::actions::replace_input_payload(tx, id, draft.question); !payload) {
    return std::unexpected(std::move(payload.error()));
  }
  if (auto bindings = storage::actions::replace_invoke_inputs(tx, id, draft.input_action_ids); !bindings) {
    return std::unexpected(std::move(bindings.error()));
  }
  // Runs after a rewrite as well as an insert. It needs the id, so it must follow both branches
  // above.
  if (path == SourcePath::attached) {
    if (auto attached = storage::attached_navigation::attach(tx, id, interaction, draft.source_node_id); !attached) {
      return std::unexpected(std::move(attached.error()));
    }
  }
  // The asset is pinned to the source node, not to the action. Without a prepared icon this step
  // is skipped, and a rewrite leaves earlier pins as they are.
  if (prepared_icon) {
    if (auto pinned = storage::authored_detail_assets::pin_icon(tx, draft.source_node_id, *prepared_icon); !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
  }
  // Composed from the id and the draft without reading the row back, so the draft must already
  // hold its final values, including the canonical icon.
  return storage::draft_action(id, draft);
}

}  // namespace

// Checks the draft on its own, then hands `add_in` to the store's write queue and answers after
// the commit. The draft and the icon are held by value in the coroutine frame, but `writer` is a
// reference, so the caller must keep it alive until the result arrives.
boost::asio::awaitable<GraphResult<GraphAction>> writer::add_action_with_prepared_icon(
    const GraphWriter& writer, ActionDraft draft, std::optional<PreparedDetailAsset> prepared_icon) {
  // The icon and the shape read nothing, so they come before the transaction.
  if (auto icon = writer::validate_prepared_icon(draft.icon, prepared_icon); !icon) {
    co_return std::unexpected(std::move(icon.error()));
  }
  auto canonical = draft.validate_shape();
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // Must come before the write, since both the stored row and the returned action are made from
  // this draft.
  draft.icon = std::move(*canonical);
  // Captures by reference, which holds because this frame stays suspended, with its parameters
  // alive, until the awaited write has answered.
  auto work = [&](sqlite::Session& tx) { return add_in(writer, tx, draft, prepared_icon); };
  // The rerun argument is left at its default, forbidden, so the store is not told that this work
  // may start over.
  co_return co_await writer.database().store().write<GraphAction>(std::move(work));
}

}  // namespace vostrek::graph
