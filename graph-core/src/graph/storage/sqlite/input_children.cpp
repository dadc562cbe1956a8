/*
 * Stores the answers submitted with an interaction and reads them back as typed children. On
 * writing, drafts are sorted, resolved against the accepted actions, checked one by one, and
 * inserted only after the whole set has passed. Both fresh and stored rows go through try_from, so
 * the two paths return children built by the same rules. Findings name the attachment by its index
 * in the sorted order. The caller supplies the transaction, since a failed insert does not undo
 * those before it.
 */
#include "graph/storage/sqlite/input_children.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "graph/model/action.h"
#include "graph/storage/sqlite/actions.h"
#include "support/json/record.h"
#include "support/text/white_space.h"

namespace vostrek::graph::storage {

namespace {

// Shared by two cases: a value whose form does not fit the control, and a draft whose action
// differs from the accepted one.
constexpr std::string_view snapshot_mismatch_code = "input_action_snapshot_mismatch";
constexpr std::string_view snapshot_mismatch_message = "Refresh the accepted action and recommit its value.";

// The order by position gives back the order in which validate_and_insert_all wrote the rows. The
// column names here must match those that InputChildRow::read asks for.
constexpr std::string_view children_sql =
    "SELECT id,parent_interaction_node_id,presenting_interaction_node_id,presenting_layer_id,action_id,"
    "source_node_id,action_snapshot_json,value_snapshot_json,attempt_key,authority_digest,semantic_digest "
    "FROM interaction_input_children WHERE parent_interaction_node_id=?1 ORDER BY position";

constexpr std::string_view insert_sql =
    "INSERT INTO interaction_input_children(parent_interaction_node_id,position,presenting_interaction_node_id,"
    "presenting_layer_id,action_id,source_node_id,action_snapshot_json,value_snapshot_json,attempt_key,"
    "authority_digest,semantic_digest) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

// Moves a path from the view of a single occurrence to that of the whole list: for attachment 2,
// "occurrence.action_id" becomes "attachments[2].action_id", and a bare "occurrence" becomes
// "attachments[2]". No separator is added, so the remainder has to bring its own dot.
std::string repath(std::size_t attachment, std::string_view path) {
  constexpr std::string_view occurrence = "occurrence";
  if (path.starts_with(occurrence)) path.remove_prefix(occurrence.size());
  return fmt::format("attachments[{}]{}", attachment, path);
}

ValidationIssue value_issue(std::size_t attachment, std::string_view code, std::string_view message) {
  return ValidationIssue(code, fmt::format("attachments[{}].value", attachment), message);
}

// Points at the attachment as a whole, while value_issue points at its value member and returns a
// bare issue that still has to be wrapped.
GraphError attachment_issue(std::size_t attachment, std::string_view code, std::string_view message) {
  return GraphError::validation(code, input_children::attachment_path(attachment), message);
}

// What is stored for one accepted input.
struct KeptInput {
  PresentingInputOccurrence occurrence;
  // Taken from the resolved action, not from the draft.
  NodeId source_node;
  InputAction action;
  // The value as returned by validate_value, which for a choice is the canonicalized form and not
  // the one sent.
  SubmittedInputValue value;
};

}  // namespace

std::expected<InputChildRow, sqlite::SqliteError> InputChildRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(InputChildRow{
      .id = in.get<std::int64_t>("id"),
      .parent_interaction_node_id = in.get<std::int64_t>("parent_interaction_node_id"),
      .presenting_interaction_node_id = in.get<std::int64_t>("presenting_interaction_node_id"),
      .presenting_layer_id = in.get<std::int64_t>("presenting_layer_id"),
      .action_id = in.get<std::int64_t>("action_id"),
      .source_node_id = in.get<std::int64_t>("source_node_id"),
      .action_snapshot_json = in.get<std::string>("action_snapshot_json"),
      .value_snapshot_json = in.get<std::string>("value_snapshot_json"),
      .attempt_key = in.get<std::string>("attempt_key"),
      .authority_digest = in.get<std::string>("authority_digest"),
      .semantic_digest = in.get<std::string>("semantic_digest"),
  });
}

