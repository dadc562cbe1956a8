/*
 * Reads action records, writes their drafts, and checks and carries out the resolution of an
 * invoke. The record reads append their conditions to one shared projection over action_records;
 * ActionRow::read picks the columns by name and ActionRecord::try_from turns them into checked
 * types. Writes go to the base tables instead: insert_draft creates the row, and its id then keys
 * the payload and binding rows. For a lease, validate_unresolved_lease checks the action and
 * resolve_leased_invoke fills its target, repeating the decisive conditions in its UPDATE. No
 * transaction is opened here, so steps that must stand or fall together need the caller's.
 */
#include "graph/storage/sqlite/actions.h"

#include <fmt/format.h>

#include "graph/model/record_state.h"
#include "support/json/record.h"

namespace vostrek::graph::storage {

namespace actions {

GraphResult<ActionId> valid_action_id(std::int64_t value) { return stored_id<ActionId>(value); }
GraphResult<LayerId> valid_layer_id(std::int64_t value) { return stored_id<LayerId>(value); }

// Ends at FROM without a WHERE so that a read can append a join or conditions. It must keep
// starting with "SELECT id,": AcceptedLayers cuts that prefix off to add scope columns, and reads
// nothing ahead when it is missing. The two conversion columns hold only while the action is an
// accepted expand navigation whose target equals the recorded one. Input ids merge native and
// imported bindings by position; json_group_array over no rows gives [] and not NULL, so the
// column can be read as a plain string. An imported layer's client key wins over the layer's own.
const std::string projection = R"sql(SELECT id,
 (SELECT t.interaction_node_id FROM invoke_resolution_transitions t
   WHERE t.action_id=action_records.id AND t.target_layer_id=action_records.target_layer_id
     AND action_records.state='accepted' AND action_records.kind='navigate' AND action_records.relation='expand')
   AS resolved_invoke_interaction_id,
 EXISTS(SELECT 1 FROM imported_action_conversions c
   WHERE c.action_id=action_records.id AND c.target_layer_id=action_records.target_layer_id
     AND action_records.state='accepted' AND action_records.kind='navigate' AND action_records.relation='expand'
     AND action_records.interaction_text IS NULL) AS converted_from_invoke,
 client_key,source_node_id,source_layer_id,
 (SELECT COALESCE((SELECT k.client_key FROM imported_layer_client_keys k WHERE k.layer_id=l.id),l.client_key)
   FROM layers l WHERE l.id=action_records.source_layer_id) AS source_layer_client_key,
 kind,relation,label,variant,icon,description,target_layer_id,interaction_text,
 (SELECT json_group_array(b.input_action_id) FROM
   (SELECT input_action_id,position FROM invoke_input_bindings WHERE invoke_action_id=action_records.id
    UNION ALL
    SELECT input_action_id,position FROM imported_invoke_input_bindings WHERE invoke_action_id=action_records.id
    ORDER BY position) b) AS input_action_ids_json,
 reusable,input_control,input_prompt,input_options_json,input_minimum_selections,state
FROM action_records)sql";

}  // namespace actions

namespace {

GraphError issue(std::string_view code, std::string_view path, std::string_view message) {
  return GraphError::validation(code, path, message);
}

// Keeps three outcomes apart: a failed fetch and a row that does not decode are errors, while no
// row is an empty optional. A damaged record is therefore not mistaken for a missing one.
GraphResult<std::optional<ActionRecord>> one_record(GraphResult<std::optional<ActionRow>> row) {
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ActionRecord>{};
  auto record = ActionRecord::try_from(std::move(**row));
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<ActionRecord>(std::move(*record));
}

// Takes the fetch result whole, error included, so that a read can pass fetch_rows straight in and
// have one place turn rows into records.
GraphResult<std::vector<ActionRecord>> all_records(GraphResult<std::vector<ActionRow>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  return convert_all(std::move(*rows), [](ActionRow row) { return ActionRecord::try_from(std::move(row)); });
}

// No relation stays empty so that the column is stored as NULL, which relations_for_owned_target
// passes over with its IS NOT NULL test.
std::optional<std::string_view> relation_text(const std::optional<NavigateRelation>& relation) {
  if (!relation) return std::nullopt;
  return to_string(*relation);
}

// Only invoke actions carry a reuse policy.
std::optional<std::int64_t> reusable_value(const ActionDraft& draft) {
  // Stored as NULL and not 0, so the action reads back with an empty policy, the same as
  // draft_action gives for a kind other than invoke.
  if (draft.kind != ActionKind::invoke) return std::nullopt;
  return draft.reusable ? 1 : 0;
}

constexpr std::string_view live_answer_sql =
    "SELECT EXISTS(SELECT 1 FROM live_answers WHERE completion_id=?1 AND presenting_layer_id=?2 AND action_id=?3)";

// Accepted invokes of the input action's source node bound to it.
constexpr std::string_view bound_invokes_sql =
    "SELECT a.reusable AS reusable,"
    "EXISTS(SELECT 1 FROM durable_invocations d WHERE d.source_action_id=a.id) AS called "
    "FROM invoke_input_bindings b JOIN actions a ON a.id=b.invoke_action_id "
    "WHERE b.input_action_id=?1 AND a.kind='invoke' AND a.state='accepted' AND a.source_node_id=?2";

}  // namespace

// `reusable` is nullable in the table and stays optional here; `called` comes from EXISTS and is
// therefore 0 or 1.
std::expected<BoundInvokeRow, sqlite::SqliteError> BoundInvokeRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(BoundInvokeRow{
      .reusable = in.get<std::optional<std::int64_t>>("reusable"),
      .called = in.get<std::int64_t>("called"),
  });
}

