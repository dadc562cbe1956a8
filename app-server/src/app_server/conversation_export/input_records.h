/*
 * Keeps each submitted answer together with the question as it was asked and the place it was
 * asked in, so neither has to be looked up. A submitted input nests a source, an action snapshot
 * and a value, which is either text or a list of chosen options. Member lists bind the records to
 * JSON, a hand-written codec reads the control, and the Tagged specialization chooses the
 * alternative of the value.
 */
#pragma once
// Input questions and the answers submitted to them.
//
// A question (`ExportInputActionSnapshot`) and an option keep every member
// they do not define, by name, in `unsupported_fields`, and write them back
// after their own keys in byte order of the names: the validator refuses
// them with a path that names them, and fingerprints and sort keys cover
// them. Both read JSON objects only. Submitted inputs and their sources skip
// unknown keys; an answer is tagged by "kind", which may stand anywhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json/shape.h"
#include "support/json/shared_value.h"
#include "support/json/union.h"

namespace vostrek::app_server::conversation_export {

// Any control text but the first three reads as `unsupported`, written
// back as "unsupported"; the validator refuses it, the reader never does.
enum class ExportInputControl { text, single_select, multi_select, unsupported };

using UnsupportedFields = std::map<std::string, json::SharedValue>;

// Used both for the choices a question offers and for those an answer selected, so undefined
// members are kept in both places.
struct ExportInputOption {
  std::string key;
  std::string label;
  UnsupportedFields unsupported_fields;

  friend bool operator==(const ExportInputOption&, const ExportInputOption&) = default;
};

struct ExportInputActionSnapshot {
  // The default serves records built in code only; "control" is required on reading.
  ExportInputControl control = ExportInputControl::text;
  std::string prompt;
  std::vector<ExportInputOption> options;
  // Absent is not 0: an empty optional leaves the key out, while a held 0 is written.
  std::optional<std::uint32_t> minimum_selections;
  UnsupportedFields unsupported_fields;

  friend bool operator==(const ExportInputActionSnapshot&, const ExportInputActionSnapshot&) = default;
};

// One occurrence of an input action in an accepted view.
struct ExportInputSource {
  // Distinct from `node_id` below; both are required texts, and swapping them gives another
  // source.
  std::string interaction_node_id;
  std::string layer_id;
  std::string action_id;
  std::string node_id;

  friend bool operator==(const ExportInputSource&, const ExportInputSource&) = default;
};

struct ExportSubmittedText {
  std::string text;

  friend bool operator==(const ExportSubmittedText&, const ExportSubmittedText&) = default;
};

// Holds whole options, with label and kept members, and not just keys. Nothing here matches them
// against the options of the question.
struct ExportSubmittedSelection {
  std::vector<ExportInputOption> selected;

  friend bool operator==(const ExportSubmittedSelection&, const ExportSubmittedSelection&) = default;
};

using ExportSubmittedInputValue = std::variant<ExportSubmittedText, ExportSubmittedSelection>;

// The control and the kind of value are independent in this record: a `text` question with a
// selection as its value can be held and written.
struct ExportSubmittedInput {
  std::string id;
  std::string root_turn_id;
  ExportInputSource source;
  ExportInputActionSnapshot action;
  ExportSubmittedInputValue value;

  friend bool operator==(const ExportSubmittedInput&, const ExportSubmittedInput&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Codec<app_server::conversation_export::ExportInputControl> {
  using Control = app_server::conversation_export::ExportInputControl;
  // Only a value that is not a string fails. A control such as "date" sets `unsupported` and
  // returns true, so reading goes on to the rest of the question.
  static bool read(Reader& in, Control& out) {
    std::string_view text;
    if (in.kind() != Kind::string) return in.fail_invalid_type(phrase::a_string);
    in.read_string_view(text);
    out = text == "text"            ? Control::text
          : text == "single_select" ? Control::single_select
          : text == "multi_select"  ? Control::multi_select
                                    : Control::unsupported;
    return true;
  }
  // Each of the four texts reads back to its own enumerator: "unsupported" matches none of the
  // three known texts and so lands in the last arm of `read`.
  static void write(Writer& out, Control value) {
    out.write_string(value == Control::text            ? "text"
                     : value == Control::single_select ? "single_select"
                     : value == Control::multi_select  ? "multi_select"
                                                       : "unsupported");
  }
};

template <>
struct Shape<app_server::conversation_export::ExportInputOption> {
  using T = app_server::conversation_export::ExportInputOption;
  static constexpr std::string_view name = "ExportInputOption";
  static constexpr auto members = json::members(json::required("key", &T::key), json::required("label", &T::label));
  // Works as a pair with `kept`: this asks for undefined members to be held, and `kept` names the
  // map that receives them.
  static constexpr auto unknown = json::Unknown::keep;
  static constexpr auto kept = &T::unsupported_fields;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInputActionSnapshot> {
  using T = app_server::conversation_export::ExportInputActionSnapshot;
  static constexpr std::string_view name = "ExportInputActionSnapshot";
  // {"control":"text","prompt":"p","zeta":1,"alpha":2} is written as control, prompt, alpha, zeta.
  // Adding a key to this list moves it out of the map and to another place in the output, which
  // changes fingerprints of questions that carry it.
  static constexpr auto members =
      json::members(json::required("control", &T::control), json::required("prompt", &T::prompt),
                    json::defaulted("options", &T::options, json::omit),
                    json::optional("minimumSelections", &T::minimum_selections, json::omit));
  static constexpr auto unknown = json::Unknown::keep;
  static constexpr auto kept = &T::unsupported_fields;
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportInputSource> {
  using T = app_server::conversation_export::ExportInputSource;
  static constexpr std::string_view name = "ExportInputSource";
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::required("layerId", &T::layer_id),
      json::required("actionId", &T::action_id), json::required("nodeId", &T::node_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportSubmittedText> {
  using T = app_server::conversation_export::ExportSubmittedText;
  static constexpr std::string_view name = "ExportSubmittedInputValue::Text";
  // "kind" is not listed as a member; it is named once, in the Tagged specialization below.
  static constexpr auto members = json::members(json::required("text", &T::text));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportSubmittedSelection> {
  using T = app_server::conversation_export::ExportSubmittedSelection;
  static constexpr std::string_view name = "ExportSubmittedInputValue::Selected";
  // The word serves twice, as tag and as key: {"kind":"selected","selected":[]}. The key is
  // required even when nothing was chosen.
  static constexpr auto members = json::members(json::required("selected", &T::selected));
  static constexpr bool positional = false;
};

template <>
struct Tagged<app_server::conversation_export::ExportSubmittedInputValue> {
  static constexpr std::string_view name = "ExportSubmittedInputValue";
  static constexpr std::string_view tag = "kind";
  // The order must follow the alternatives of the variant: "text" stands for the first,
  // `ExportSubmittedText`, and "selected" for the second. Reordering one without the other would
  // pair a tag with the wrong record.
  static constexpr std::string_view variants[] = {"text", "selected"};
};

template <>
struct Shape<app_server::conversation_export::ExportSubmittedInput> {
  using T = app_server::conversation_export::ExportSubmittedInput;
  static constexpr std::string_view name = "ExportSubmittedInput";
  // All five are required, so an answer without its source or its question is refused.
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("rootTurnId", &T::root_turn_id),
      json::required("source", &T::source), json::required("action", &T::action), json::required("value", &T::value));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
