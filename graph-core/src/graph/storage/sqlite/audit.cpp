/*
 * Checks stored graph data for broken foreign keys and for interaction inputs that no longer match
 * their digest. For the digests, the candidate nodes are listed first; then each one's contexts
 * and annotations are read back in stored order, rebuilt as drafts and digested again for
 * comparison. Both checks run queries without writing, and both return the first problem they meet
 * instead of collecting them all.
 */
#include "graph/storage/sqlite/audit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/model/context.h"
#include "graph/storage/sqlite/errors.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"

namespace vostrek::graph::storage {

namespace {

// Shared by the three ways an input can disagree with its digest: wrong context numbering, an id
// below 1, and a different recomputed digest.
constexpr std::string_view digest_mismatch = "stored interaction input does not match its durable digest";

// Marks inputs whose digest cannot be computed at all, as opposed to those where it differs.
GraphError audit_failure(std::string_view reason) {
  return GraphError::internal(fmt::format("could not audit stored interaction input: {}", reason));
}

// Turns a failed column read into a GraphError that callers can pass on. A column that may be NULL
// is read with an optional T.
template <class T>
std::expected<T, GraphError> column(const sqlite::Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(storage_error(value.error()));
  return std::move(*value);
}

struct StoredInput {
  std::int64_t node_id = 0;
  std::string detail;
  std::string input_digest;
};

// One context of an interaction, with ids still as raw integers; audit_input checks the three that
// enter the digest.
struct StoredContext {
  std::int64_t action_id = 0;
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  // Optional so that a NULL can be read and then fail the numbering check, rather than end as a
  // column error.
  std::optional<std::int64_t> position;
};

// A NULL digest does not match LIKE, so such nodes are skipped, as are those without an
// input_identity. Ordering by id makes the failure reported first the one with the lowest node id.
GraphResult<std::vector<StoredInput>> stored_inputs(sqlite::Session& session) {
  // LIKE ignores the case of ASCII letters, so "SHA256:V1:" is audited too.
  auto statement = session.query(
      "SELECT id, detail, input_digest FROM nodes "
      "WHERE input_identity IS NOT NULL AND input_digest LIKE ? ORDER BY id",
      std::string(interaction_input_digest_prefix) + "%");
  if (!statement) return std::unexpected(storage_error(statement.error()));
  std::vector<StoredInput> inputs;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) return inputs;
    auto id = column<std::int64_t>(**row, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto detail = column<std::string>(**row, "detail");
    if (!detail) return std::unexpected(std::move(detail.error()));
    auto digest = column<std::string>(**row, "input_digest");
    if (!digest) return std::unexpected(std::move(digest.error()));
    inputs.push_back({*id, std::move(*detail), std::move(*digest)});
  }
}

// The interaction must be the context row's owner as well as the action's source and owner. A row
// failing these conditions is left out, which can surface later as a gap: of positions 0, 1, 2
// without the middle one, audit_input finds 2 where it expects 1.
GraphResult<std::vector<StoredContext>> stored_contexts(sqlite::Session& session, std::int64_t interaction) {
  auto statement = session.query(
      "SELECT c.action_id, c.target_node_id, c.source_interaction_node_id, c.source_layer_id, c.position "
      "FROM interaction_context_actions c JOIN actions a ON a.id = c.action_id "
      "WHERE c.interaction_node_id = ?1 AND a.source_node_id = ?1 AND a.owner_interaction_id = ?1 "
      "AND a.type_id = 'interaction.context' AND a.state = 'accepted' "
      "ORDER BY c.position, c.action_id",
      interaction);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  std::vector<StoredContext> contexts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) return contexts;
    StoredContext context;
    using Target = std::pair<std::string_view, std::int64_t*>;
    // Pairs each required column with the member it fills, so the four share one error path. The
    // pointers refer to this iteration's context, which is copied into the vector after they have
    // been used.
    const Target ids[] = {{"action_id", &context.action_id},
                          {"target_node_id", &context.target_node_id},
                          {"source_interaction_node_id", &context.source_interaction_node_id},
                          {"source_layer_id", &context.source_layer_id}};
    for (const auto& [name, into] : ids) {
      auto value = column<std::int64_t>(**row, name);
      if (!value) return std::unexpected(std::move(value.error()));
      *into = *value;
    }
    auto position = column<std::optional<std::int64_t>>(**row, "position");
    if (!position) return std::unexpected(std::move(position.error()));
    context.position = *position;
    contexts.push_back(context);
  }
}