// All three ids must match: an answer to the same action given under another presenting layer, or
// for another completion, does not count.
GraphResult<bool> actions::live_answer_exists(sqlite::Session& session, NodeId completion, LayerId presenting_layer,
                                              ActionId action) {
  auto answered =
      fetch_scalar<bool>(session, live_answer_sql, completion.value(), presenting_layer.value(), action.value());
  if (!answered) return std::unexpected(std::move(answered.error()));
  return answered->value_or(false);
}

// Consults the native bindings alone; the imported ones that the projection merges in are not
// looked at. An invoke that resolve_leased_invoke has converted drops out of this list, because
// its kind is then navigate.
GraphResult<std::vector<BoundInvokeRow>> actions::bound_invokes(sqlite::Session& session, ActionId input_action,
                                                                NodeId source_node) {
  return fetch_rows<BoundInvokeRow>(session, bound_invokes_sql, input_action.value(), source_node.value());
}

// Columns are found by name, so their order in the projection is free but their aliases are not:
// renaming one there without changing it here breaks the reads. Columns that can be NULL are read
// as optionals, while a NULL in one of the others has no value to land in.
std::expected<ActionRow, sqlite::SqliteError> ActionRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  // The braces are evaluated before finish is entered, so every column has been read by the time
  // finish decides between the row and an error.
  return in.finish(ActionRow{
      .id = in.get<std::int64_t>("id"),
      .resolved_invoke_interaction_id = in.get<std::optional<std::int64_t>>("resolved_invoke_interaction_id"),
      .converted_from_invoke = in.get<bool>("converted_from_invoke"),
      .client_key = in.get<std::string>("client_key"),
      .source_node_id = in.get<std::int64_t>("source_node_id"),
      .source_layer_id = in.get<std::optional<std::int64_t>>("source_layer_id"),
      .source_layer_client_key = in.get<std::optional<std::string>>("source_layer_client_key"),
      .kind = in.get<std::string>("kind"),
      .relation = in.get<std::optional<std::string>>("relation"),
      .label = in.get<std::string>("label"),
      .variant = in.get<std::string>("variant"),
      .icon = in.get<std::optional<std::string>>("icon"),
      .description = in.get<std::optional<std::string>>("description"),
      .target_layer_id = in.get<std::optional<std::int64_t>>("target_layer_id"),
      .interaction_text = in.get<std::optional<std::string>>("interaction_text"),
      .input_action_ids_json = in.get<std::string>("input_action_ids_json"),
      .reusable = in.get<std::optional<bool>>("reusable"),
      .input_control = in.get<std::optional<std::string>>("input_control"),
      .input_prompt = in.get<std::optional<std::string>>("input_prompt"),
      .input_options_json = in.get<std::optional<std::string>>("input_options_json"),
      .input_minimum_selections = in.get<std::optional<std::int64_t>>("input_minimum_selections"),
      .state = in.get<std::string>("state"),
  });
}

