/*
 * Gives the checks of an export one shared way to refuse it. A check returns an ExportCheck; on a
 * fault `failure` builds the error from a code, a path and a message, and VOSTREK_EXPORT_CHECK
 * returns that error from the calling function, so later steps do not run and the first fault
 * found is the one reported. The macro therefore fits only functions whose return type can be
 * built from a std::unexpected of ExportValidationError. The path helpers name the place of a
 * fault, such as header.turns[3].id, and the fingerprint helpers reduce a record to a digest of
 * its written text.
 */
#pragma once
// Shared by the validator's sources only: the codes every check reports,
// and small helpers for building errors and paths.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/validator.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::app_server::conversation_export::validation {

// Propagates the error of a check; the check's value is not used.
#define VOSTREK_EXPORT_CHECK(expr)                               \
  do {                                                           \
    if (auto vostrek_check_ = (expr); !vostrek_check_) {         \
      return std::unexpected(std::move(vostrek_check_.error())); \
    }                                                            \
  } while (false)

// The returned std::unexpected converts to a failed std::expected of whatever value type the
// caller returns, so `with_policy`, whose value is a validator, and the checks that return
// ExportCheck share this one helper. Path and message are taken by value and moved on, so
// temporaries are passed without a copy.
inline std::unexpected<ExportValidationError> failure(std::string_view code, std::string path, std::string message) {
  return std::unexpected(ExportValidationError(code, std::move(path), std::move(message)));
}

// Adds no separator, so the suffix brings its own dot: "header.invocations.current" and ".nodes"
// give "header.invocations.current.nodes".
inline std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  // With the full size reserved first, the two appends below need no further allocation.
  out.reserve(a.size() + b.size());
  out += a;
  out += b;
  return out;
}

// The key brings its own dot and the index counts from 0: "header", ".turns" and 2 give
// "header.turns[2]", which is the turn whose sequence must be 3.
inline std::string indexed(std::string_view base, std::string_view key, std::size_t index) {
  std::string out(base);
  out += key;
  out += '[';
  out += std::to_string(index);
  out += ']';
  return out;
}

// Has the shape of `indexed`, but the brackets hold the record's own ID, which does not change
// with its place in the list. The ID is written as it is, with no escaping: "record[2]",
// ".contexts" and "x" give "record[2].contexts[x]".
inline std::string keyed(std::string_view base, std::string_view key, std::string_view id) {
  std::string out(base);
  out += key;
  out += '[';
  out += id;
  out += ']';
  return out;
}

// `require_id` and `require_string` at base + suffix, the path built only
// for an error: the checks run on every record of the file.
inline ExportCheck id_at(std::string_view text, std::string_view kind, std::string_view base, std::string_view suffix) {
  // The check runs with an empty path, so a passing value costs no string; the code and message of
  // a failure stay as `require_id` set them.
  auto checked = require_id(text, kind, {});
  // Without this line the error would leave with the empty path given above and would not say
  // where the fault is.
  if (!checked) checked.error().path = cat(base, suffix);
  return checked;
}

// The tested text stays out of the path: base and suffix name its place, and nothing else goes in.
inline ExportCheck string_at(std::string_view text, std::string_view base, std::string_view suffix) {
  auto checked = require_string(text, {});
  if (!checked) checked.error().path = cat(base, suffix);
  return checked;
}

// The longest required text, in UTF-8 bytes.
inline constexpr std::size_t max_text_bytes = 4'194'304;

// A record's fingerprint: the SHA-256 of its written compact text.
template <class T>
Fingerprint fingerprint_record(const T& record) {
  // Records are compared through their written text, so a member that the codec leaves out does
  // not count, and a change in the order or form of the text changes the digest.
  return text::sha256(json::write_text(record));
}

// The layer's fingerprint, its text written member by member as its codec
// writes it, and each action's fingerprint from the same bytes, in order,
// appended to `action_fingerprints`: an action's text is written once.
Fingerprint layer_fingerprint(const ExportResolvedLayer& layer, std::vector<Fingerprint>& action_fingerprints);

NodeActionIcons index_action_icons(std::span<const ExportResolvedLayer> layers);

