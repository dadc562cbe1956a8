/*
 * Turns context intents into JSON and back, singly or as an array. Reading fills plain-integer
 * forms through their member tables and then converts them to the graph's types; writing emits the
 * members by hand. The member names therefore stand twice, in the tables and in
 * write_context_intent, and must agree for written text to read back.
 */
#include "app_server/records/interaction_input.h"

#include <utility>

#include "support/json/record.h"

namespace vostrek::app_server::product {

namespace interaction_input_forms {

// The reading forms: plain integers, the product's record names.
struct Target {
  std::int64_t node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
};

struct Intent {
  Target target;
  std::vector<std::string> annotations;
};

}  // namespace interaction_input_forms

}  // namespace vostrek::app_server::product

namespace vostrek::json {

// This table and the next have to stand before read_context_intent, since a template must be
// specialised before the first use that would instantiate it.
template <>
struct Shape<app_server::product::interaction_input_forms::Target> {
  using T = app_server::product::interaction_input_forms::Target;
  static constexpr std::string_view name = "InteractionContextTarget";
  static constexpr auto members = json::members(
      json::required("nodeId", &T::node_id), json::required("sourceInteractionNodeId", &T::source_interaction_node_id),
      json::required("sourceLayerId", &T::source_layer_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::product::interaction_input_forms::Intent> {
  using T = app_server::product::interaction_input_forms::Intent;
  static constexpr std::string_view name = "InteractionContextIntent";
  // Only target must be there; without annotations the list stays empty.
  static constexpr auto members =
      json::members(json::required("target", &T::target), json::defaulted("annotations", &T::annotations));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json

namespace vostrek::app_server::product {

// Reads into a local form first, so out is untouched when this returns false. The ids are placed
// by position, and the first two are both NodeId, so swapping them would still compile.
bool read_context_intent(json::Reader& in, InteractionContextIntent& out) {
  interaction_input_forms::Intent form;
  if (!json::read(in, form)) return false;
  // Unchecked on purpose: positivity belongs to the message's validation.
  out.target = {graph::NodeId::unchecked(form.target.node_id),
                graph::NodeId::unchecked(form.target.source_interaction_node_id),
                graph::LayerId::unchecked(form.target.source_layer_id)};
  out.annotations = std::move(form.annotations);
  return true;
}

void write_context_intent(json::Writer& out, const InteractionContextIntent& context) {
  out.begin_object();
  out.key("target");
  out.begin_object();
  out.key("nodeId");
  out.write_i64(context.target.node_id.value());
  out.key("sourceInteractionNodeId");
  out.write_i64(context.target.source_interaction_node_id.value());
  out.key("sourceLayerId");
  out.write_i64(context.target.source_layer_id.value());
  out.end_object();
  out.key("annotations");
  out.begin_array();
  for (const auto& annotation : context.annotations) out.write_string(annotation);
  out.end_array();
  out.end_object();
}

bool read_context_intents(json::Reader& in, std::vector<InteractionContextIntent>& out) {
  if (in.kind() != json::Kind::array) return in.fail_invalid_type(json::phrase::a_sequence);
  // Comes after the kind check, so a value that is not an array leaves out as it was.
  out.clear();
  // The entry is added before it is read, so a fault in the third element leaves that entry in out
  // behind the two good ones; use out only on true.
  return in.elements([&](std::size_t) { return read_context_intent(in, out.emplace_back()); });
}

void write_context_intents(json::Writer& out, const std::vector<InteractionContextIntent>& contexts) {
  out.begin_array();
  for (const auto& context : contexts) write_context_intent(out, context);
  out.end_array();
}

namespace interaction_input_forms {

// Runs Read over a complete text. finish is called only once Read has succeeded, so a fault inside
// the value is the one reported.
template <class T, auto Read>
std::expected<T, json::ReadError> read_whole(std::string_view text) {
  const json::ScratchTape tape(text);
  json::Reader reader(tape.tape(), json::Profile::app);
  T out{};
  if (!Read(reader, out) || !reader.finish()) return std::unexpected(reader.error());
  return out;
}

}  // namespace interaction_input_forms

std::expected<InteractionContextIntent, json::ReadError> read_context_intent_text(std::string_view text) {
  return interaction_input_forms::read_whole<InteractionContextIntent, &read_context_intent>(text);
}

std::expected<std::vector<InteractionContextIntent>, json::ReadError> read_context_intents_text(std::string_view text) {
  return interaction_input_forms::read_whole<std::vector<InteractionContextIntent>, &read_context_intents>(text);
}

std::string context_intent_json(const InteractionContextIntent& context) {
  std::string text;
  json::Writer writer(text);
  write_context_intent(writer, context);
  return text;
}

}  // namespace vostrek::app_server::product
