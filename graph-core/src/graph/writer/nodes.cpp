// Node submission: a draft node created or rewritten in place under its
// client key, with its authored detail's assets and its image icon pin.
#include "graph/writer/nodes.h"

#include <span>

#include "graph/interaction_handle.h"
#include "graph/model/artifact.h"
#include "graph/model/authored_detail.h"
#include "graph/storage/sqlite/authored_detail_assets.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/writer/actions.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

// The type is tested before get_ref, which would throw on a non-string; a missing or differently
// typed member simply counts as unequal.
bool text_member_equals(const nlohmann::json& entry, const char* name, const std::string& expected) {
  auto member = entry.find(name);
  return member != entry.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// The package's asset entries against the prepared assets, position by
// position; only id, digest and media type take part.
bool assets_match(const nlohmann::json& package, std::span<const PreparedDetailAsset> prepared) {
  // A package without an assets array never matches, not even when no assets were prepared.
  auto assets = package.find("assets");
  if (assets == package.end() || !assets->is_array() || assets->size() != prepared.size()) return false;
  // The sizes are equal by now, so i is valid in both. Order matters: package assets a, b against
  // prepared b, a fail at index 0.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const nlohmann::json& entry = (*assets)[i];
    if (!entry.is_object() || !text_member_equals(entry, "id", prepared[i].asset_id) ||
        !text_member_equals(entry, "digestSha256", prepared[i].digest_sha256) ||
        !text_member_equals(entry, "mediaType", prepared[i].media_type)) {
      return false;
    }
  }
  return true;
}

