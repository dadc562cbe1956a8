#include "app_server/storage/sqlite/interaction_contexts.h"

#include <string>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/input_drafts.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/debug_quote.h"

namespace vostrek::app_server::storage::sqlite::interaction_contexts {

namespace interaction_contexts_detail {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::Statement;

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view submitted_inputs_sql =
    "SELECT presenting_interaction_node_id,presenting_layer_id,action_id,action_json,value_json "
    "FROM interaction_submitted_input_attachments WHERE interaction_id=?1 "
    "ORDER BY presenting_interaction_node_id,presenting_layer_id,action_id";
constexpr std::string_view context_intents_sql =
    "SELECT position,target_node_id,source_interaction_node_id,source_layer_id "
    "FROM interaction_context_intents WHERE interaction_id=?1 ORDER BY position";
constexpr std::string_view context_annotations_sql =
    "SELECT context_position,text FROM interaction_context_annotations WHERE interaction_id=?1 "
    "ORDER BY context_position,position";
constexpr std::string_view input_identity_sql =
    "SELECT input_identity,input_digest,input_draft_revision FROM interactions WHERE id=?1";
constexpr std::string_view submitted_attempt_sql =
    "SELECT draft_revision,semantic_digest FROM interaction_submitted_input_attempts WHERE interaction_id=?1";

StorageError database(vostrek::sqlite::SqliteError error) { return StorageError::database(std::move(error)); }

template <class T>
Result<T> column(const Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(database(std::move(value.error())));
  return std::move(*value);
}

template <class T>
Result<T> column(const Row& row, int index) {
  auto value = row.get<T>(index);
  if (!value) return std::unexpected(database(std::move(value.error())));
  return std::move(*value);
}

Result<std::int64_t> positive_column(const Row& row, std::string_view name, std::string_view refusal) {
  auto value = column<std::int64_t>(row, name);
  if (!value) return value;
  if (*value <= 0) return std::unexpected(StorageError::incompatible_schema(refusal));
  return value;
}

// Each selected key becomes the snapshot's first option of that key, whole.
Result<graph::SubmittedInputValue> submitted_value(const graph::InputAction& action, product::ActionInputValue value) {
  if (auto* text = std::get_if<product::ActionInputValue::Text>(&value.value)) {
    return graph::SubmittedInputValue::text(std::move(text->text));
  }
  const auto& keys = std::get<product::ActionInputValue::Selected>(value.value).selected_keys;
  std::vector<graph::InputOption> selected;
  selected.reserve(keys.size());
  for (const auto& key : keys) {
    const graph::InputOption* found = nullptr;
    for (const auto& option : action.options) {
      if (option.key == key) {
        found = &option;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(StorageError::incompatible_schema("submitted input snapshot contains unknown option key " +
                                                               text::debug_quote(key)));
    }
    selected.push_back(*found);
  }
  return graph::SubmittedInputValue::selection(std::move(selected));
}

}  // namespace interaction_contexts_detail

using interaction_contexts_detail::Result;

Result<graph::SubmittedInputDraft> submitted_input_from_row(const vostrek::sqlite::Row& row) {
  using interaction_contexts_detail::column;
  using interaction_contexts_detail::positive_column;
  auto action_json = column<std::string>(row, "action_json");
  if (!action_json) return std::unexpected(std::move(action_json.error()));
  auto action = input_drafts::parse_input_action(*action_json);
  if (!action) return std::unexpected(std::move(action.error()));
  auto value_json = column<std::string>(row, "value_json");
  if (!value_json) return std::unexpected(std::move(value_json.error()));
  auto stored = input_drafts::parse_input_value(*value_json);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto value = interaction_contexts_detail::submitted_value(*action, std::move(*stored));
  if (!value) return std::unexpected(std::move(value.error()));
  auto interaction = positive_column(row, "presenting_interaction_node_id", "invalid presenting interaction ID");
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  auto layer = positive_column(row, "presenting_layer_id", "invalid presenting layer ID");
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto action_id = positive_column(row, "action_id", "invalid input action ID");
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  return graph::SubmittedInputDraft{.presenting_interaction_node_id = graph::NodeId::unchecked(*interaction),
                                    .presenting_layer_id = graph::LayerId::unchecked(*layer),
                                    .action_id = graph::ActionId::unchecked(*action_id),
                                    .action = std::move(*action),
                                    .value = std::move(*value)};
}

Result<std::vector<graph::SubmittedInputDraft>> submitted_inputs_from_rows(vostrek::sqlite::Statement& statement) {
  std::vector<graph::SubmittedInputDraft> inputs;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(interaction_contexts_detail::database(std::move(row.error())));
    if (!*row) return inputs;
    auto input = submitted_input_from_row(**row);
    if (!input) return std::unexpected(std::move(input.error()));
    inputs.push_back(std::move(*input));
  }
}

Result<std::vector<graph::SubmittedInputDraft>> fetch_submitted_inputs(vostrek::sqlite::Session& session,
                                                                       product::InteractionId id) {
  auto statement = session.query(interaction_contexts_detail::submitted_inputs_sql, id.value);
  if (!statement) return std::unexpected(interaction_contexts_detail::database(std::move(statement.error())));
  return submitted_inputs_from_rows(*statement);
}

Result<std::vector<product::InteractionContextIntent>> fetch_context_intents(vostrek::sqlite::Session& session,
                                                                             product::InteractionId id) {
  using interaction_contexts_detail::column;
  using interaction_contexts_detail::database;
  std::vector<product::InteractionContextIntent> contexts;
  std::vector<std::int64_t> positions;
  {
    auto statement = session.query(interaction_contexts_detail::context_intents_sql, id.value);
    if (!statement) return std::unexpected(database(std::move(statement.error())));
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(database(std::move(row.error())));
      if (!*row) break;
      auto position = column<std::int64_t>(**row, 0);
      if (!position) return std::unexpected(std::move(position.error()));
      auto node = column<std::int64_t>(**row, 1);
      if (!node) return std::unexpected(std::move(node.error()));
      auto source_interaction = column<std::int64_t>(**row, 2);
      if (!source_interaction) return std::unexpected(std::move(source_interaction.error()));
      auto source_layer = column<std::int64_t>(**row, 3);
      if (!source_layer) return std::unexpected(std::move(source_layer.error()));
      positions.push_back(*position);
      contexts.push_back({.target = {graph::NodeId::unchecked(*node), graph::NodeId::unchecked(*source_interaction),
                                     graph::LayerId::unchecked(*source_layer)},
                          .annotations = {}});
    }
  }
  if (contexts.empty()) return contexts;
  auto statement = session.query(interaction_contexts_detail::context_annotations_sql, id.value);
  if (!statement) return std::unexpected(database(std::move(statement.error())));
  // Both lists are ordered by context position, so one forward walk pairs them.
  std::size_t at = 0;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) return contexts;
    auto position = column<std::int64_t>(**row, 0);
    if (!position) return std::unexpected(std::move(position.error()));
    auto text = column<std::string>(**row, 1);
    if (!text) return std::unexpected(std::move(text.error()));
    while (at < positions.size() && positions[at] < *position) ++at;
    if (at == positions.size() || positions[at] != *position) {
      return std::unexpected(StorageError::incompatible_schema("interaction context annotation has no context"));
    }
    contexts[at].annotations.push_back(std::move(*text));
  }
}

