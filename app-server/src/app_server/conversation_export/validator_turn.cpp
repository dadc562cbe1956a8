// Checks of one turn's own content: text, contexts, submitted inputs,
// completion receipt with its admitted model plan, origin and accepted view.
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/shared_operations.h"
#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/validator_detail.h"
#include "app_server/records/catalog/execution_plan.h"
#include "support/json/compact.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export {

using namespace validation;

namespace {

// The limit is inclusive: 256 inputs pass and 257 fail. It is tested before the loop in
// validate_submitted_inputs, so an oversized list costs no work per entry.
constexpr std::size_t max_submitted_inputs = 256;
// Measured on the receipt's serialized JSON text, not on its separate fields. A text of 65,536
// bytes still passes.
constexpr std::size_t max_permission_receipt_bytes = 65'536;

// Shared by both branches of validate_submitted_inputs, where the submitted value has a different
// shape from the one the action's control asks for.
constexpr std::string_view snapshot_mismatch_message = "Refresh the accepted action and recommit its value.";
// Used for a single select without exactly one option and for a multi-select below its minimum, so
// the wording covers both cases.
constexpr std::string_view selection_count_message = "Meet that action's exact selection count or minimum.";

// Walks the contexts once and stops at the first problem. The two sets hold views into the turn's
// own strings, so the turn must stay unchanged while this runs. Action ids and target ids are
// tracked apart: two different actions aimed at the same node are still rejected, by the second
// set.
ExportCheck validate_contexts(const ConversationExportTurn& turn, const std::string& p) {
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string_view> targets;
  for (std::size_t i = 0; i < turn.contexts.size(); ++i) {
    const ExportInteractionContext& context = turn.contexts[i];
    const std::string c = indexed(p, ".contexts", i);
    VOSTREK_EXPORT_CHECK(require_id(context.id, "action", c + ".id"));
    VOSTREK_EXPORT_CHECK(require_id(context.target.id, "node", c + ".target.id"));
    VOSTREK_EXPORT_CHECK(require_id(context.source.interaction_node_id, "node", c + ".source.interactionNodeId"));
    VOSTREK_EXPORT_CHECK(require_id(context.source.layer_id, "layer", c + ".source.layerId"));
    VOSTREK_EXPORT_CHECK(require_string(context.target.kind, c + ".target.kind"));
    VOSTREK_EXPORT_CHECK(require_string(context.target.icon, c + ".target.icon"));
    VOSTREK_EXPORT_CHECK(require_string(context.target.title, c + ".target.title"));
    VOSTREK_EXPORT_CHECK(require_string(context.target.detail, c + ".target.detail"));
    // A repeat is reported at the later entry. If contexts 0 and 2 share an id, the path names
    // index 2.
    if (!ids.insert(context.id).second) {
      return failure(code::duplicate_context_action, c + ".id", "A context action may appear only once in a turn.");
    }
    if (!targets.insert(context.target.id).second) {
      return failure(code::duplicate_context_target, c + ".target.id", "A turn may attach each target node only once.");
    }
    // Annotations are checked here as strings only. Whether blank ones leave the turn without
    // content is decided later by validate_materialized_turn_content.
    for (std::size_t j = 0; j < context.annotations.size(); ++j) {
      VOSTREK_EXPORT_CHECK(require_string(context.annotations[j], indexed(c, ".annotations", j)));
    }
  }
  return {};
}

// Checks a selection against the action snapshot stored beside it. The steps run from shape to
// meaning: stray fields, repeated keys, unknown options, then count and order. The later steps
// lean on the earlier ones, since the count is only meaningful once the keys are known to be
// distinct.
ExportCheck validate_selection(const ExportInputActionSnapshot& question, const ExportSubmittedSelection& value,
                               const std::string& s) {
  const auto& selected = value.selected;
  for (std::size_t k = 0; k < selected.size(); ++k) {
    if (!selected[k].unsupported_fields.empty()) {
      // The error path names just the first stray field of the option. The emptiness test above
      // makes reading begin() valid.
      return failure(code::input_action_payload_unexpected,
                     indexed(s, ".value.selected", k) + "." + selected[k].unsupported_fields.begin()->first,
                     "Remove every field not defined by the selected input control, including navigate, invoke, or "
                     "unknown subtype fields.");
    }
  }
  std::unordered_set<std::string_view> keys;
  for (const auto& option : selected) {
    if (!keys.insert(option.key).second) {
      return failure(code::input_option_duplicate, s + ".value", "Remove repeated multi-select keys.");
    }
  }
  // Each selected option is compared with the offered ones by the option's own equality, not by
  // looking up its key. The scan is nested, so the cost is the number of selected options times
  // the number offered.
  for (const auto& option : selected) {
    bool known = false;
    for (const auto& offered : question.options) known = known || offered == option;
    if (!known)
      return failure(code::input_option_unknown, s + ".value", "Select only keys from the accepted action snapshot.");
  }
  // A single select needs exactly one option, so none and two both fail. It returns here because
  // order and a minimum have no meaning for one option; any other control that reaches this
  // function is handled as a multi-select below.
  if (question.control == ExportInputControl::single_select) {
    if (selected.size() != 1)
      return failure(code::input_selection_count, s + ".value", std::string(selection_count_message));
    return {};
  }
  // Writing the bound as k + 1 < size keeps an empty selection from wrapping around, which size -
  // 1 would do. Repeated keys are already gone, so passing means strictly ascending keys. Order is
  // by bytes: "Z" (0x5A) comes before "a" (0x61), so the list "a", "Z" is rejected.
  for (std::size_t k = 0; k + 1 < selected.size(); ++k) {
    if (selected[k].key > selected[k + 1].key) {
      return failure(code::input_selection_order_invalid, s + ".value.selected",
                     "Sort selected options by exact UTF-8 key bytes before import.");
    }
  }
  // Without a minimum, an empty multi-select is accepted. With a minimum of 2, one option fails
  // and two pass.
  if (question.minimum_selections && selected.size() < *question.minimum_selections) {
    return failure(code::input_selection_count, s + ".value", std::string(selection_count_message));
  }
  return {};
}

// Checks the inputs in list order: ids first, then uniqueness, sibling order, the action snapshot,
// and last the value against that snapshot. The value is judged only after the snapshot has
// passed, because the snapshot's control decides which form the value must have.
ExportCheck validate_submitted_inputs(const ConversationExportTurn& turn, const std::string& p,
                                      ExportValidationPolicy policy) {
  if (turn.submitted_inputs.size() > max_submitted_inputs) {
    return failure(code::submitted_input_limit_exceeded, p + ".submittedInputs",
                   "A turn may contain at most " + std::to_string(max_submitted_inputs) + " input children.");
  }
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::string> occurrences;
  std::string previous_key;
  for (std::size_t i = 0; i < turn.submitted_inputs.size(); ++i) {
    const ExportSubmittedInput& input = turn.submitted_inputs[i];
    const std::string s = indexed(p, ".submittedInputs", i);
    VOSTREK_EXPORT_CHECK(require_id(input.id, "input-child", s + ".id"));
    VOSTREK_EXPORT_CHECK(require_id(input.root_turn_id, "turn", s + ".rootTurnId"));
    VOSTREK_EXPORT_CHECK(require_id(input.source.interaction_node_id, "node", s + ".source.interactionNodeId"));
    VOSTREK_EXPORT_CHECK(require_id(input.source.layer_id, "layer", s + ".source.layerId"));
    VOSTREK_EXPORT_CHECK(require_id(input.source.action_id, "action", s + ".source.actionId"));
    VOSTREK_EXPORT_CHECK(require_id(input.source.node_id, "node", s + ".source.nodeId"));
    if (!ids.insert(input.id).second) {
      return failure(code::duplicate_submitted_input, s + ".id",
                     "A submitted input child may appear only once in a turn.");
    }
    // Only the Export policy applies this rule; under another policy, two inputs with different
    // ids may answer the same occurrence. An occurrence is interaction node, layer and action
    // together. The source node id is not part of it, so two inputs that differ only there still
    // collide.
    if (policy == ExportValidationPolicy::Export) {
      std::string occurrence = input.source.interaction_node_id;
      // The separator keeps neighbouring ids from running together. Without it, "ab" followed by
      // "c" would give the same key as "a" followed by "bc".
      occurrence += '\n';
      occurrence += input.source.layer_id;
      occurrence += '\n';
      occurrence += input.source.action_id;
      if (!occurrences.insert(std::move(occurrence)).second) {
        return failure(code::duplicate_submitted_input_occurrence, s + ".source",
                       "One consuming turn may answer each exact input action occurrence once.");
      }
    }
    std::string key = conversation_export_service::submitted_input_sort_key(input);
    // Comparing each key with the one before it is enough to prove the whole list sorted. Equal
    // keys pass. The key comes from the shared export service, so a change to that function also
    // changes which stored orders are accepted here.
    if (i > 0 && previous_key > key) {
      return failure(code::submitted_input_order_invalid, p + ".submittedInputs",
                     "Submitted input siblings must use the canonical encoding order.");
    }
    previous_key = std::move(key);
    VOSTREK_EXPORT_CHECK(validate_input_action_snapshot(input.action, s + ".action"));
    // The control picks the expected alternative of the value variant: text needs
    // ExportSubmittedText and every other control needs ExportSubmittedSelection. get_if returns
    // null for the wrong alternative, which becomes a mismatch error instead of an exception.
    if (input.action.control == ExportInputControl::text) {
      const auto* text = std::get_if<ExportSubmittedText>(&input.value);
      if (text == nullptr) {
        return failure(code::input_action_snapshot_mismatch, s, std::string(snapshot_mismatch_message));
      }
      if (text::is_blank(text->text)) {
        return failure(code::input_text_blank, s + ".value", "Enter non-whitespace text or detach the input.");
      }
      VOSTREK_EXPORT_CHECK(require_string(text->text, s + ".value.text"));
    } else {
      const auto* selection = std::get_if<ExportSubmittedSelection>(&input.value);
      if (selection == nullptr) {
        return failure(code::input_action_snapshot_mismatch, s, std::string(snapshot_mismatch_message));
      }
      VOSTREK_EXPORT_CHECK(validate_selection(input.action, *selection, s));
    }
  }
  return {};
}

// Reads admitted_model_plan without testing it, so the caller must make sure it is set, as
// validate_turn does. The plan is first checked on its own, from fields to digest to roles and
// roster, and only then against the model selection in the same receipt.
ExportCheck validate_model_plan(const ExportCompletionReceipt& completion, const std::string& p) {
  const ExportAdmittedExecutionModelPlan& plan = *completion.admitted_model_plan;
  const std::string plan_path = p + ".completion.admittedModelPlan";
  if (plan.family_id < 1 || plan.family_revision < 1 || plan.roster.empty()) {
    return failure(code::admitted_model_plan_invalid, plan_path,
                   "An admitted model plan requires positive family identity and a non-empty roster.");
  }
  // The orchestrator and the roster entries have the same route fields, so one lambda serves both.
  // The caller passes the path prefix, so an error points at the exact route.
  const auto check_route = [](const ExportAdmittedExecutionModelRoute& route, const std::string& r) -> ExportCheck {
    VOSTREK_EXPORT_CHECK(require_string(route.provider_id, r + ".providerId"));
    VOSTREK_EXPORT_CHECK(require_string(route.adapter_id, r + ".adapterId"));
    VOSTREK_EXPORT_CHECK(require_string(route.access_contract, r + ".accessContract"));
    VOSTREK_EXPORT_CHECK(require_string(route.model_id, r + ".modelId"));
    VOSTREK_EXPORT_CHECK(require_string(route.adapter_implementation_version, r + ".adapterImplementationVersion"));
    return {};
  };
  VOSTREK_EXPORT_CHECK(check_route(plan.orchestrator, plan_path + ".orchestrator"));
  for (std::size_t i = 0; i < plan.roster.size(); ++i) {
    VOSTREK_EXPORT_CHECK(check_route(plan.roster[i], indexed(plan_path, ".roster", i)));
  }
  VOSTREK_EXPORT_CHECK(require_string(plan.harness_policy_digest, plan_path + ".harnessPolicyDigest"));
  VOSTREK_EXPORT_CHECK(require_string(plan.digest, plan_path + ".digest"));
  // The digest is computed again from the plan's content and compared with the stored one, so a
  // change to a covered field without a new digest is refused. When no digest can be computed, the
  // error text of admitted_model_plan_digest becomes the message, which keeps that case apart from
  // a plain mismatch.
  auto digest = admitted_model_plan_digest(plan);
  if (!digest)
    return failure(code::admitted_model_plan_digest_invalid, plan_path + ".digest", std::move(digest.error()));
  if (*digest != plan.digest) {
    return failure(code::admitted_model_plan_digest_mismatch, plan_path + ".digest",
                   "Admitted model plan digest does not match its immutable snapshot.");
  }
  if (!product::roles_fit_schema_version(conversation_export_service::catalog_plan(plan))) {
    return failure(code::admitted_model_plan_roles_invalid, plan_path,
                   "Model-plan version and role membership must agree with exactly one designated orchestrator.");
  }
  // The orchestrator must equal a roster entry as a whole route. An entry with the same model id
  // but another adapter id does not count as listed.
  bool orchestrator_listed = false;
  for (const auto& route : plan.roster) orchestrator_listed = orchestrator_listed || route == plan.orchestrator;
  if (!orchestrator_listed) {
    return failure(code::admitted_orchestrator_missing, plan_path + ".orchestrator",
                   "The admitted orchestrator must be present in the admitted roster.");
  }
  // The selection is optional on a receipt in general but required once a plan is present. A plan
  // without one fails here, before the dereference below.
  if (!completion.model_selection) {
    return failure(code::admitted_model_selection_missing, p + ".completion.modelSelection",
                   "An admitted model plan requires the model selection it admitted.");
  }
  const ExportModelSelection& selection = *completion.model_selection;
  // Three values tie the selection to the plan: the family id, and the provider and model of the
  // orchestrator route. The other roster routes play no part. A selection naming a roster model
  // that is not the orchestrator therefore fails.
  if (selection.model_family_id != plan.family_id || selection.provider_id != plan.orchestrator.provider_id ||
      selection.model_id != plan.orchestrator.model_id) {
    return failure(code::admitted_model_selection_mismatch, p + ".completion.modelSelection",
                   "Model selection must match the admitted family and orchestrator route.");
  }
  return {};
}

// Reads effective_permission_receipt without testing it, so it may be called only when the receipt
// is set. The size is checked first, then the version and profile id, then the text fields.
ExportCheck validate_permission_receipt(const ExportCompletionReceipt& completion, const std::string& p) {
  const ExportPermissionReceipt& receipt = *completion.effective_permission_receipt;
  const std::string path = p + ".completion.effectivePermissionReceipt";
  if (json::write_text(receipt).size() > max_permission_receipt_bytes) {
    return failure(code::permission_receipt_too_large, path,
                   "Permission receipt exceeds " + std::to_string(max_permission_receipt_bytes) + " bytes.");
  }
  // The profile id is stored twice, in the receipt and in the completion, and both must agree.
  // Schema version 1 is the one version accepted.
  if (receipt.schema_version != 1 || receipt.permission_profile_id != completion.permission_profile_id) {
    return failure(code::permission_receipt_mismatch, path,
                   "The normalized V1 permission receipt must match completion.permissionProfileId.");
  }
  VOSTREK_EXPORT_CHECK(require_string(receipt.permission_profile_id, path + ".permissionProfileId"));
  VOSTREK_EXPORT_CHECK(require_string(receipt.label, path + ".label"));
  VOSTREK_EXPORT_CHECK(require_string(receipt.authority, path + ".authority"));
  VOSTREK_EXPORT_CHECK(require_string(receipt.reviewer, path + ".reviewer"));
  if (receipt.disclosure) VOSTREK_EXPORT_CHECK(require_string(*receipt.disclosure, path + ".disclosure"));
  return {};
}

// Handles the invocation and action origins; any other alternative of the variant passes without a
// check. The inventory is only searched here, so the caller decides which turns and actions a
// later turn may refer to, by what it has entered before the call.
ExportCheck validate_origin(const ConversationExportTurn& turn, const std::string& p, const InvokeInventory& invokes,
                            std::uint32_t export_version) {
  if (const auto* invocation = std::get_if<ExportTurnOriginInvocation>(&turn.origin)) {
    // The test is for exactly version 4, so a newer export version would also be refused until
    // this line is changed.
    if (export_version != 4)
      return failure(code::invocation_version, p + ".origin", "Invocation origin requires export V4.");
    VOSTREK_EXPORT_CHECK(require_id(invocation->invocation_id, "invocation", p + ".origin.invocationId"));
  } else if (const auto* action = std::get_if<ExportTurnOriginAction>(&turn.origin)) {
    VOSTREK_EXPORT_CHECK(require_id(action->source_turn_id, "turn", p + ".origin.sourceTurnId"));
    VOSTREK_EXPORT_CHECK(require_id(action->source_action_id, "action", p + ".origin.sourceActionId"));
    bool resolves = false;
    // The lookup goes from turn id to action id to an optional layer id. An entry without a layer
    // resolves by itself. An entry with one resolves only if this turn has an accepted view whose
    // root is that layer: for layer L1, a turn rooted at L2, or one with no view, does not
    // resolve.
    if (const auto targets = invokes.find(action->source_turn_id); targets != invokes.end()) {
      if (const auto target = targets->second.find(action->source_action_id); target != targets->second.end()) {
        resolves = !target->second || (turn.accepted_view && *target->second == turn.accepted_view->root_layer_id);
      }
    }
    if (!resolves) {
      return failure(code::action_origin_unresolved, p + ".origin",
                     "An action-created turn must reference an earlier invoke or a converted invoke targeting its "
                     "exact accepted root.");
    }
  }
  return {};
}

}  // namespace

