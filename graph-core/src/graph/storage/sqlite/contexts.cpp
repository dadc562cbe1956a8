/*
 * Stores the nodes a user attached to an interaction and reads them back. Writing checks the whole
 * list of drafts first, then gives each context an accepted action row, a link row holding its
 * target and position, and one row per annotation. Reading joins the action and link rows in
 * position order and refuses a list with gaps. The input assembly builds on that read and adds the
 * target nodes, contract, permissions and submitted inputs. The insert and list statements must
 * agree on the fixed column values, since the list filters on what the insert wrote.
 */
#include "graph/storage/sqlite/contexts.h"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/contracts.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/permissions.h"
#include "support/text/white_space.h"

namespace vostrek::graph::storage {

namespace {

// One text answers every way the occurrence query can say no, so the caller learns that the target
// was refused but not which condition failed.
constexpr std::string_view occurrence_message =
    "Context must identify an accepted node occurrence in the exact visible accepted source completion.";

// ?1 source interaction, ?2 source layer, ?3 target node, ?4 reader's
// project or NULL, ?5 reader's thread. UNION drops repeated layers, so a
// cycle of navigate actions ends.
constexpr std::string_view occurrence_sql =
    "WITH RECURSIVE reachable(layer_id) AS ("
    "SELECT a.target_layer_id FROM completions c JOIN actions a ON a.id=c.root_action_id "
    "WHERE c.interaction_node_id=?1 AND a.kind='navigate' AND a.state='accepted' AND a.target_layer_id IS NOT NULL "
    "UNION "
    "SELECT cr.current_layer_id FROM current_revisions cr WHERE cr.interaction_node_id=?1 "
    "AND cr.transition IN ('advance','return') AND cr.current_layer_id IS NOT NULL "
    "UNION "
    "SELECT a.target_layer_id FROM reachable r JOIN layer_actions la ON la.layer_id=r.layer_id "
    "JOIN actions a ON a.id=la.action_id "
    "WHERE a.kind='navigate' AND a.state='accepted' AND a.target_layer_id IS NOT NULL) "
    "SELECT EXISTS(SELECT 1 FROM nodes s JOIN layers l ON l.id=?2 JOIN layer_nodes ln ON ln.layer_id=l.id "
    "AND ln.node_id=?3 JOIN nodes t ON t.id=ln.node_id "
    "WHERE s.id=?1 AND s.kind='user-interaction' AND s.state='accepted' AND s.owner_interaction_id IS NULL "
    "AND l.state='accepted' AND l.id IN (SELECT layer_id FROM reachable) AND t.state='accepted' "
    "AND ((?4 IS NOT NULL AND s.project_id=?4 AND t.project_id=?4) "
    "OR (?4 IS NULL AND s.project_id IS NULL AND s.thread_id=?5 AND t.project_id IS NULL AND t.thread_id=?5))) "
    "AS valid";

// ?3 fills both the source node and the owner, and the row starts out accepted. list_sql filters
// on exactly these values and on the type, so a change to one statement needs the same change in
// the other, or stored contexts drop out of the list.
constexpr std::string_view insert_action_sql =
    "INSERT INTO actions(project_id,thread_id,source_node_id,source_layer_id,kind,relation,label,variant,icon,"
    "description,target_layer_id,interaction_text,state,owner_interaction_id,client_key,type_id) "
    "VALUES (?1,?2,?3,NULL,'invoke',NULL,'','pill',NULL,NULL,NULL,NULL,'accepted',?3,?4,'interaction.context')";

constexpr std::string_view insert_context_sql =
    "INSERT INTO interaction_context_actions(action_id,interaction_node_id,target_node_id,"
    "source_interaction_node_id,source_layer_id,position) VALUES (?1,?2,?3,?4,?5,?6)";

constexpr std::string_view insert_annotation_sql =
    "INSERT INTO interaction_context_annotations(action_id,position,text) VALUES (?1,?2,?3)";

// NULL positions sort first in SQLite, so a row without a position turns up at index 0, where
// context_from_row refuses it.
constexpr std::string_view list_sql =
    "SELECT c.action_id,a.source_node_id,c.target_node_id,c.source_interaction_node_id,c.source_layer_id,"
    "c.position FROM interaction_context_actions c JOIN actions a ON a.id=c.action_id "
    "WHERE c.interaction_node_id=?1 AND a.source_node_id=?1 AND a.owner_interaction_id=?1 "
    "AND a.type_id='interaction.context' AND a.state='accepted' ORDER BY c.position";

constexpr std::string_view annotations_sql =
    "SELECT text FROM interaction_context_annotations WHERE action_id=?1 ORDER BY position";

// Yields no row when the completion has no state yet, which interaction_input treats like a NULL
// digest.
constexpr std::string_view contract_status_sql =
    "SELECT completion_contract_digest IS NOT NULL FROM completion_states WHERE interaction_node_id=?1";

struct AnnotationRow {
  std::string text;