namespace input_children {

// Converts the raw row field by field and stops at the first bad one. Problems become errors of
// the database's content, not validation findings, because the user cannot correct a stored row.
GraphResult<InteractionInputChild> try_from(InputChildRow row) {
  // This test is what permits the unchecked id in the result below. It also refuses a fresh row
  // whose id is still the placeholder 0.
  if (row.id <= 0) return std::unexpected(GraphError::internal("database returned an invalid input child ID"));
  auto parent = stored_id<NodeId>(row.parent_interaction_node_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto presenting = stored_id<NodeId>(row.presenting_interaction_node_id);
  if (!presenting) return std::unexpected(std::move(presenting.error()));
  auto layer = stored_id<LayerId>(row.presenting_layer_id, "database returned an invalid presenting layer ID");
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto action_id = stored_id<ActionId>(row.action_id);
  if (!action_id) return std::unexpected(std::move(action_id.error()));
  auto source = stored_id<NodeId>(row.source_node_id);
  if (!source) return std::unexpected(std::move(source.error()));
  // The snapshot is parsed from the row's own text, so a child shows the action as it was when
  // answered, without consulting the actions table.
  auto action = json::read_text<InputAction>(row.action_snapshot_json);
  if (!action) return std::unexpected(GraphError::internal(action.error().with_path()));
  auto value = json::read_text<SubmittedInputValue>(row.value_snapshot_json);
  if (!value) return std::unexpected(GraphError::internal(value.error().with_path()));
  return InteractionInputChild{
      .id = InteractionInputChildId::unchecked(row.id),
      .parent_interaction_node_id = *parent,
      .occurrence = PresentingInputOccurrence{*presenting, *layer, *action_id},
      .source_node_id = *source,
      .action = std::move(*action),
      .value = std::move(*value),
      .attempt_key = std::move(row.attempt_key),
      .authority_digest = std::move(row.authority_digest),
      .semantic_digest = std::move(row.semantic_digest),
  };
}

std::string attachment_path(std::size_t attachment) { return fmt::format("attachments[{}]", attachment); }

// Checks a value against the control and options of its action and returns the form to store. Text
// comes back unchanged; a selection passes the duplicate, option and count checks in that order,
// so the first failing one decides the code reported.
std::expected<SubmittedInputValue, ValidationIssue> validate_value(std::size_t attachment, const InputAction& action,
                                                                   const SubmittedInputValue& value) {
  const auto* text = value.as_text();
  const auto* selection = value.as_selected();
  if (action.control == InputControl::text && text) {
    // The local variable named text does not hide the namespace, because a name before :: is
    // looked up only among namespaces, types and templates whose specializations are types.
    if (text::is_blank(text->text)) {
      return std::unexpected(
          value_issue(attachment, "input_text_blank", "Enter non-whitespace text or detach the input."));
    }
    return value;
  }
  const bool choice = action.control == InputControl::single_select || action.control == InputControl::multi_select;
  // Catches mixed forms as well: a selection sent for a text control, or text sent for a select
  // control, ends here.
  if (!choice || !selection) {
    return std::unexpected(value_issue(attachment, snapshot_mismatch_code, snapshot_mismatch_message));
  }
  // The views borrow from the action's options, so the map must not outlive the action. If a key
  // occurs twice among the options, emplace keeps the first label.
  std::map<std::string_view, std::string_view> accepted;
  for (const auto& option : action.options) accepted.emplace(option.key, option.label);
  std::set<std::string_view> seen;
  for (const auto& option : selection->selected) {
    // Runs before the count check, so the same key sent twice for a single select is reported as a
    // duplicate, not as a wrong count.
    if (!seen.insert(option.key).second) {
      return std::unexpected(value_issue(attachment, "input_option_duplicate", "Remove repeated multi-select keys."));
    }
    // Extra members of a selected option are not part of what was chosen.
    auto found = accepted.find(option.key);
    // The label must match as well as the key, so a selection made against an older wording of an
    // option is refused even though its key still exists.
    if (found == accepted.end() || found->second != option.label) {
      return std::unexpected(value_issue(attachment, "input_option_unknown",
                                         "Select only keys and labels from the accepted action snapshot."));
    }
  }
  const auto count = static_cast<std::uint64_t>(selection->selected.size());
  // A single select needs exactly one option. For a multi select with a minimum of 2, one option
  // fails and two pass; without a minimum even an empty selection passes. No upper limit is tested
  // here.
  const bool count_met = action.control == InputControl::single_select
                             ? count == 1
                             : !action.minimum_selections || count >= *action.minimum_selections;
  if (!count_met) {
    return std::unexpected(
        value_issue(attachment, "input_selection_count", "Meet that action's exact selection count or minimum."));
  }
  return value.canonicalized();
}

// Rewrites the paths of validation errors raised for one occurrence so that they point into the
// attachment list. Codes and messages stay as they were.
GraphError attachment_error(std::size_t attachment, GraphError error) {
  if (const auto* one = error.get_if<GraphError::Validation>()) {
    return GraphError::validation(one->code, repath(attachment, one->path), one->message);
  }
  if (const auto* many = error.get_if<GraphError::ValidationIssues>()) {
    // The error is only reachable through a const pointer, so the issues are copied before their
    // paths are changed.
    std::vector<ValidationIssue> issues = many->issues;
    for (auto& issue : issues) issue.path = repath(attachment, issue.path);
    // The list's message is made of the issues' messages, which stay.
    return GraphError::validation_issues(std::move(issues));
  }
  // Errors of other kinds pass through unchanged.
  return error;
}

// Keeps only action and value from each child, dropping ids, attempt key and digests, then sorts.
// The result therefore does not depend on the order in which the children were passed, so far as
// the canonical sort tells them apart.
std::vector<SubmittedInput> normalized(std::vector<InteractionInputChild> children) {
  std::vector<SubmittedInput> inputs;
  inputs.reserve(children.size());
  for (auto& child : children) inputs.push_back({std::move(child.action), std::move(child.value)});
  sort_canonically(inputs);
  return inputs;
}

}  // namespace input_children

GraphResult<std::vector<InteractionInputChild>> input_children::children(sqlite::Session& session, NodeId interaction) {
  auto rows = fetch_rows<InputChildRow>(session, children_sql, interaction.value());
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An interaction without inputs gives an empty list, not an error.
  return convert_all(std::move(*rows), input_children::try_from);
}

GraphResult<std::vector<SubmittedInput>> input_children::normalized(sqlite::Session& session, NodeId interaction) {
  auto listed = children(session, interaction);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return input_children::normalized(std::move(*listed));
}

// Works in two passes: the first validates each draft and writes nothing, the second inserts. A
// refused draft therefore leaves no rows of its set behind. An empty set inserts nothing and
// returns an empty list.
GraphResult<std::vector<InteractionInputChild>> input_children::validate_and_insert_all(
    sqlite::Session& session, const ReaderScope& scope, std::string_view text, std::string_view attempt_key,
    std::string_view authority_digest, std::span<const SubmittedInputDraft> inputs) {
  // Positions and finding indexes follow occurrence order, not the order sent.
  std::vector<SubmittedInputDraft> sorted(inputs.begin(), inputs.end());
  sort_by_occurrence(sorted);
  // Computed once from the text and the sorted drafts, before values are canonicalized, and stored
  // alike on each row of the set. Sorting first keeps the order sent from affecting it.
  const std::string semantic_digest = interaction_input_semantic_digest(text, sorted);

  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> occurrences;
  std::set<std::int64_t> actions;
  std::vector<KeptInput> kept;
  kept.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& draft = sorted[i];
    // Must come before the action check, since a repeated occurrence also repeats its action id.
    // Occurrence (10,20,30) sent twice is reported here; (10,20,30) with (11,21,30) passes here
    // and fails below, because action 30 is answered twice.
    if (!occurrences
             .emplace(draft.presenting_interaction_node_id.value(), draft.presenting_layer_id.value(),
                      draft.action_id.value())
             .second) {
      return std::unexpected(
          attachment_issue(i, "input_attachment_duplicate", "Send at most one value for each exact occurrence."));
    }
    if (!actions.insert(draft.action_id.value()).second) {
      return std::unexpected(attachment_issue(i, "input_action_duplicate",
                                              "Send at most one answer to an exact accepted InputAction within an "
                                              "interaction."));
    }
    // Despite the local set of the same name, actions:: still means the namespace. The resolved
    // action comes from the session and scope, and the draft is then measured against it.
    auto resolved = actions::canonical_input_occurrence(session, scope, draft.occurrence(), false);
    if (!resolved) return std::unexpected(input_children::attachment_error(i, std::move(resolved.error())));
    const auto& action = resolved->action;
    // The question is tested for presence before it is dereferenced, so this order matters. The
    // draft must carry a snapshot equal to the accepted question; any difference asks the user to
    // refresh.
    if (!action.question || action.kind != ActionKind::input || *action.question != draft.action) {
      return std::unexpected(attachment_issue(i, snapshot_mismatch_code, snapshot_mismatch_message));
    }
    auto value = input_children::validate_value(i, *action.question, draft.value);
    if (!value) {
      // The issue already carries its full attachment path, so it is wrapped without going through
      // attachment_error.
      return std::unexpected(GraphError::validation(value.error().code, value.error().path, value.error().message));
    }
    kept.push_back(KeptInput{draft.occurrence(), action.source_node_id, *action.question, std::move(*value)});
  }

