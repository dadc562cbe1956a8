#pragma once
// The thread's composer answers as rows and as the JSON of a submission
// receipt. Nothing here begins, commits or runs a statement of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/product/interaction_input.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/input_action.h"
#include "support/json/shape.h"

namespace vostrek::sqlite {
class Row;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::input_drafts {

// One element of a receipt's `attachments_json`. The schema's restore
// triggers read these members back by JSON path, so their names (two in
// snake_case) and nesting are fixed.
struct SubmittedAttachment {
  graph::PresentingInputOccurrence occurrence;
  std::int64_t source_node_id = 0;
  graph::InputAction action;
  product::ActionInputValue value;
  std::string committed_at;

  friend bool operator==(const SubmittedAttachment&, const SubmittedAttachment&) = default;
};

// Stored JSON texts: Serialization with the reader's message (and the
// failing member's path) when unreadable.
[[nodiscard]] std::expected<graph::InputAction, StorageError> parse_input_action(std::string_view text);
[[nodiscard]] std::expected<product::ActionInputValue, StorageError> parse_input_value(std::string_view text);

// One `action_input_attachments` row, by the column names
// `presenting_interaction_node_id`, `presenting_layer_id`, `action_id`,
// `source_node_id`, `action_json`, `value_json` and `committed_at`, read in
// that order. An occurrence id below 1 is IncompatibleSchema; a missing
// column or a value of the wrong type is Database.
[[nodiscard]] std::expected<product::ActionInputAttachment, StorageError> attachment_from_row(
    product::ThreadId thread_id, std::int64_t draft_revision, const vostrek::sqlite::Row& row);

// The receipt's `attachments_json`: one compact array, in the given order
// ("[]" for none).
[[nodiscard]] std::expected<std::string, StorageError> submission_json(
    const std::vector<product::ActionInputAttachment>& attachments);

// A receipt read back; each attachment gets the thread and the receipt's
// draft revision (0 when it has none). Unknown members are skipped; an
// element may also be the five member values as an array, in member order.
[[nodiscard]] std::expected<std::vector<product::ActionInputAttachment>, StorageError> submission_attachments(
    product::ThreadId thread_id, std::optional<std::int64_t> input_draft_revision, std::string_view attachments_json);

}  // namespace vostrek::app_server::storage::sqlite::input_drafts

namespace vostrek::json {

template <>
struct Shape<app_server::storage::sqlite::input_drafts::SubmittedAttachment> {
  using T = app_server::storage::sqlite::input_drafts::SubmittedAttachment;
  static constexpr std::string_view name = "SubmittedAttachment";
  static constexpr auto members =
      json::members(json::required("occurrence", &T::occurrence), json::required("source_node_id", &T::source_node_id),
                    json::required("action", &T::action), json::required("value", &T::value),
                    json::required("committed_at", &T::committed_at));
};

}  // namespace vostrek::json