  static std::expected<AnnotationRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(AnnotationRow{.text = in.get<std::string>("text")});
  }
};

// SQLite integers are signed 64-bit, while a size_t can be larger; the range test keeps the cast
// below from turning a huge index into a negative position. `text` becomes the Internal error's
// message.
GraphResult<std::int64_t> sqlite_position(std::size_t position, std::string_view text) {
  if (position > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(GraphError::internal(text));
  }
  return static_cast<std::int64_t>(position);
}

// Finishes the checks of one draft before it starts the next, so the error returned belongs to the
// first bad draft. The function writes nothing, which lets insert_all refuse a list before its
// first insert.
GraphResult<void> validate_drafts(sqlite::Session& session, const ReaderScope& scope,
                                  std::span<const InteractionContextDraft> contexts) {
  std::set<NodeId> targets;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto& context = contexts[i];
    // Compares node ids alone, so the same node reached through two different layers still counts
    // as a repeat. With targets 12, 15 and 12 the third insert into the set fails and the path is
    // contexts[2].target.nodeId.
    if (!targets.insert(context.target.node_id).second) {
      return std::unexpected(GraphError::validation("duplicate_context_target",
                                                    fmt::format("contexts[{}].target.nodeId", i),
                                                    "An interaction can attach each target node only once."));
    }
    // A draft without annotations passes, since the loop then has nothing to test; an annotation
    // that is present must hold some visible text.
    for (std::size_t j = 0; j < context.annotations.size(); ++j) {
      if (text::is_blank(context.annotations[j])) {
        return std::unexpected(GraphError::validation("empty_context_annotation",
                                                      fmt::format("contexts[{}].annotations[{}]", i, j),
                                                      "Context annotations must contain non-whitespace text."));
      }
    }
    // The parameter `contexts` does not hide the namespace here, because name lookup before `::`
    // ignores variables.
    auto occurrence =
        contexts::validate_occurrence(session, scope, fmt::format("contexts[{}].target", i), context.target);
    if (!occurrence) return occurrence;
  }
  return {};
}

// Writes the action first because the link and annotation rows carry its id. The result is built
// from the draft and the new id, not read back from the store. An error part way leaves the rows
// written so far to the caller's transaction.
GraphResult<InteractionContextAction> store_context(sqlite::Session& session, const ReaderScope& scope,
                                                    std::size_t index, const InteractionContextDraft& context) {
  auto position = sqlite_position(index, "context position exceeds SQLite range");
  if (!position) return std::unexpected(std::move(position.error()));
  // The client key is derived from the index, so the contexts of one interaction get distinct
  // keys.
  auto inserted = execute(session, insert_action_sql, bind_value(scope.project), scope.thread.value(),
                          scope.interaction.value(), contexts::client_key(index));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must be read before the next insert on this connection, which would replace the rowid of the
  // action with its own.
  auto id = contexts::valid_action_id(session.last_insert_rowid());
  if (!id) return std::unexpected(std::move(id.error()));

  auto linked =
      execute(session, insert_context_sql, id->value(), scope.interaction.value(), context.target.node_id.value(),
              context.target.source_interaction_node_id.value(), context.target.source_layer_id.value(), *position);
  if (!linked) return std::unexpected(std::move(linked.error()));

  // The index in the draft becomes the stored position, and annotations_sql sorts by it, so the
  // texts come back in the order the user gave them.
  for (std::size_t j = 0; j < context.annotations.size(); ++j) {
    auto annotation_position = sqlite_position(j, "context annotation position exceeds SQLite range");
    if (!annotation_position) return std::unexpected(std::move(annotation_position.error()));
    auto annotated = execute(session, insert_annotation_sql, id->value(), *annotation_position, context.annotations[j]);
    if (!annotated) return std::unexpected(std::move(annotated.error()));
  }
  return InteractionContextAction{.id = *id,
                                  .type = std::string(interaction_context_type),
                                  .source_node_id = scope.interaction,
                                  .target = context.target,
                                  .annotations = context.annotations,
                                  .state = RecordState::accepted};
}

