/*
 * Seals what a completion was asked into a stored contract and later proves that contract against
 * the database. Sealing gathers the node text, contexts, answers, invocation references and
 * permissions, builds the contract and inserts its JSON. Reading takes the digest marker from the
 * completion state and the JSON from the contract table, then compares the contract with values
 * rebuilt from the same tables. Both directions share the same conversion functions, so their
 * results can be compared directly. Sealing does not set the marker: until the state carries the
 * digest, a read refuses the contract.
 */
#include "graph/storage/sqlite/contracts.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/permissions.h"
#include "support/json/record.h"

namespace vostrek::graph::storage::contracts {

namespace {

// Holds the raw columns of one durable invocation; the member names in read must match the columns
// selected in invocation_references.
struct InvocationReferenceRow {
  std::int64_t id = 0;
  std::int64_t source_completion_id = 0;
  std::int64_t source_action_id = 0;
  std::int64_t parent_node_id = 0;
  std::string action_snapshot;

  static std::expected<InvocationReferenceRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(InvocationReferenceRow{
        .id = in.get<std::int64_t>("id"),
        .source_completion_id = in.get<std::int64_t>("source_completion_id"),
        .source_action_id = in.get<std::int64_t>("source_action_id"),
        .parent_node_id = in.get<std::int64_t>("parent_node_id"),
        .action_snapshot = in.get<std::string>("action_snapshot"),
    });
  }
};

// Refuses source, action and parent ids below 1 with an Internal error that names the bad column,
// and does the same for a snapshot that is not readable JSON.
GraphResult<CompletionInvocationReference> reference_from_row(InvocationReferenceRow row) {
  if (row.source_completion_id <= 0) return std::unexpected(GraphError::internal("Invalid invocation source"));
  if (row.source_action_id <= 0) return std::unexpected(GraphError::internal("Invalid invocation action"));
  if (row.parent_node_id <= 0) return std::unexpected(GraphError::internal("Invalid invocation parent"));
  auto snapshot = json::read_text<nlohmann::json>(row.action_snapshot);
  if (!snapshot) return std::unexpected(GraphError::internal(snapshot.error().with_path()));
  // The unchecked constructors rely on the three tests above; invocation_id is passed on as
  // stored.
  return CompletionInvocationReference{.invocation_id = row.id,
                                       .source_completion_id = NodeId::unchecked(row.source_completion_id),
                                       .source_action_id = ActionId::unchecked(row.source_action_id),
                                       .parent_node_id = NodeId::unchecked(row.parent_node_id),
                                       .action_snapshot = std::move(*snapshot)};
}

GraphError forbidden(std::string_view text) { return GraphError::forbidden(text); }

constexpr std::string_view exists_state_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_states WHERE interaction_node_id=?1)";

// Proves everything of the stored contract that the store can rebuild.
GraphResult<void> prove_input(sqlite::Session& session, NodeId interaction, const CompletionContract& contract) {
  // The outer check catches a failed query, the inner one a missing node row, which is reported as
  // a storage error and not as a mismatch.
  auto detail = fetch_scalar<std::string>(session, "SELECT detail FROM nodes WHERE id=?1", interaction.value());
  if (!detail) return std::unexpected(std::move(detail.error()));
  if (!*detail) {
    return std::unexpected(storage_error(sqlite::SqliteError::column("interaction node row is missing")));
  }
  // A contract only ever vouches for an accepted top-level interaction.
  auto scope = nodes::interaction_scope(session, interaction);
  if (!scope) return std::unexpected(std::move(scope.error()));

  auto contexts = contexts::actions(session, interaction);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  auto children = input_children::children(session, interaction);
  if (!children) return std::unexpected(std::move(children.error()));
  // The lists are compared in order, so a changed annotation, a missing answer or two swapped
  // contexts are enough to refuse the contract.
  if (contract.input.text != **detail || contract.input.context != contract_contexts(*contexts) ||
      contract.input.answers != contract_answers(*children)) {
    return std::unexpected(forbidden(input_mismatch_text));
  }

  // A durable invocation that is added for this interaction after sealing makes the lists differ,
  // and the contract is then refused.
  auto references = invocation_references(session, interaction);
  if (!references) return std::unexpected(std::move(references.error()));
  if (contract.input.invocation_references != *references) return std::unexpected(forbidden(input_mismatch_text));
  return {};
}

}  // namespace