  // The rows are immutable once written, so the children are built from
  // exactly what was bound (through the same conversion as a read) instead
  // of being selected again.
  std::vector<InputChildRow> written;
  written.reserve(kept.size());
  for (std::size_t position = 0; position < kept.size(); ++position) {
    // Guards the cast to a signed 64-bit integer in the insert below.
    if (position > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(GraphError::internal("input child position exceeds SQLite range"));
    }
    const auto& input = kept[position];
    // The id stays 0 until the insert has assigned one. Action and value are turned into text here
    // once, and that same text is both bound and later parsed back.
    InputChildRow row{.id = 0,
                      .parent_interaction_node_id = scope.interaction.value(),
                      .presenting_interaction_node_id = input.occurrence.presenting_interaction_node_id.value(),
                      .presenting_layer_id = input.occurrence.presenting_layer_id.value(),
                      .action_id = input.occurrence.action_id.value(),
                      .source_node_id = input.source_node.value(),
                      .action_snapshot_json = json::write_text(input.action),
                      .value_snapshot_json = json::write_text(input.value),
                      .attempt_key = std::string(attempt_key),
                      .authority_digest = std::string(authority_digest),
                      .semantic_digest = semantic_digest};
    // The arguments must follow the numbering in insert_sql, with position second. Position is
    // bound but not kept in the row, as the order of the written rows carries it.
    auto inserted = execute(session, insert_sql, row.parent_interaction_node_id, static_cast<std::int64_t>(position),
                            row.presenting_interaction_node_id, row.presenting_layer_id, row.action_id,
                            row.source_node_id, row.action_snapshot_json, row.value_snapshot_json, row.attempt_key,
                            row.authority_digest, row.semantic_digest);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Read straight after its own insert, before the next one replaces the connection's last
    // rowid.
    row.id = session.last_insert_rowid();
    written.push_back(std::move(row));
  }
  // The returned order matches what children would give for these rows. A conversion error at this
  // point comes after the inserts, so the caller must roll back on failure.
  return convert_all(std::move(written), input_children::try_from);
}

}  // namespace vostrek::graph::storage
