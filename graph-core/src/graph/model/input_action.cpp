/*
 * Reads, writes and validates questions and their options. Reading is lenient: unknown controls,
 * extra members and unusable minimums are kept in a form that validate_input_action can report,
 * while wrong types, repeated named members and missing required ones fail at once. The question
 * codec passes each member to InputActionWire::read_member and calls finish once after the last,
 * which moves the collected parts into the InputAction. Writing goes through
 * write_input_action_members, which expects an object already open.
 */
#include "graph/model/input_action.h"

#include <fmt/format.h>

#include <set>

#include "support/json/messages.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

// The limits are inclusive and, apart from the option count, compared with std::string::size(), so
// they count bytes: 2000 bytes hold only 1000 two-byte characters. The finding messages repeat
// these numbers as plain text and have to change with them.
constexpr std::size_t max_prompt_bytes = 2000;
constexpr std::size_t max_options = 50;
constexpr std::size_t max_option_key_bytes = 128;
constexpr std::size_t max_option_label_bytes = 512;

constexpr std::string_view payload_unexpected = "input_action_payload_unexpected";

// The members a question claims; every other name is an extra member.
constexpr std::array<std::string_view, 4> named_members = {"control", "prompt", "options", "minimumSelections"};

// Unknown texts give `unsupported`; the strict reader of stored texts is
// parse_input_control.
InputControl control_from_text(std::string_view text) {
  if (text == "text") return InputControl::text;
  if (text == "single_select") return InputControl::single_select;
  if (text == "multi_select") return InputControl::multi_select;
  return InputControl::unsupported;
}

// A negative, fractional or too large number reads as 0 so that the
// validator refuses it for a multi-select instead of the reader.
bool read_minimum_selections(json::Reader& in, std::optional<std::uint64_t>& out) {
  switch (in.kind()) {
    case json::Kind::null:
      out.reset();
      return in.skip();
    case json::Kind::unsigned_integer:
      out = in.peek().as.u;
      return in.skip();
    case json::Kind::signed_integer:
    case json::Kind::floating:
      // Both -3 and 2.5 end up as 0, which lies below the multi-select range. For the other
      // controls the value is irrelevant, since a minimum being present is already a finding.
      out = 0;
      return in.skip();
    default:
      return in.fail_invalid_type("a number");
  }
}

bool valid_option_key(std::string_view key) {
  // The empty key needs its own test because trimming leaves it equal to itself. White space
  // inside is accepted: "a b" passes, " a" does not.
  return !key.empty() && text::trim_white_space(key) == key && key.find('\0') == std::string_view::npos &&
         key.size() <= max_option_key_bytes;
}

std::string option_path(std::size_t index, std::string_view member) {
  // Index 2 and member "key" give "options[2].key", with the index counted from 0.
  return fmt::format("options[{}].{}", index, member);
}

}  // namespace

