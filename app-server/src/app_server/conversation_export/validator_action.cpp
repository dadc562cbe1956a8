// Checks of one action and of one input question, wherever they stand.
#include <string>
#include <unordered_set>

#include "app_server/conversation_export/validator.h"
#include "app_server/conversation_export/validator_detail.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export {

using namespace validation;

namespace {

// Two checks that keep no state and return at the first broken rule, so the order of the tests
// decides which code and path a record with several faults reports. An action passes from rules
// between its fields, through its ids and strings, to the shape its kind demands. The payload of
// an input action then goes to the question check with ".input" added to the path. Neither check
// compares the record with others of the file. The size limits count bytes of the stored text, not
// characters.
constexpr std::size_t max_prompt_bytes = 2000;
constexpr std::size_t max_select_options = 50;
constexpr std::size_t max_option_key_bytes = 128;
constexpr std::size_t max_option_label_bytes = 512;

// One text serves the question and its options; the failure's path tells which of them held the
// field.
constexpr std::string_view payload_unexpected_message =
    "Remove every field not defined by the selected input control, including navigate, invoke, or unknown subtype "
    "fields.";

bool is_select(ExportInputControl control) {
  return control == ExportInputControl::single_select || control == ExportInputControl::multi_select;
}

// Trimming must leave the length unchanged, so a key with white space at either end is refused
// while inner spaces pass. A key of 128 bytes passes, one of 129 does not.
bool valid_option_key(std::string_view key) {
  return !key.empty() && key.size() <= max_option_key_bytes && key.find('\0') == std::string_view::npos &&
         text::trim_white_space(key).size() == key.size();
}

}  // namespace

// The payload as a whole is judged first, then the options one by one, and the minimum last,
// because its range depends on an option list that has already passed.
ExportCheck validate_input_action_snapshot(const ExportInputActionSnapshot& question, std::string_view path) {
  // The fields are kept in byte order of their names, so the first is the smallest.
  if (!question.unsupported_fields.empty()) {
    return failure(code::input_action_payload_unexpected,
                   std::string(path) + "." + question.unsupported_fields.begin()->first,
                   std::string(payload_unexpected_message));
  }
  // This must come before the option rules: an unsupported control is neither a select nor text,
  // so none of the tests on the option count would stop it.
  if (question.control == ExportInputControl::unsupported) {
    return failure(code::input_action_control_unsupported, cat(path, ".control"),
                   "Use text, single_select, or multi_select.");
  }
  if (text::is_blank(question.prompt)) {
    return failure(code::input_action_prompt_required, cat(path, ".prompt"), "Supply a non-whitespace prompt.");
  }
  if (question.prompt.size() > max_prompt_bytes) {
    return failure(code::input_action_prompt_too_long, cat(path, ".prompt"),
                   "Shorten the UTF-8 prompt to 2,000 bytes.");
  }
  const bool select = is_select(question.control);
  // An empty list has its own code, apart from the upper bound below: 0 options fail here, 1 to 50
  // pass both tests, 51 fail the next one.
  if (select && question.options.empty()) {
    return failure(code::input_action_options_required, cat(path, ".options"),
                   "Supply 1 through 50 options for a select.");
  }
  if (select && question.options.size() > max_select_options) {
    return failure(code::input_action_option_count, cat(path, ".options"), "Keep the option count in 1..=50.");
  }
  if (question.control == ExportInputControl::text && !question.options.empty()) {
    return failure(code::input_action_options_unexpected, cat(path, ".options"), "Remove options from a text action.");
  }
  // The set holds views into the question's own keys. That works because the loop takes each
  // option by reference; views into a copy would dangle after its iteration.
  std::unordered_set<std::string_view> keys;
  for (std::size_t index = 0; index < question.options.size(); ++index) {
    const ExportInputOption& option = question.options[index];
    const std::string option_path = indexed(path, ".options", index);
    if (!option.unsupported_fields.empty()) {
      return failure(code::input_action_payload_unexpected,
                     option_path + "." + option.unsupported_fields.begin()->first,
                     std::string(payload_unexpected_message));
    }
    if (!valid_option_key(option.key)) {
      return failure(code::input_action_option_key_invalid, option_path + ".key",
                     "Use a nonempty, trimmed, NUL-free key of at most 128 bytes.");
    }
    if (text::is_blank(option.label)) {
      return failure(code::input_action_option_label_required, option_path + ".label",
                     "Supply a non-whitespace label.");
    }
    if (option.label.size() > max_option_label_bytes) {
      return failure(code::input_action_option_label_too_long, option_path + ".label",
                     "Shorten the UTF-8 label to 512 bytes.");
    }
    // Keys are compared byte for byte, so "a" and "A" may stand together. With the keys "a", "b",
    // "a" the failure names index 2, the repeat, not the first use.
    if (!keys.insert(option.key).second) {
      return failure(code::input_action_option_key_duplicate, option_path + ".key",
                     "Give every option an exact unique key.");
    }
  }
  // An absent minimum passes for every control, multi-select included.
  if (question.minimum_selections) {
    if (question.control == ExportInputControl::multi_select) {
      // Zero needs its own test because the comparison catches just the upper end. With 3 options
      // the values 1, 2 and 3 pass, while 0 and 4 fail. The list cannot be empty here, since an
      // empty select was refused above.
      if (*question.minimum_selections == 0 || *question.minimum_selections > question.options.size()) {
        return failure(code::input_action_minimum_invalid, cat(path, ".minimumSelections"),
                       "Use an integer in 1..=options.length.");
      }
    } else {
      return failure(code::input_action_minimum_unexpected, cat(path, ".minimumSelections"),
                     "Remove it unless the control is multi-select.");
    }
  }
  return {};
}