// Turns one listed row into a context, with a second query for its annotations. One invalid id or
// position fails the conversion rather than giving a partial context.
GraphResult<InteractionContextAction> context_from_row(sqlite::Session& session, const ContextRow& row,
                                                       std::size_t index) {
  // The sign is tested before the cast, since a negative value would become a huge unsigned one.
  // Stored positions 0 and 2 fail at index 1 because 2 is not 1, and positions 0 and 0 fail there
  // as well, so both gaps and repeats are caught.
  if (!row.position || *row.position < 0 || static_cast<std::uint64_t>(*row.position) != index) {
    return std::unexpected(GraphError::internal("stored interaction context positions are not contiguous"));
  }
  auto id = contexts::valid_action_id(row.action_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto annotations = fetch_rows<AnnotationRow>(session, annotations_sql, id->value());
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  auto source = contexts::valid_node_id(row.source_node_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = contexts::valid_node_id(row.target_node_id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto source_interaction = contexts::valid_node_id(row.source_interaction_node_id);
  if (!source_interaction) return std::unexpected(std::move(source_interaction.error()));
  auto layer = stored_id<LayerId>(row.source_layer_id);
  if (!layer) return std::unexpected(std::move(layer.error()));

  // The state can be set to accepted without reading it, because list_sql selects accepted actions
  // only.
  InteractionContextAction context{
      .id = *id,
      .type = std::string(interaction_context_type),
      .source_node_id = *source,
      .target = {.node_id = *target, .source_interaction_node_id = *source_interaction, .source_layer_id = *layer},
      .annotations = {},
      .state = RecordState::accepted};
  context.annotations.reserve(annotations->size());
  for (auto& annotation : *annotations) context.annotations.push_back(std::move(annotation.text));
  return context;
}

}  // namespace

GraphResult<NodeId> contexts::valid_node_id(std::int64_t value) { return stored_id<NodeId>(value); }

GraphResult<ActionId> contexts::valid_action_id(std::int64_t value) { return stored_id<ActionId>(value); }

// Position 3 gives a NUL byte followed by "interaction.context:3". The NUL is put in by length and
// the rest appended, because a literal that began with NUL would be taken as an empty C string.
std::string contexts::client_key(std::size_t position) {
  std::string key(1, '\0');
  key += "interaction.context:";
  key += std::to_string(position);
  return key;
}

// The names must match the result columns of list_sql. Ids are taken as raw integers here and
// checked later in context_from_row, and a NULL position is let through to be refused there.
std::expected<ContextRow, sqlite::SqliteError> ContextRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(ContextRow{.action_id = in.get<std::int64_t>("action_id"),
                              .source_node_id = in.get<std::int64_t>("source_node_id"),
                              .target_node_id = in.get<std::int64_t>("target_node_id"),
                              .source_interaction_node_id = in.get<std::int64_t>("source_interaction_node_id"),
                              .source_layer_id = in.get<std::int64_t>("source_layer_id"),
                              .position = in.get<std::optional<std::int64_t>>("position")});
}

// Two passes keep the checks apart from the writes: a bad last draft is found before the first one
// is stored. An empty list writes nothing and returns an empty vector.
GraphResult<std::vector<InteractionContextAction>> contexts::insert_all(
    sqlite::Session& session, const ReaderScope& scope, std::span<const InteractionContextDraft> contexts) {
  auto valid = validate_drafts(session, scope, contexts);
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::vector<InteractionContextAction> stored;
  stored.reserve(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    auto context = store_context(session, scope, i, contexts[i]);
    if (!context) return std::unexpected(std::move(context.error()));
    stored.push_back(std::move(*context));
  }
  return stored;
}

// The query collects the layers the source completion could reach, then asks whether the target
// sits in the named one. If the root action leads to layer 4 and an accepted navigate action on
// layer 4 leads to 9, the set is 4 and 9, and a target in layer 7 is refused. For a reader with a
// project, source and target must both be in that project and the thread is not compared; without
// one, both must have no project and share the reader's thread.
GraphResult<void> contexts::validate_occurrence(sqlite::Session& session, const ReaderScope& scope,
                                                std::string_view path, const InteractionContextTarget& target) {
  auto valid = fetch_scalar<bool>(session, occurrence_sql, target.source_interaction_node_id.value(),
                                  target.source_layer_id.value(), target.node_id.value(), bind_value(scope.project),
                                  scope.thread.value());
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!valid->value_or(false)) {
    return std::unexpected(GraphError::validation("invalid_context_occurrence", path, occurrence_message));
  }
  return {};
}