// Converts the raw row part by part and stops at the first part that does not convert, so a record
// holds no half-checked value. Failures here concern stored data, not a caller's input, which is
// why the ones raised directly are internal errors and not validation issues.
GraphResult<ActionRecord> ActionRecord::try_from(ActionRow row) {
  std::optional<InputAction> question;
  // The payload columns come together or not at all: control, prompt and options are required, the
  // minimum may be absent. Control and prompt without options is refused as partial, and so is a
  // minimum standing alone; four empty columns mean the action has no question.
  bool any_payload = row.input_control || row.input_prompt || row.input_options_json || row.input_minimum_selections;
  if (row.input_control && row.input_prompt && row.input_options_json) {
    auto control = parse_input_control(*row.input_control);
    if (!control) return std::unexpected(std::move(control.error()));
    auto options = json::read_text<std::vector<InputOption>>(*row.input_options_json);
    if (!options) return std::unexpected(GraphError::internal(options.error().with_path()));
    std::optional<std::uint64_t> minimum;
    if (row.input_minimum_selections) {
      // Tested before the cast because an unsigned conversion would wrap: -1 would become
      // 18446744073709551615 and pass as a huge minimum.
      if (*row.input_minimum_selections < 0) {
        return std::unexpected(GraphError::internal("out of range integral type conversion attempted"));
      }
      minimum = static_cast<std::uint64_t>(*row.input_minimum_selections);
    }
    question = InputAction{.control = *control,
                           .prompt = std::move(*row.input_prompt),
                           .options = std::move(*options),
                           .minimum_selections = minimum,
                           .extra = {}};
  } else if (any_payload) {
    return std::unexpected(GraphError::internal("database returned a partial input action payload"));
  }
  auto id = actions::valid_action_id(row.id);
  if (!id) return std::unexpected(std::move(id.error()));
  // Filled for an accepted action that a completion converted from an invoke, as the projection's
  // transition lookup decides; empty for other rows.
  std::optional<NodeId> resolved;
  if (row.resolved_invoke_interaction_id) {
    auto node = stored_id<NodeId>(*row.resolved_invoke_interaction_id);
    if (!node) return std::unexpected(std::move(node.error()));
    resolved = *node;
  }
  auto source_node = stored_id<NodeId>(row.source_node_id);
  if (!source_node) return std::unexpected(std::move(source_node.error()));
  auto source_layer = stored_optional_id<LayerId>(row.source_layer_id);
  if (!source_layer) return std::unexpected(std::move(source_layer.error()));
  auto kind = parse_action_kind(row.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::optional<NavigateRelation> relation;
  if (row.relation) {
    auto parsed = parse_navigate_relation(*row.relation);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    relation = *parsed;
  }
  auto variant = parse_action_variant(row.variant);
  if (!variant) return std::unexpected(std::move(variant.error()));
  std::optional<LayerId> target;
  if (row.target_layer_id) {
    auto layer = actions::valid_layer_id(*row.target_layer_id);
    if (!layer) return std::unexpected(std::move(layer.error()));
    target = *layer;
  }
  // The projection has already put the ids in binding order, so [8,5] becomes action 8 followed by
  // action 5, and [] becomes an empty list.
  auto inputs = json::read_text<std::vector<ActionId>>(row.input_action_ids_json);
  if (!inputs) return std::unexpected(GraphError::internal(inputs.error().with_path()));
  auto state = parse_record_state(row.state);
  if (!state) return std::unexpected(std::move(state.error()));
  // Kind and payload are not compared: a row of kind input without payload columns passes with an
  // empty question. Code that needs the question has to test for it, as canonical_input_occurrence
  // does.
  return ActionRecord{GraphAction{
      .converted_from_invoke = row.converted_from_invoke,
      .id = *id,
      .resolved_invoke_interaction_id = resolved,
      .client_key = std::move(row.client_key),
      .source_node_id = *source_node,
      .source_layer_id = *source_layer,
      .source_layer_client_key = std::move(row.source_layer_client_key),
      .kind = *kind,
      .relation = relation,
      .label = std::move(row.label),
      .variant = std::move(*variant),
      .icon = std::move(row.icon),
      .description = std::move(row.description),
      .target_layer_id = target,
      .interaction_text = std::move(row.interaction_text),
      .input_action_ids = std::move(*inputs),
      .reusable = row.reusable,
      .question = std::move(question),
      .state = *state,
  }};
}

// Gives one of three views of a node's actions, by id. A given `owner` wins over `accepted_only`
// and yields that owner's actions in any state; `accepted_only` yields accepted ones of any owner;
// otherwise the reader sees the accepted ones plus its own in any state. Context records are left
// out of all three.
GraphResult<std::vector<ActionRecord>> actions::for_source(sqlite::Session& session, const ReaderScope& scope,
                                                           NodeId source, const std::optional<NodeId>& owner,
                                                           bool accepted_only) {
  if (owner) {
    // The number given to scope_condition is the first of the two parameters it uses: here ?3 is
    // the project and ?4 the thread, so both must be bound last and in that order. The text is the
    // same on each call, so it is built once and kept.
    static const std::string sql = fmt::format(
        "{} WHERE source_node_id=?1 AND owner_interaction_id=?2 AND type_id!='interaction.context' AND {} ORDER BY id",
        actions::projection, scope_condition(3));
    return all_records(fetch_rows<ActionRow>(session, sql, source.value(), owner->value(), bind_value(scope.project),
                                             scope.thread.value()));
  }
  if (accepted_only) {
    // Without an owner parameter the scope moves down to ?2 and ?3; the number and the bindings
    // have to change together.
    static const std::string sql = fmt::format(
        "{} WHERE source_node_id=?1 AND type_id!='interaction.context' AND state='accepted' AND {} ORDER BY id",
        actions::projection, scope_condition(2));
    return all_records(
        fetch_rows<ActionRow>(session, sql, source.value(), bind_value(scope.project), scope.thread.value()));
  }
  // ?2 is the reader's own interaction, which makes its drafts visible to itself while the drafts
  // of other interactions stay hidden.
  static const std::string sql = fmt::format(
      "{} WHERE source_node_id=?1 AND type_id!='interaction.context' AND (state='accepted' OR "
      "owner_interaction_id=?2) AND {} ORDER BY id",
      actions::projection, scope_condition(3));
  return all_records(fetch_rows<ActionRow>(session, sql, source.value(), scope.interaction.value(),
                                           bind_value(scope.project), scope.thread.value()));
}

// Goes by node membership and not by layer_actions: it returns the visible actions of the nodes in
// the layer, even those the layer does not list. They come in the order of the nodes' positions,
// then by id within a node.
GraphResult<std::vector<ActionRecord>> actions::for_layer_members(sqlite::Session& session, const ReaderScope& scope,
                                                                  LayerId layer) {
  // The join follows the projection's FROM, whose columns are mostly unqualified. A joined table
  // that shares one of those column names would make the statement ambiguous; here the id in ORDER
  // BY and the scope columns are qualified with action_records.
  static const std::string sql = fmt::format(
      "{} JOIN layer_nodes m ON m.node_id=action_records.source_node_id WHERE m.layer_id=?1 AND "
      "type_id!='interaction.context' AND (state='accepted' OR owner_interaction_id=?2) AND {} "
      "ORDER BY m.position,action_records.id",
      actions::projection, scope_condition(3, "action_records"));
  return all_records(fetch_rows<ActionRow>(session, sql, layer.value(), scope.interaction.value(),
                                           bind_value(scope.project), scope.thread.value()));
}

// Returns the reader's own actions that name this layer as their source, in any state. Those
// listed in attached_navigation_actions are left out, so a caller does not see them as authored on
// the layer.
GraphResult<std::vector<ActionRecord>> actions::for_source_layer(sqlite::Session& session, const ReaderScope& scope,
                                                                 LayerId source_layer) {
  static const std::string sql = fmt::format(
      "{} WHERE owner_interaction_id=?1 AND type_id!='interaction.context' AND source_layer_id=?2 AND NOT "
      "EXISTS(SELECT 1 FROM attached_navigation_actions m WHERE m.action_id=action_records.id) AND {} ORDER BY id",
      actions::projection, scope_condition(3));
  return all_records(fetch_rows<ActionRow>(session, sql, scope.interaction.value(), source_layer.value(),
                                           bind_value(scope.project), scope.thread.value()));
}

// Filters by id and scope alone. A draft of another interaction in the same scope is found too,
// and so is a context record, so callers that care must test the state, kind or owner themselves,
// as validate_invoke_inputs and validate_unresolved_lease do.
GraphResult<std::optional<ActionRecord>> actions::record(sqlite::Session& session, const ReaderScope& scope,
                                                         ActionId id) {
  static const std::string sql = fmt::format("{} WHERE id=?1 AND {}", actions::projection, scope_condition(2));
  return one_record(
      fetch_optional_row<ActionRow>(session, sql, id.value(), bind_value(scope.project), scope.thread.value()));
}

// The owner is the reader's own interaction. An empty result does not tell why: the action may be
// missing, still a draft, owned by another interaction or outside the scope.
GraphResult<std::optional<ActionRecord>> actions::accepted_owned(sqlite::Session& session, const ReaderScope& scope,
                                                                 ActionId id) {
  // The interaction's own context records are not actions it can act on.
  static const std::string sql = fmt::format(
      "{} WHERE id=?1 AND state='accepted' AND owner_interaction_id=?2 AND "
      "type_id!='interaction.context' AND {}",
      actions::projection, scope_condition(3));
  return one_record(fetch_optional_row<ActionRow>(session, sql, id.value(), scope.interaction.value(),
                                                  bind_value(scope.project), scope.thread.value()));
}

// Finds an action by the identity its author gave it: owner, source node and client key together.
// Neither state nor reader scope is tested, so a draft and an accepted action are both found.
GraphResult<std::optional<ActionRecord>> actions::owned_by_client_key(sqlite::Session& session, NodeId owner,
                                                                      NodeId source, std::string_view client_key) {
  static const std::string sql = fmt::format(
      "{} WHERE owner_interaction_id=?1 AND source_node_id=?2 AND client_key=?3 AND type_id!='interaction.context'",
      actions::projection);
  return one_record(fetch_optional_row<ActionRow>(session, sql, owner.value(), source.value(), client_key));
}

// Writes the action row alone, owned by the reader's interaction and in its project and thread.
// The question and the input bindings of the draft are not stored here; they need the returned id
// and go through replace_input_payload and replace_invoke_inputs.
GraphResult<ActionId> actions::insert_draft(sqlite::Session& session, const ReaderScope& scope,
                                            const ActionDraft& draft) {
  auto inserted = execute(
      session,
      "INSERT INTO actions(project_id,thread_id,source_node_id,source_layer_id,kind,relation,label,variant,icon,"
      "description,target_layer_id,interaction_text,state,owner_interaction_id,client_key,reusable) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'draft',?13,?14,?15)",
      bind_value(scope.project), scope.thread.value(), draft.source_node_id.value(), bind_value(draft.source_layer_id),
      to_string(draft.kind), relation_text(draft.relation), draft.label, draft.variant.text(), draft.icon,
      draft.description, bind_value(draft.target_layer_id), draft.interaction_text, scope.interaction.value(),
      draft.client_key, reusable_value(draft));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The rowid belongs to the connection's latest insert, so it must be read before another insert
  // runs on this session.
  return actions::valid_action_id(session.last_insert_rowid());
}

// Rewrites the authored columns and leaves scope, owner, client key and state as they are. The
// question and bindings are again separate writes. The UPDATE matches by id alone and does not
// look at the state, so the caller must already know that `id` is a draft it may change.
GraphResult<void> actions::update_draft(sqlite::Session& session, ActionId id, const ActionDraft& draft) {
  if (draft.kind == ActionKind::invoke && !draft.reusable) {
    // The single-call trigger only guards inserts; two calls already made
    // would contradict the new policy.
    auto calls = fetch_scalar<std::int64_t>(
        session, "SELECT COUNT(*) FROM durable_invocations WHERE source_action_id=?1", id.value());
    if (!calls) return std::unexpected(std::move(calls.error()));
    // No call or one call still fits a single-use invoke, so 0 and 1 pass and 2 is the first count
    // refused. A reusable invoke skips the count altogether.
    if (calls->value_or(0) >= 2) {
      return std::unexpected(issue("invoke_reuse_policy_conflict", "reusable",
                                   "This Invoke already has multiple calls and must retain reusable=true."));
    }
  }
  // Parameters are bound by number and not by place in the text: the id is ?11 and the reuse
  // policy ?12, although the policy stands earlier in the statement. A new column should take the
  // next free number or have the bindings renumbered with it.
  auto updated =
      execute(session,
              "UPDATE actions SET source_node_id=?1,source_layer_id=?2,kind=?3,relation=?4,label=?5,variant=?6,icon=?7,"
              "description=?8,target_layer_id=?9,interaction_text=?10,reusable=?12 WHERE id=?11",
              draft.source_node_id.value(), bind_value(draft.source_layer_id), to_string(draft.kind),
              relation_text(draft.relation), draft.label, draft.variant.text(), draft.icon, draft.description,
              bind_value(draft.target_layer_id), draft.interaction_text, id.value(), reusable_value(draft));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// The root is the action that the interaction both owns and carries as its source node, with no
// source layer. Drafts and accepted actions count, other states do not; if several qualify the
// lowest id is taken, so repeated calls agree.
GraphResult<std::optional<std::pair<ActionId, std::string>>> actions::active_root_identity(sqlite::Session& session,
                                                                                           NodeId interaction) {
  struct RootRow {
    std::int64_t id = 0;
    std::string client_key;
    static std::expected<RootRow, sqlite::SqliteError> read(const sqlite::Row& row) {
      ColumnReader in(row);
      return in.finish(RootRow{.id = in.get<std::int64_t>("id"), .client_key = in.get<std::string>("client_key")});
    }
  };
  // ?1 is used twice on purpose, since owner and source node are the same interaction.
  auto row = fetch_optional_row<RootRow>(
      session,
      "SELECT id,client_key FROM actions WHERE owner_interaction_id=?1 AND source_node_id=?1 AND "
      "type_id!='interaction.context' AND source_layer_id IS NULL AND state IN ('draft','accepted') ORDER BY id LIMIT "
      "1",
      interaction.value());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::pair<ActionId, std::string>>{};
  auto id = actions::valid_action_id((*row)->id);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::pair<ActionId, std::string>>(std::pair(*id, std::move((*row)->client_key)));
}

// Gives one entry for each navigation of `owner` to the layer, in id order and with repeats kept:
// two expand actions give expand twice. State is not tested, so drafts count as well.
GraphResult<std::vector<NavigateRelation>> actions::relations_for_owned_target(sqlite::Session& session, NodeId owner,
                                                                               LayerId target) {
  auto statement = session.query(
      "SELECT relation FROM actions WHERE owner_interaction_id=?1 AND kind='navigate' AND target_layer_id=?2 AND "
      "relation IS NOT NULL ORDER BY id",
      owner.value(), target.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  // Reading a plain string is sound because the statement has already dropped rows whose relation
  // is NULL.
  auto texts = storage_result(statement->collect([](const sqlite::Row& row) { return row.get<std::string>(0); }));
  if (!texts) return std::unexpected(std::move(texts.error()));
  return convert_all(std::move(*texts), [](std::string text) { return parse_navigate_relation(text); });
}

// Tells whether another interaction holds this client key on the node. An accepted action holds it
// for good, a draft only while its owner's completion is active, so an ended attempt frees the
// key. The asking interaction's own rows are excluded, which lets it write its own action again
// under the same key.
GraphResult<bool> actions::identity_held_elsewhere(sqlite::Session& session, NodeId source, std::string_view client_key,
                                                   NodeId interaction) {
  return fetch_exists(
      session,
      "SELECT EXISTS(SELECT 1 FROM actions a WHERE source_node_id=?1 AND client_key=?2 AND owner_interaction_id!=?3 "
      "AND type_id!='interaction.context' AND (a.state='accepted' OR (a.state='draft' AND EXISTS(SELECT 1 FROM "
      "completion_states s WHERE s.interaction_node_id=a.owner_interaction_id AND s.lifecycle='active'))))",
      source.value(), client_key, interaction.value());
}

// Deleting first means one path serves a new, a changed and a removed question: an empty `payload`
// ends after the delete. If the insert fails the old payload is already deleted, so the caller's
// transaction has to undo that.
GraphResult<void> actions::replace_input_payload(sqlite::Session& session, ActionId id,
                                                 const std::optional<InputAction>& payload) {
  auto deleted = execute(session, "DELETE FROM input_action_payloads WHERE action_id=?1", id.value());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!payload) return {};
  // ActionRecord::try_from parses this text back into the same option list, so the two must agree
  // on its form. The payload's `extra` is not stored and reads back empty.
  std::string options = json::write_text(payload->options);
  auto inserted =
      execute(session,
              "INSERT INTO input_action_payloads(action_id,control,prompt,options_json,minimum_selections) "
              "VALUES (?1,?2,?3,?4,?5)",
              id.value(), to_string(payload->control), payload->prompt, options, payload->minimum_selections);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Replaces the whole list, since positions are numbered afresh from 0. Inputs 8 and 5 are stored
// at positions 0 and 1, and the projection later returns them as [8,5]. An empty list removes the
// bindings. Imported bindings live in another table and are not touched.
GraphResult<void> actions::replace_invoke_inputs(sqlite::Session& session, ActionId invoke,
                                                 const std::vector<ActionId>& inputs) {
  auto deleted = execute(session, "DELETE FROM invoke_input_bindings WHERE invoke_action_id=?1", invoke.value());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  std::int64_t position = 0;
  for (ActionId input : inputs) {
    auto inserted = execute(session,
                            "INSERT INTO invoke_input_bindings(invoke_action_id,input_action_id,position) VALUES "
                            "(?1,?2,?3)",
                            invoke.value(), input.value(), position++);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return {};
}

// Checks the inputs in list order, writes nothing and stops at the first one refused; an empty
// list passes. Run it before replace_invoke_inputs, which stores whatever ids it is given.
GraphResult<void> actions::validate_invoke_inputs(sqlite::Session& session, const ReaderScope& scope, NodeId source,
                                                  const std::vector<ActionId>& inputs) {
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    // The index counts from 0, so a problem with the second input is reported at
    // inputActionIds[1].
    std::string path = fmt::format("inputActionIds[{}]", n);
    auto found = record(session, scope, inputs[n]);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(issue("invoke_input_unavailable", path, "Bind a visible input action."));
    // The projection does not select the owner, so it takes a second statement to learn whether
    // the reader's interaction owns the input.
    auto owned = fetch_scalar<bool>(session, "SELECT owner_interaction_id=?2 FROM actions WHERE id=?1",
                                    inputs[n].value(), scope.interaction.value());
    if (!owned) return std::unexpected(std::move(owned.error()));
    const GraphAction& action = (*found)->action;
    // An accepted input may come from any interaction, a draft only from the reader's own.
    // record() does not hide other interactions' drafts, so without this test an invoke could be
    // bound to an input that is still being written elsewhere.
    bool usable =
        action.state == RecordState::accepted || (action.state == RecordState::draft && owned->value_or(false));
    if (action.kind != ActionKind::input || action.source_node_id != source || !usable) {
      return std::unexpected(issue("invoke_input_invalid", path,
                                   "Bind an input action on this Node, accepted or owned by the current draft."));
    }
  }
  return {};
}

// Looks at four threads: those of the action, its source node, its owner and the source node's
// owner. One imported thread among them is enough to refuse. The joins are inner joins, so an
// unknown action, or a source node without an owner, gives no row and is refused as well.
GraphResult<void> actions::require_native_provenance(sqlite::Session& session, ActionId id) {
  auto native = fetch_scalar<bool>(
      session,
      "SELECT EXISTS(SELECT 1 FROM actions a JOIN nodes source ON source.id=a.source_node_id JOIN nodes owner ON "
      "owner.id=a.owner_interaction_id JOIN nodes source_owner ON source_owner.id=source.owner_interaction_id WHERE "
      "a.id=?1 AND NOT EXISTS(SELECT 1 FROM graph_imports imported WHERE imported.thread_id IN "
      "(a.thread_id,source.thread_id,owner.thread_id,source_owner.thread_id)))",
      id.value());
  if (!native) return std::unexpected(std::move(native.error()));
  if (!native->value_or(false)) {
    return std::unexpected(
        GraphError::forbidden("Imported actions and source nodes cannot acquire invoke mutation authority."));
  }
  return {};
}

// Confirms that an interaction may still resolve the invoke it leased. The checks run from
// provenance, through reachability from the source interaction, to the action's own scope, state,
// kind and target, and the first failure decides the error. Nothing is written or reserved, so the
// answer holds only as long as the caller's transaction keeps the rows unchanged.
GraphResult<ActionRecord> actions::validate_unresolved_lease(sqlite::Session& session, const ReaderScope& scope,
                                                             NodeId source_interaction, ActionId leased) {
  if (auto native = require_native_provenance(session, leased); !native)
    return std::unexpected(std::move(native.error()));
  // Collects the layers reachable from the source interaction: the root action's target, the
  // current revision's layer when temporal_provider_recursion is 1, and then whatever accepted
  // navigations shown in those layers lead to. UNION drops layers already found, so the walk ends
  // even when layers link back to each other. The leased action must be the root itself or be
  // shown in a reachable layer. For example, a root leading to layer 1, which shows a navigation
  // to layer 2, covers an invoke shown in layer 2.
  static const std::string sql = fmt::format(R"sql(
WITH RECURSIVE reachable(layer_id) AS (
  SELECT a.target_layer_id FROM completions c JOIN actions a ON a.id=c.root_action_id
   WHERE c.interaction_node_id=?1 AND a.state='accepted' AND a.target_layer_id IS NOT NULL
  UNION
  SELECT r.current_layer_id FROM current_revisions r
   JOIN completion_states s ON s.interaction_node_id=r.interaction_node_id
   WHERE r.interaction_node_id=?1 AND s.temporal_provider_recursion=1 AND r.current_layer_id IS NOT NULL
  UNION
  SELECT a.target_layer_id FROM reachable r
   JOIN layer_actions la ON la.layer_id=r.layer_id
   JOIN actions a ON a.id=la.action_id
   WHERE a.state='accepted' AND a.kind='navigate' AND a.target_layer_id IS NOT NULL
)
SELECT EXISTS(SELECT 1 FROM nodes n
 WHERE n.id=?1 AND n.kind='user-interaction' AND n.state='accepted' AND n.owner_interaction_id IS NULL AND {}
   AND (EXISTS(SELECT 1 FROM completions c WHERE c.interaction_node_id=n.id)
        OR EXISTS(SELECT 1 FROM completion_states s WHERE s.interaction_node_id=n.id AND s.temporal_provider_recursion=1))
   AND (EXISTS(SELECT 1 FROM completions c WHERE c.interaction_node_id=n.id AND c.root_action_id=?2)
        OR EXISTS(SELECT 1 FROM layer_actions la JOIN reachable r ON r.layer_id=la.layer_id WHERE la.action_id=?2))))sql",
                                             scope_condition(3, "n"));
  auto reachable = fetch_scalar<bool>(session, sql, source_interaction.value(), leased.value(),
                                      bind_value(scope.project), scope.thread.value());
  if (!reachable) return std::unexpected(std::move(reachable.error()));
  constexpr std::string_view path = "interactionNode.leasedActionId";
  if (!reachable->value_or(false)) {
    return std::unexpected(issue("invalid_invoke_lease", path,
                                 "The interaction lease no longer identifies an action in its exact accepted source "
                                 "completion."));
  }
  // The query above tested the scope of the interaction node, not that of the leased action;
  // reading the record under the same scope covers the action too.
  auto found = record(session, scope, leased);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        issue("invalid_invoke_lease", path, "The interaction lease action is not visible in this graph scope."));
  }
  const GraphAction& action = (*found)->action;
  // An invoke that was resolved with conversion is a navigate action by now, so it is refused here
  // as an invalid lease and does not reach the consumed error below.
  if (action.state != RecordState::accepted || action.kind != ActionKind::invoke) {
    return std::unexpected(
        issue("invalid_invoke_lease", path, "The interaction lease must identify an accepted invoke action."));
  }
  // Catches an invoke resolved without conversion, which keeps its kind but has a target.
  // resolve_leased_invoke tests the same again inside its UPDATE.
  if (action.target_layer_id) {
    return std::unexpected(issue("invoke_lease_already_consumed", path,
                                 "The leased invoke action already has a result target and cannot be redirected."));
  }
  return std::move(**found);
}

