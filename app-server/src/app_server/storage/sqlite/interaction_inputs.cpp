/*
 * Each function here returns StorageError::incompatible_schema with the same fixed text and takes
 * no other path. The row, statement or session passed in is not touched, so no query runs and no
 * column is decoded. The error comes back through std::expected like that of any other read, so a
 * caller meets it on its ordinary error path and never receives an empty list or a none from these
 * functions.
 */
#include "app_server/storage/sqlite/interaction_inputs.h"

#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::interaction_inputs {

std::expected<graph::SubmittedInputDraft, StorageError> submitted_input_from_row(const vostrek::sqlite::Row&) {
  return std::unexpected(StorageError::incompatible_schema("not yet read"));
}

std::expected<std::vector<graph::SubmittedInputDraft>, StorageError> submitted_inputs_from_rows(
    vostrek::sqlite::Statement&) {
  return std::unexpected(StorageError::incompatible_schema("not yet read"));
}

std::expected<std::vector<graph::SubmittedInputDraft>, StorageError> fetch_submitted_inputs(vostrek::sqlite::Session&,
                                                                                            product::InteractionId) {
  return std::unexpected(StorageError::incompatible_schema("not yet read"));
}

std::expected<std::vector<product::InteractionContextIntent>, StorageError> fetch_context_intents(
    vostrek::sqlite::Session&, product::InteractionId) {
  return std::unexpected(StorageError::incompatible_schema("not yet read"));
}

std::expected<std::optional<product::DurableInteractionInput>, StorageError> fetch_interaction_input(
    vostrek::sqlite::Session&, product::InteractionId) {
  return std::unexpected(StorageError::incompatible_schema("not yet read"));
}

}  // namespace vostrek::app_server::storage::sqlite::interaction_inputs
