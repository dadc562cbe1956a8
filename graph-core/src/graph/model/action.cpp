/*
 * Holds the rules an action draft must meet and the JSON reading and writing of drafts and stored
 * actions. A question has no member of its own in JSON: its fields lie flat beside the action's,
 * so reading walks the object twice, first for the members the action claims and then for a
 * question among the rest. A question that cannot be read is simply left absent, and an unknown
 * variant is kept as text. For drafts, validate_shape later turns both into findings with a code
 * and a path.
 */
#include "graph/model/action.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "graph/model/icon.h"
#include "support/json/messages.h"
#include "support/json/shape.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

// Serves both directions, name to kind and kind to name. The unsupported kind has no row, which is
// what makes ActionVariant::text fall through to the received text.
constexpr std::pair<std::string_view, ActionVariant::Kind> variant_names[] = {{"chip", ActionVariant::Kind::chip},
                                                                              {"pill", ActionVariant::Kind::pill},
                                                                              {"wide", ActionVariant::Kind::wide},
                                                                              {"card", ActionVariant::Kind::card}};

// The match is exact and case matters: "card" is found, "Card" and "card " are not.
std::optional<ActionVariant::Kind> named_variant(std::string_view text) {
  for (const auto& [name, kind] : variant_names) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

GraphError validation(std::string_view code, std::string_view path, std::string_view message) {
  return GraphError::validation(code, path, message);
}

// First-stage rules; the canonical icon when they all pass.
GraphResult<std::optional<std::string>> check_first_stage(const ActionDraft& draft) {
  // Each rule here returns at once, so the order decides which finding is reported when a draft
  // breaks several.
  if (auto present = require_nonempty(draft.client_key, "clientKey"); !present) {
    return std::unexpected(std::move(present.error()));
  }
  // NUL marks keys the graph server makes for its own records.
  if (draft.client_key.find('\0') != std::string::npos) {
    return std::unexpected(validation(
        "reserved_action_client_key", "clientKey",
        "Action client keys cannot contain NUL characters, which are reserved for graph-control identities."));
  }
  if (auto present = require_nonempty(draft.label, "label"); !present) {
    return std::unexpected(std::move(present.error()));
  }
  if (draft.reusable && draft.kind != ActionKind::invoke) {
    return std::unexpected(
        validation("reusable_requires_invoke", "reusable", "Only Invoke actions may opt into reuse."));
  }
  // Must come before the description rules. A misspelt "crad" with a description would otherwise
  // count as not being a card and be reported for its description instead of its variant.
  if (draft.variant.is_unsupported()) {
    return std::unexpected(
        validation("unsupported_action_variant", "variant", "Action variant must be one of: chip, pill, wide, card."));
  }
  std::optional<std::string> icon;
  if (draft.icon) {
    auto canonical = canonical_icon(*draft.icon);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    icon = std::move(*canonical);
  }
  const bool card = draft.variant.kind() == ActionVariant::Kind::card;
  // Presence alone counts here: a pill with an empty description is refused too. A card is held to
  // more, since a description of nothing but spaces counts as missing.
  if (draft.description && !card) {
    return std::unexpected(validation("unexpected_action_description", "description",
                                      "Supporting description text is available only for card actions."));
  }
  if (card && (!draft.description || text::is_blank(*draft.description))) {
    return std::unexpected(
        validation("missing_action_description", "description", "A card action needs supporting description text."));
  }
  return icon;
}

// Absent and blank text are treated alike.
bool present_text(const std::optional<std::string>& value) { return value && !text::is_blank(*value); }

// Appends findings without stopping, so one pass reports all the problems of a draft. An input
// action with both a target layer and a relation gets two findings, each naming its own path.
void check_by_kind(const ActionDraft& draft, std::vector<ValidationIssue>& issues) {
  switch (draft.kind) {
    case ActionKind::interaction_context:
      break;  // refused by the caller before any finding is raised
    case ActionKind::input:
      if (draft.target_layer_id) {
        issues.emplace_back("input_action_payload_unexpected", "targetLayerId",
                            "Remove targetLayerId from an input action.");
      }
      if (draft.relation) {
        issues.emplace_back("input_action_payload_unexpected", "relation", "Remove relation from an input action.");
      }
      if (draft.interaction_text) {
        issues.emplace_back("input_action_payload_unexpected", "interactionText",
                            "Remove interactionText from an input action.");
      }
      // Also reached when the draft did carry control fields but they could not be read as a
      // question, because the JSON reader drops the question instead of failing.
      if (!draft.question) {
        issues.emplace_back("input_action_control_unsupported", "control", "Use text, single_select, or multi_select.");
      } else {
        validate_input_action(*draft.question, issues);
      }
      break;
    case ActionKind::invoke:
      // Blank text counts as missing for an invoke, whereas input and navigate refuse interaction
      // text whenever it is present, even if blank.
      if (!present_text(draft.interaction_text)) {
        issues.emplace_back("missing_interaction_text", "interactionText",
                            "An invoke action needs the user interaction text it will start.");
      }
      if (draft.target_layer_id) {
        issues.emplace_back("unexpected_target_layer", "targetLayerId",
                            "An invoke action starts an interaction and does not point to a layer.");
      }
      if (draft.relation) {
        issues.emplace_back("unexpected_navigate_relation", "relation",
                            "An invoke action starts an interaction and cannot have an expand or reference relation.");
      }
      break;
    case ActionKind::navigate:
      // Only the presence of the target is checked; whether that layer exists cannot be told from
      // the draft alone.
      if (!draft.target_layer_id) {
        issues.emplace_back("missing_target_layer", "targetLayerId",
                            "A navigate action needs a target layer. Submit or select the layer, then retry with its "
                            "target.");
      }
      if (draft.interaction_text) {
        issues.emplace_back("unexpected_interaction_text", "interactionText",
                            "A navigate action opens a layer and cannot also start an interaction.");
      }
      if (!draft.relation) {
        issues.emplace_back("missing_navigate_relation", "relation",
                            "Choose relation=expand for deeper explanation or relation=reference for supporting "
                            "evidence or context.");
      }
      break;
  }
}

}  // namespace