// Returns the stored input action for an occurrence named by interaction, layer and action, after
// checking that the three really belong together. On success the record is of kind input and has a
// question, so callers can use the question without testing it.
GraphResult<ActionRecord> actions::canonical_input_occurrence(sqlite::Session& session, const ReaderScope& scope,
                                                              const PresentingInputOccurrence& occurrence,
                                                              bool allow_imported) {
  // The layer must be reachable from the interaction's accepted root through accepted navigations,
  // and the action must be listed in that layer with its source node among the layer's members. An
  // action shown in layer 2 is thus refused when the occurrence names layer 1, even if both are
  // reachable. Scope is compared on the interaction and the action: by project when ?4 is set,
  // otherwise by thread with both projects NULL. UNION again ends the walk on cycles.
  static constexpr std::string_view sql = R"sql(
WITH RECURSIVE reachable(layer_id) AS (
  SELECT a.target_layer_id FROM completions c JOIN actions a ON a.id=c.root_action_id
   WHERE c.interaction_node_id=?1 AND a.state='accepted' AND a.kind='navigate' AND a.target_layer_id IS NOT NULL
  UNION
  SELECT a.target_layer_id FROM reachable r
   JOIN layer_actions la ON la.layer_id=r.layer_id
   JOIN actions a ON a.id=la.action_id
   WHERE a.state='accepted' AND a.kind='navigate' AND a.target_layer_id IS NOT NULL
)
SELECT EXISTS(SELECT 1 FROM nodes p JOIN layers l ON l.id=?2 JOIN actions a ON a.id=?3
 WHERE p.id=?1 AND p.kind='user-interaction' AND p.state='accepted' AND p.owner_interaction_id IS NULL
   AND (?6=1 OR NOT EXISTS(SELECT 1 FROM graph_imports gi WHERE gi.thread_id=p.thread_id))
   AND l.id IN (SELECT layer_id FROM reachable) AND l.state='accepted'
   AND EXISTS(SELECT 1 FROM layer_actions la WHERE la.layer_id=l.id AND la.action_id=a.id)
   AND EXISTS(SELECT 1 FROM layer_nodes ln WHERE ln.layer_id=l.id AND ln.node_id=a.source_node_id)
   AND a.state='accepted' AND a.kind='input'
   AND ((?4 IS NOT NULL AND p.project_id=?4 AND a.project_id=?4)
        OR (?4 IS NULL AND p.project_id IS NULL AND a.project_id IS NULL AND p.thread_id=?5 AND a.thread_id=?5))))sql";
  // `allow_imported` is bound as 1 or 0 because the statement compares ?6 with 1; with 1 the test
  // for an imported thread is skipped.
  auto in_occurrence = fetch_scalar<bool>(session, sql, occurrence.presenting_interaction_node_id.value(),
                                          occurrence.presenting_layer_id.value(), occurrence.action_id.value(),
                                          bind_value(scope.project), scope.thread.value(), allow_imported ? 1 : 0);
  if (!in_occurrence) return std::unexpected(std::move(in_occurrence.error()));
  if (!in_occurrence->value_or(false)) {
    return std::unexpected(issue("input_action_not_in_occurrence", "occurrence.actionId",
                                 "Reopen and commit the input action from the exact accepted presenting layer."));
  }
  auto found = record(session, scope, occurrence.action_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        issue("input_occurrence_not_visible", "occurrence", "Remove an occurrence unavailable to this thread scope."));
  }
  // The kind was already tested by the query; the question was not, and try_from accepts an input
  // row that has none.
  if ((*found)->action.kind != ActionKind::input || !(*found)->action.question) {
    return std::unexpected(
        issue("input_action_snapshot_mismatch", "occurrence", "Refresh the accepted action and recommit its value."));
  }
  return std::move(**found);
}