std::string_view to_string(InputControl control) {
  switch (control) {
    case InputControl::text:
      return "text";
    case InputControl::single_select:
      return "single_select";
    case InputControl::multi_select:
      return "multi_select";
    case InputControl::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

GraphResult<InputControl> parse_input_control(std::string_view text) {
  const InputControl control = control_from_text(text);
  if (control != InputControl::unsupported) return control;
  return std::unexpected(GraphError::internal(fmt::format("unknown input control {}", text)));
}

bool InputActionWire::read_member(json::Reader& in, std::string_view name) {
  std::size_t index = 0;
  while (index < named_members.size() && named_members[index] != name) ++index;
  if (index == named_members.size()) {
    nlohmann::json value;
    if (!in.read_any(value)) return in.fail_in_member(name);
    // An extra name given twice keeps its last value, unlike a named member, which is refused the
    // second time.
    extra_.insert_or_assign(std::string(name), std::move(value));
    return true;
  }
  // The optionals alone could not detect a repeat, since a null `options` or `minimumSelections`
  // leaves them empty. With seen_, `"options": null` followed by `"options": []` is still a
  // duplicate.
  if (seen_[index]) return in.fail(json::duplicate_field(name));
  seen_[index] = true;
  bool ok = false;
  // The cases follow the order of named_members: 0 control, 1 prompt, 2 options, and 3
  // minimumSelections as the default. Reordering that array without this switch would read values
  // into the wrong member.
  switch (index) {
    case 0:
      ok = json::read(in, control_.emplace());
      break;
    case 1:
      ok = in.read_string(prompt_.emplace());
      break;
    case 2:
      ok = json::read(in, options_);
      break;
    default:
      ok = read_minimum_selections(in, minimum_selections_);
      break;
  }
  return ok || in.fail_in_member(name);
}

bool InputActionWire::finish(json::Reader& in, InputAction& out) {
  if (!control_) return in.fail(json::missing_field("control"));
  out.control = *control_;
  // A missing prompt is no read error; it becomes empty and the validator reports it as required.
  out.prompt = prompt_.value_or(std::string());
  out.minimum_selections = minimum_selections_;
  // This move has to precede the branch below, which may add "options" to out.extra; done later,
  // it would overwrite that entry.
  out.extra = std::move(extra_);
  // Neither branch below runs when options are absent, so options left in a reused `out` would
  // otherwise survive.
  out.options.clear();
  // An empty options array sent with a text control is kept as an extra
  // member so the validator can report it; null is plain absence.
  if (out.control == InputControl::text && options_ && options_->empty()) {
    out.extra.insert_or_assign("options", nlohmann::json::array());
  } else if (options_) {
    out.options = std::move(*options_);
  }
  return true;
}

void write_input_action_members(json::Writer& out, const InputAction& question) {
  out.key("control");
  json::write(out, question.control);
  out.key("prompt");
  out.write_string(question.prompt);
  // A text question read with `options: []` still writes that member, through the extra loop
  // below. finish fills either options or that extra entry, so the name is not written twice. A
  // select read with an empty array writes no options at all.
  if (!question.options.empty()) {
    out.key("options");
    json::write(out, question.options);
  }
  if (question.minimum_selections) {
    out.key("minimumSelections");
    out.write_u64(*question.minimum_selections);
  }
  for (const auto& [name, value] : question.extra) {
    out.key(name);
    out.write_any(value);
  }
}

void validate_input_action(const InputAction& question, std::vector<ValidationIssue>& issues) {
  const bool text_without_options = question.control == InputControl::text && question.options.empty();
  for (const auto& entry : question.extra) {
    // Reported below as options on a text question.
    if (text_without_options && entry.first == "options") continue;
    issues.emplace_back(payload_unexpected, entry.first,
                        "Remove fields that are not part of the selected input control grammar.");
  }

  // Only one prompt finding is given: 3000 spaces count as missing, not as too long.
  if (text::is_blank(question.prompt)) {
    issues.emplace_back("input_action_prompt_required", "prompt", "Supply a non-whitespace prompt.");
  } else if (question.prompt.size() > max_prompt_bytes) {
    issues.emplace_back("input_action_prompt_too_long", "prompt", "Shorten the UTF-8 prompt to 2,000 bytes.");
  }

  constexpr std::string_view minimum_unexpected_message = "Remove it unless the control is multi-select.";
  switch (question.control) {
    case InputControl::unsupported:
      issues.emplace_back("input_action_control_unsupported", "control", "Use text, single_select, or multi_select.");
      // The remaining rules depend on which control was meant, so only the extra-member and prompt
      // findings can accompany this one.
      return;
    case InputControl::text:
      // The lookup in extra catches the empty array that finish stored there. The loop at the top
      // skipped that entry, so without this test `options: []` on a text question would go
      // unreported.
      if (!question.options.empty() || question.extra.contains("options")) {
        issues.emplace_back("input_action_options_unexpected", "options", "Remove options from a text action.");
      }
      if (question.minimum_selections) {
        issues.emplace_back("input_action_minimum_unexpected", "minimumSelections", minimum_unexpected_message);
      }
      return;
    case InputControl::single_select:
    case InputControl::multi_select:
      break;
  }

  // Neither finding ends the validation: with 51 options each one is still checked, and with none
  // a minimum of 1 is reported too, since 1 exceeds the size 0.
  if (question.options.empty()) {
    issues.emplace_back("input_action_options_required", "options", "Supply 1 through 50 options for a select.");
  } else if (question.options.size() > max_options) {
    issues.emplace_back("input_action_option_count", "options", "Keep the option count in 1..=50.");
  }

  // The views point into the keys of question.options, which stay unchanged for the whole call.
  std::set<std::string_view> keys;
  for (std::size_t index = 0; index < question.options.size(); ++index) {
    const InputOption& option = question.options[index];
    for (const auto& entry : option.extra) {
      issues.emplace_back(payload_unexpected, option_path(index, entry.first),
                          "Remove fields outside the input option grammar.");
    }
    // An invalid key never enters the set, so two empty keys give two invalid findings and no
    // duplicate. Of three equal valid keys, the second and third are reported. Comparison is by
    // exact bytes, so "A" and "a" are distinct.
    if (!valid_option_key(option.key)) {
      issues.emplace_back("input_action_option_key_invalid", option_path(index, "key"),
                          "Use a nonempty, trimmed, NUL-free key of at most 128 bytes.");
    } else if (!keys.insert(option.key).second) {
      issues.emplace_back("input_action_option_key_duplicate", option_path(index, "key"),
                          "Give every option an exact unique key.");
    }
    if (text::is_blank(option.label)) {
      issues.emplace_back("input_action_option_label_required", option_path(index, "label"),
                          "Supply a non-whitespace label.");
    } else if (option.label.size() > max_option_label_bytes) {
      issues.emplace_back("input_action_option_label_too_long", option_path(index, "label"),
                          "Shorten the UTF-8 label to 512 bytes.");
    }
  }

  // A multi-select may leave the minimum out. When given with 3 options, 1 to 3 pass while 0 and 4
  // are refused; the size counts every listed option, including those reported above.
  if (!question.minimum_selections) return;
  if (question.control == InputControl::single_select) {
    issues.emplace_back("input_action_minimum_unexpected", "minimumSelections", minimum_unexpected_message);
  } else if (*question.minimum_selections == 0 || *question.minimum_selections > question.options.size()) {
    issues.emplace_back("input_action_minimum_invalid", "minimumSelections", "Use an integer in 1..=options.length.");
  }
}

}  // namespace vostrek::graph

namespace vostrek::json {

using graph::InputAction;
using graph::InputActionWire;
using graph::InputControl;
using graph::InputOption;

bool Codec<InputControl>::read(Reader& in, InputControl& out) {
  std::string_view text;
  if (!in.read_string_view(text)) return false;
  out = graph::control_from_text(text);
  return true;
}

void Codec<InputControl>::write(Writer& out, InputControl control) { out.write_string(graph::to_string(control)); }

bool Codec<InputOption>::read(Reader& in, InputOption& out) {
  if (in.kind() != Kind::object) return in.fail_invalid_type(expected_struct("InputOption"));
  // Optionals tell a missing member from an empty one: `"key": ""` is read here and left to the
  // validator, while an absent key fails the read.
  std::optional<std::string> key;
  std::optional<std::string> label;
  // Extra members go straight into `out` during the loop, so entries from earlier use must be gone
  // first. key and label are assigned only once the whole object has been read.
  out.extra.clear();
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    std::optional<std::string>* named = name == "key" ? &key : name == "label" ? &label : nullptr;
    if (named == nullptr) {
      nlohmann::json value;
      if (!in.read_any(value)) return in.fail_in_member(name);
      out.extra.insert_or_assign(std::string(name), std::move(value));
      continue;
    }
    // emplace below fills the optional before the string is read, so has_value alone marks a name
    // as already given.
    if (named->has_value()) return in.fail(duplicate_field(name));
    if (!in.read_string(named->emplace())) return in.fail_in_member(name);
  }
  if (!in.leave(scope)) return false;
  if (!key) return in.fail(missing_field("key"));
  if (!label) return in.fail(missing_field("label"));
  out.key = std::move(*key);
  out.label = std::move(*label);
  return true;
}

void Codec<InputOption>::write(Writer& out, const InputOption& option) {
  out.begin_object();
  out.key("key");
  out.write_string(option.key);
  out.key("label");
  out.write_string(option.label);
  for (const auto& [name, value] : option.extra) {
    out.key(name);
    out.write_any(value);
  }
  out.end_object();
}

bool Codec<InputAction>::read(Reader& in, InputAction& out) {
  if (in.kind() != Kind::object) return in.fail_invalid_type(expected_struct("InputActionWire"));
  // Members collect in `wire`, and finish touches `out` only after its check for the control, so a
  // failed read leaves `out` unchanged.
  InputActionWire wire;
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    if (!wire.read_member(in, name)) return false;
  }
  if (!in.leave(scope)) return false;
  return wire.finish(in, out);
}

void Codec<InputAction>::write(Writer& out, const InputAction& question) {
  out.begin_object();
  // The braces are added here because the member writer also serves callers that put the
  // question's members into a larger object.
  graph::write_input_action_members(out, question);
  out.end_object();
}

}  // namespace vostrek::json
