/*
 * Derives, stores and checks the grants of a completion, using rows in the session's database.
 * prepare builds the list once, from the leased action, then the context targets, then the input
 * sources, and stores it as JSON text. read parses that text back, and granted consults it only
 * when contracts::read yields no contract. check_target and active_native ask about the present
 * state of the graph, which granted does not look at, so a positive answer from granted says
 * nothing about either.
 */
#include "graph/storage/sqlite/permissions.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/errors.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/json/record.h"

namespace vostrek::graph::storage::permissions {

namespace {

// The first column of every row, in order.
GraphResult<std::vector<std::int64_t>> ids(sqlite::Session& session, std::string_view sql, std::int64_t id) {
  // Failures to start the query and failures while collecting rows both become storage errors. The
  // numbers come back raw, so callers test their range before making ids of them.
  auto statement = session.query(sql, id);
  if (!statement) return std::unexpected(storage_error(statement.error()));
  return storage_result(statement->collect([](const sqlite::Row& row) { return row.get<std::int64_t>(0); }));
}

// EXISTS yields a row even for an unknown node, so a missing node, one not accepted, one without
// an owner and one in an imported thread all read as false alike.
constexpr std::string_view attached_node_sql =
    "SELECT EXISTS(SELECT 1 FROM nodes n WHERE n.id=?1 AND n.state='accepted' AND n.owner_interaction_id IS NOT NULL "
    "AND NOT EXISTS(SELECT 1 FROM graph_imports i WHERE i.thread_id=n.thread_id))";

// Active and native: a completion of an imported conversation is never
// authorised, whatever its record says.
constexpr std::string_view active_native_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_states s JOIN nodes n ON n.id=s.interaction_node_id "
    "WHERE s.interaction_node_id=?1 AND s.lifecycle='active' "
    "AND NOT EXISTS(SELECT 1 FROM graph_imports i WHERE i.thread_id=n.thread_id))";

// Targets in imported threads are left out silently rather than failing the query. The position
// order carries over into the stored grant list.
constexpr std::string_view context_targets_sql =
    "SELECT context.target_node_id FROM interaction_context_actions context JOIN nodes target "
    "ON target.id=context.target_node_id WHERE context.interaction_node_id=?1 AND NOT EXISTS(SELECT 1 FROM "
    "graph_imports imported WHERE imported.thread_id=target.thread_id) ORDER BY context.position";

// DISTINCT is needed because one source may feed several children of the same parent. Unlike the
// context query, this one also demands an accepted node.
constexpr std::string_view input_sources_sql =
    "SELECT DISTINCT input.source_node_id FROM interaction_input_children input JOIN nodes source "
    "ON source.id=input.source_node_id WHERE input.parent_interaction_node_id=?1 AND source.state='accepted' "
    "AND NOT EXISTS(SELECT 1 FROM graph_imports imported WHERE imported.thread_id=source.thread_id) "
    "ORDER BY input.source_node_id";

// Compares whole permissions, so an InvokeResolve whose action id has the same number as the node
// does not count as a match.
bool lists_node(const std::vector<InteractionPermission>& list, NodeId node) {
  return std::ranges::find(list, InteractionPermission{NavigateAdd{node}}) != list.end();
}

}  // namespace

// No row gives an empty optional, while a row whose text cannot be parsed gives a Forbidden error,
// so callers can tell the two apart.
GraphResult<std::optional<InteractionPermissions>> read(sqlite::Session& session, NodeId interaction) {
  auto description = fetch_scalar<std::string>(
      session, "SELECT description FROM interaction_permissions WHERE interaction_node_id=?1", interaction.value());
  if (!description) return std::unexpected(std::move(description.error()));
  if (!*description) return std::optional<InteractionPermissions>{};
  // The first dereference opens the result, the second the optional row; both were checked above.
  auto parsed = json::read_text<InteractionPermissions>(**description);
  if (!parsed) return std::unexpected(GraphError::forbidden(unsupported_text));
  return std::optional<InteractionPermissions>(std::move(*parsed));
}

GraphResult<void> check_target(sqlite::Session& session, const ReaderScope& reader,
                               const InteractionPermission& permission) {
  // The reader's scope plays no part for an invoke; provenance alone decides.
  if (const auto* resolve = std::get_if<InvokeResolve>(&permission)) {
    return actions::require_native_provenance(session, resolve->action_id);
  }
  // std::get throws on any other alternative, so a new kind of permission needs its own branch
  // before this line.
  const NodeId node = std::get<NavigateAdd>(permission).node_id;
  auto attached = fetch_exists(session, attached_node_sql, node.value());
  if (!attached) return std::unexpected(std::move(attached.error()));
  if (!*attached) return std::unexpected(GraphError::forbidden(not_attached_text));
  // Visibility comes after the attachment test, so an unattached node is refused with
  // not_attached_text whatever the reader may see.
  auto visible = nodes::visible(session, reader, node);
  if (!visible) return std::unexpected(std::move(visible.error()));
  return {};
}

GraphResult<bool> granted(sqlite::Session& session, NodeId interaction, const InteractionPermission& permission) {
  auto contract = contracts::read(session, interaction);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // A contract is final: if its authorities lack the permission the answer is false, even when the
  // stored record would permit it.
  if (*contract) return std::ranges::find((*contract)->authorities, permission) != (*contract)->authorities.end();
  auto recorded = read(session, interaction);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // The short circuit makes a missing record mean no grant and guards the dereference.
  return *recorded && permits(**recorded, permission);
}

// A completion without a state row gives false, not an error.
GraphResult<bool> active_native(sqlite::Session& session, NodeId interaction) {
  return fetch_exists(session, active_native_sql, interaction.value());
}

// Reads the flag for the overload below and drops the record it returns, keeping only success or
// failure.
GraphResult<void> prepare(sqlite::Session& session, NodeId interaction) {
  auto initialised = fetch_exists(
      session, "SELECT EXISTS(SELECT 1 FROM completion_states WHERE interaction_node_id=?1)", interaction.value());
  if (!initialised) return std::unexpected(std::move(initialised.error()));
  auto prepared = prepare(session, interaction, *initialised);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return {};
}

GraphResult<std::optional<InteractionPermissions>> prepare(sqlite::Session& session, NodeId interaction,
                                                           bool initialised) {
  // Leaves before any read or write, so a completion that is already initialised keeps the record
  // it has.
  if (initialised) return std::optional<InteractionPermissions>{};

  // A missing configuration row is an error and is not taken as disabled.
  auto enabled = fetch_scalar<bool>(session, "SELECT enabled FROM interaction_permission_config WHERE singleton=1");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (!*enabled) {
    return std::unexpected(storage_error(sqlite::SqliteError::column("interaction_permission_config has no row")));
  }

  std::vector<InteractionPermission> list;
  // Three layers are opened in turn: the query result, the row, and the nullable column. No row is
  // an error, whereas a NULL lease just means that no InvokeResolve is added.
  auto lease = fetch_scalar<std::optional<std::int64_t>>(session, "SELECT leased_action_id FROM nodes WHERE id=?1",
                                                         interaction.value());
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (!*lease) return std::unexpected(storage_error(sqlite::SqliteError::column("interaction node row is missing")));
  if (const auto& leased = **lease) {
    if (*leased < 1) return std::unexpected(GraphError::internal("Invalid invocation identity"));
    const ActionId action = ActionId::unchecked(*leased);
    // A leased action that fails this test aborts the whole preparation, unlike imported context
    // targets, which are merely skipped.
    if (auto native = actions::require_native_provenance(session, action); !native) {
      return std::unexpected(std::move(native.error()));
    }
    list.emplace_back(InvokeResolve{action});
  }

  auto targets = ids(session, context_targets_sql, interaction.value());
  if (!targets) return std::unexpected(std::move(targets.error()));
  for (std::int64_t target : *targets) {
    if (target < 1) return std::unexpected(GraphError::internal("Invalid context identity"));
    // One context per target and interaction, so no repeats to drop here.
    list.emplace_back(NavigateAdd{NodeId::unchecked(target)});
  }

  auto sources = ids(session, input_sources_sql, interaction.value());
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (std::int64_t source : *sources) {
    if (source < 1) return std::unexpected(GraphError::internal("Invalid input source identity"));
    const NodeId node = NodeId::unchecked(source);
    // A source may already be listed as a context target. With targets 9 and 4 and sources 4 and
    // 6, the navigation grants are 9, 4, 6.
    if (!lists_node(list, node)) list.emplace_back(NavigateAdd{node});
  }

  // The list is kept even when disabled, so the record shows what would be granted.
  InteractionPermissions record = InteractionPermissionsV2{.enabled = **enabled, .permissions = std::move(list)};
  // No columns are named, so the values bind by table order: the interaction id first, then the
  // text. The record is serialised here, before it is moved into the return value.
  auto inserted = execute(session, "INSERT INTO interaction_permissions VALUES(?1,?2)", interaction.value(),
                          json::write_text(record));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return std::optional<InteractionPermissions>(std::move(record));
}

}  // namespace vostrek::graph::storage::permissions
