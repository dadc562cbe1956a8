// Phase 9, middle: the answers that imported turns gave to input controls
// of earlier turns, and the invoked results reconnected to their invokes.
#include <fmt/format.h>

#include <set>
#include <string>
#include <tuple>

#include "graph/import/finalize_lookup.h"
#include "graph/import/finalize_state.h"
#include "graph/import/load_turn.h"
#include "graph/import/layout.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/import_actions.h"
#include "graph/storage/sqlite/import_completions.h"
#include "graph/storage/sqlite/input_children.h"
#include "support/json/record.h"

namespace vostrek::graph::import {

namespace {

using Occurrence = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Either a rejection of the submitted input, or an error that ends the
// finalisation.
struct Refusal {
  // Exactly one of the two members is set, because reject and abort_with are the only makers.
  // finalize_submitted_inputs relies on this: it tests the error and then dereferences the
  // rejection without a further test.
  std::optional<ImportedInputRejection> rejection;
  std::optional<GraphError> error;
};

// For findings about the submitted input itself. The caller records it as skipped and carries on
// with the turn's next input.
Refusal reject(std::string code, std::string path, std::string message) {
  return Refusal{.rejection = ImportedInputRejection{std::move(code), std::move(path), std::move(message)},
                 .error = std::nullopt};
}
// For failures that say nothing about the input, such as a failed insert. The caller hands the
// error on and the finalisation ends.
Refusal abort_with(GraphError error) { return Refusal{.rejection = std::nullopt, .error = std::move(error)}; }

// A missing id is an empty result here rather than an error, so each caller decides what it means:
// attach_input rejects the one input, while the two entry functions end the finalisation.
std::optional<std::int64_t> row_of(const std::map<std::string, RowId>& rows, const std::string& id) {
  auto found = rows.find(id);
  if (found == rows.end()) return std::nullopt;
  return found->second;
}

// The first "attachments[<index>]" of a finding's path becomes the input's
// own path inside its turn.
std::string turn_relative(std::string path, std::size_t index, std::string_view prefix) {
  // With index 2 and prefix "submittedInputs[2]", the path "attachments[2].value" becomes
  // "submittedInputs[2].value". A path that does not contain the attachment is returned unchanged.
  const std::string attachment = fmt::format("attachments[{}]", index);
  if (auto at = path.find(attachment); at != std::string::npos) path.replace(at, attachment.size(), prefix);
  return path;
}

// Running state for one consuming turn, passed to each attach_input call of that turn. A fresh one
// is made per turn, so child positions restart at zero and another turn may answer the same
// occurrence again.
struct TurnInputs {
  std::int64_t position = 0;
  NodeId parent;
  std::string attempt_key;
  // Counts stored inputs, not submitted ones. If inputs 0 and 2 are accepted and input 1 is
  // rejected, the stored positions are 0 and 1, without a gap.
  std::int64_t next_child = 0;
  // The occurrences this turn has answered so far, each as the rows of presenting interaction,
  // layer and action.
  std::set<Occurrence> answered;
};

// Runs every check before its single insert, so a rejected input leaves no child row and changes
// nothing in the running state. It needs the rows of nodes, layers and actions, so those must have
// been stored by earlier phases.
std::expected<void, Refusal> attach_input(sqlite::Session& transaction, const FinalizeState& state,
                                          const ImportedTurn& turn, std::size_t index, TurnInputs& inputs) {
  const ImportedSubmittedInput& submitted = turn.submitted_inputs[index];
  const std::string prefix = fmt::format("submittedInputs[{}]", index);
  if (submitted.root_turn_id != turn.source_turn_id) {
    return std::unexpected(reject("input_occurrence_not_visible", prefix + ".rootTurnId",
                                  "The submitted input names a different root turn."));
  }
  const ImportedInputSource& source = submitted.source;
  // All four lookups are made before judging, and one missing row is enough to reject. An answer
  // to something the import did not bring in is thus skipped and does not stop the import.
  auto presenting_row = row_of(state.node_ids, source.interaction_node_id);
  auto source_row = row_of(state.node_ids, source.node_id);
  auto layer_row = row_of(state.layer_ids, source.layer_id);
  auto action_row = row_of(state.action_rows, source.action_id);
  if (!presenting_row || !source_row || !layer_row || !action_row) {
    return std::unexpected(reject("input_occurrence_not_visible", prefix + ".source",
                                  "The submitted input provenance names a record that was not materialized."));
  }
  // From here to the action id the rows are known to exist, so a failed conversion is no fault of
  // the submitted input and ends the finalisation.
  auto presenting = imported_node_id(*presenting_row);
  if (!presenting) return std::unexpected(abort_with(std::move(presenting.error())));
  auto source_node = imported_node_id(*source_row);
  if (!source_node) return std::unexpected(abort_with(std::move(source_node.error())));
  auto layer = imported_layer_id(*layer_row);
  if (!layer) return std::unexpected(abort_with(std::move(layer.error())));
  auto action = imported_action_id(*action_row);
  if (!action) return std::unexpected(abort_with(std::move(action.error())));

  // The occurrence is read from the place of the answering turn, with its interaction as the
  // reader inside the stage's project and thread.
  const storage::ReaderScope scope{.project = state.stage.project_id,
                                   .thread = state.stage.thread_id,
                                   .interaction = inputs.parent,
                                   .imported = true};
  auto canonical = storage::actions::canonical_input_occurrence(
      transaction, scope,
      PresentingInputOccurrence{
          .presenting_interaction_node_id = *presenting, .presenting_layer_id = *layer, .action_id = *action},
      true);
  if (!canonical) {
    // Only a validation finding concerns the input, and its path is rewritten to the input's place
    // in the import before it is reported. Other kinds of error, a storage failure for example,
    // must not be passed off as a bad answer.
    if (const auto* issue = canonical.error().get_if<GraphError::Validation>()) {
      return std::unexpected(reject(issue->code, imported_occurrence_path(index, issue->path), issue->message));
    }
    return std::unexpected(abort_with(std::move(canonical.error())));
  }
  const GraphAction& accepted = canonical->action;
  // The question is tested for presence before it is compared. The imported snapshot must equal
  // the stored question as a whole, so an answer to a differently worded or changed question is
  // not attached.
  if (accepted.kind != ActionKind::input || !accepted.question || *accepted.question != submitted.action) {
    return std::unexpected(reject("input_action_snapshot_mismatch", prefix + ".action",
                                  "The submitted input action snapshot does not match the accepted action."));
  }
  if (accepted.source_node_id != *source_node) {
    return std::unexpected(reject("input_action_not_in_occurrence", prefix + ".source.nodeId",
                                  "The submitted input names a source node that did not author the action."));
  }
  // The validator speaks of attachments, numbered by the same index, so its paths pass through
  // turn_relative before they reach the skipped list.
  auto value = storage::input_children::validate_value(index, *accepted.question, submitted.value);
  if (!value) {
    return std::unexpected(
        reject(value.error().code, turn_relative(value.error().path, index, prefix), value.error().message));
  }
  auto presented = state.accepted_turn_positions.find(source.interaction_node_id);
  if (presented == state.accepted_turn_positions.end()) {
    return std::unexpected(reject("input_occurrence_not_visible", prefix + ".source.interactionNodeId",
                                  "The presenting input occurrence does not belong to an accepted imported turn."));
  }
  // Strictly earlier: the turn at position 3 may answer a question presented at position 2 or
  // before, but not one from position 3 itself.
  if (presented->second >= inputs.position) {
    return std::unexpected(reject("input_occurrence_not_visible", prefix + ".source.interactionNodeId",
                                  "The presenting input occurrence must belong to an earlier imported turn."));
  }
  // The layer is part of the identity. The same action shown in two layers makes two occurrences,
  // and a turn may answer both; the same layer and action twice is a duplicate.
  const Occurrence occurrence{*presenting_row, *layer_row, *action_row};
  if (inputs.answered.contains(occurrence)) {
    return std::unexpected(reject("input_attachment_duplicate", prefix + ".source",
                                  "A consuming turn may answer an exact presenting input occurrence only once."));
  }
  // The action snapshot comes from the submission, which by now is known to equal the stored
  // question. The value, in contrast, is the one the validator returned, not the text as
  // submitted.
  auto inserted = storage::import_completions::insert_input_child(
      transaction, storage::import_completions::InputChild{
                       .parent = inputs.parent.value(),
                       .position = inputs.next_child,
                       .presenting_interaction = *presenting_row,
                       .presenting_layer = *layer_row,
                       .action = *action_row,
                       .source_node = *source_row,
                       .action_snapshot_json = json::write_text(submitted.action),
                       .value_snapshot_json = json::write_text(*value),
                       .attempt_key = inputs.attempt_key,
                   });
  if (!inserted) return std::unexpected(abort_with(std::move(inserted.error())));
  // Marked only after the insert has succeeded. An input rejected earlier in the turn therefore
  // does not block a later, valid answer to the same occurrence.
  inputs.answered.insert(occurrence);
  ++inputs.next_child;
  return {};
}

// The action that the origin names in its source turn's accepted view.
GraphResult<ImportedAction> origin_action(sqlite::Session& transaction, const FinalizeState& state,
                                          const ImportedInvokeOrigin& origin, std::int64_t position) {
  auto source_position =
      storage::import_completions::turn_position(transaction, state.stage.import_id, origin.source_turn_id);
  if (!source_position) return std::unexpected(std::move(source_position.error()));
  // There are two layers of result: the lookup may fail, handled above, or succeed without finding
  // the turn, handled here.
  if (!*source_position) {
    return std::unexpected(GraphError::internal("imported invoke origin names an unknown source turn"));
  }
  // An invoke can only have led to a turn that came after it. A turn that names itself or a later
  // one is refused before that turn is loaded.
  if (**source_position >= position) {
    return std::unexpected(GraphError::internal("imported invoke origin must name an earlier turn"));
  }
  auto source = load_turn(transaction, state.stage.import_id, **source_position);
  if (!source) return std::unexpected(std::move(source.error()));
  if (source->accepted_view) {
    for (const ImportedResolvedLayer& resolved : source->accepted_view->layers) {
      for (const ImportedAction& action : resolved.actions) {
        if (action.id != origin.source_action_id) continue;
        // A converted action is accepted whatever its kind says now. The action is returned by
        // value because the loaded turn it sits in ends with this function. The first action with
        // the wanted id decides, so a match of another kind ends the search with an error.
        if (action.kind == "invoke" || action.converted_from_invoke) return action;
        return std::unexpected(
            GraphError::internal("imported invoke origin does not name an invoke in its source turn"));
      }
    }
  }
  return std::unexpected(GraphError::internal("imported invoke origin does not name an invoke in its source turn"));
}

}  // namespace

// Needs nodes, layers and actions to have their rows already. A rejected input is noted in
// state.skipped and the loop goes on, so one bad answer costs only itself; missing interaction
// roots and storage errors end the whole finalisation.
GraphResult<void> finalize_submitted_inputs(sqlite::Session& transaction, FinalizeState& state) {
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (turn->submitted_inputs.empty()) continue;
    if (!turn->interaction_node_id) {
      return std::unexpected(GraphError::internal("imported submitted input turn is missing its interaction root"));
    }
    auto parent_row = row_of(state.node_ids, *turn->interaction_node_id);
    if (!parent_row) {
      return std::unexpected(GraphError::internal("imported submitted input root was not materialized"));
    }
    auto parent = imported_node_id(*parent_row);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // The attempt key depends on the position alone, so all inputs of one turn share it: the turn
    // at position 4 uses "imported-inert:4".
    TurnInputs inputs{.position = position,
                      .parent = *parent,
                      .attempt_key = fmt::format("imported-inert:{}", position),
                      .next_child = 0,
                      .answered = {}};
    for (std::size_t index = 0; index < turn->submitted_inputs.size(); ++index) {
      auto attached = attach_input(transaction, state, *turn, index, inputs);
      if (attached) continue;
      // The fatal case must be tested first, since the rejection is dereferenced right after
      // without a test of its own.
      if (attached.error().error) return std::unexpected(std::move(*attached.error().error));
      const ImportedInputRejection& rejection = *attached.error().rejection;
      state.skipped.push_back(SkippedSubmittedInput{
          .source_turn_id = turn->source_turn_id,
          .submitted_input_id = turn->submitted_inputs[index].id,
          .code = rejection.code,
          .path = rejection.path,
          .message = rejection.message,
      });
    }
  }
  return {};
}

// Points each invoke that led to an imported turn at the root layer of that turn's answer. Turns
// without an origin or without an accepted view have nothing to connect and are passed over.
// Unlike submitted inputs, nothing is skipped here on a mismatch: any failure ends the
// finalisation.
GraphResult<void> finalize_invoke_origins(sqlite::Session& transaction, FinalizeState& state) {
  // Kept across all turns, because the two turns that claim the same invoke may lie far apart.
  std::set<std::string> resolved;
  for (std::int64_t position = 0; position < state.turn_count; ++position) {
    auto turn = load_turn(transaction, state.stage.import_id, position);
    if (!turn) return std::unexpected(std::move(turn.error()));
    if (!turn->invoke_origin || !turn->accepted_view) continue;
    const ImportedInvokeOrigin& origin = *turn->invoke_origin;
    auto action = origin_action(transaction, state, origin, position);
    if (!action) return std::unexpected(std::move(action.error()));
    // Recorded before the conversion branch below, so a converted action is also limited to one
    // result.
    if (!resolved.insert(origin.source_action_id).second) {
      return std::unexpected(GraphError::internal("imported invoke action resolves more than once"));
    }
    auto action_row = row_of(state.action_rows, origin.source_action_id);
    if (!action_row) return std::unexpected(GraphError::internal("imported invoke origin action was not materialized"));
    const std::string& root_layer_id = turn->accepted_view->root_layer_id;
    auto destination = row_of(state.layer_ids, root_layer_id);
    if (!destination) {
      return std::unexpected(GraphError::internal("imported invoke destination root was not materialized"));
    }
    if (action->converted_from_invoke) {
      // A converted action already carries its target, so no row is changed and only agreement is
      // checked: the target must be the root layer that the invoked turn produced.
      if (action->target_layer_id != root_layer_id) {
        return std::unexpected(GraphError::validation("imported_conversion_target_mismatch", "invokeOrigin",
                                                      "Converted invoke navigation must retain the exact invoked "
                                                      "result root."));
      }
      continue;
    }
    auto changed = storage::import_actions::resolve_invoke_target(transaction, *action_row, *destination);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // One changed row proves that the invoke existed and took this target. Zero or several would
    // mean that the stored actions do not fit the import.
    if (*changed != 1) {
      return std::unexpected(
          GraphError::internal("imported invoke resolution could not be reconstructed exactly once"));
    }
  }
  return {};
}

}  // namespace vostrek::graph::import