// Position serves only to order the texts, since the digest depends on their sequence. An action
// without annotations gives an empty vector.
GraphResult<std::vector<std::string>> stored_annotations(sqlite::Session& session, std::int64_t action) {
  auto statement =
      session.query("SELECT text FROM interaction_context_annotations WHERE action_id = ? ORDER BY position", action);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  std::vector<std::string> annotations;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(row.error()));
    if (!*row) return annotations;
    auto text = column<std::string>(**row, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    annotations.push_back(std::move(*text));
  }
}

// Rebuilds the drafts from the store, makes sure their text can be digested, then compares. An
// input without contexts is still checked, with an empty draft list.
GraphResult<void> audit_input(sqlite::Session& session, const StoredInput& input) {
  auto contexts = stored_contexts(session, input.node_id);
  if (!contexts) return std::unexpected(std::move(contexts.error()));

  std::vector<InteractionContextDraft> drafts;
  drafts.reserve(contexts->size());
  // Positions must be exactly 0, 1, 2 and so on. Stored positions 0, 1, 1 fail at k = 2, and a
  // NULL fails at whatever k it appears, because an empty optional differs from every number.
  for (std::size_t k = 0; k < contexts->size(); ++k) {
    const auto& context = (*contexts)[k];
    // The digest covers the contexts in order, so a gap or a repeat in the
    // numbering means the stored order is not the one that was digested.
    if (context.position != static_cast<std::int64_t>(k)) return std::unexpected(GraphError::internal(digest_mismatch));
    auto annotations = stored_annotations(session, context.action_id);
    if (!annotations) return std::unexpected(std::move(annotations.error()));
    // Rejects ids below 1 before NodeId::unchecked and LayerId::unchecked wrap them.
    if (context.target_node_id < 1 || context.source_interaction_node_id < 1 || context.source_layer_id < 1) {
      return std::unexpected(GraphError::internal(digest_mismatch));
    }
    drafts.push_back({{NodeId::unchecked(context.target_node_id), NodeId::unchecked(context.source_interaction_node_id),
                       LayerId::unchecked(context.source_layer_id)},
                      std::move(*annotations)});
  }

  // The digest is taken over a JSON text, which cannot hold a string that
  // is not UTF-8.
  if (!text::is_valid_utf8(input.detail)) {
    return std::unexpected(audit_failure(fmt::format("the text of node {} is not valid UTF-8", input.node_id)));
  }
  // Annotations enter the same digest as the detail, so each one has to pass before the digest is
  // computed.
  for (const auto& draft : drafts) {
    for (const auto& annotation : draft.annotations) {
      if (!text::is_valid_utf8(annotation)) {
        return std::unexpected(
            audit_failure(fmt::format("an annotation of node {} is not valid UTF-8", input.node_id)));
      }
    }
  }

  // Compares the complete stored string, including its prefix.
  if (interaction_input_digest(input.detail, drafts) != input.input_digest) {
    return std::unexpected(GraphError::internal(digest_mismatch));
  }
  return {};
}

}  // namespace

GraphResult<void> audit::check_foreign_keys(sqlite::Session& session) {
  auto statement = session.prepare("PRAGMA foreign_key_check");
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(row.error()));
  if (!*row) return {};
  auto table = column<std::string>(**row, "table");
  if (!table) return std::unexpected(std::move(table.error()));
  // NULL for a table without row ids.
  auto row_id = column<std::optional<std::int64_t>>(**row, "rowid");
  if (!row_id) return std::unexpected(std::move(row_id.error()));
  auto parent = column<std::string>(**row, "parent");
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto constraint = column<std::int64_t>(**row, "fkid");
  if (!constraint) return std::unexpected(std::move(constraint.error()));
  return std::unexpected(GraphError::internal(
      fmt::format("graph migration left an invalid foreign key: table={} row={} parent={} constraint={}", *table,
                  *row_id ? std::to_string(**row_id) : std::string("NULL"), *parent, *constraint)));
}

// Loads all candidates before auditing, so the listing statement is finished when the queries for
// each input run. With no candidates it succeeds.
GraphResult<void> audit::legacy_interaction_input_digests(sqlite::Session& session) {
  auto inputs = stored_inputs(session);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  for (const auto& input : *inputs) {
    if (auto audited = audit_input(session, input); !audited) return audited;
  }
  return {};
}

}  // namespace vostrek::graph::storage
