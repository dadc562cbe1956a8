#pragma once
// Personal presentation rows: the profile, its published versions and the
// version pinned to an interaction, with every stored id checked.
#include <cstdint>
#include <expected>
#include <optional>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/personal_presentation.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage {

namespace personal_presentation {
// "database returned an invalid preference version ID" / "... root layer ID".
[[nodiscard]] GraphResult<NodeId> valid_node_id(std::int64_t value);
[[nodiscard]] GraphResult<LayerId> valid_layer_id(std::int64_t value);
}  // namespace personal_presentation

struct AttachmentRow {
  std::int64_t version_interaction_node_id = 0;
  std::int64_t root_layer_id = 0;

  [[nodiscard]] static std::expected<AttachmentRow, sqlite::SqliteError> read(const sqlite::Row& row);
};

// The attachment of the interaction with its ids checked, or none.
[[nodiscard]] GraphResult<std::optional<PersonalPresentationAttachment>> personal_presentation_attachment_row(
    sqlite::Session& session, NodeId interaction);

// The attached version's accepted graph must exist (`closure_root` is its
// root layer) and still start at the attachment's root layer.
[[nodiscard]] GraphResult<void> check_attached_closure(const PersonalPresentationAttachment& attachment,
                                                       const std::optional<LayerId>& closure_root);

// Publishes the accepted completion of `version`, a top-level interaction of
// the `profile` thread whose root expands from it into an accepted layer of
// its own, as an immutable version of the profile (recording the profile on
// first use). Publishing it again with the same root is a replay; on the
// caller's write transaction. Validation at "versionInteractionNodeId":
// "invalid_personal_presentation_version", "personal_presentation_version_retired",
// "personal_presentation_version_immutable".
[[nodiscard]] GraphResult<PublishedPersonalPresentationVersion> publish_personal_presentation_version(
    sqlite::Session& transaction, ThreadId profile, NodeId version);

// Pins the published `version` to `interaction`, an accepted top-level
// interaction outside the `profile` thread (NotFound "interaction node
// <id>"), once and for good; the same pin again is a replay. On the
// caller's write transaction. Validation at "versionInteractionNodeId":
// "invalid_personal_presentation_version", "personal_presentation_already_attached",
// "personal_presentation_version_retired".
[[nodiscard]] GraphResult<PersonalPresentationAttachment> attach_personal_presentation(sqlite::Session& transaction,
                                                                                       ThreadId profile,
                                                                                       NodeId interaction,
                                                                                       NodeId version);

}  // namespace vostrek::graph::storage