std::string_view to_string(ActionKind kind) { return json::enum_name(kind); }

std::string_view to_string(NavigateRelation relation) { return json::enum_name(relation); }

GraphResult<ActionKind> parse_action_kind(std::string_view text) {
  if (auto kind = json::enum_from_name<ActionKind>(text)) return *kind;
  return std::unexpected(GraphError::internal(fmt::format("unknown action kind {}", text)));
}

GraphResult<NavigateRelation> parse_navigate_relation(std::string_view text) {
  if (auto relation = json::enum_from_name<NavigateRelation>(text)) return *relation;
  return std::unexpected(GraphError::internal(fmt::format("unknown navigate relation {}", text)));
}

// Never fails. The received text is stored only for unsupported, so two unknown names compare
// unequal while named variants compare by kind alone.
ActionVariant ActionVariant::from_text(std::string_view text) {
  if (auto kind = named_variant(text)) return ActionVariant(*kind);
  ActionVariant variant(Kind::unsupported);
  variant.unsupported_ = std::string(text);
  return variant;
}

// For a named variant the view points at constant text; for unsupported it points into this object
// and is valid only while the object lives unchanged.
std::string_view ActionVariant::text() const noexcept {
  for (const auto& [name, kind] : variant_names) {
    if (kind == kind_) return name;
  }
  return unsupported_;
}

// Unlike from_text, refuses an unknown name, so no unsupported variant can come out of here.
GraphResult<ActionVariant> parse_action_variant(std::string_view text) {
  if (auto kind = named_variant(text)) return ActionVariant(*kind);
  return std::unexpected(GraphError::internal(fmt::format("unknown action variant {}", text)));
}

// Runs the first stage and stops if it fails, then gathers findings from the second. The canonical
// icon is returned rather than stored, as the draft is const; the caller must use the result in
// place of the draft's own icon.
GraphResult<std::optional<std::string>> ActionDraft::validate_shape() const {
  auto icon = check_first_stage(*this);
  if (!icon) return icon;

  std::vector<ValidationIssue> issues;
  if (!input_action_ids.empty() && kind != ActionKind::invoke) {
    issues.emplace_back("invoke_inputs_unexpected", "inputActionIds", "Only Invoke actions may bind input actions.");
  }
  std::set<ActionId> bound;
  for (std::size_t index = 0; index < input_action_ids.size(); ++index) {
    // The finding points at the repeat, not the first use: for ids 5, 9, 5 it names
    // inputActionIds[2]. A third 5 would get a finding of its own.
    if (!bound.insert(input_action_ids[index]).second) {
      issues.emplace_back("invoke_input_duplicate", fmt::format("inputActionIds[{}]", index),
                          "Bind each input action at most once.");
    }
  }
  // A draft of another kind gets a question when its unclaimed members happen to read as one, so
  // this catches control fields sent with, say, a navigate action.
  if (kind != ActionKind::input && question) {
    issues.emplace_back("input_action_payload_unexpected", "control",
                        "Remove input control fields from a non-input action.");
  }
  // Returns this finding alone and drops those gathered so far. It has to come before
  // check_by_kind, which raises nothing for this kind and would let the draft pass.
  if (kind == ActionKind::interaction_context) {
    return std::unexpected(
        validation("control_only_action", "kind",
                   "interaction.context actions are immutable input records created only by graph control."));
  }
  check_by_kind(*this, issues);
  if (!issues.empty()) return std::unexpected(GraphError::validation_issues(std::move(issues)));
  return icon;
}

}  // namespace vostrek::graph

