#include "app_server/product/interactions/interaction_reads.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/input_drafts.h"
#include "graph/model/action.h"
#include "graph/model/context.h"
#include "support/json/record.h"
#include "support/json/writer.h"
#include "support/text/debug_quote.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace interaction_reads_detail {

constexpr std::string_view mismatched_control = "the submitted value does not match the input control";
constexpr std::string_view draft_revision_conflict_message =
    "The committed interaction inputs changed before Send. Review them and send again.";
constexpr std::string_view project_path_placeholder = "[project-path]";
constexpr std::size_t portable_option_key_bytes = 128;

ProductError selection_count(std::string_view message) {
  return ProductError::input_validation("input_selection_count", answer_value_path, message);
}

// The text with every occurrence of the project's folder replaced by the
// placeholder an export writes for it.
std::string redacted(std::string_view text, std::string_view project_path) {
  if (project_path.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(project_path, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(project_path_placeholder);
    at = found + project_path.size();
  }
  out.append(text.substr(at));
  return out;
}

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence.
std::string_view cut_on_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Trailing Unicode white space removed; only the end is trimmed.
std::string_view trim_end(std::string_view text) {
  const std::string_view both = text::trim_white_space(text);
  if (both.empty()) return {};
  const auto start = static_cast<std::size_t>(both.data() - text.data());
  return text.substr(0, start + both.size());
}

std::string suffixed_portable_option_key(std::string_view base, std::size_t n) {
  const std::string suffix = "~" + std::to_string(n);
  const std::size_t room = suffix.size() > portable_option_key_bytes ? 0 : portable_option_key_bytes - suffix.size();
  std::string out(trim_end(cut_on_boundary(base, room)));
  out += suffix;
  return out;
}

// Distinct portable keys of at most 128 bytes for a question's option keys;
// a key given twice keeps its later mapping.
std::unordered_map<std::string, std::string> portable_option_keys(const graph::InputAction& question,
                                                                  std::string_view project_path) {
  std::set<std::string> given;
  std::unordered_map<std::string, std::string> keys;
  for (const auto& option : question.options) {
    const std::string whole = redacted(option.key, project_path);
    std::string base(trim_end(cut_on_boundary(whole, portable_option_key_bytes)));
    std::string portable = base;
    for (std::size_t n = 2; given.contains(portable); ++n) portable = suffixed_portable_option_key(base, n);
    given.insert(portable);
    keys[option.key] = std::move(portable);
  }
  return keys;
}

graph::SubmittedInputDraft portable_submitted_input(graph::SubmittedInputDraft input, std::string_view project_path) {
  const auto keys = portable_option_keys(input.action, project_path);
  input.action.prompt = redacted(input.action.prompt, project_path);
  for (auto& option : input.action.options) {
    option.key = keys.at(option.key);
    option.label = redacted(option.label, project_path);
  }
  if (auto* text = std::get_if<graph::SubmittedInputValue::Text>(&input.value.value)) {
    text->text = redacted(text->text, project_path);
  } else if (auto* selected = std::get_if<graph::SubmittedInputValue::Selected>(&input.value.value)) {
    for (auto& option : selected->selected) {
      const auto mapped = keys.find(option.key);
      option.key = mapped != keys.end() ? mapped->second : redacted(option.key, project_path);
      option.label = redacted(option.label, project_path);
    }
    std::stable_sort(
        selected->selected.begin(), selected->selected.end(),
        [](const graph::InputOption& left, const graph::InputOption& right) { return left.key < right.key; });
  }
  return input;
}

void write_portable_context(json::Writer& out, const InteractionContextIntent& context,
                            const graph::InteractionInputNode& snapshot, std::size_t ordinal,
                            std::string_view project_path) {
  const auto& target = context.target;
  out.begin_object();
  out.key("id");
  out.write_string("action:" + target.source_interaction_node_id.to_string() + "-" +
                   target.source_layer_id.to_string() + "-" + target.node_id.to_string() + "-" +
                   std::to_string(ordinal));
  out.key("target");
  out.begin_object();
  out.key("id");
  out.write_string("node:" + target.node_id.to_string());
  out.key("kind");
  out.write_string(redacted(snapshot.kind, project_path));
  out.key("icon");
  out.write_string(redacted(snapshot.icon, project_path));
  out.key("title");
  out.write_string(redacted(snapshot.title, project_path));
  out.key("detail");
  out.write_string(redacted(snapshot.detail, project_path));
  out.key("state");
  out.write_string("accepted");
  out.end_object();
  out.key("source");
  out.begin_object();
  out.key("interactionNodeId");
  out.write_string("node:" + target.source_interaction_node_id.to_string());
  out.key("layerId");
  out.write_string("layer:" + target.source_layer_id.to_string());
  out.end_object();
  out.key("annotations");
  out.begin_array();
  for (const auto& annotation : context.annotations) out.write_string(redacted(annotation, project_path));
  out.end_array();
  out.end_object();
}

std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return left > most - right ? most : left + right;
}

