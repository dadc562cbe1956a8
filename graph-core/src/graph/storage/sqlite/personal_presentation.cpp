#include "graph/storage/sqlite/personal_presentation.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

GraphResult<NodeId> personal_presentation::valid_node_id(std::int64_t value) {
  return stored_id<NodeId>(value, "database returned an invalid preference version ID");
}
GraphResult<LayerId> personal_presentation::valid_layer_id(std::int64_t value) {
  return stored_id<LayerId>(value, "database returned an invalid preference root layer ID");
}

std::expected<AttachmentRow, sqlite::SqliteError> AttachmentRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(AttachmentRow{.version_interaction_node_id = in.get<std::int64_t>("version_interaction_node_id"),
                                 .root_layer_id = in.get<std::int64_t>("root_layer_id")});
}

GraphResult<std::optional<PersonalPresentationAttachment>> personal_presentation_attachment_row(
    sqlite::Session& session, NodeId interaction) {
  auto row = fetch_optional_row<AttachmentRow>(
      session,
      "SELECT version_interaction_node_id,root_layer_id FROM personal_presentation_attachments WHERE "
      "interaction_node_id=?1",
      interaction.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<PersonalPresentationAttachment>{};
  auto version = personal_presentation::valid_node_id((*row)->version_interaction_node_id);
  if (!version) return std::unexpected(std::move(version.error()));
  auto root = personal_presentation::valid_layer_id((*row)->root_layer_id);
  if (!root) return std::unexpected(std::move(root.error()));
  return std::optional<PersonalPresentationAttachment>(PersonalPresentationAttachment{
      .interaction_node_id = interaction, .version_interaction_node_id = *version, .root_layer_id = *root});
}

GraphResult<void> check_attached_closure(const PersonalPresentationAttachment& attachment,
                                         const std::optional<LayerId>& closure_root) {
  if (!closure_root) return std::unexpected(GraphError::internal("attached personal presentation graph is missing"));
  if (*closure_root != attachment.root_layer_id) {
    return std::unexpected(
        GraphError::internal("attached personal presentation root no longer matches its immutable version"));
  }
  return {};
}

}  // namespace vostrek::graph::storage