// Finds the invokes through the nodes that belong to the layer, whether or not the layer lists the
// action. One resolved without conversion is still included, since it stays an accepted invoke; a
// converted one is not.
GraphResult<std::vector<ActionId>> actions::accepted_owned_invokes_in_layer(sqlite::Session& session, LayerId layer,
                                                                            NodeId owner) {
  auto statement = session.query(
      "SELECT a.id FROM actions a JOIN layer_nodes n ON n.node_id=a.source_node_id WHERE n.layer_id=?1 AND "
      "a.owner_interaction_id=?2 AND a.kind='invoke' AND a.state='accepted' ORDER BY a.id",
      layer.value(), owner.value());
  if (!statement) return std::unexpected(storage_error(statement.error()));
  auto ids = storage_result(statement->collect([](const sqlite::Row& row) { return row.get<std::int64_t>(0); }));
  if (!ids) return std::unexpected(std::move(ids.error()));
  return convert_all(std::move(*ids),
                     [](std::int64_t id) { return stored_id<ActionId>(id, "Invalid accepted invoke identity"); });
}

namespace {

// The layers reached from ?2 through accepted navigate expand actions that
// the layers show; whether one of them holds the source node of action ?1.
constexpr std::string_view invoke_expand_cycle_sql = R"sql(WITH RECURSIVE reached(layer_id) AS (
  SELECT ?2
  UNION
  SELECT a.target_layer_id FROM reached r
   JOIN layer_actions la ON la.layer_id=r.layer_id
   JOIN actions a ON a.id=la.action_id
   WHERE a.state='accepted' AND a.kind='navigate' AND a.relation='expand' AND a.target_layer_id IS NOT NULL)