// The checks that read no store, so a malformed submission is refused the
// same whatever the interaction's state. The canonical icon on success.
GraphResult<std::string> check_submission(const NodeDraft& draft, const AuthoredDetailChange& change,
                                          std::span<const PreparedDetailAsset> prepared_assets,
                                          const std::optional<PreparedDetailAsset>& prepared_icon,
                                          const std::optional<nlohmann::json>& artifact) {
  // An absent artifact skips the check, so nodes without one pass straight to the icon.
  if (artifact) {
    if (auto valid = validate_artifact(*artifact, true); !valid) return std::unexpected(std::move(valid.error()));
  }
  if (auto pinned = writer::validate_prepared_icon(draft.icon, prepared_icon); !pinned) {
    return std::unexpected(std::move(pinned.error()));
  }
  // The document is validated before its assets are compared, so a malformed package gets its own
  // error and not the snapshot mismatch.
  if (change.kind == AuthoredDetailChange::Kind::replace) {
    if (auto valid = validate_authored_detail(change.document); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    if (!assets_match(change.document, prepared_assets)) {
      return std::unexpected(
          GraphError::validation("authored_detail_asset_snapshot_mismatch", "authoredDetail.assets",
                                 "Prepared visual assets do not exactly match the canonical package."));
    }
  } else if (!prepared_assets.empty()) {
    // Reached for keep and clear: neither brings a package that prepared assets could be compared
    // with.
    return std::unexpected(GraphError::validation("authored_detail_asset_snapshot_unexpected", "authoredDetail.assets",
                                                  "Visual asset snapshots require a replacement package."));
  }
  // Its success value is the canonical icon that the caller writes back into the draft.
  return draft.validate();
}

// Runs inside the write transaction: finds the node by owner and client key, inserts or updates
// it, then brings its assets and icon pin in line. The order of the writable check depends on
// whether the writer carries an authority epoch.
GraphResult<GraphNode> submit_in(const GraphWriter& writer, sqlite::Session& tx, const NodeDraft& draft,
                                 const AuthoredDetailChange& change,
                                 std::span<const PreparedDetailAsset> prepared_assets,
                                 const std::optional<PreparedDetailAsset>& prepared_icon,
                                 const std::optional<nlohmann::json>& artifact) {
  // An agent learns that it may no longer author before anything else; for
  // trusted control an accepted node is reported first.
  const bool agent = writer.scope().authority_epoch.has_value();
  if (agent) {
    if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  }
  // The key is looked up under the scope's root, so the same client key in another interaction
  // does not count as this node.
  auto existing = storage::nodes::by_owner_and_key(tx, writer.scope().root, draft.client_key);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Any state other than draft is refused here, so only a draft row can reach the update below.
  if (*existing && (*existing)->node.state != RecordState::draft) {
    return std::unexpected(GraphError::validation(
        "immutable_node", "node",
        "This node was already accepted. Create a new node and connect it to the old node instead of editing "
        "history."));
  }
  // The check postponed for trusted control. It still comes before the first write, so both kinds
  // of caller pass it exactly once.
  if (!agent) {
    if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(writable.error());
  }

  // Starts as an error because a value is needed before the branches; both of them overwrite it.
  GraphResult<GraphNode> node = std::unexpected(GraphError::internal("node submission wrote nothing"));
  if (!*existing) {
    // A new node has no earlier detail, so keep and clear both insert it without one.
    std::optional<nlohmann::json> authored;
    if (change.kind == AuthoredDetailChange::Kind::replace) authored = change.document;
    node = storage::nodes::insert_draft(tx, writer.scope().reader_scope(), draft, authored, artifact);
  } else {
    // Gets the whole change and not just a document, because for an existing row keep and clear
    // mean different things.
    node = storage::nodes::update_draft(tx, (*existing)->node.id, draft, change, artifact);
  }
  if (!node) return node;

  // The asset rows hang on the node id, which a new node has only after the insert.
  switch (change.kind) {
    case AuthoredDetailChange::Kind::replace:
      if (auto replaced = storage::authored_detail_assets::replace(tx, node->id, prepared_assets); !replaced) {
        return std::unexpected(std::move(replaced.error()));
      }
      break;
    case AuthoredDetailChange::Kind::clear:
      // An empty list replaces the stored set, so clearing the detail leaves none of its assets
      // behind.
      if (auto replaced = storage::authored_detail_assets::replace(tx, node->id, {}); !replaced) {
        return std::unexpected(std::move(replaced.error()));
      }
      break;
    case AuthoredDetailChange::Kind::keep:
      break;
  }
  // Without a prepared icon nothing is pinned here; check_submission has already matched a given
  // one against draft.icon.
  if (prepared_icon) {
    if (auto pinned = storage::authored_detail_assets::pin_icon(tx, node->id, *prepared_icon); !pinned) {
      return std::unexpected(std::move(pinned.error()));
    }
  }
  return node;
}

}  // namespace

boost::asio::awaitable<GraphResult<GraphNode>> writer::submit_node_with_artifact(
    const GraphWriter& writer, NodeDraft draft, AuthoredDetailChange authored_detail,
    std::optional<std::vector<PreparedDetailAsset>> prepared_assets, std::optional<PreparedDetailAsset> prepared_icon,
    std::optional<nlohmann::json> artifact) {
  // A view into prepared_assets, which stays in the coroutine frame through the write. An absent
  // list and an empty one are treated the same from here on.
  std::span<const PreparedDetailAsset> prepared;
  if (prepared_assets) prepared = *prepared_assets;
  auto icon = check_submission(draft, authored_detail, prepared, prepared_icon, artifact);
  // Returns before a transaction is opened, so a malformed submission does not take the write
  // path.
  if (!icon) co_return std::unexpected(std::move(icon.error()));
  // From here on the node stores and answers the canonical icon.
  draft.icon = std::move(*icon);
  // Everything is captured by reference, so the canonical icon set just above is what gets stored.
  auto work = [&](sqlite::Session& tx) {
    return submit_in(writer, tx, draft, authored_detail, prepared, prepared_icon, artifact);
  };
  co_return co_await writer.database().store().write<GraphNode>(std::move(work));
}

}  // namespace vostrek::graph