// Keeps the node id and annotations and leaves out the source completion and layer, so those two
// are not covered by the contract. Sealing and proving both call this; a change in what it copies
// makes contracts already stored fail the comparison.
std::vector<CompletionContractContext> contract_contexts(const std::vector<InteractionContextAction>& contexts) {
  std::vector<CompletionContractContext> out;
  out.reserve(contexts.size());
  for (const auto& context : contexts) {
    out.push_back(CompletionContractContext{.node_id = context.target.node_id, .annotations = context.annotations});
  }
  return out;
}

// Takes the action id from the child's occurrence and its action as the question. Like
// contract_contexts it serves both sealing and proving, and it keeps the order of the children.
std::vector<CompletionContractAnswer> contract_answers(const std::vector<InteractionInputChild>& children) {
  std::vector<CompletionContractAnswer> out;
  out.reserve(children.size());
  for (const auto& child : children) {
    out.push_back(CompletionContractAnswer{.source_node_id = child.source_node_id,
                                           .source_action_id = child.occurrence.action_id,
                                           .question = child.action,
                                           .value = child.value});
  }
  return out;
}

// Returns an empty optional, without an error, for a completion that has neither marker nor
// contract. When both exist, the text is parsed, validated, matched to this interaction and
// marker, and then proved against the store; a failure at one step stops the rest.
GraphResult<std::optional<CompletionContract>> read(sqlite::Session& session, NodeId interaction) {
  // The result nests two optionals: the outer one is empty without a state row, the inner one when
  // the column is NULL.
  auto marker = fetch_scalar<std::optional<std::string>>(
      session, "SELECT completion_contract_digest FROM completion_states WHERE interaction_node_id=?1",
      interaction.value());
  if (!marker) return std::unexpected(std::move(marker.error()));
  // No state row and a NULL marker both mean "no digest".
  std::optional<std::string> digest = *marker ? std::move(**marker) : std::nullopt;

  auto description = fetch_scalar<std::string>(
      session, "SELECT description FROM completion_contracts WHERE interaction_node_id=?1", interaction.value());
  if (!description) return std::unexpected(std::move(description.error()));

  if (!digest && !*description) return std::optional<CompletionContract>{};
  // One half without the other is refused. This is also the state between sealing and marking, so
  // the marker has to be written before the contract is read.
  if (!digest || !*description) return std::unexpected(forbidden(missing_contract_text));

  auto contract = parse_stored_contract(**description);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto valid = contract->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // A contract sealed for node 5 but stored under node 6 fails the first test; one whose digest
  // differs from the state's marker fails the second.
  if (contract->interaction_node_id != interaction || contract->digest != *digest) {
    return std::unexpected(forbidden(identity_mismatch_text));
  }
  if (auto proved = prove_input(session, interaction, *contract); !proved) {
    return std::unexpected(std::move(proved.error()));
  }
  return std::optional<CompletionContract>(std::move(*contract));
}

GraphResult<std::vector<CompletionInvocationReference>> invocation_references(sqlite::Session& session,
                                                                              NodeId interaction) {
  // The fixed order by id matters because the sealed list is later compared element by element
  // with a fresh one.
  auto rows = fetch_rows<InvocationReferenceRow>(
      session,
      "SELECT id,source_completion_id,source_action_id,parent_node_id,action_snapshot FROM durable_invocations "
      "WHERE child_interaction_node_id=?1 ORDER BY id",
      interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), reference_from_row);
}

namespace {

// Seals and stores the contract of a new completion whose permission record
// is `recorded` (read from the store when null); its digest.
GraphResult<std::string> seal_new(sqlite::Session& session, const ReaderScope& scope,
                                  const std::optional<InteractionPermissions>* recorded);

}  // namespace

