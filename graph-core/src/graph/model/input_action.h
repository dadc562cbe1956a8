#pragma once
// The question of an input action. Its members stand directly in the JSON
// object of an action draft or action record; read on its own (a snapshot
// that a submitted answer refers to) it is an object with the same members.
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// `unsupported` stands for any received control text outside the three; it
// exists so validation can refuse it with its own finding and is never stored.
enum class InputControl { text, single_select, multi_select, unsupported };

// "text", "single_select", "multi_select", "unsupported".
std::string_view to_string(InputControl control);
// Reads a stored control; anything but the three valid texts ("unsupported"
// included) is Internal "unknown input control <text>".
[[nodiscard]] GraphResult<InputControl> parse_input_control(std::string_view text);

// Member names compared and ordered by their bytes.
using ExtraMembers = std::map<std::string, nlohmann::json>;

struct InputOption {
  std::string key;
  std::string label;
  // Kept only so the validator can report them; empty in a valid option.
  ExtraMembers extra;

  friend bool operator==(const InputOption&, const InputOption&) = default;
};

struct InputAction {
  InputControl control = InputControl::text;
  std::string prompt;
  std::vector<InputOption> options;
  std::optional<std::uint64_t> minimum_selections;
  ExtraMembers extra;

  // Exact: nothing is trimmed or normalised first.
  friend bool operator==(const InputAction&, const InputAction&) = default;
};

// The reading form of a question, filled member by member so that the
// members of an action object that the action itself does not claim can be
// read as a question.
class InputActionWire {
 public:
  // Reads the value at the cursor as the member `name`; false with the
  // reader's error on a refusal (wrong type, a named member given twice).
  bool read_member(json::Reader& in, std::string_view name);
  // After the last member: the question, or false with "missing field
  // `control`".
  bool finish(json::Reader& in, InputAction& out);

 private:
  std::optional<InputControl> control_;
  std::optional<std::string> prompt_;
  std::optional<std::vector<InputOption>> options_;  // null reads as absent
  std::optional<std::uint64_t> minimum_selections_;
  ExtraMembers extra_;
  std::array<bool, 4> seen_{};
};

// Writes the question's members into an object already open: control,
// prompt, options (only when there are some), minimumSelections (only when
// present), then the extra members in byte order of name.
void write_input_action_members(json::Writer& out, const InputAction& question);

// Appends the findings of `question` to `issues`, in rule order; never
// stops at the first.
void validate_input_action(const InputAction& question, std::vector<ValidationIssue>& issues);

// Where an input action was shown to the user.
struct PresentingInputOccurrence {
  NodeId presenting_interaction_node_id;
  LayerId presenting_layer_id;
  ActionId action_id;

  friend bool operator==(const PresentingInputOccurrence&, const PresentingInputOccurrence&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

// Unknown control texts read as `unsupported`; only a non-string fails.
template <>
struct Codec<graph::InputControl> {
  static bool read(Reader& in, graph::InputControl& out);
  static void write(Writer& out, graph::InputControl control);
};

template <>
struct Codec<graph::InputOption> {
  static bool read(Reader& in, graph::InputOption& out);
  static void write(Writer& out, const graph::InputOption& option);
};

// A question read and written as an object of its own.
template <>
struct Codec<graph::InputAction> {
  static bool read(Reader& in, graph::InputAction& out);
  static void write(Writer& out, const graph::InputAction& question);
};

template <>
struct Shape<graph::PresentingInputOccurrence> {
  using T = graph::PresentingInputOccurrence;
  static constexpr std::string_view name = "PresentingInputOccurrence";
  static constexpr auto members = json::members(
      json::required("presentingInteractionNodeId", &T::presenting_interaction_node_id),
      json::required("presentingLayerId", &T::presenting_layer_id), json::required("actionId", &T::action_id));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