Result<std::optional<product::DurableInteractionInput>> fetch_interaction_input(vostrek::sqlite::Session& session,
                                                                                product::InteractionId id) {
  using interaction_contexts_detail::column;
  using interaction_contexts_detail::database;
  product::DurableInteractionInput input;
  {
    auto statement = session.query(interaction_contexts_detail::input_identity_sql, id.value);
    if (!statement) return std::unexpected(database(std::move(statement.error())));
    auto row = statement->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (!*row) return std::nullopt;
    auto identity = column<std::optional<std::string>>(**row, 0);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto digest = column<std::optional<std::string>>(**row, 1);
    if (!digest) return std::unexpected(std::move(digest.error()));
    auto revision = column<std::optional<std::int64_t>>(**row, 2);
    if (!revision) return std::unexpected(std::move(revision.error()));
    if (!*identity && !*digest) return std::nullopt;
    if (!*identity || !*digest) {
      return std::unexpected(StorageError::incompatible_schema("interaction input identity is partially populated"));
    }
    input.input_identity = std::move(**identity);
    input.input_digest = std::move(**digest);
    input.input_draft_revision = *revision;
  }
  {
    auto statement = session.query(interaction_contexts_detail::submitted_attempt_sql, id.value);
    if (!statement) return std::unexpected(database(std::move(statement.error())));
    auto row = statement->step();
    if (!row) return std::unexpected(database(std::move(row.error())));
    if (*row) {
      auto revision = column<std::int64_t>(**row, 0);
      if (!revision) return std::unexpected(std::move(revision.error()));
      auto semantic = column<std::string>(**row, 1);
      if (!semantic) return std::unexpected(std::move(semantic.error()));
      if (!input.input_draft_revision) input.input_draft_revision = *revision;
      input.semantic_digest = std::move(*semantic);
    }
  }
  auto contexts = fetch_context_intents(session, id);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  input.contexts = std::move(*contexts);
  auto submitted = fetch_submitted_inputs(session, id);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  input.submitted_inputs = std::move(*submitted);
  return input;
}

namespace interaction_contexts_detail {

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::optional<product::DurableInteractionInput>>> read_interaction_input(
    SqliteProductStore store, product::InteractionId id) {
  auto read = [id](Session& transaction) { return fetch_interaction_input(transaction, id); };
  co_return co_await store.read<std::optional<product::DurableInteractionInput>>(std::move(read));
}

}  // namespace interaction_contexts_detail

}  // namespace vostrek::app_server::storage::sqlite::interaction_contexts

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<std::optional<product::DurableInteractionInput>, StorageError>>
SqliteProductStore::interaction_input(product::InteractionId id) const {
  return interaction_contexts::interaction_contexts_detail::read_interaction_input(*this, id);
}

}  // namespace vostrek::app_server::storage::sqlite