namespace vostrek::json {

namespace {

using graph::ActionDraft;
using graph::GraphAction;

// The members an action claims for itself, read through a member table on
// a type derived from the action so the table can name the action's own
// fields; the question is left to a second walk over the same object.
struct DraftOwnMembers : ActionDraft {};
struct ActionOwnMembers : GraphAction {};

// null reads as false, like absence.
bool read_reusable(Reader& in, bool& out) {
  if (in.kind() == Kind::null) {
    out = false;
    return in.skip();
  }
  return in.read_bool(out);
}

void write_reusable(Writer& out, const bool& value) { out.write_bool(value); }

template <std::size_t N>
bool claimed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads the members of the object at `start` that `own` does not hold as a
// question. Any failure leaves the question absent and is not an error.
template <std::size_t N>
std::optional<graph::InputAction> read_question(Reader& in, Reader::Mark start,
                                                const std::array<std::string_view, N>& own) {
  // The first walk has already consumed the object. Its end is kept so that the reader can be put
  // back there whatever the second walk does.
  const Reader::Mark end = in.mark();
  in.restore(start);
  graph::InputActionWire wire;
  bool failed = false;
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    // After a failure the remaining values are only skipped, which still brings the walk to the
    // end of the object.
    if (failed || claimed(own, name)) {
      in.skip();
      continue;
    }
    const Reader::Mark value = in.mark();
    if (!wire.read_member(in, name)) {
      failed = true;
      // A failed read may have stopped partway through the value. Going back to its start lets
      // skip pass over it whole, leaving the reader at the next member.
      in.restore(value);
      in.skip();
    }
  }
  std::optional<graph::InputAction> question;
  // The question is created empty for finish to fill, and removed again if finish refuses. After a
  // failed member neither happens and the result stays absent.
  if (!failed && !wire.finish(in, question.emplace())) question.reset();
  in.restore(end);
  return question;
}

}  // namespace

// T is the draft itself, so the member pointers name its fields directly. A missing variant keeps
// the default, pill; question is not listed, since the second walk supplies it.
template <>
struct Shape<DraftOwnMembers> {
  using T = ActionDraft;
  static constexpr std::string_view name = "ActionDraft";
  static constexpr auto members = json::members(
      json::required("clientKey", &T::client_key), json::required("sourceNodeId", &T::source_node_id),
      json::optional("sourceLayerId", &T::source_layer_id), json::required("kind", &T::kind),
      json::optional("relation", &T::relation), json::required("label", &T::label),
      json::defaulted("variant", &T::variant), json::optional("icon", &T::icon, graph::icon::optional_wire),
      json::optional("description", &T::description), json::optional("targetLayerId", &T::target_layer_id),
      json::optional("interactionText", &T::interaction_text), json::defaulted("inputActionIds", &T::input_action_ids),
      json::defaulted("reusable", &T::reusable, json::with(&read_reusable, &write_reusable)));
  static constexpr bool positional = false;
};

// Stricter than the draft on variant, which must be present here. Here reusable is optional rather
// than defaulted, so an absent value stays distinct from false.
template <>
struct Shape<ActionOwnMembers> {
  using T = GraphAction;
  static constexpr std::string_view name = "GraphAction";
  static constexpr auto members = json::members(
      json::defaulted("convertedFromInvoke", &T::converted_from_invoke), json::required("id", &T::id),
      json::optional("resolvedInvokeInteractionId", &T::resolved_invoke_interaction_id),
      json::optional("clientKey", &T::client_key), json::required("sourceNodeId", &T::source_node_id),
      json::optional("sourceLayerId", &T::source_layer_id),
      json::optional("sourceLayerClientKey", &T::source_layer_client_key), json::required("kind", &T::kind),
      json::optional("relation", &T::relation), json::required("label", &T::label),
      json::required("variant", &T::variant), json::optional("icon", &T::icon, graph::icon::optional_wire),
      json::optional("description", &T::description), json::optional("targetLayerId", &T::target_layer_id),
      json::optional("interactionText", &T::interaction_text), json::defaulted("inputActionIds", &T::input_action_ids),
      json::optional("reusable", &T::reusable), json::required("state", &T::state));
  static constexpr bool positional = false;
};