namespace code {
// Header and invocation inventory.
inline constexpr std::string_view portable_id_invalid = "portable_id_invalid";
// `with_policy` tests this before anything else in the header, so a version outside 1 to 4 is
// reported even when other header fields are wrong too.
inline constexpr std::string_view unsupported_export_version = "unsupported_export_version";
// The header field must stay empty: asset bytes arrive as records of their own, which
// `validate_export_records` hands to `push_visual_asset_content`.
inline constexpr std::string_view visual_asset_content_record_required = "visual_asset_content_record_required";
// Stands for two refusals: more than 10,000 invocations, and a single invocation in an export
// whose version is not 4. An empty inventory passes in each supported version.
inline constexpr std::string_view invocation_inventory_version = "invocation_inventory_version";
inline constexpr std::string_view bound_input_version = "bound_input_version";
// Stands for a definition that is not an input, one converted from an invoke, and a repeated ID.
// `validate_action` runs on the definition first, so a malformed action is refused there.
inline constexpr std::string_view bound_input_definition_invalid = "bound_input_definition_invalid";
// An export without turns is refused just as one with more than 10,000 is.
inline constexpr std::string_view turn_count_out_of_bounds = "turn_count_out_of_bounds";
inline constexpr std::string_view turn_sequence_invalid = "turn_sequence_invalid";
// Concerns the header's list. A stream that repeats a turn does not match the next manifest entry
// and gets `turn_manifest_mismatch`.
inline constexpr std::string_view duplicate_turn_id = "duplicate_turn_id";
inline constexpr std::string_view invocation_presenting_layer_missing = "invocation_presenting_layer_missing";
// One code for six conditions: a schema version other than 1, a repeated ID, a repeated child
// node, a child equal to the source's own interaction node, an unknown source state and an unknown
// lifecycle.
inline constexpr std::string_view invocation_identity_invalid = "invocation_identity_invalid";
inline constexpr std::string_view invocation_head_revision_invalid = "invocation_head_revision_invalid";
// Description and card variant go together, so a card without a description and a chip with one
// both fail.
inline constexpr std::string_view invocation_source_invalid = "invocation_source_invalid";
inline constexpr std::string_view string_too_large = "string_too_large";
// Raised for more than 256 arguments on one call. The instruction that its message names goes
// through `require_string` before the count is tested.
inline constexpr std::string_view invocation_arguments_invalid = "invocation_arguments_invalid";
inline constexpr std::string_view invocation_lifecycle_reason_mismatch = "invocation_lifecycle_reason_mismatch";
inline constexpr std::string_view invocation_binding_duplicate = "invocation_binding_duplicate";
// Stands for a turn ID that the manifest does not list and for one that an earlier invocation
// already claimed as its result.
inline constexpr std::string_view invocation_result_unresolved = "invocation_result_unresolved";
inline constexpr std::string_view invocation_current_returned_mismatch = "invocation_current_returned_mismatch";
inline constexpr std::string_view invocation_argument_duplicate = "invocation_argument_duplicate";
// Two messages share this code: one for a value of the wrong kind or an unusable text, the other
// for a selection with repeated, missing or unknown options.
inline constexpr std::string_view invocation_argument_value_invalid = "invocation_argument_value_invalid";
inline constexpr std::string_view invocation_argument_binding_mismatch = "invocation_argument_binding_mismatch";
inline constexpr std::string_view action_identity_conflict = "action_identity_conflict";
inline constexpr std::string_view context_action_identity_conflict = "context_action_identity_conflict";
// Actions and questions.
inline constexpr std::string_view reusable_requires_invoke = "reusable_requires_invoke";
inline constexpr std::string_view invoke_input_binding_invalid = "invoke_input_binding_invalid";
inline constexpr std::string_view invoke_input_binding_duplicate = "invoke_input_binding_duplicate";
inline constexpr std::string_view converted_invoke_shape = "converted_invoke_shape";
inline constexpr std::string_view reserved_action_client_key = "reserved_action_client_key";
inline constexpr std::string_view invalid_action_shape = "invalid_action_shape";
inline constexpr std::string_view card_description_missing = "card_description_missing";
inline constexpr std::string_view action_description_unexpected = "action_description_unexpected";
inline constexpr std::string_view input_action_payload_unexpected = "input_action_payload_unexpected";
inline constexpr std::string_view input_action_control_unsupported = "input_action_control_unsupported";
inline constexpr std::string_view input_action_prompt_required = "input_action_prompt_required";
inline constexpr std::string_view input_action_prompt_too_long = "input_action_prompt_too_long";
inline constexpr std::string_view input_action_options_required = "input_action_options_required";
inline constexpr std::string_view input_action_option_count = "input_action_option_count";
inline constexpr std::string_view input_action_options_unexpected = "input_action_options_unexpected";
inline constexpr std::string_view input_action_option_key_invalid = "input_action_option_key_invalid";
inline constexpr std::string_view input_action_option_label_required = "input_action_option_label_required";
inline constexpr std::string_view input_action_option_label_too_long = "input_action_option_label_too_long";
inline constexpr std::string_view input_action_option_key_duplicate = "input_action_option_key_duplicate";
inline constexpr std::string_view input_action_minimum_invalid = "input_action_minimum_invalid";
inline constexpr std::string_view input_action_minimum_unexpected = "input_action_minimum_unexpected";
// Accepted views.
inline constexpr std::string_view layer_count_out_of_bounds = "layer_count_out_of_bounds";
inline constexpr std::string_view invalid_root_action = "invalid_root_action";
inline constexpr std::string_view root_layer_missing = "root_layer_missing";
inline constexpr std::string_view incomplete_navigation_closure = "incomplete_navigation_closure";
inline constexpr std::string_view expand_cycle = "expand_cycle";
inline constexpr std::string_view duplicate_layer_id = "duplicate_layer_id";
inline constexpr std::string_view duplicate_layer_client_key = "duplicate_layer_client_key";
inline constexpr std::string_view layer_node_count = "layer_node_count";
inline constexpr std::string_view layer_member_limit = "layer_member_limit";
inline constexpr std::string_view layer_membership_mismatch = "layer_membership_mismatch";
inline constexpr std::string_view duplicate_layer_member = "duplicate_layer_member";
inline constexpr std::string_view default_node_outside_layer = "default_node_outside_layer";
inline constexpr std::string_view authored_detail_omission_conflict = "authored_detail_omission_conflict";
inline constexpr std::string_view edge_outside_layer = "edge_outside_layer";
inline constexpr std::string_view disconnected_layer = "disconnected_layer";
inline constexpr std::string_view duplicate_action_id = "duplicate_action_id";
inline constexpr std::string_view unsupported_layout_version = "unsupported_layout_version";
inline constexpr std::string_view unsupported_edge_shape = "unsupported_edge_shape";
inline constexpr std::string_view layout_placement_count = "layout_placement_count";
inline constexpr std::string_view layout_node_outside_layer = "layout_node_outside_layer";
inline constexpr std::string_view duplicate_layout_node = "duplicate_layout_node";
inline constexpr std::string_view layout_coordinate_invalid = "layout_coordinate_invalid";
inline constexpr std::string_view edge_route_outside_layer = "edge_route_outside_layer";
inline constexpr std::string_view duplicate_edge_route = "duplicate_edge_route";
inline constexpr std::string_view edge_route_ends_mismatch = "edge_route_ends_mismatch";
inline constexpr std::string_view unsupported_node_side = "unsupported_node_side";
inline constexpr std::string_view edge_route_ends_required = "edge_route_ends_required";
inline constexpr std::string_view too_many_waypoints = "too_many_waypoints";
inline constexpr std::string_view node_identity_conflict = "node_identity_conflict";
inline constexpr std::string_view duplicate_node_client_key = "duplicate_node_client_key";
inline constexpr std::string_view edge_identity_conflict = "edge_identity_conflict";
inline constexpr std::string_view invoke_reuse_policy_version = "invoke_reuse_policy_version";
inline constexpr std::string_view invoke_input_binding_version = "invoke_input_binding_version";
inline constexpr std::string_view invoke_input_binding_unresolved = "invoke_input_binding_unresolved";
inline constexpr std::string_view duplicate_action_client_key = "duplicate_action_client_key";
inline constexpr std::string_view root_action_repeated = "root_action_repeated";
inline constexpr std::string_view action_source_outside_layer = "action_source_outside_layer";
inline constexpr std::string_view action_source_provenance_invalid = "action_source_provenance_invalid";
inline constexpr std::string_view action_source_layer_missing = "action_source_layer_missing";
inline constexpr std::string_view navigate_target_unresolved = "navigate_target_unresolved";
inline constexpr std::string_view mixed_target_relations = "mixed_target_relations";
// Turns.
inline constexpr std::string_view duplicate_context_action = "duplicate_context_action";
inline constexpr std::string_view duplicate_context_target = "duplicate_context_target";
inline constexpr std::string_view submitted_input_limit_exceeded = "submitted_input_limit_exceeded";
// Like context actions, submitted inputs are tracked across turns, and an ID met in an earlier
// turn cannot return.
inline constexpr std::string_view duplicate_submitted_input = "duplicate_submitted_input";
inline constexpr std::string_view duplicate_submitted_input_occurrence = "duplicate_submitted_input_occurrence";
inline constexpr std::string_view submitted_input_order_invalid = "submitted_input_order_invalid";
inline constexpr std::string_view input_action_snapshot_mismatch = "input_action_snapshot_mismatch";
inline constexpr std::string_view input_text_blank = "input_text_blank";
inline constexpr std::string_view input_option_duplicate = "input_option_duplicate";
inline constexpr std::string_view input_option_unknown = "input_option_unknown";
inline constexpr std::string_view input_selection_count = "input_selection_count";
inline constexpr std::string_view input_selection_order_invalid = "input_selection_order_invalid";
inline constexpr std::string_view context_interaction_missing = "context_interaction_missing";
inline constexpr std::string_view submitted_input_interaction_missing = "submitted_input_interaction_missing";
inline constexpr std::string_view interaction_input_empty = "interaction_input_empty";
inline constexpr std::string_view attempt_outcome_status_mismatch = "attempt_outcome_status_mismatch";
inline constexpr std::string_view model_family_id_invalid = "model_family_id_invalid";
inline constexpr std::string_view admitted_model_plan_pair_invalid = "admitted_model_plan_pair_invalid";
inline constexpr std::string_view admitted_model_plan_invalid = "admitted_model_plan_invalid";
inline constexpr std::string_view admitted_model_plan_digest_invalid = "admitted_model_plan_digest_invalid";
inline constexpr std::string_view admitted_model_plan_digest_mismatch = "admitted_model_plan_digest_mismatch";
inline constexpr std::string_view admitted_model_plan_roles_invalid = "admitted_model_plan_roles_invalid";
inline constexpr std::string_view admitted_orchestrator_missing = "admitted_orchestrator_missing";
inline constexpr std::string_view admitted_model_selection_missing = "admitted_model_selection_missing";
inline constexpr std::string_view admitted_model_selection_mismatch = "admitted_model_selection_mismatch";
inline constexpr std::string_view permission_receipt_invalid = "permission_receipt_invalid";
inline constexpr std::string_view permission_receipt_too_large = "permission_receipt_too_large";
inline constexpr std::string_view permission_receipt_mismatch = "permission_receipt_mismatch";
inline constexpr std::string_view invocation_version = "invocation_version";
inline constexpr std::string_view action_origin_unresolved = "action_origin_unresolved";
inline constexpr std::string_view accepted_view_missing = "accepted_view_missing";
inline constexpr std::string_view interaction_node_mismatch = "interaction_node_mismatch";
inline constexpr std::string_view accepted_view_unexpected = "accepted_view_unexpected";
// Turn stream.
inline constexpr std::string_view turn_inventory_mismatch = "turn_inventory_mismatch";
// The manifest fixes the order: the next turn must have both the ID and the sequence of the next
// entry, so two swapped turns fail at the first of them.
inline constexpr std::string_view turn_manifest_mismatch = "turn_manifest_mismatch";
// Root and layer actions alike are held to this: an action marked as converted needs version 3 or
// 4.
inline constexpr std::string_view converted_invoke_version = "converted_invoke_version";
// Raised in two places with the same meaning: for an action inside an accepted view, and in
// `finish` for a standalone bound input.
inline constexpr std::string_view invocation_argument_snapshot_mismatch = "invocation_argument_snapshot_mismatch";
// The turn names an invocation that the header does not contain, so there is nothing to compare it
// with.
inline constexpr std::string_view invocation_origin_missing = "invocation_origin_missing";
inline constexpr std::string_view invocation_result_mismatch = "invocation_result_mismatch";
// The reverse case of `invocation_origin_missing`: an invocation claims the turn as its result,
// but the turn names no invocation as its origin.
inline constexpr std::string_view invocation_origin_mismatch = "invocation_origin_mismatch";
// Raised while a turn is pushed, against the converted invokes of earlier turns, and again in
// `finish`, when those of later turns are known too.
inline constexpr std::string_view converted_invoke_origin_missing = "converted_invoke_origin_missing";
inline constexpr std::string_view converted_invoke_origin_duplicate = "converted_invoke_origin_duplicate";
inline constexpr std::string_view submitted_input_root_mismatch = "submitted_input_root_mismatch";
// Applies under the Export policy; under another policy the provenance of a submitted input is not
// looked up here.
inline constexpr std::string_view submitted_input_source_unresolved = "submitted_input_source_unresolved";
inline constexpr std::string_view context_owner_version = "context_owner_version";
// The owner must be an included turn, its accepted view must hold the layer, and that layer must
// hold the target node; failing one of these gives this code.
inline constexpr std::string_view context_owner_invalid = "context_owner_invalid";
inline constexpr std::string_view context_owner_conflict = "context_owner_conflict";
// Checked from both sides: a context that takes the ID of a graph action, and a graph action that
// takes the ID of a context.
inline constexpr std::string_view context_action_id_conflict = "context_action_id_conflict";
inline constexpr std::string_view context_target_snapshot_drift = "context_target_snapshot_drift";
inline constexpr std::string_view duplicate_interaction_node_id = "duplicate_interaction_node_id";
// Also raised when the root action's ID already belongs to a layer action, not just to another
// root.
inline constexpr std::string_view duplicate_root_action_id = "duplicate_root_action_id";
// Whole file.
inline constexpr std::string_view converted_invoke_origin_ambiguous = "converted_invoke_origin_ambiguous";
// Waits for `finish`, because the source node may first appear in a late turn or in an
// invocation's current view.
inline constexpr std::string_view bound_input_source_unresolved = "bound_input_source_unresolved";
inline constexpr std::string_view invocation_source_snapshot_mismatch = "invocation_source_snapshot_mismatch";
// An empty list of records gets this code too, since it has no first record.
inline constexpr std::string_view header_required = "header_required";
inline constexpr std::string_view duplicate_header = "duplicate_header";
// Visual assets and definitions.
inline constexpr std::string_view record_type_not_supported = "record_type_not_supported";
inline constexpr std::string_view visual_asset_content_order_invalid = "visual_asset_content_order_invalid";
inline constexpr std::string_view visual_asset_digest_invalid = "visual_asset_digest_invalid";
inline constexpr std::string_view visual_asset_media_type_invalid = "visual_asset_media_type_invalid";
inline constexpr std::string_view visual_asset_base64_invalid = "visual_asset_base64_invalid";
inline constexpr std::string_view visual_asset_content_size_invalid = "visual_asset_content_size_invalid";
inline constexpr std::string_view visual_asset_content_corrupt = "visual_asset_content_corrupt";
inline constexpr std::string_view visual_asset_content_duplicate = "visual_asset_content_duplicate";
inline constexpr std::string_view authored_detail_asset_without_detail = "authored_detail_asset_without_detail";
inline constexpr std::string_view authored_detail_assets_invalid = "authored_detail_assets_invalid";
inline constexpr std::string_view asset_pin_conflict = "asset_pin_conflict";
inline constexpr std::string_view visual_asset_provenance_invalid = "visual_asset_provenance_invalid";
inline constexpr std::string_view authored_detail_asset_duplicate = "authored_detail_asset_duplicate";
inline constexpr std::string_view authored_detail_asset_pin_mismatch = "authored_detail_asset_pin_mismatch";
inline constexpr std::string_view visual_asset_content_missing = "visual_asset_content_missing";
inline constexpr std::string_view visual_asset_content_metadata_mismatch = "visual_asset_content_metadata_mismatch";
inline constexpr std::string_view authored_detail_asset_inventory_mismatch = "authored_detail_asset_inventory_mismatch";
inline constexpr std::string_view icon_asset_inventory_mismatch = "icon_asset_inventory_mismatch";
inline constexpr std::string_view icon_asset_pin_mismatch = "icon_asset_pin_mismatch";
// A root action may carry image bytes of its own; an action inside a layer may not, and gets this
// code.
inline constexpr std::string_view unexpected_icon_asset = "unexpected_icon_asset";
// An omission is accepted for an icon that `graph::image_icon` recognizes and that has no asset
// beside it.
inline constexpr std::string_view invocation_icon_omission_invalid = "invocation_icon_omission_invalid";
// Found at the very end, once turns, current views and bound inputs have been gone through.
inline constexpr std::string_view visual_asset_content_unreachable = "visual_asset_content_unreachable";
inline constexpr std::string_view layer_identity_conflict = "layer_identity_conflict";
}  // namespace code

}  // namespace vostrek::app_server::conversation_export::validation
