#pragma once
// Personal presentation rows: the version of a user's personal presentation
// pinned to an interaction, with every stored id checked.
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

}  // namespace vostrek::graph::storage