ExportCheck validate_action(const ExportAction& action, std::string_view path) {
  // A converted invoke has become a navigate action yet may keep its reuse flag, hence the second
  // exemption. A plain navigate or input action with the flag fails.
  if (action.reusable && action.kind != ExportActionKind::invoke && !action.converted_from_invoke) {
    return failure(code::reusable_requires_invoke, std::string(path),
                   "Only Invoke definitions or inert converted Invoke history carry reuse policy.");
  }
  // Unlike the reuse flag, bindings get no exemption for converted invokes: their kind is
  // navigate, so a remaining binding is refused here.
  if (!action.input_action_ids.empty() && action.kind != ExportActionKind::invoke) {
    return failure(code::invoke_input_binding_invalid, std::string(path),
                   "Only Invoke actions may bind input actions.");
  }
  for (const auto& id : action.input_action_ids) VOSTREK_EXPORT_CHECK(id_at(id, "action", path, ".inputActionIds"));
  {
    std::unordered_set<std::string_view> bindings;
    // This second pass runs after all ids were checked for form, so a malformed id is reported
    // ahead of a duplicate.
    for (const auto& id : action.input_action_ids) {
      if (!bindings.insert(id).second) {
        return failure(code::invoke_input_binding_duplicate, std::string(path), "Input bindings must be unique.");
      }
    }
  }
  // The last operand tests that a target is present, not what it names; whether that layer exists
  // is not looked up here.
  if (action.converted_from_invoke && !(action.kind == ExportActionKind::navigate &&
                                        action.relation == ExportNavigateRelation::expand && action.target_layer_id)) {
    return failure(code::converted_invoke_shape, std::string(path),
                   "Converted invokes must be accepted expand navigation with a target.");
  }
  VOSTREK_EXPORT_CHECK(id_at(action.id, "action", path, ".id"));
  if (action.client_key) {
    VOSTREK_EXPORT_CHECK(string_at(*action.client_key, path, ".clientKey"));
    // A std::string can hold NUL bytes, so the search covers the whole key and not just the part
    // before the first NUL.
    if (action.client_key->find('\0') != std::string::npos) {
      return failure(code::reserved_action_client_key, cat(path, ".clientKey"),
                     "Action client keys cannot contain NUL characters.");
    }
  }
  VOSTREK_EXPORT_CHECK(id_at(action.source_node_id, "node", path, ".sourceNodeId"));
  if (action.source_layer_id) VOSTREK_EXPORT_CHECK(id_at(*action.source_layer_id, "layer", path, ".sourceLayerId"));
  VOSTREK_EXPORT_CHECK(string_at(action.label, path, ".label"));
  if (action.icon) VOSTREK_EXPORT_CHECK(string_at(*action.icon, path, ".icon"));
  if (action.description) VOSTREK_EXPORT_CHECK(string_at(*action.description, path, ".description"));
  // Starts as false so that a kind outside the three cases below is refused as a bad shape. Each
  // case names both the fields that must be present and those that must be absent.
  bool fits = false;
  switch (action.kind) {
    case ExportActionKind::navigate:
      fits = action.relation && action.target_layer_id && !action.interaction_text && !action.input;
      break;
    case ExportActionKind::invoke:
      // Presence is tested before the text is read. A blank interaction text counts as a missing
      // one and gives the shape failure, not a code of its own.
      fits = !action.relation && !action.target_layer_id && !action.input && action.interaction_text &&
             !text::is_blank(*action.interaction_text);
      break;
    case ExportActionKind::input:
      fits = !action.relation && !action.target_layer_id && !action.interaction_text && action.input;
      break;
  }
  if (!fits) {
    return failure(code::invalid_action_shape, std::string(path),
                   "Navigate actions require relation and targetLayerId; invoke actions require interactionText; "
                   "input actions require an input payload and reject navigation and invocation fields.");
  }
  // The dereference relies on the shape test above, which has shown that an input action holds a
  // payload; this step must stay below it.
  if (action.kind == ExportActionKind::input) {
    VOSTREK_EXPORT_CHECK(validate_input_action_snapshot(*action.input, cat(path, ".input")));
  }
  if (action.variant == ExportActionVariant::card) {
    if (!action.description || text::is_blank(*action.description)) {
      return failure(code::card_description_missing, cat(path, ".description"), "Card actions require a description.");
    }
  } else if (action.description) {
    // Presence alone is refused, so even an empty description fails on an action that is not a
    // card.
    return failure(code::action_description_unexpected, cat(path, ".description"),
                   "Only card actions may contain a description.");
  }
  return {};
}

}  // namespace vostrek::app_server::conversation_export
