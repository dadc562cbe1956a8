#include "app_server/storage/sqlite/input_drafts.h"

#include <utility>

#include "support/json/record.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::input_drafts {

namespace input_drafts_detail {

template <class T>
using Result = std::expected<T, StorageError>;

template <class T>
Result<T> column(const vostrek::sqlite::Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

Result<std::int64_t> positive_column(const vostrek::sqlite::Row& row, std::string_view name, std::string_view refusal) {
  auto value = column<std::int64_t>(row, name);
  if (!value) return value;
  if (*value <= 0) return std::unexpected(StorageError::incompatible_schema(refusal));
  return value;
}

}  // namespace input_drafts_detail

using input_drafts_detail::Result;

Result<graph::InputAction> parse_input_action(std::string_view text) {
  auto action = json::read_text<graph::InputAction>(text, json::Profile::app);
  if (!action) return std::unexpected(StorageError::serialization(action.error().with_path()));
  return std::move(*action);
}

Result<product::ActionInputValue> parse_input_value(std::string_view text) {
  auto value = json::read_text<product::ActionInputValue>(text, json::Profile::app);
  if (!value) return std::unexpected(StorageError::serialization(value.error().with_path()));
  return std::move(*value);
}

Result<product::ActionInputAttachment> attachment_from_row(product::ThreadId thread_id, std::int64_t draft_revision,
                                                           const vostrek::sqlite::Row& row) {
  using input_drafts_detail::column;
  using input_drafts_detail::positive_column;
  auto interaction = positive_column(row, "presenting_interaction_node_id", "invalid presenting interaction ID");
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  auto layer = positive_column(row, "presenting_layer_id", "invalid presenting layer ID");
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto action_id = positive_column(row, "action_id", "invalid input action ID");
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  auto source = column<std::int64_t>(row, "source_node_id");
  if (!source) return std::unexpected(std::move(source.error()));
  auto action_json = column<std::string>(row, "action_json");
  if (!action_json) return std::unexpected(std::move(action_json.error()));
  auto action = parse_input_action(*action_json);
  if (!action) return std::unexpected(std::move(action.error()));
  auto value_json = column<std::string>(row, "value_json");
  if (!value_json) return std::unexpected(std::move(value_json.error()));
  auto value = parse_input_value(*value_json);
  if (!value) return std::unexpected(std::move(value.error()));
  auto committed_at = column<std::string>(row, "committed_at");
  if (!committed_at) return std::unexpected(std::move(committed_at.error()));
  return product::ActionInputAttachment{
      .thread_id = thread_id,
      .occurrence = {graph::NodeId::unchecked(*interaction), graph::LayerId::unchecked(*layer),
                     graph::ActionId::unchecked(*action_id)},
      .source_node_id = *source,
      .action = std::move(*action),
      .value = std::move(*value),
      .committed_at = std::move(*committed_at),
      .draft_revision = draft_revision,
  };
}

Result<std::string> submission_json(const std::vector<product::ActionInputAttachment>& attachments) {
  // The writer cannot fail on records that were read or built as JSON
  // values; the error side stays for the callers' one road.
  std::string text;
  json::Writer writer(text);
  writer.begin_array();
  for (const auto& attachment : attachments) {
    const SubmittedAttachment element{.occurrence = attachment.occurrence,
                                      .source_node_id = attachment.source_node_id,
                                      .action = attachment.action,
                                      .value = attachment.value,
                                      .committed_at = attachment.committed_at};
    json::write(writer, element);
  }
  writer.end_array();
  return text;
}

Result<std::vector<product::ActionInputAttachment>> submission_attachments(
    product::ThreadId thread_id, std::optional<std::int64_t> input_draft_revision, std::string_view attachments_json) {
  auto elements = json::read_text<std::vector<SubmittedAttachment>>(attachments_json, json::Profile::app);
  if (!elements) return std::unexpected(StorageError::serialization(elements.error().with_path()));
  std::vector<product::ActionInputAttachment> attachments;
  attachments.reserve(elements->size());
  for (auto& element : *elements) {
    attachments.push_back({.thread_id = thread_id,
                           .occurrence = element.occurrence,
                           .source_node_id = element.source_node_id,
                           .action = std::move(element.action),
                           .value = std::move(element.value),
                           .committed_at = std::move(element.committed_at),
                           .draft_revision = input_draft_revision.value_or(0)});
  }
  return attachments;
}

}  // namespace vostrek::app_server::storage::sqlite::input_drafts
