#pragma once
// Actions: what a user can do from a graph node. Agents submit ActionDrafts;
// the graph server returns GraphActions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/input_action.h"
#include "graph/model/record_state.h"
#include "support/json/enum.h"

namespace vostrek::graph {

// interaction_context records are created only by the graph server.
enum class ActionKind { navigate, invoke, input, interaction_context };

enum class NavigateRelation { expand, reference };

std::string_view to_string(ActionKind kind);
std::string_view to_string(NavigateRelation relation);
// Strict readers of stored texts: anything else is Internal "unknown action
// kind <text>" / "unknown navigate relation <text>".
[[nodiscard]] GraphResult<ActionKind> parse_action_kind(std::string_view text);
[[nodiscard]] GraphResult<NavigateRelation> parse_navigate_relation(std::string_view text);

// How an action is drawn. A received text outside the four names is kept
// as `unsupported` so the shape check can refuse it; stored actions always
// hold one of the four.
class ActionVariant {
 public:
  enum class Kind { chip, pill, wide, card, unsupported };

  ActionVariant() = default;  // pill
  ActionVariant(Kind kind) : kind_(kind) {}
  // The named variant, or unsupported holding `text`.
  static ActionVariant from_text(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  bool is_unsupported() const noexcept { return kind_ == Kind::unsupported; }
  // The JSON text; for unsupported, the text received.
  std::string_view text() const noexcept;

  friend bool operator==(const ActionVariant&, const ActionVariant&) = default;

 private:
  Kind kind_ = Kind::pill;
  std::string unsupported_;
};

// Strict reader of stored texts: the four names only, otherwise Internal
// "unknown action variant <text>".
[[nodiscard]] GraphResult<ActionVariant> parse_action_variant(std::string_view text);

struct ActionDraft {
  std::string client_key;
  NodeId source_node_id;
  std::optional<LayerId> source_layer_id;
  ActionKind kind = ActionKind::navigate;
  std::optional<NavigateRelation> relation;
  std::string label;
  ActionVariant variant;
  std::optional<std::string> icon;  // as submitted; canonicalised by validate_shape
  std::optional<std::string> description;
  std::optional<LayerId> target_layer_id;
  std::optional<std::string> interaction_text;
  std::vector<ActionId> input_action_ids;  // binding order
  bool reusable = false;
  // Present when the members the action does not claim read as a question.
  std::optional<InputAction> question;

  // The rules a draft must meet on its own. Returns the canonical icon (none
  // without an icon); the first-stage rules and the icon fail with one
  // Validation finding, the second stage with every finding at once.
  [[nodiscard]] GraphResult<std::optional<std::string>> validate_shape() const;

  friend bool operator==(const ActionDraft&, const ActionDraft&) = default;
};

struct GraphAction {
  bool converted_from_invoke = false;
  ActionId id;
  std::optional<NodeId> resolved_invoke_interaction_id;
  std::optional<std::string> client_key;
  NodeId source_node_id;
  std::optional<LayerId> source_layer_id;
  std::optional<std::string> source_layer_client_key;
  ActionKind kind = ActionKind::navigate;
  std::optional<NavigateRelation> relation;
  std::string label;
  ActionVariant variant;
  std::optional<std::string> icon;  // canonical icon text
  std::optional<std::string> description;
  std::optional<LayerId> target_layer_id;
  std::optional<std::string> interaction_text;
  std::vector<ActionId> input_action_ids;  // binding order
  // Present for invoke actions stored with a reuse policy.
  std::optional<bool> reusable;
  std::optional<InputAction> question;
  RecordState state = RecordState::draft;

  friend bool operator==(const GraphAction&, const GraphAction&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Enum<graph::ActionKind> {
  static constexpr std::pair<std::string_view, graph::ActionKind> values[] = {
      {"navigate", graph::ActionKind::navigate},
      {"invoke", graph::ActionKind::invoke},
      {"input", graph::ActionKind::input},
      {"interaction.context", graph::ActionKind::interaction_context}};
};

template <>
struct Enum<graph::NavigateRelation> {
  static constexpr std::pair<std::string_view, graph::NavigateRelation> values[] = {
      {"expand", graph::NavigateRelation::expand}, {"reference", graph::NavigateRelation::reference}};
};

// Any string reads (unknown names as unsupported); anything else fails.
template <>
struct Codec<graph::ActionVariant> {
  static bool read(Reader& in, graph::ActionVariant& out);
  static void write(Writer& out, const graph::ActionVariant& variant);
};

// Only read; the members the draft does not claim are read as its question.
template <>
struct Codec<graph::ActionDraft> {
  static bool read(Reader& in, graph::ActionDraft& out);
};

// Written with the question's members between "reusable" and "state".
template <>
struct Codec<graph::GraphAction> {
  static bool read(Reader& in, graph::GraphAction& out);
  static void write(Writer& out, const graph::GraphAction& action);
};

}  // namespace vostrek::json