// Decides whether the turn carries anything at all. Non-blank text, one non-blank annotation or
// one submitted input is enough, while a context without annotations adds nothing. A turn with
// text "  " and a bare context therefore fails, unless its status is failed or stopped, where an
// empty turn is allowed.
ExportCheck validate_materialized_turn_content(const ConversationExportTurn& turn, std::string_view path) {
  bool empty = text::is_blank(turn.text) && turn.submitted_inputs.empty();
  for (const auto& context : turn.contexts) {
    for (const auto& annotation : context.annotations) empty = empty && text::is_blank(annotation);
  }
  const auto status = turn.completion.status;
  if (empty && status != ExportCompletionStatus::failed && status != ExportCompletionStatus::stopped) {
    return failure(code::interaction_input_empty, cat(path, ".text"),
                   "A nonterminal or accepted portable turn requires message text, an annotation, or submitted input.");
  }
  return {};
}

// Compares only whether each side is accepted, not the exact values. Accepted with accepted
// passes, and so does a failed completion with any outcome other than accepted. An accepted
// completion with a running attempt fails, as does a stopped one with an accepted attempt. A
// missing outcome passes.
ExportCheck validate_completion_attempt_outcome(std::optional<ExportAttemptOutcome> outcome,
                                                ExportCompletionStatus status, std::string_view path) {
  if (!outcome) return {};
  if ((status == ExportCompletionStatus::accepted) != (*outcome == ExportAttemptOutcome::accepted)) {
    return failure(code::attempt_outcome_status_mismatch, cat(path, ".completion.attemptOutcome"),
                   "An accepted attempt outcome belongs only to an accepted completion, and an accepted completion "
                   "cannot report a different terminal or running attempt outcome.");
  }
  return {};
}