SELECT EXISTS(SELECT 1 FROM reached r JOIN actions leased ON leased.id=?1
 JOIN layer_nodes ln ON ln.layer_id=r.layer_id AND ln.node_id=leased.source_node_id))sql";

// Adds the action at the end of every accepted layer that contains its source node, shares its
// project (or its thread when neither has a project) and is not in an imported thread. The new
// position is one past the highest: a layer with positions 0, 1 and 2 gets 3, and a layer without
// actions gets 0. Layers that already list the action are passed over, so it does not appear twice
// in one layer.
constexpr std::string_view place_converted_sql =
    "INSERT INTO layer_actions(layer_id,action_id,position) SELECT l.id,a.id,COALESCE((SELECT MAX(position)+1 FROM "
    "layer_actions existing WHERE existing.layer_id=l.id),0) FROM actions a JOIN layer_nodes occurrence ON "
    "occurrence.node_id=a.source_node_id JOIN layers l ON l.id=occurrence.layer_id WHERE a.id=?1 AND "
    "l.state='accepted' AND ((a.project_id IS NOT NULL AND l.project_id=a.project_id) OR (a.project_id IS NULL AND "
    "l.project_id IS NULL AND l.thread_id=a.thread_id)) AND NOT EXISTS(SELECT 1 FROM graph_imports imported WHERE "
    "imported.thread_id=l.thread_id) AND NOT EXISTS(SELECT 1 FROM layer_actions existing WHERE "
    "existing.layer_id=l.id AND existing.action_id=a.id)";

}  // namespace