// Looks up for itself whether the completion has a state, and lets seal_new read the permissions.
// An existing completion without marker and contract passes and is not sealed afterwards. The
// digest is not returned, so the caller has to copy it to the state from the stored contract.
GraphResult<void> prepare(sqlite::Session& session, const ReaderScope& scope) {
  const NodeId interaction = scope.interaction;
  auto exists = fetch_scalar<bool>(session, exists_state_sql, interaction.value());
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (exists->value_or(false)) {
    // An existing completion keeps its contract; it only has to hold.
    auto stored = read(session, interaction);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  }
  auto sealed = seal_new(session, scope, nullptr);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return {};
}

// Saves the lookups of the other overload: the caller says whether the state exists and hands over
// the permission record. The digest it returns can go straight into the new state row; an empty
// optional means that nothing was sealed.
GraphResult<std::optional<std::string>> prepare(sqlite::Session& session, const ReaderScope& scope, bool initialised,
                                                const std::optional<InteractionPermissions>& recorded) {
  if (initialised) {
    auto stored = read(session, scope.interaction);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::optional<std::string>{};
  }
  // The address is never null, even for an empty record, so seal_new takes "no record" as the
  // answer and does not query for one.
  auto sealed = seal_new(session, scope, &recorded);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return std::optional<std::string>(std::move(*sealed));
}

namespace {

// Reads the inputs, works out the permissions to grant, seals, then inserts. The node must be
// visible in the scope, and a failure before the insert leaves the store unchanged.
GraphResult<std::string> seal_new(sqlite::Session& session, const ReaderScope& scope,
                                  const std::optional<InteractionPermissions>* recorded) {
  const NodeId interaction = scope.interaction;
  auto node = nodes::visible(session, scope, interaction);
  if (!node) return std::unexpected(std::move(node.error()));
  auto contexts = contexts::actions(session, interaction);
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  auto children = input_children::children(session, interaction);
  if (!children) return std::unexpected(std::move(children.error()));
  // Declared outside the branch because `recorded` may point at it until the permissions have been
  // copied.
  std::optional<InteractionPermissions> stored_record;
  if (recorded == nullptr) {
    auto read_record = permissions::read(session, interaction);
    if (!read_record) return std::unexpected(std::move(read_record.error()));
    stored_record = std::move(*read_record);
    recorded = &stored_record;
  }
  auto references = invocation_references(session, interaction);
  if (!references) return std::unexpected(std::move(references.error()));

  // Only an enabled record grants anything; the invoking parents are always
  // granted so that the child can answer them.
  std::vector<InteractionPermission> authorities;
  // An absent or disabled record leaves the list empty, so the invoking parents added below are
  // then the sole permissions.
  if (*recorded) {
    std::visit(
        [&](const auto& description) {
          if (description.enabled) authorities = description.permissions;
        },
        **recorded);
  }
  // Must run before the references are moved into the input. The search prevents repeats: with a
  // permission for parent 7 present and references to parents 7, 9 and 9, a single entry for 9 is
  // added.
  for (const auto& reference : *references) {
    const InteractionPermission parent = NavigateAdd{reference.parent_node_id};
    if (std::ranges::find(authorities, parent) == authorities.end()) authorities.push_back(parent);
  }

  CompletionContractInput input{.text = node->detail,
                                .context = contract_contexts(*contexts),
                                .answers = contract_answers(*children),
                                .invocation_references = std::move(*references)};
  auto sealed =
      CompletionContract::seal(CompletionContract::build(interaction, std::move(input), std::move(authorities)));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::string description = json::write_text(*sealed);
  // Stores the text of the sealed contract, digest included, since
  // completion_states::mark_contract_digest takes the digest out of this JSON.
  auto inserted = execute(session, "INSERT INTO completion_contracts(interaction_node_id,description) VALUES (?1,?2)",
                          interaction.value(), description);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The explicit move is needed because a member of a local is not moved on return by itself; the
  // JSON text has been written by then, so the contract no longer needs its digest.
  return std::move(sealed->digest);
}

}  // namespace

}  // namespace vostrek::graph::storage::contracts