// Absent fields are skipped and present ones must pass the common string check. The base path
// already ends in a dot, so the field names are appended without one.
ExportCheck validate_optional_strings(const ExportCompletionReceipt& completion, std::string_view path) {
  const std::string base = cat(path, ".completion.");
  if (completion.harness_configuration_name) {
    VOSTREK_EXPORT_CHECK(require_string(*completion.harness_configuration_name, base + "harnessConfigurationName"));
  }
  if (completion.harness_configuration_digest) {
    VOSTREK_EXPORT_CHECK(require_string(*completion.harness_configuration_digest, base + "harnessConfigurationDigest"));
  }
  if (completion.effective_execution_digest) {
    VOSTREK_EXPORT_CHECK(require_string(*completion.effective_execution_digest, base + "effectiveExecutionDigest"));
  }
  if (completion.error) VOSTREK_EXPORT_CHECK(require_string(*completion.error, base + "error"));
  return {};
}

// Runs the checks of one turn in a fixed order and returns the first failure, so the order decides
// which error a turn with several problems reports. Cheap field checks come first and the accepted
// view, the largest part, comes last. The steps that read optional parts of the receipt are called
// only behind a test that the part is set.
ExportCheck validate_turn(const ConversationExportTurn& turn, std::string_view path, const InvokeInventory& invokes,
                          ExportValidationPolicy policy, std::uint32_t export_version,
                          std::span<const ExportAction> bound_inputs) {
  const std::string p(path);
  VOSTREK_EXPORT_CHECK(require_string(turn.created_at, p + ".createdAt"));
  // Only the size of the text is limited here. Blank text can be valid, for instance beside a
  // submitted input, so that question is left to validate_materialized_turn_content.
  if (turn.text.size() > max_text_bytes) {
    return failure(code::string_too_large, p + ".text",
                   "String exceeds " + std::to_string(max_text_bytes) + " UTF-8 bytes.");
  }
  VOSTREK_EXPORT_CHECK(validate_contexts(turn, p));
  VOSTREK_EXPORT_CHECK(validate_submitted_inputs(turn, p, policy));
  // A turn may lack an interaction node only if it has neither contexts nor submitted inputs. If
  // it has both, the context error is the one reported.
  if (!turn.interaction_node_id) {
    if (!turn.contexts.empty()) {
      return failure(code::context_interaction_missing, p + ".interactionNodeId",
                     "A turn with context must identify its authority-free interaction node.");
    }
    if (!turn.submitted_inputs.empty()) {
      return failure(code::submitted_input_interaction_missing, p + ".interactionNodeId",
                     "A turn with submitted input must identify its authority-free interaction root.");
    }
  } else {
    VOSTREK_EXPORT_CHECK(require_id(*turn.interaction_node_id, "node", p + ".interactionNodeId"));
  }
  VOSTREK_EXPORT_CHECK(validate_materialized_turn_content(turn, p));
  const ExportCompletionReceipt& completion = turn.completion;
  VOSTREK_EXPORT_CHECK(validate_completion_attempt_outcome(completion.attempt_outcome, completion.status, p));
  VOSTREK_EXPORT_CHECK(require_string(completion.permission_profile_id, p + ".completion.permissionProfileId"));
  VOSTREK_EXPORT_CHECK(validate_optional_strings(completion, p));
  if (completion.model_selection) {
    const ExportModelSelection& selection = *completion.model_selection;
    VOSTREK_EXPORT_CHECK(require_string(selection.provider_id, p + ".completion.modelSelection.providerId"));
    VOSTREK_EXPORT_CHECK(require_string(selection.model_id, p + ".completion.modelSelection.modelId"));
    if (selection.model_family_id < 1) {
      return failure(code::model_family_id_invalid, p + ".completion.modelSelection.modelFamilyId",
                     "Model family ID must be a positive producer-local identifier.");
    }
  }
  // Comparing the two has_value results accepts both or neither. A plan without an admission id,
  // or an id without a plan, fails here, so below this point one implies the other.
  if (completion.attempt_admission_id.has_value() != completion.admitted_model_plan.has_value()) {
    return failure(code::admitted_model_plan_pair_invalid, p + ".completion.admittedModelPlan",
                   "Attempt admission identity and admitted model plan must appear together.");
  }
  if (completion.attempt_admission_id) {
    VOSTREK_EXPORT_CHECK(require_string(*completion.attempt_admission_id, p + ".completion.attemptAdmissionId"));
  }
  if (completion.admitted_model_plan) VOSTREK_EXPORT_CHECK(validate_model_plan(completion, p));
  if (completion.effective_permission_receipt) VOSTREK_EXPORT_CHECK(validate_permission_receipt(completion, p));
  VOSTREK_EXPORT_CHECK(validate_origin(turn, p, invokes, export_version));
  // Ties status and view together in both directions: an accepted turn must have a view, and any
  // other status must not. The missing-view test has to come before the dereferences that follow.
  if (completion.status == ExportCompletionStatus::accepted) {
    if (!turn.accepted_view) {
      return failure(code::accepted_view_missing, p + ".acceptedView",
                     "An accepted turn must include its immutable accepted view.");
    }
    // The ids are compared only when the turn states its own. A turn without one is accepted
    // whatever node the view names.
    if (turn.interaction_node_id && *turn.interaction_node_id != turn.accepted_view->interaction_node_id) {
      return failure(code::interaction_node_mismatch, p + ".interactionNodeId",
                     "Turn interactionNodeId must match acceptedView.interactionNodeId.");
    }
    return validate_accepted_view(*turn.accepted_view, p, export_version, bound_inputs);
  }
  if (turn.accepted_view) {
    return failure(code::accepted_view_unexpected, p + ".acceptedView",
                   "Only an accepted turn may include an accepted view.");
  }
  return {};
}

// Builds the catalog form of the plan and hashes that. The digest function yields nothing for some
// plans; this is turned into an error naming the schema version. validate_model_plan passes that
// text on as its own message.
std::expected<std::string, std::string> admitted_model_plan_digest(const ExportAdmittedExecutionModelPlan& plan) {
  auto digest = product::unsigned_model_plan_digest(conversation_export_service::catalog_plan(plan));
  if (!digest) {
    return std::unexpected("model plan schemaVersion " + std::to_string(plan.schema_version) + " has no digest domain");
  }
  return std::move(*digest);
}

// Hashes the written JSON text, so the digest depends on how write_value formats a value. A change
// in that output would change the digests of values that are otherwise the same.
Fingerprint callable_snapshot_digest(const json::SharedValue& value) {
  return text::sha256(json::write_value(value.value()));
}

}  // namespace vostrek::app_server::conversation_export