// Gives the leased invoke its result layer. With `convert` the invoke becomes an expand navigation
// to `returned`, is placed in the layers showing its node, and has the change recorded; without it
// the action stays an invoke and only gains a target. Several statements may have run before a
// failure, so the caller's transaction must be rolled back on error.
GraphResult<void> actions::resolve_leased_invoke(sqlite::Session& session, ActionId leased, NodeId completion,
                                                 LayerId returned, bool convert) {
  if (convert) {
    // Follows expansions from `returned`, itself included, looking for the invoke's source node.
    // If node 5 holds the invoke and layer 20 expands into a layer containing node 5, turning the
    // invoke into an expansion to layer 20 would close a loop. The test comes before the UPDATE,
    // so a refusal has written nothing.
    auto cycle = fetch_exists(session, invoke_expand_cycle_sql, leased.value(), returned.value());
    if (!cycle) return std::unexpected(std::move(cycle.error()));
    if (*cycle) {
      return std::unexpected(
          issue("expand_cycle", "invoke.resolve", "Resolving this invoke would create a node-owned expansion cycle."));
    }
  }
  // The WHERE clause repeats the lease conditions, so test and write are one statement: a second
  // resolution finds a target already set, changes 0 rows and is refused below. Both variants take
  // the layer as ?1 and the action as ?2 and can share the bindings. Conversion also clears
  // interaction_text.
  auto changed =
      execute(session,
              convert ? "UPDATE actions SET kind='navigate',relation='expand',interaction_text=NULL,target_layer_id=?1 "
                        "WHERE id=?2 AND state='accepted' AND kind='invoke' AND target_layer_id IS NULL"
                      : "UPDATE actions SET target_layer_id=?1 WHERE id=?2 AND state='accepted' AND kind='invoke' AND "
                        "target_layer_id IS NULL",
              returned.value(), leased.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) {
    return std::unexpected(
        issue("invoke_lease_already_consumed", "interactionNode.leasedActionId",
              "The leased invoke action was already resolved or is no longer eligible for resolution."));
  }
  // An unconverted invoke leaves no transition row, so converted_by finds nothing for its
  // completion.
  if (!convert) return {};
  if (auto placed = execute(session, place_converted_sql, leased.value()); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  // The values follow the table's own column order, as no columns are named: action, completion,
  // target layer. The projection later compares this target with the action's before it reports
  // the resolving interaction.
  auto recorded = execute(session, "INSERT INTO invoke_resolution_transitions VALUES(?1,?2,?3)", leased.value(),
                          completion.value(), returned.value());
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

// Reads back what resolve_leased_invoke recorded. Empty when the completion converted no action,
// which includes resolving one without conversion.
GraphResult<std::optional<ActionId>> actions::converted_by(sqlite::Session& session, NodeId completion) {
  auto stored = fetch_scalar<std::int64_t>(
      session, "SELECT action_id FROM invoke_resolution_transitions WHERE interaction_node_id=?1", completion.value());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<ActionId>{};
  auto id = stored_id<ActionId>(**stored, "Invalid converted action identity");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<ActionId>(*id);
}

// Builds the action as a reader would see a draft, without going back to the database. The two
// conversion fields are blank because the projection fills them for accepted actions alone. The
// source layer's client key is not looked up, so a record read from the store can have one where
// this has none. `reusable` follows the same rule as reusable_value.
GraphAction draft_action(ActionId id, const ActionDraft& draft) {
  return GraphAction{
      .converted_from_invoke = false,
      .id = id,
      .resolved_invoke_interaction_id = std::nullopt,
      .client_key = draft.client_key,
      .source_node_id = draft.source_node_id,
      .source_layer_id = draft.source_layer_id,
      .source_layer_client_key = std::nullopt,
      .kind = draft.kind,
      .relation = draft.relation,
      .label = draft.label,
      .variant = draft.variant,
      .icon = draft.icon,
      .description = draft.description,
      .target_layer_id = draft.target_layer_id,
      .interaction_text = draft.interaction_text,
      .input_action_ids = draft.input_action_ids,
      .reusable = draft.kind == ActionKind::invoke ? std::optional<bool>(draft.reusable) : std::nullopt,
      .question = draft.question,
      .state = RecordState::draft,
  };
}

}  // namespace vostrek::graph::storage