std::uint64_t saturating_mul(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return right != 0 && left > most / right ? most : left * right;
}

bool positive_provenance(const graph::InteractionContextTarget& target) {
  return target.node_id.value() > 0 && target.source_interaction_node_id.value() > 0 &&
         target.source_layer_id.value() > 0;
}

}  // namespace interaction_reads_detail

ProductResult<void> validate_selected_keys(std::span<const graph::InputOption> options,
                                           std::span<const std::string> keys) {
  std::set<std::string_view> known;
  for (const auto& option : options) known.insert(option.key);
  std::set<std::string_view> seen;
  for (const auto& key : keys) {
    if (!known.contains(key)) {
      std::string message = "Option key ";
      text::append_debug_quote(message, key);
      message += " is not in the accepted action.";
      return std::unexpected(ProductError::input_validation("input_option_unknown", answer_value_path, message));
    }
    if (!seen.insert(key).second) {
      return std::unexpected(
          ProductError::input_validation("input_option_duplicate", answer_value_path, "Remove repeated option keys."));
    }
  }
  return {};
}

ProductResult<void> validate_action_input_value(const graph::InputAction& action, const ActionInputValue& value) {
  const auto* text = std::get_if<ActionInputValue::Text>(&value.value);
  const auto* selected = std::get_if<ActionInputValue::Selected>(&value.value);
  switch (action.control) {
    case graph::InputControl::text:
      if (text == nullptr) break;
      if (text::is_blank(text->text)) {
        return std::unexpected(ProductError::input_validation("input_text_blank", answer_value_path,
                                                              "Enter non-whitespace text or detach the input."));
      }
      return {};
    case graph::InputControl::single_select:
      if (selected == nullptr) break;
      // The count comes first: a key given twice is a wrong count here.
      if (selected->selected_keys.size() != 1)
        return std::unexpected(interaction_reads_detail::selection_count("Select exactly one option."));
      return validate_selected_keys(action.options, selected->selected_keys);
    case graph::InputControl::multi_select: {
      if (selected == nullptr) break;
      auto keys = validate_selected_keys(action.options, selected->selected_keys);
      if (!keys) return keys;
      if (action.minimum_selections && selected->selected_keys.size() < *action.minimum_selections) {
        return std::unexpected(interaction_reads_detail::selection_count("Meet this action's minimum selections."));
      }
      return {};
    }
    case graph::InputControl::unsupported:
      break;
  }
  return std::unexpected(ProductError::invalid_input(interaction_reads_detail::mismatched_control));
}

ProductResult<graph::SubmittedInputDraft> submitted_input_from_attachment(const ActionInputAttachment& attachment) {
  graph::SubmittedInputValue value;
  if (const auto* text = std::get_if<ActionInputValue::Text>(&attachment.value.value)) {
    value = graph::SubmittedInputValue::text(text->text);
  } else {
    const auto& keys = std::get<ActionInputValue::Selected>(attachment.value.value).selected_keys;
    std::vector<graph::InputOption> chosen;
    chosen.reserve(keys.size());
    for (const auto& key : keys) {
      const auto& options = attachment.action.options;
      const auto found = std::find_if(options.begin(), options.end(),
                                      [&key](const graph::InputOption& option) { return option.key == key; });
      if (found == options.end()) {
        std::string message = "input_option_unknown: option key ";
        text::append_debug_quote(message, key);
        message += " is not in the accepted action snapshot";
        return std::unexpected(ProductError::invalid_input(message));
      }
      chosen.push_back(*found);
    }
    value = graph::SubmittedInputValue::selection(std::move(chosen));
  }
  return graph::SubmittedInputDraft{
      .presenting_interaction_node_id = attachment.occurrence.presenting_interaction_node_id,
      .presenting_layer_id = attachment.occurrence.presenting_layer_id,
      .action_id = attachment.occurrence.action_id,
      .action = attachment.action,
      .value = std::move(value),
  };
}

ProductResult<std::vector<graph::SubmittedInputDraft>> submitted_inputs_from_attachments(
    std::span<const ActionInputAttachment> attachments,
    const std::optional<std::vector<graph::PresentingInputOccurrence>>& scope) {
  std::vector<graph::SubmittedInputDraft> inputs;
  for (const auto& attachment : attachments) {
    if (scope && std::find(scope->begin(), scope->end(), attachment.occurrence) == scope->end()) continue;
    auto input = submitted_input_from_attachment(attachment);
    if (!input) return std::unexpected(std::move(input.error()));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

ProductResult<InputDraftReservation> input_draft_reservation_revision(std::optional<std::int64_t> expected,
                                                                      std::int64_t current, bool has_submitted_inputs) {
  if (expected && *expected != current) {
    return std::unexpected(
        ProductError::from(storage::input_draft_conflict(storage::sqlite::input_drafts::revision_conflict_code,
                                                         interaction_reads_detail::draft_revision_conflict_message)));
  }
  return InputDraftReservation{.revision = expected.value_or(current),
                               .reserve = expected.has_value() || has_submitted_inputs};
}

std::expected<std::uint64_t, std::string> portable_interaction_input_bytes(
    std::string_view project_path, std::string_view text, std::span<const InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots, std::span<const graph::SubmittedInputDraft> inputs) {
  // Until the export builder estimates this itself: its shapes of the turn
  // record's text, contexts and submitted inputs, written compactly, with
  // the project's folder replaced literally by its placeholder.
  std::string buffer;
  json::Writer out(buffer);
  out.begin_array();
  out.write_string(interaction_reads_detail::redacted(text, project_path));
  const std::size_t pairs = std::min(contexts.size(), snapshots.size());
  out.begin_array();
  for (std::size_t i = 0; i < pairs; ++i)
    interaction_reads_detail::write_portable_context(out, contexts[i], snapshots[i], i + 1, project_path);
  out.end_array();
  out.begin_array();
  for (const auto& input : inputs) {
    const auto portable = interaction_reads_detail::portable_submitted_input(input, project_path);
    json::Codec<graph::SubmittedInputDraft>::write(out, portable);
  }
  out.end_array();
  out.end_array();

  std::uint64_t bytes = interaction_reads_detail::saturating_add(buffer.size(), 1024);
  bytes = interaction_reads_detail::saturating_add(bytes, interaction_reads_detail::saturating_mul(512, pairs));
  bytes = interaction_reads_detail::saturating_add(bytes, interaction_reads_detail::saturating_mul(512, inputs.size()));
  return bytes;
}

ProductResult<std::string> validated_interaction_input_digest(
    std::string_view text, std::span<const InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots,
    std::span<const graph::SubmittedInputDraft> submitted_inputs, std::optional<std::string_view> project_path) {
  if (snapshots.size() != contexts.size()) {
    return std::unexpected(
        ProductError::invalid_input("context snapshots must match the exact ordered context intents"));
  }
  if (submitted_inputs.size() > submitted_input_limit) {
    return std::unexpected(ProductError::input_validation(
        "submitted_input_limit_exceeded", "submittedInputs",
        "A Send may contain at most " + std::to_string(submitted_input_limit) + " submitted inputs."));
  }
  auto bytes = portable_interaction_input_bytes(project_path.value_or(""), text, contexts, snapshots, submitted_inputs);
  if (!bytes) return std::unexpected(ProductError::invalid_input(bytes.error()));
  if (*bytes > portable_turn_record_limit) {
    return std::unexpected(ProductError::input_validation("submitted_input_limit_exceeded", "submittedInputs",
                                                          "The submitted input set is too large for the portable " +
                                                              std::to_string(portable_turn_record_limit) +
                                                              "-byte turn record limit."));
  }
  if (submitted_inputs.empty() && text::is_blank(text)) {
    const bool annotated = std::any_of(contexts.begin(), contexts.end(), [](const InteractionContextIntent& context) {
      return std::any_of(context.annotations.begin(), context.annotations.end(),
                         [](const std::string& annotation) { return !text::is_blank(annotation); });
    });
    if (!annotated) {
      return std::unexpected(
          ProductError::invalid_input("An interaction needs message text or at least one context annotation."));
    }
  }
  std::vector<graph::InteractionContextDraft> drafts;
  drafts.reserve(contexts.size());
  std::set<std::int64_t> targets;
  for (const auto& context : contexts) {
    if (!interaction_reads_detail::positive_provenance(context.target)) {
      return std::unexpected(ProductError::invalid_input("context provenance IDs must be positive"));
    }
    if (!targets.insert(context.target.node_id.value()).second) {
      return std::unexpected(ProductError::invalid_input("a context target can only be attached once"));
    }
    for (const auto& annotation : context.annotations) {
      if (text::is_blank(annotation)) {
        return std::unexpected(ProductError::invalid_input("context annotations must contain non-whitespace text"));
      }
    }
    drafts.push_back(graph::InteractionContextDraft{.target = context.target, .annotations = context.annotations});
  }
  if (!submitted_inputs.empty()) return graph::interaction_input_authority_digest(text, submitted_inputs);
  return graph::interaction_input_digest(text, drafts);
}

boost::asio::awaitable<ProductResult<Interaction>> get_interaction(const ProductService& service, InteractionId id) {
  auto found = co_await service.store().get_interaction(id);
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  if (!*found) co_return std::unexpected(ProductError::not_found("interaction " + id.to_string()));
  co_return std::move(**found);
}

boost::asio::awaitable<ProductResult<std::optional<DurableInteractionInput>>> interaction_input(
    const ProductService& service, InteractionId id) {
  auto found = co_await service.store().interaction_input(id);
  co_return product_result(std::move(found));
}

boost::asio::awaitable<ProductResult<ActionInputDraft>> action_input_draft(const ProductService& service,
                                                                           ThreadId thread_id) {
  auto draft = co_await storage::sqlite::input_drafts::action_input_draft(service.store(), thread_id);
  co_return product_result(std::move(draft));
}

bool input_attachment_matches_action(const ActionInputAttachment& attachment, const graph::GraphAction& action) {
  if (action.id != attachment.occurrence.action_id || action.source_node_id.value() != attachment.source_node_id) {
    return false;
  }
  if (action.state != graph::RecordState::accepted || action.kind != graph::ActionKind::input) return false;
  // Member for member: control, prompt, options (key, label and further
  // members, in order), minimum selections and further members.
  if (!action.question || *action.question != attachment.action) return false;
  return validate_action_input_value(attachment.action, attachment.value).has_value();
}

}  // namespace vostrek::app_server::product
