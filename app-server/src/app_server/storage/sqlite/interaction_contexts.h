#pragma once
// What a sent message carries besides its text, read back from its rows:
// the context intents with their annotations, the submitted-input
// snapshots, and the whole `DurableInteractionInput`. Every function runs on
// the session its caller passes and never begins or commits. A missing
// column or a value of the wrong type is Database.
#include <expected>
#include <optional>
#include <vector>

#include "app_server/product/ids.h"
#include "app_server/product/interaction_input.h"
#include "app_server/storage/storage_error.h"
#include "graph/model/input.h"

namespace vostrek::sqlite {
class Row;
class Session;
class Statement;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

// One stored snapshot, by the column names `action_json`, `value_json`,
// `presenting_interaction_node_id`, `presenting_layer_id` and `action_id`
// (any SELECT naming them maps). Unreadable JSON is Serialization with the
// reader's message; a selected key the snapshot's options lack, or an
// occurrence id below 1, is IncompatibleSchema.
[[nodiscard]] std::expected<graph::SubmittedInputDraft, StorageError> submitted_input_from_row(
    const vostrek::sqlite::Row& row);

// Every row of `statement` through submitted_input_from_row, in order; the
// first failure fails the list.
[[nodiscard]] std::expected<std::vector<graph::SubmittedInputDraft>, StorageError> submitted_inputs_from_rows(
    vostrek::sqlite::Statement& statement);

// The message's submitted inputs by presenting interaction node, presenting
// layer and action id.
[[nodiscard]] std::expected<std::vector<graph::SubmittedInputDraft>, StorageError> fetch_submitted_inputs(
    vostrek::sqlite::Session& session, product::InteractionId id);

// The message's contexts by position, each with its annotations by position.
[[nodiscard]] std::expected<std::vector<product::InteractionContextIntent>, StorageError> fetch_context_intents(
    vostrek::sqlite::Session& session, product::InteractionId id);

// None for an unknown message or one without input identity and digest;
// IncompatibleSchema "interaction input identity is partially populated"
// when only one of the two is stored.
[[nodiscard]] std::expected<std::optional<product::DurableInteractionInput>, StorageError> fetch_interaction_input(
    vostrek::sqlite::Session& session, product::InteractionId id);

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts
