// The validator's run: the header checks of `with_policy`, each turn in its
// place in the stream, and the checks that need the whole file.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/validator_detail.h"
#include "graph/model/image_icon.h"
#include "support/json/record.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export {

using namespace validation;

namespace {

constexpr std::size_t max_turns = 10000;
constexpr std::size_t max_invocations = 10000;
// Counted for each call, not over the inventory, and inclusive like the two limits above: 256
// arguments pass and 257 fail.
constexpr std::size_t max_arguments = 256;
// This is 2^53 - 1. Up to it a double holds each integer exactly, so a JSON reader that keeps
// numbers as doubles does not round the value.
constexpr std::uint64_t max_safe_integer = 9007199254740991ULL;
// Carries no invocation ID, so a fault in the current view of one call has the same path as the
// same fault in another.
constexpr std::string_view current_path = "header.invocations.current";

// The eleven values that identify a callable, as one compact array.
struct CallableSnapshot {
  // The views and pointers here borrow from the action or source being described, so a snapshot
  // must be digested while that object is alive.
  bool invoke = false;
  std::string_view source_node_id;
  // Must be set before `snapshot_digest`, which follows this pointer and those of description,
  // icon and input actions without a test; text is the one pointer that may stay null.
  const std::optional<std::string>* source_layer_id = nullptr;
  const std::string* text = nullptr;  // null writes null
  std::string_view label;
  const std::optional<std::string>* description = nullptr;
  ExportActionVariant variant = ExportActionVariant::chip;
  const std::optional<std::string>* icon = nullptr;
  const std::vector<std::string>* input_action_ids = nullptr;
  // Has three states, and each is written differently: absent as null, otherwise true or false.
  std::optional<bool> reusable;
  std::string_view state;
};

// An absent value is written as null instead of being left out, so later values keep their place
// in the array, and a missing description (null) differs from an empty one ("").
void write_optional(json::Writer& out, const std::optional<std::string>& value) {
  if (value) {
    out.write_string(*value);
  } else {
    out.write_null();
  }
}

// Both sides of the comparison in `finish_checks` are written here, an included action and the
// source frozen in an invocation, so the order of values and the form of nulls cannot differ
// between them. A value added here must be set by both builders below.
Fingerprint snapshot_digest(const CallableSnapshot& snapshot) {
  std::string text;
  json::Writer out(text);
  out.begin_array();
  out.write_bool(snapshot.invoke);
  out.write_string(snapshot.source_node_id);
  write_optional(out, *snapshot.source_layer_id);
  if (snapshot.text != nullptr) {
    out.write_string(*snapshot.text);
  } else {
    out.write_null();
  }
  out.write_string(snapshot.label);
  write_optional(out, *snapshot.description);
  json::write(out, snapshot.variant);
  write_optional(out, *snapshot.icon);
  // The IDs get an array of their own, so they cannot run into the neighbouring values. Their
  // order counts: a, b and b, a give different digests.
  out.begin_array();
  for (const auto& id : *snapshot.input_action_ids) out.write_string(id);
  out.end_array();
  if (snapshot.reusable) {
    out.write_bool(*snapshot.reusable);
  } else {
    out.write_null();
  }
  out.write_string(snapshot.state);
  out.end_array();
  return text::sha256(text);
}

// Maps an included action onto the snapshot. An action whose kind is not invoke writes false first
// and so can never equal a source, which writes true.
Fingerprint action_snapshot_digest(const ExportAction& action) {
  CallableSnapshot snapshot;
  snapshot.invoke = action.kind == ExportActionKind::invoke;
  snapshot.source_node_id = action.source_node_id;
  snapshot.source_layer_id = &action.source_layer_id;
  // A null text is written as null, while a source writes its instruction as a string, so an
  // action without interaction text does not match.
  snapshot.text = action.interaction_text ? &*action.interaction_text : nullptr;
  snapshot.label = action.label;
  snapshot.description = &action.description;
  snapshot.variant = action.variant;
  snapshot.icon = &action.icon;
  snapshot.input_action_ids = &action.input_action_ids;
  snapshot.reusable = action.reusable;
  // An action in the graph counts as accepted. A source captured as accepted but with the state
  // "draft" or "stopped" therefore fails the comparison.
  snapshot.state = "accepted";
  return snapshot_digest(snapshot);
}

// The counterpart of `action_snapshot_digest` under other names: the parent node stands for the
// source node, and the instruction for the interaction text. The pairs must stay aligned, or
// unchanged calls would be refused.
Fingerprint source_snapshot_digest(const ExportInvocationSource& source) {
  CallableSnapshot snapshot;
  snapshot.invoke = true;
  snapshot.source_node_id = source.parent_node_id;
  snapshot.source_layer_id = &source.layer_id;
  snapshot.text = &source.instruction;
  snapshot.label = source.label;
  snapshot.description = &source.description;
  snapshot.variant = source.variant;
  snapshot.icon = &source.icon;
  snapshot.input_action_ids = &source.input_action_ids;
  snapshot.reusable = source.reusable;
  snapshot.state = source.state;
  return snapshot_digest(snapshot);
}

// Decides whose arguments `with_policy` indexes for comparison with the graph. An absent capture
// state compares unequal to accepted, so such a source is left out as well.
bool accepted_capture(const ExportInvocationSource& source) {
  return source.capture_state == ExportInvocationCaptureState::accepted && source.input_bindings_defined;
}

// The frozen question decides what its answer may be: a text control takes text, and the other
// supported controls take a selection. The question itself must already have passed
// `validate_input_action_snapshot`.
ExportCheck validate_argument_value(const ExportInvocationArgument& argument, const std::string& q) {
  const auto value_invalid = [&q] {
    return failure(code::invocation_argument_value_invalid, q, "Argument value must match its frozen input control.");
  };
  const ExportInputActionSnapshot& question = argument.action;
  if (question.control == ExportInputControl::text) {
    const auto* text = std::get_if<ExportSubmittedText>(&argument.value);
    // The size is in bytes, not characters, and a text of exactly `max_text_bytes` still passes.
    if (text == nullptr || text::is_blank(text->text) || text->text.size() > max_text_bytes) return value_invalid();
    return {};
  }
  const auto* selection = std::get_if<ExportSubmittedSelection>(&argument.value);
  // An unsupported control refuses whatever value is given, since there is no rule to hold the
  // value to.
  if (question.control == ExportInputControl::unsupported || selection == nullptr) return value_invalid();
  const auto cardinality_invalid = [&q] {
    return failure(code::invocation_argument_value_invalid, q,
                   "Selected values must exactly match the frozen action options and cardinality.");
  };
  // Repeats are refused before the counts are tested, so picking one key twice cannot satisfy a
  // minimum of 2.
  std::unordered_set<std::string_view> keys;
  for (const auto& option : selection->selected) {
    if (!keys.insert(option.key).second) return cardinality_invalid();
  }
  // Exactly one: an empty selection fails here as surely as one with two options.
  if (question.control == ExportInputControl::single_select && selection->selected.size() != 1) {
    return cardinality_invalid();
  }
  // Without a minimum, an empty selection passes unless the control is single select.
  if (question.minimum_selections && selection->selected.size() < *question.minimum_selections) {
    return cardinality_invalid();
  }
  for (const auto& option : selection->selected) {
    // Compares with the option's own equality, not by key alone as in the loop above. The order in
    // which options were picked is not tested here.
    if (std::find(question.options.begin(), question.options.end(), option) == question.options.end()) {
      return cardinality_invalid();
    }
  }
  return {};
}

// What earlier entries of the inventory claimed.
struct InventorySeen {
  // The sets hold views into the header's invocations, which stay alive through the loop in
  // `with_policy` that uses them.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> children;
  std::unordered_set<std::string_view> result_turns;
};

// Checks one call against itself, against the calls before it through `seen`, and against the
// manifest's turn IDs. Nothing here looks at the graph: the turn's agreement is tested in
// `check_origin`, and the source's definition in `finish_checks`.
ExportCheck validate_invocation(const ExportInvocation& v, InventorySeen& seen,
                                const std::unordered_set<std::string_view>& manifest_ids) {
  // Built before the ID is checked, so the path of a malformed ID shows that ID as received.
  const std::string q = "header.invocations[" + v.id + "]";
  const ExportInvocationSource& source = v.source;
  VOSTREK_EXPORT_CHECK(require_id(v.id, "invocation", q));
  VOSTREK_EXPORT_CHECK(require_id(source.interaction_node_id, "node", q));
  VOSTREK_EXPORT_CHECK(require_id(source.action_id, "action", q));
  VOSTREK_EXPORT_CHECK(require_id(source.parent_node_id, "node", q));
  VOSTREK_EXPORT_CHECK(require_id(v.child_interaction_node_id, "node", q));
  if (source.layer_id) VOSTREK_EXPORT_CHECK(require_id(*source.layer_id, "layer", q));
  // One direction only: a presenting layer may be given without a capture state, but not the
  // reverse.
  if (source.capture_state && !source.presenting_layer_id) {
    return failure(code::invocation_presenting_layer_missing, q,
                   "Known capture state requires its frozen presenting Layer.");
  }
  if (source.presenting_layer_id) VOSTREK_EXPORT_CHECK(require_id(*source.presenting_layer_id, "layer", q));
  const bool repeated_id = !seen.ids.insert(v.id).second;
  const bool repeated_child = !seen.children.insert(v.child_interaction_node_id).second;
  const bool known_state = source.state == "draft" || source.state == "stopped" || source.state == "accepted";
  const bool known_lifecycle =
      v.lifecycle == "succeeded" || v.lifecycle == "stopped" || v.lifecycle == "active" || v.lifecycle == "failed";
  // A call cannot be its own child, so the node it creates must differ from the node it was made
  // in as well as from the children of earlier calls.
  if (v.schema_version != 1 || repeated_id || repeated_child ||
      v.child_interaction_node_id == source.interaction_node_id || !known_state || !known_lifecycle) {
    return failure(code::invocation_identity_invalid, q,
                   "Calls require distinct identities/children and supported schema, source state, and lifecycle.");
  }
  if (v.head_revision > max_safe_integer) {
    return failure(code::invocation_head_revision_invalid, q, "Invocation head revision must be a JSON-safe integer.");
  }
  if (source.description) VOSTREK_EXPORT_CHECK(require_string(*source.description, q + ".source.description"));
  if (source.description.has_value() != (source.variant == ExportActionVariant::card)) {
    return failure(code::invocation_source_invalid, q, "Only card sources require a nonempty description.");
  }
  VOSTREK_EXPORT_CHECK(require_string(source.instruction, q));
  VOSTREK_EXPORT_CHECK(require_string(source.label, q));
  VOSTREK_EXPORT_CHECK(require_string(source.parent_title, q));
  // Has a size limit but does not go through `require_string` as instruction, label and title do,
  // so an empty detail passes here.
  if (source.parent_detail.size() > max_text_bytes) {
    return failure(code::string_too_large, q, "Parent detail exceeds the portable bound.");
  }
  if (v.arguments.size() > max_arguments) {
    return failure(code::invocation_arguments_invalid, q,
                   "Calls require a nonempty instruction and bounded arguments.");
  }
  // A blank reason of a failed or stopped call is the lifecycle rule's to
  // refuse, below; any other reason given is a required text first.
  const bool ended = v.lifecycle == "failed" || v.lifecycle == "stopped";
  const bool reasoned = v.safe_reason && !text::is_blank(*v.safe_reason);
  // A failed call with " " skips this and is refused below for having no reason; an active call
  // with " " is held to the text rule here. An active call with "done" has a usable text but is
  // refused below for having a reason at all.
  if (v.safe_reason && (reasoned || !ended)) VOSTREK_EXPORT_CHECK(require_string(*v.safe_reason, q));
  if (reasoned != ended) {
    return failure(code::invocation_lifecycle_reason_mismatch, q,
                   "Failed and stopped calls require a safe reason; active and succeeded calls omit it.");
  }
  {
    std::unordered_set<std::string_view> bindings;
    // The whole list is searched for repeats before an ID's form is tested, so a malformed ID
    // listed twice is reported as a duplicate.
    for (const auto& id : source.input_action_ids) {
      if (!bindings.insert(id).second) {
        return failure(code::invocation_binding_duplicate, q, "Call input bindings must be unique.");
      }
    }
    for (const auto& id : source.input_action_ids) VOSTREK_EXPORT_CHECK(require_id(id, "action", q));
  }
  if (v.result_turn_id) {
    VOSTREK_EXPORT_CHECK(require_id(*v.result_turn_id, "turn", q));
    // True when the insert found the turn already there, that is, when an earlier call claimed it:
    // two calls cannot share a result turn.
    const bool claimed = !seen.result_turns.insert(*v.result_turn_id).second;
    if (!manifest_ids.contains(*v.result_turn_id) || claimed) {
      return failure(code::invocation_result_unresolved, q, "Result turn must identify one included turn.");
    }
  }
  {
    const auto layers_mismatch = [&q] {
      return failure(code::invocation_current_returned_mismatch, q,
                     "Current is distinct from Return; only succeeded calls have a Returned layer matching their "
                     "final Current.");
    };
    // A returned layer is present exactly when the call succeeded; failed, stopped and active
    // calls must not have one.
    if (v.returned_layer_id.has_value() != (v.lifecycle == "succeeded")) return layers_mismatch();
    // With a current view rooted at A, the current layer must be A and a returned layer, if there
    // is one, must be A too. Without a view neither ID may be set, and as success demands a
    // returned layer, a succeeded call needs a current view.
    if (v.current) {
      if (!v.current_layer_id || *v.current_layer_id != v.current->root_layer_id) return layers_mismatch();
      if (v.returned_layer_id && *v.returned_layer_id != *v.current_layer_id) return layers_mismatch();
      VOSTREK_EXPORT_CHECK(require_id(*v.current_layer_id, "layer", q));
    } else if (v.current_layer_id || v.returned_layer_id) {
      return layers_mismatch();
    }
    if (v.returned_layer_id) VOSTREK_EXPORT_CHECK(require_id(*v.returned_layer_id, "layer", q));
  }
  std::unordered_set<std::string> occurrences;
  for (const auto& argument : v.arguments) {
    VOSTREK_EXPORT_CHECK(require_id(argument.source.interaction_node_id, "node", q));
    VOSTREK_EXPORT_CHECK(require_id(argument.source.layer_id, "layer", q));
    VOSTREK_EXPORT_CHECK(require_id(argument.source.action_id, "action", q));
    VOSTREK_EXPORT_CHECK(require_id(argument.source.node_id, "node", q));
    // The newline keeps the parts apart, so "ab" with "c" and "a" with "bc" give different keys.
    // The source node is not part of the key: the same three IDs with another node still count as
    // a repeat.
    std::string occurrence = argument.source.interaction_node_id;
    occurrence += '\n';
    occurrence += argument.source.layer_id;
    occurrence += '\n';
    occurrence += argument.source.action_id;
    if (!occurrences.insert(std::move(occurrence)).second) {
      return failure(code::invocation_argument_duplicate, q, "One call may answer each exact input occurrence once.");
    }
    // The question comes first, because the check of the value relies on its control, options and
    // minimum.
    VOSTREK_EXPORT_CHECK(validate_input_action_snapshot(argument.action, q));
    VOSTREK_EXPORT_CHECK(validate_argument_value(argument, q));
  }
  const auto binding_mismatch = [&q] {
    return failure(code::invocation_argument_binding_mismatch, q,
                   "Arguments must answer exactly the frozen callable input bindings, once each.");
  };
  // With bindings a and b, answers to exactly a and b pass in either order, while a alone, or a, b
  // and c, fail. An empty list of bindings allows no arguments.
  if (source.input_bindings_defined) {
    std::unordered_set<std::string_view> answered;
    for (const auto& argument : v.arguments) {
      // Stricter than the occurrence test above: one action answered on two layers is two
      // occurrences but one binding, and fails here.
      if (!answered.insert(argument.source.action_id).second) return binding_mismatch();
      if (argument.source.node_id != source.parent_node_id) return binding_mismatch();
    }
    const std::unordered_set<std::string_view> bound(source.input_action_ids.begin(), source.input_action_ids.end());
    if (answered != bound) return binding_mismatch();
  } else if (!source.input_action_ids.empty() || (source.capture_state && !v.arguments.empty())) {
    // Reached when bindings are not defined: no IDs may be listed, and a source with a capture
    // state may have no arguments either. A source without a capture state may keep its arguments.
    return binding_mismatch();
  }
  return {};
}

}  // namespace

// Keeps a copy of the error before giving it away, so each later `push_turn` or `finish` returns
// the same error without running more checks.
ExportCheck ConversationExportValidator::fail(ExportValidationError error) {
  first_error_ = error;
  return std::unexpected(std::move(error));
}

// Checks what the header can prove alone, in a fixed order, and builds the validator only after it
// has all passed, so a caller never holds one with a refused header.
std::expected<ConversationExportValidator, ExportValidationError> ConversationExportValidator::with_policy(
    const ConversationExportHeader& header, ExportValidationPolicy policy) {
  const std::uint32_t version = header.export_version;
  if (version < 1 || version > 4) {
    return failure(code::unsupported_export_version, "header.exportVersion",
                   "Readers support exportVersion 1 through 4, received " + std::to_string(version) + ".");
  }
  if (!header.visual_asset_contents.empty()) {
    return failure(code::visual_asset_content_record_required, "header.visualAssetContents",
                   "Visual asset bytes must use dedicated bounded content records.");
  }
  if (header.invocations.size() > max_invocations || (!header.invocations.empty() && version != 4)) {
    return failure(code::invocation_inventory_version, "header.invocations",
                   "Bounded Invocation inventory requires export V4.");
  }
  {
    // The manifest's IDs are collected before the turns themselves are checked further down, as
    // invocations name their result turns by them. A repeated ID simply merges here and is refused
    // in that later loop.
    std::unordered_set<std::string_view> manifest_ids;
    for (const auto& entry : header.turns) manifest_ids.insert(entry.id);
    InventorySeen seen;
    for (const auto& invocation : header.invocations) {
      VOSTREK_EXPORT_CHECK(validate_invocation(invocation, seen, manifest_ids));
    }
  }
  if (!header.bound_inputs.empty() && version != 4) {
    return failure(code::bound_input_version, "header.boundInputs",
                   "Standalone bound input definitions require export V4.");
  }
  {
    std::unordered_set<std::string_view> bound_ids;
    for (const auto& bound : header.bound_inputs) {
      VOSTREK_EXPORT_CHECK(validate_action(bound, "header.boundInputs"));
      if (bound.kind != ExportActionKind::input || bound.converted_from_invoke || !bound_ids.insert(bound.id).second) {
        return failure(code::bound_input_definition_invalid, "header.boundInputs",
                       "Bound definitions must be distinct accepted Input actions, never executable calls or "
                       "navigation.");
      }
    }
  }
  VOSTREK_EXPORT_CHECK(require_id(header.conversation.id, "conversation", "header.conversation.id"));
  VOSTREK_EXPORT_CHECK(require_string(header.exported_at, "header.exportedAt"));
  VOSTREK_EXPORT_CHECK(require_string(header.producer.desktop_version, "header.producer.desktopVersion"));
  VOSTREK_EXPORT_CHECK(require_string(header.producer.build_commit, "header.producer.buildCommit"));
  VOSTREK_EXPORT_CHECK(require_string(header.producer.platform, "header.producer.platform"));
  VOSTREK_EXPORT_CHECK(require_string(header.producer.architecture, "header.producer.architecture"));
  VOSTREK_EXPORT_CHECK(require_string(header.conversation.title, "header.conversation.title"));
  VOSTREK_EXPORT_CHECK(require_string(header.conversation.created_at, "header.conversation.createdAt"));
  VOSTREK_EXPORT_CHECK(
      require_string(header.conversation.harness_configuration_name, "header.conversation.harnessConfigurationName"));
  VOSTREK_EXPORT_CHECK(
      require_string(header.conversation.permission_profile_id, "header.conversation.permissionProfileId"));
  if (header.conversation.project_name) {
    VOSTREK_EXPORT_CHECK(require_string(*header.conversation.project_name, "header.conversation.projectName"));
  }
  if (header.turns.empty() || header.turns.size() > max_turns) {
    return failure(code::turn_count_out_of_bounds, "header.turns",
                   "A V1 export must declare 1 to " + std::to_string(max_turns) + " turns.");
  }
  {
    std::unordered_set<std::string_view> turn_ids;
    for (std::size_t i = 0; i < header.turns.size(); ++i) {
      const ExportTurnManifestEntry& entry = header.turns[i];
      const std::string path = indexed("header", ".turns", i);
      VOSTREK_EXPORT_CHECK(require_id(entry.id, "turn", path + ".id"));
      // The first entry has sequence 1, so 1, 2, 4 fails at index 2, where 3 is expected.
      if (entry.sequence != i + 1) {
        return failure(code::turn_sequence_invalid, path + ".sequence",
                       "Turn sequence must be contiguous from 1; expected " + std::to_string(i + 1) + ".");
      }
      if (!turn_ids.insert(entry.id).second) {
        return failure(code::duplicate_turn_id, path + ".id", "Turn ID " + entry.id + " is declared more than once.");
      }
    }
  }
  ConversationExportValidator validator;
  validator.manifest_ = header.turns;
  validator.invocations_ = header.invocations;
  validator.bound_inputs_ = header.bound_inputs;
  validator.export_version_ = version;
  validator.policy_ = policy;
  // The lookups store positions, not addresses, so they stay right when the validator is handed
  // out to the caller.
  for (std::size_t i = 0; i < validator.invocations_.size(); ++i) {
    const ExportInvocation& invocation = validator.invocations_[i];
    validator.invocations_by_id_.emplace(invocation.id, i);
    // Several calls may start from one action, hence a list for each action ID.
    validator.invocations_by_source_action_[invocation.source.action_id].push_back(i);
    if (invocation.result_turn_id) validator.result_turn_ids_.insert(*invocation.result_turn_id);
    // Arguments of other captures stay out of the index, so no action in a view is held to them.
    // The calls themselves are still found by ID and by source action.
    if (!accepted_capture(invocation.source)) continue;
    for (std::size_t a = 0; a < invocation.arguments.size(); ++a) {
      validator.bound_arguments_by_action_[invocation.arguments[a].source.action_id].emplace_back(i, a);
    }
  }
  return validator;
}

// Digests only actions that some call names as its source, which spares the hashing for the rest.
// A later copy of the same action replaces the earlier digest, so `finish_checks` compares with
// the last one recorded.
void ConversationExportValidator::remember_invocation_source(const ExportAction& action) {
  if (invocations_by_source_action_.contains(action.id)) {
    callable_snapshots_.insert_or_assign(action.id, action_snapshot_digest(action));
  }
}

// Goes over the root action and then each layer's actions. It runs before the view's records are
// registered and touches no other shared state than the callable snapshots.
ExportCheck ConversationExportValidator::check_view_actions(const ExportAcceptedView& view, const std::string& p) {
  // The copy of each answered action that matched its frozen arguments: a
  // later copy alike in what they compare matches them too, so the copies
  // of one action cost one pass over its arguments, not one each.
  std::unordered_map<std::string_view, const ExportAction*> matched;
  const auto check = [&](const ExportAction& action) -> ExportCheck {
    if (action.converted_from_invoke && export_version_ < 3) {
      return failure(code::converted_invoke_version, p, "Converted invoke provenance requires export V3.");
    }
    remember_invocation_source(action);
    const auto bound = bound_arguments_by_action_.find(action.id);
    if (bound == bound_arguments_by_action_.end()) return {};
    // When the copy differs from the first one in kind, node or question, it is not refused here
    // but goes through the full comparison below.
    if (const auto known = matched.find(action.id); known != matched.end()) {
      const ExportAction& first = *known->second;
      if (action.kind == first.kind && action.source_node_id == first.source_node_id && action.input == first.input) {
        return {};
      }
    }
    // An answered action has to agree with each frozen answer to it, in kind, source node and
    // question. An action that no accepted capture answered has already returned above.
    for (const auto& [invocation, argument] : bound->second) {
      const ExportInvocationArgument& frozen = invocations_[invocation].arguments[argument];
      if (action.kind != ExportActionKind::input || action.source_node_id != frozen.source.node_id || !action.input ||
          !(*action.input == frozen.action)) {
        return failure(code::invocation_argument_snapshot_mismatch, p,
                       "Included input action must match the frozen argument snapshot.");
      }
    }
    matched.emplace(action.id, &action);
    return {};
  };
  VOSTREK_EXPORT_CHECK(check(view.root_action));
  for (const auto& layer : view.layers) {
    for (const auto& action : layer.actions) VOSTREK_EXPORT_CHECK(check(action));
  }
  return {};
}

// Relies on the invoke inventory and the converted targets of earlier turns; `push_turn_checks`
// adds this turn's own after the call, so a turn cannot serve as its own source.
ExportCheck ConversationExportValidator::check_origin(const ConversationExportTurn& turn, const std::string& p) {
  const auto* action_origin = std::get_if<ExportTurnOriginAction>(&turn.origin);
  if (const auto* origin = std::get_if<ExportTurnOriginInvocation>(&turn.origin)) {
    const auto found = invocations_by_id_.find(origin->invocation_id);
    if (found == invocations_by_id_.end()) {
      return failure(code::invocation_origin_missing, p, "Turn origin must identify an included Invocation.");
    }
    const ExportInvocation& v = invocations_[found->second];
    // The turn's own node ID wins, and the accepted view's is the fallback. The conditional yields
    // a temporary, which the const reference keeps alive to the end of the block.
    const std::optional<std::string>& node =
        turn.interaction_node_id
            ? turn.interaction_node_id
            : (turn.accepted_view ? std::optional<std::string>(turn.accepted_view->interaction_node_id) : std::nullopt);
    const bool succeeded = v.lifecycle == "succeeded";
    // The turn's text may be the instruction as frozen or with its outer white space trimmed. A
    // succeeded call needs an accepted view and an accepted completion, and a view needs a
    // succeeded call whose returned layer is its root, so the turn of a failed call has to come
    // without a view.
    const bool mismatch =
        !v.result_turn_id || *v.result_turn_id != turn.id ||
        (turn.text != v.source.instruction && turn.text != text::trim_white_space(v.source.instruction)) ||
        (succeeded && (!turn.accepted_view || turn.completion.status != ExportCompletionStatus::accepted)) || !node ||
        *node != v.child_interaction_node_id ||
        (turn.accepted_view &&
         (!succeeded || !v.returned_layer_id || *v.returned_layer_id != turn.accepted_view->root_layer_id));
    if (mismatch) {
      return failure(code::invocation_result_mismatch, p,
                     "Invocation result turn must match its frozen instruction, exact child and Returned layer.");
    }
  } else if (result_turn_ids_.contains(turn.id)) {
    return failure(code::invocation_origin_mismatch, p, "An included call result must retain its Invocation origin.");
  }
  // Has three results: null when the turn or action is unknown, a pointer to an empty value for an
  // invoke without a target, and a pointer to a layer ID for a converted invoke that has one.
  const auto target_of = [this](const ExportTurnOriginAction& origin) -> const std::optional<std::string>* {
    const auto targets = invoke_inventory_.find(origin.source_turn_id);
    if (targets == invoke_inventory_.end()) return nullptr;
    const auto target = targets->second.find(origin.source_action_id);
    return target == targets->second.end() ? nullptr : &target->second;
  };
  if (turn.accepted_view) {
    const auto converted = converted_invoke_targets_.find(turn.accepted_view->root_layer_id);
    if (converted != converted_invoke_targets_.end()) {
      // A view rooted at the target of an earlier converted invoke must name that invoke as its
      // origin, and the target recorded under the named source turn must be this same root layer.
      const std::optional<std::string>* target = action_origin ? target_of(*action_origin) : nullptr;
      if (action_origin == nullptr || !converted->second.contains(action_origin->source_action_id) ||
          target == nullptr || !*target || **target != turn.accepted_view->root_layer_id) {
        return failure(code::converted_invoke_origin_missing, p + ".origin",
                       "An included converted invoke result must retain its source action origin.");
      }
    }
  }
  if (action_origin != nullptr) {
    const std::optional<std::string>* target = target_of(*action_origin);
    // Only invokes with a target layer are limited to one result; a plain invoke has an empty
    // target and may be the origin of several turns.
    if (target != nullptr && *target && !converted_result_origins_.insert(action_origin->source_action_id).second) {
      return failure(code::converted_invoke_origin_duplicate, p, "A converted invoke has exactly one result origin.");
    }
  }
  return {};
}

// Runs before this turn's view is recorded, so an owner turn must be an earlier one, and graph
// actions met here come from earlier turns.
ExportCheck ConversationExportValidator::check_contexts(const ConversationExportTurn& turn, const std::string& p) {
  for (const auto& context : turn.contexts) {
    VOSTREK_EXPORT_CHECK(
        validate_icon_carrier(std::optional<std::string>(context.target.icon), context.target.icon_asset, p));
    if (context.source.owner_turn_id) {
      const std::string& owner = *context.source.owner_turn_id;
      if (export_version_ < 3)
        return failure(code::context_owner_version, p, "Context layer ownership requires export V3.");
      VOSTREK_EXPORT_CHECK(require_id(owner, "turn", p + ".contexts.source.ownerTurnId"));
      // Looks up turn, layer and node in that order, and stays false as soon as one of them is not
      // known.
      bool occurs = false;
      if (const auto layers = accepted_layer_nodes_.find(owner); layers != accepted_layer_nodes_.end()) {
        const auto nodes = layers->second.find(context.source.layer_id);
        occurs = nodes != layers->second.end() && nodes->second.contains(context.target.id);
      }
      if (!occurs) {
        return failure(code::context_owner_invalid, p,
                       "Context ownership must identify an exact occurrence in an earlier included accepted turn.");
      }
      // The emplace leaves a known owner in place, so the first turn named for a layer is the one
      // that later contexts must repeat.
      const auto [known, inserted] = context_layer_owners_.emplace(context.source.layer_id, owner);
      if (!inserted && known->second != owner) {
        return failure(code::context_owner_conflict, p, "A context layer has one immutable owner.");
      }
    }
    const std::string id_path = keyed(p, ".contexts", context.id) + ".id";
    // Tested ahead of the registration below, so even an identical repeat of a context is refused,
    // not just one that differs.
    if (context_fingerprints_.contains(context.id)) {
      return failure(code::duplicate_context_action, id_path, "A context action belongs to exactly one portable turn.");
    }
    if (root_action_ids_.contains(context.id) || action_definitions_.contains(context.id)) {
      return failure(code::context_action_id_conflict, id_path,
                     "A context action ID cannot also identify an authored graph action.");
    }
    VOSTREK_EXPORT_CHECK(register_definition(context_fingerprints_, context.id, context, p));
    // The target is recast as a node so that it goes into the same `node_definitions_` as the
    // graph's nodes. Members not set here keep their defaults.
    ExportNode target;
    target.id = context.target.id;
    target.kind = context.target.kind;
    target.icon = context.target.icon;
    target.title = context.target.title;
    target.detail = context.target.detail;
    VOSTREK_EXPORT_CHECK(register_node_definition(node_definitions_, target, p, code::context_target_snapshot_drift));
  }
  return {};
}

// Needs `turn.accepted_view` to be set and the turn to have passed `validate_turn`. It leaves
// behind the nodes, layers, actions and root results that later turns and `finish_checks` look up.
ExportCheck ConversationExportValidator::record_accepted_view(const ConversationExportTurn& turn,
                                                              const std::string& p) {
  const ExportAcceptedView& view = *turn.accepted_view;
  VOSTREK_EXPORT_CHECK(validate_root_icon_asset(view.root_action, p));
  for (const auto& layer : view.layers) {
    for (const auto& action : layer.actions) {
      if (action.icon_asset) {
        return failure(code::unexpected_icon_asset, p,
                       "Layer action image bytes belong to the source node asset inventory.");
      }
    }
  }
  VOSTREK_EXPORT_CHECK(check_view_visual_assets(view.layers, p + ".acceptedView", NodePaths::positional));
  // This turn's own contexts are registered by now, so the scan catches a clash inside the turn as
  // well as one with an earlier turn.
  bool reuses_context = context_fingerprints_.contains(view.root_action.id);
  for (const auto& layer : view.layers) {
    for (const auto& action : layer.actions)
      reuses_context = reuses_context || context_fingerprints_.contains(action.id);
  }
  if (reuses_context) {
    return failure(code::context_action_id_conflict, p + ".acceptedView",
                   "A model-authored graph action cannot reuse a context action ID.");
  }
  if (!interaction_node_ids_.insert(view.interaction_node_id).second) {
    return failure(code::duplicate_interaction_node_id, p + ".acceptedView.interactionNodeId",
                   "Each turn must have a distinct canonical interaction node ID.");
  }
  // The root ID goes in before the layers are registered below, as that call is given the set with
  // this view's root already in it.
  if (!root_action_ids_.insert(view.root_action.id).second || action_definitions_.contains(view.root_action.id)) {
    return failure(code::duplicate_root_action_id, p + ".acceptedView.rootAction.id",
                   "Each turn must have a distinct root action ID that is not a layer action.");
  }
  VOSTREK_EXPORT_CHECK(register_immutable_view_records(view.layers, p, layer_fingerprints_, node_definitions_,
                                                       edge_fingerprints_, action_definitions_, root_action_ids_));
  auto& layer_nodes = accepted_layer_nodes_[turn.id];
  for (const auto& layer : view.layers) {
    for (const auto& action : layer.actions) {
      // Recorded after this turn's submitted inputs were checked, so an input can refer to an
      // action of an earlier turn but not of its own.
      if (action.kind == ExportActionKind::input) accepted_input_action_ids_.insert(action.id);
    }
    layer_nodes[layer.layer.id].insert(layer.layer.nodes.begin(), layer.layer.nodes.end());
  }
  const auto* origin = std::get_if<ExportTurnOriginAction>(&turn.origin);
  // Kept for `finish_checks`, because a converted invoke that leads to this root layer may appear
  // in a later turn.
  accepted_results_.push_back(AcceptedResult{
      view.root_layer_id, origin != nullptr ? std::optional<std::string>(origin->source_action_id) : std::nullopt});
  return {};
}

ExportCheck ConversationExportValidator::push_turn(const ConversationExportTurn& turn) {
  if (first_error_) return std::unexpected(*first_error_);
  auto checked = push_turn_checks(turn);
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

// The order matters: the checks read what earlier turns left, and this turn's view and invokes are
// recorded after them. Recording sooner would let a turn satisfy rules that ask for an earlier
// turn.
ExportCheck ConversationExportValidator::push_turn_checks(const ConversationExportTurn& turn) {
  // Also keeps the manifest lookup below in range. With 2 turns declared, a third one is reported
  // as "at least 3".
  if (turns_seen_ == manifest_.size()) {
    return failure(code::turn_inventory_mismatch, "records",
                   "Header declares " + std::to_string(manifest_.size()) + " turns but the stream contains at least " +
                       std::to_string(turns_seen_ + 1) + " turn records.");
  }
  // The header is record[0], so the first turn is record[1]. Asset records in between are not
  // counted, and the number can be lower than the record's place in the file.
  const std::string p = "record[" + std::to_string(turns_seen_ + 1) + "]";
  const ExportTurnManifestEntry& entry = manifest_[turns_seen_];
  if (turn.id != entry.id || turn.sequence != entry.sequence) {
    return failure(code::turn_manifest_mismatch, p,
                   "Expected turn " + entry.id + " at sequence " + std::to_string(entry.sequence) + ", received " +
                       turn.id + " at sequence " + std::to_string(turn.sequence) + ".");
  }
  if (turn.accepted_view) VOSTREK_EXPORT_CHECK(check_view_actions(*turn.accepted_view, p));
  VOSTREK_EXPORT_CHECK(validate_turn(turn, p, invoke_inventory_, policy_, export_version_, bound_inputs_));
  VOSTREK_EXPORT_CHECK(check_origin(turn, p));
  for (std::size_t i = 0; i < turn.submitted_inputs.size(); ++i) {
    const ExportSubmittedInput& input = turn.submitted_inputs[i];
    const std::string s = indexed(p, ".submittedInputs", i);
    if (!submitted_input_ids_.insert(input.id).second) {
      return failure(code::duplicate_submitted_input, s + ".id",
                     "A submitted input child belongs to exactly one portable turn.");
    }
    if (input.root_turn_id != turn.id) {
      return failure(code::submitted_input_root_mismatch, s + ".rootTurnId",
                     "A submitted input child must name its consuming portable turn.");
    }
    if (policy_ == ExportValidationPolicy::Export &&
        (!interaction_node_ids_.contains(input.source.interaction_node_id) ||
         !layer_fingerprints_.contains(input.source.layer_id) || !node_definitions_.contains(input.source.node_id) ||
         !accepted_input_action_ids_.contains(input.source.action_id))) {
      return failure(code::submitted_input_source_unresolved, s + ".source",
                     "Submitted input provenance must reference an input action occurrence in an earlier accepted "
                     "turn.");
    }
  }
  VOSTREK_EXPORT_CHECK(check_contexts(turn, p));
  if (turn.accepted_view) VOSTREK_EXPORT_CHECK(record_accepted_view(turn, p));
  // Makes an entry even for a turn without a view, and does so after `check_origin` has read the
  // inventory.
  InvokeTargets& targets = invoke_inventory_[turn.id];
  if (turn.accepted_view) {
    for (const auto& layer : turn.accepted_view->layers) {
      for (const auto& action : layer.actions) {
        // Records by target layer which actions lead to it; `finish_checks` refuses a result whose
        // layer has more than one.
        if (action.converted_from_invoke && action.target_layer_id) {
          converted_invoke_targets_[*action.target_layer_id].insert(action.id);
        }
        if (action.kind == ExportActionKind::invoke || action.converted_from_invoke) {
          // A plain invoke is stored with an empty target, which tells a known action without a
          // result layer from an unknown action.
          targets[action.id] = action.converted_from_invoke ? action.target_layer_id : std::nullopt;
        }
      }
    }
  }
  // Moves on only after the turn has passed in full, so the count is also the number of accepted
  // turns.
  ++turns_seen_;
  return {};
}

// Wraps the call's current layers in a stand-alone view with a made-up root action, so they pass
// through the same `validate_accepted_view` as the views of turns.
ExportCheck ConversationExportValidator::check_invocation_current(const ExportInvocation& v) {
  if (v.current) {
    ExportAcceptedView view;
    view.interaction_node_id = v.child_interaction_node_id;
    std::string local = v.id;
    // Replaces the colons so that the one after "action" is the only one left: "invocation:7"
    // becomes "action:validation-invocation-7".
    std::replace(local.begin(), local.end(), ':', '-');
    view.root_action.id = "action:validation-" + local;
    view.root_action.source_node_id = v.child_interaction_node_id;
    view.root_action.kind = ExportActionKind::navigate;
    view.root_action.relation = ExportNavigateRelation::expand;
    view.root_action.label = "Current";
    view.root_action.variant = ExportActionVariant::chip;
    view.root_action.target_layer_id = v.current->root_layer_id;
    view.root_layer_id = v.current->root_layer_id;
    view.layers = v.current->layers;
    // Version 4 can be fixed here because `with_policy` refuses invocations in each other version.
    VOSTREK_EXPORT_CHECK(validate_accepted_view(view, current_path, 4, bound_inputs_));
    // The layers go into the same maps as those of the turns. The made-up root action is not added
    // to `root_action_ids_`.
    VOSTREK_EXPORT_CHECK(register_immutable_view_records(view.layers, current_path, layer_fingerprints_,
                                                         node_definitions_, edge_fingerprints_, action_definitions_,
                                                         root_action_ids_));
    for (const auto& layer : view.layers) {
      // An action here may be the source of another call, which is why `finish_checks` compares
      // sources in a separate loop after this one has run for each call.
      for (const auto& action : layer.actions) remember_invocation_source(action);
    }
    VOSTREK_EXPORT_CHECK(check_view_visual_assets(view.layers, cat(current_path, ".nodes"), NodePaths::fixed));
  }
  constexpr std::string_view icon_path = "header.invocations.source.icon";
  if (v.source.icon_asset_omitted) {
    // An omission has to leave the icon itself in place, name an image and come without an asset;
    // a missing icon has nothing to omit.
    if (!v.source.icon || !graph::image_icon(*v.source.icon) || v.source.icon_asset) {
      return failure(code::invocation_icon_omission_invalid, std::string(icon_path),
                     "Inert omission retains the historical image pin without fabricating an asset association.");
    }
    return {};
  }
  return validate_icon_carrier(v.source.icon, v.source.icon_asset, icon_path);
}

// Runs after the current views are registered, so a source node known from a call's current view
// is enough.
ExportCheck ConversationExportValidator::check_bound_inputs() {
  constexpr std::string_view path = "header.boundInputs";
  for (const auto& bound : bound_inputs_) {
    if (!node_definitions_.contains(bound.source_node_id)) {
      return failure(code::bound_input_source_unresolved, std::string(path),
                     "Standalone Input source must be a Node in the captured graph.");
    }
    if (const auto frozen = bound_arguments_by_action_.find(bound.id); frozen != bound_arguments_by_action_.end()) {
      // The definition must agree with each frozen answer to it, just as an included action must
      // in `check_view_actions`.
      for (const auto& [invocation, argument] : frozen->second) {
        const ExportInvocationArgument& answer = invocations_[invocation].arguments[argument];
        if (answer.source.node_id != bound.source_node_id || !bound.input || !(*bound.input == answer.action)) {
          return failure(code::invocation_argument_snapshot_mismatch, std::string(path),
                         "Standalone Input must match its exact frozen argument source and question.");
        }
      }
    }
    ExportAction definition = bound;
    // Layer actions never carry an icon asset, so the asset is dropped from the copy; otherwise
    // the same action in a layer and in the header would have different definitions. The original,
    // asset included, is checked below.
    definition.icon_asset.reset();
    VOSTREK_EXPORT_CHECK(register_definition(action_definitions_, definition.id, definition, path));
    VOSTREK_EXPORT_CHECK(validate_icon_carrier(bound.icon, bound.icon_asset, "header.boundInputs.icon"));
  }
  return {};
}

ExportCheck ConversationExportValidator::finish() {
  // The stored error is tested before the flag, so repeating a failed finish gives its error again
  // and not success.
  if (first_error_) return std::unexpected(*first_error_);
  if (finished_) return {};
  finished_ = true;
  auto checked = finish_checks();
  if (!checked) return fail(std::move(checked.error()));
  return {};
}

// The steps build on each other: converted results need every turn, bound inputs need the nodes of
// the current views, and the comparison of sources needs the snapshots from those views.
ExportCheck ConversationExportValidator::finish_checks() {
  if (turns_seen_ != manifest_.size()) {
    return failure(code::turn_inventory_mismatch, "records",
                   "Header declares " + std::to_string(manifest_.size()) + " turns but the stream contains " +
                       std::to_string(turns_seen_) + " turn records.");
  }
  // Repeats the origin rule with the whole file known. If turn 1 has root layer L and turn 3
  // brings a converted invoke leading to L, turn 1 passed when it was pushed and is judged here.
  for (const auto& result : accepted_results_) {
    const auto converted = converted_invoke_targets_.find(result.root_layer_id);
    if (converted == converted_invoke_targets_.end()) continue;
    if (converted->second.size() > 1) {
      return failure(code::converted_invoke_origin_ambiguous, "records",
                     "An included accepted result cannot be the destination of distinct converted invokes.");
    }
    // An entry is made together with its first action, so the set is not empty, and after the size
    // test its first element is its only one.
    if (!result.source_action_id || *result.source_action_id != *converted->second.begin()) {
      return failure(code::converted_invoke_origin_missing, "records",
                     "An included converted invoke result must retain its source action origin.");
    }
  }
  for (const auto& invocation : invocations_) VOSTREK_EXPORT_CHECK(check_invocation_current(invocation));
  VOSTREK_EXPORT_CHECK(check_bound_inputs());
  for (const auto& invocation : invocations_) {
    // Asks for an accepted capture alone; unlike `accepted_capture`, it does not need the bindings
    // to be defined.
    if (invocation.source.capture_state != ExportInvocationCaptureState::accepted) continue;
    const auto recorded = callable_snapshots_.find(invocation.source.action_id);
    // No snapshot means that the source action is not in the file, so there is nothing to compare
    // and the call stands.
    if (recorded == callable_snapshots_.end()) continue;
    if (source_snapshot_digest(invocation.source) != recorded->second) {
      return failure(code::invocation_source_snapshot_mismatch, "header.invocations.source",
                     "An accepted captured callable must match its included canonical Invoke definition.");
    }
  }
  // The smallest unreached digest in byte order, so the report is stable.
  const std::string* unreached = nullptr;
  for (const auto& [digest, metadata] : contents_) {
    if (!reached_digests_.contains(digest) && (unreached == nullptr || digest < *unreached)) unreached = &digest;
  }
  if (unreached != nullptr) {
    return failure(code::visual_asset_content_unreachable, "header.visualAssetContents",
                   "Visual asset content " + *unreached + " is not referenced by an exported node.");
  }
  return {};
}

ExportCheck validate_export_records(std::span<const ConversationExportRecord> records) {
  if (records.empty() || records.front().index() != 0) {
    return failure(code::header_required, "record[0]", "The first JSONL record must be the single header.");
  }
  // Searches for a second header before any record is validated, so it is reported ahead of faults
  // in the records between.
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].index() == 0) {
      return failure(code::duplicate_header, "records", "Only the first JSONL record may be a header.");
    }
  }
  auto validator =
      ConversationExportValidator::with_policy(*std::get<0>(records.front()), ExportValidationPolicy::Export);
  if (!validator) return std::unexpected(std::move(validator.error()));
  for (std::size_t i = 1; i < records.size(); ++i) {
    // With headers ruled out, a record holds either asset content or a turn. Both are handed over
    // in file order, on which the validator's lookups depend.
    if (const auto* content = std::get_if<1>(&records[i])) {
      VOSTREK_EXPORT_CHECK(validator->push_visual_asset_content(**content));
    } else {
      VOSTREK_EXPORT_CHECK(validator->push_turn(*std::get<2>(records[i])));
    }
  }
  // Needed even when each record has passed, since a missing turn or an unreferenced asset shows
  // only at the end.
  return validator->finish();
}

}  // namespace vostrek::app_server::conversation_export