namespace {

// Must list the same names as the DraftOwnMembers table. A name left out here would be offered to
// the question reader as well, and if refused there would cost the draft its question.
constexpr std::array<std::string_view, 13> draft_member_names = {
    "clientKey",   "sourceNodeId",  "sourceLayerId",   "kind",           "relation", "label", "variant", "icon",
    "description", "targetLayerId", "interactionText", "inputActionIds", "reusable"};

// Has to match the ActionOwnMembers table in the same way.
constexpr std::array<std::string_view, 18> action_member_names = {"convertedFromInvoke",
                                                                  "id",
                                                                  "resolvedInvokeInteractionId",
                                                                  "clientKey",
                                                                  "sourceNodeId",
                                                                  "sourceLayerId",
                                                                  "sourceLayerClientKey",
                                                                  "kind",
                                                                  "relation",
                                                                  "label",
                                                                  "variant",
                                                                  "icon",
                                                                  "description",
                                                                  "targetLayerId",
                                                                  "interactionText",
                                                                  "inputActionIds",
                                                                  "reusable",
                                                                  "state"};

// Reads into a local Own and assigns out at the end, so a failed read leaves out as it was. Own
// adds no fields to Action, so moving just the base part loses nothing.
template <class Own, class Action, std::size_t N>
bool read_action(Reader& in, Action& out, const std::array<std::string_view, N>& own_names) {
  // Checked first because both walks find members by name and so need an object.
  if (in.kind() != Kind::object) return in.fail_invalid_type(expected_struct(Shape<Own>::name));
  // Marked before the first read, which consumes the object the second walk has to start over.
  const Reader::Mark start = in.mark();
  Own own;
  if (!json::read(in, own)) return false;
  own.question = read_question(in, start, own_names);
  out = std::move(static_cast<Action&>(own));
  return true;
}

// Writes the key even when the value is empty, so callers that want the member left off test the
// value first.
template <class T>
void write_optional(Writer& out, std::string_view name, const std::optional<T>& value) {
  out.key(name);
  json::write(out, value);
}

}  // namespace

// Fails only when the value is not a string. An unknown name is accepted here so that a draft can
// be refused later with a finding that lists the four allowed names.
bool Codec<graph::ActionVariant>::read(Reader& in, graph::ActionVariant& out) {
  std::string_view text;
  if (!in.read_string_view(text)) return false;
  out = graph::ActionVariant::from_text(text);
  return true;
}

void Codec<graph::ActionVariant>::write(Writer& out, const graph::ActionVariant& variant) {
  out.write_string(variant.text());
}

bool Codec<ActionDraft>::read(Reader& in, ActionDraft& out) {
  return read_action<DraftOwnMembers>(in, out, draft_member_names);
}

bool Codec<GraphAction>::read(Reader& in, GraphAction& out) {
  return read_action<ActionOwnMembers>(in, out, action_member_names);
}

// The members are written by hand, so a new field has to be added here as well as to the
// ActionOwnMembers table and action_member_names. Members left off when empty are ones the reader
// treats as optional or defaulted, so they read back unchanged.
void Codec<GraphAction>::write(Writer& out, const GraphAction& action) {
  out.begin_object();
  // Written only when true; absence reads back as false.
  if (action.converted_from_invoke) {
    out.key("convertedFromInvoke");
    out.write_bool(true);
  }
  out.key("id");
  json::write(out, action.id);
  if (action.resolved_invoke_interaction_id)
    write_optional(out, "resolvedInvokeInteractionId", action.resolved_invoke_interaction_id);
  if (action.client_key) write_optional(out, "clientKey", action.client_key);
  out.key("sourceNodeId");
  json::write(out, action.source_node_id);
  write_optional(out, "sourceLayerId", action.source_layer_id);
  if (action.source_layer_client_key) write_optional(out, "sourceLayerClientKey", action.source_layer_client_key);
  out.key("kind");
  json::write(out, action.kind);
  write_optional(out, "relation", action.relation);
  out.key("label");
  out.write_string(action.label);
  out.key("variant");
  json::write(out, action.variant);
  out.key("icon");
  // The icon goes through its own wire writer rather than as a plain string, matching the
  // optional_wire codec used on reading.
  if (action.icon) {
    graph::icon::write_wire(out, *action.icon);
  } else {
    out.write_null();
  }
  write_optional(out, "description", action.description);
  write_optional(out, "targetLayerId", action.target_layer_id);
  write_optional(out, "interactionText", action.interaction_text);
  if (!action.input_action_ids.empty()) {
    out.key("inputActionIds");
    json::write(out, action.input_action_ids);
  }
  // Tests presence, not the value: a stored false is still written as false.
  if (action.reusable) write_optional(out, "reusable", action.reusable);
  // Adds the question's members straight into the open object, without a key around them;
  // read_question picks them up again as the names the action does not claim.
  if (action.question) graph::write_input_action_members(out, *action.question);
  out.key("state");
  json::write(out, action.state);
  out.end_object();
}

}  // namespace vostrek::json
