/*
 * Turns the recorded evidence of submitted inputs into export records and sorts such records. Each
 * item is checked first, then its question and answer are redacted, and last its places are given
 * portable ids. The option keys of a question are mapped once per item, and the answer uses the
 * same mapping, so a selected key still matches its option. Exporting stops at the first item that
 * fails, and nothing of the list is returned. Sorting is a separate step that leaves the ids as
 * they were assigned.
 */
#include "app_server/conversation_export/builder/submitted_inputs.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/shared_operations.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

// Compared byte for byte, so a state in other letter case counts as unknown. A new attempt state
// has to be added here before its inputs can be exported.
constexpr std::array<std::string_view, 7> submitted_attempt_states = {"bound",     "failed",   "running", "stopped",
                                                                      "preparing", "reserved", "accepted"};

// The final return also catches a value outside the enumerators. The exporter below rejects
// `unsupported` before it calls this.
conversation_export::ExportInputControl submitted_export_control(graph::InputControl control) {
  switch (control) {
    case graph::InputControl::text:
      return conversation_export::ExportInputControl::text;
    case graph::InputControl::single_select:
      return conversation_export::ExportInputControl::single_select;
    case graph::InputControl::multi_select:
      return conversation_export::ExportInputControl::multi_select;
    case graph::InputControl::unsupported:
      break;
  }
  return conversation_export::ExportInputControl::unsupported;
}

}  // namespace

ExportStateResult<std::vector<conversation_export::ExportSubmittedInput>> export_submitted_inputs_with_root_sequence(
    std::span<const product::SubmittedInputEvidence> evidence, const product::Interaction& interaction,
    const ProjectPathRedactor& redactor, std::int64_t root_sequence, const std::string& root_turn_id,
    PortableIds& ids) {
  const std::string interaction_id = interaction.id.to_string();
  std::vector<conversation_export::ExportSubmittedInput> exported;
  exported.reserve(evidence.size());
  std::size_t ordinal = 0;
  for (const auto& item : evidence) {
    // Counted from 1 in the order of the evidence: with root sequence 7 the first two items become
    // `input-child:7-1` and `input-child:7-2`.
    ++ordinal;
    if (std::find(submitted_attempt_states.begin(), submitted_attempt_states.end(), item.state) ==
        submitted_attempt_states.end()) {
      return std::unexpected(InvalidExportState{"interaction " + interaction_id +
                                                " has unknown submitted input attempt state " + item.state});
    }
    const auto& input = item.submitted_input;
    const auto& question = input.action;
    // Guards the narrowing cast further down: 4294967295 still fits, while 4294967296 is refused
    // instead of wrapping to 0.
    if (question.minimum_selections && *question.minimum_selections > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          InvalidExportState{"interaction " + interaction_id + " input minimum exceeds portable range"});
    }
    std::vector<std::string> keys;
    keys.reserve(question.options.size());
    for (const auto& option : question.options) keys.push_back(option.key);
    // The keys of a question are mapped together, because whether two redacted keys collide can
    // only be judged over the full set.
    const auto portable_keys = injective_portable_option_keys(keys, redactor);
    if (question.control == graph::InputControl::unsupported) {
      return std::unexpected(
          InvalidExportState{"interaction " + interaction_id + " has an unsupported accepted input control"});
    }

    conversation_export::ExportSubmittedInput out;
    out.action.control = submitted_export_control(question.control);
    out.action.prompt = redactor.text(question.prompt);
    for (const auto& option : question.options) {
      // `at` throws if the key is missing, so this relies on the mapping having an entry for each
      // key handed to it.
      out.action.options.push_back(
          conversation_export::ExportInputOption{portable_keys.at(option.key), redactor.text(option.label), {}});
    }
    if (question.minimum_selections)
      out.action.minimum_selections = static_cast<std::uint32_t>(*question.minimum_selections);

    if (const auto* text = std::get_if<graph::SubmittedInputValue::Text>(&input.value.value)) {
      out.value = conversation_export::ExportSubmittedText{redactor.text(text->text)};
    } else if (const auto* selected = std::get_if<graph::SubmittedInputValue::Selected>(&input.value.value)) {
      conversation_export::ExportSubmittedSelection selection;
      for (const auto& option : selected->selected) {
        // An answer may name an option that the question does not list. Its key is then only
        // redacted, without the mapping that keeps keys distinct.
        const auto mapped = portable_keys.find(option.key);
        selection.selected.push_back(conversation_export::ExportInputOption{
            mapped != portable_keys.end() ? mapped->second : redactor.text(option.key),
            redactor.text(option.label),
            {}});
      }
      // The selection is ordered by portable key, so the order in which options were picked does
      // not reach the export. Options with equal keys keep their relative order.
      std::stable_sort(selection.selected.begin(), selection.selected.end(),
                       [](const conversation_export::ExportInputOption& left,
                          const conversation_export::ExportInputOption& right) { return left.key < right.key; });
      out.value = std::move(selection);
    }

    out.id = "input-child:" + std::to_string(root_sequence) + "-" + std::to_string(ordinal);
    out.root_turn_id = root_turn_id;
    // Portable ids are asked for only after the checks above, so a rejected item adds none. The
    // order of these calls matters for ids not seen before.
    out.source.interaction_node_id = ids.node(input.presenting_interaction_node_id);
    out.source.layer_id = ids.layer(input.presenting_layer_id);
    out.source.action_id = ids.action(input.action_id);
    out.source.node_id = ids.node(graph::NodeId::unchecked(item.source_node_id));
    exported.push_back(std::move(out));
  }
  return exported;
}

// Builds each key once and sorts the pairs, instead of building two keys per comparison. The key
// must be taken before the input is moved from. Ids are not renumbered, so `input-child:7-2` can
// end up before `input-child:7-1`.
void sort_by_submitted_input_key(std::vector<conversation_export::ExportSubmittedInput>& inputs) {
  std::vector<std::pair<std::string, conversation_export::ExportSubmittedInput>> keyed;
  keyed.reserve(inputs.size());
  for (auto& input : inputs) {
    std::string key = submitted_input_sort_key(input);
    keyed.emplace_back(std::move(key), std::move(input));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) inputs[i] = std::move(keyed[i].second);
}

}  // namespace vostrek::app_server::conversation_export_service