GraphResult<std::vector<InteractionContextAction>> contexts::actions(sqlite::Session& session, NodeId interaction) {
  auto rows = fetch_rows<ContextRow>(session, list_sql, interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<InteractionContextAction> contexts;
  contexts.reserve(rows->size());
  // The row number serves as the expected position, which is how the check for contiguous
  // positions works.
  for (std::size_t k = 0; k < rows->size(); ++k) {
    auto context = context_from_row(session, (*rows)[k], k);
    if (!context) return std::unexpected(std::move(context.error()));
    contexts.push_back(std::move(*context));
  }
  return contexts;
}

// Reads the parts one after another and returns the first error, so the result is either complete
// or absent. The visibility check comes first, so nothing else is read for an interaction outside
// the reader's scope.
GraphResult<InteractionInput> contexts::interaction_input(sqlite::Session& session, const ReaderScope& reader) {
  auto interaction = nodes::visible(session, reader, reader.interaction);
  if (!interaction) return std::unexpected(std::move(interaction.error()));

  auto stored = actions(session, reader.interaction);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<InteractionContext> contexts;
  contexts.reserve(stored->size());
  for (auto& context : *stored) {
    // Checks the target again under the reader, and a target that is not visible fails the whole
    // read instead of being left out.
    auto target = nodes::visible(session, reader, context.target.node_id);
    if (!target) return std::unexpected(std::move(target.error()));
    contexts.push_back(InteractionContext{.type = std::string(interaction_context_type),
                                          .target_node = InteractionInputNode::from(std::move(*target)),
                                          .annotations = std::move(context.annotations)});
  }

  auto contract = contracts::read(session, reader.interaction);
  if (!contract) return std::unexpected(std::move(contract.error()));
  // A contract that is present has passed contracts::read by now, so this adds just the status
  // flag; a completion without a state row counts as not sealed.
  auto sealed = fetch_scalar<bool>(session, contract_status_sql, reader.interaction.value());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto permissions = permissions::read(session, reader.interaction);
  if (!permissions) return std::unexpected(std::move(permissions.error()));
  auto submitted = input_children::normalized(session, reader.interaction);
  if (!submitted) return std::unexpected(std::move(submitted.error()));

  return InteractionInput::assemble(std::move(*interaction), std::move(*contract), sealed->value_or(false),
                                    std::move(*permissions), std::move(contexts), std::move(*submitted));
}

}  // namespace vostrek::graph::storage
