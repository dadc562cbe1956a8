/*
 * Decides whether a message's answers, contexts and text may be sent, and turns committed answers
 * into the drafts that the graph digests. A send first converts the attachments in its scope, then
 * settles the draft revision, and last runs the digest function, which applies the limits and
 * context rules before hashing. The answer checks build on each other: the control check calls the
 * key check, and the test against a live action ends in the control check. The coroutines beside
 * them read from the store and turn its failures, and for two of them missing rows, into product
 * errors.
 */
#include "app_server/product/interactions/interaction_reads.h"

#include <boost/asio/awaitable.hpp>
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

// Too many and too few selections share one code and path; only the message tells the cases apart.
ProductError selection_count(std::string_view message) {
  return ProductError::input_validation("input_selection_count", answer_value_path, message);
}

bool positive_provenance(const graph::InteractionContextTarget& target) {
  return target.node_id.value() > 0 && target.source_interaction_node_id.value() > 0 &&
         target.source_layer_id.value() > 0;
}

}  // namespace interaction_reads_detail

ProductResult<void> validate_selected_keys(std::span<const graph::InputOption> options,
                                           std::span<const std::string> keys) {
  // Both sets hold views into the caller's strings, which outlive them, so no key is copied.
  std::set<std::string_view> known;
  for (const auto& option : options) known.insert(option.key);
  std::set<std::string_view> seen;
  for (const auto& key : keys) {
    // For each key the unknown test runs before the duplicate test. With options a and b, the keys
    // a, x, x fail at the first x as unknown, while a, a, x fail at the second a as duplicate.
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
  // At most one of these pointers is non-null. Each case breaks out when its own alternative is
  // absent, which leads to the mismatch error after the switch.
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
      // The keys are known to be distinct by now, so the size counts different options: with a
      // minimum of 2, one key fails and two pass. Without a minimum an empty selection passes.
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

// Only converts: blank text, repeated keys and the number of selections are not checked here, so
// that is up to `validate_action_input_value`.
ProductResult<graph::SubmittedInputDraft> submitted_input_from_attachment(const ActionInputAttachment& attachment) {
  graph::SubmittedInputValue value;
  if (const auto* text = std::get_if<ActionInputValue::Text>(&attachment.value.value)) {
    value = graph::SubmittedInputValue::text(text->text);
  } else {
    // `std::get` throws when the value holds another alternative, so this branch relies on
    // Selected being what is left once Text is ruled out.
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
      // The whole option is copied, not just its key, so the draft carries the label from the
      // accepted snapshot. The order is that of the selected keys, not of the options.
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
    // Skipping comes before converting, so an answer outside the scope cannot fail the list, even
    // when one of its keys is unknown.
    if (scope && std::find(scope->begin(), scope->end(), attachment.occurrence) == scope->end()) continue;
    auto input = submitted_input_from_attachment(attachment);
    if (!input) return std::unexpected(std::move(input.error()));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

ProductResult<InputDraftReservation> input_draft_reservation_revision(std::optional<std::int64_t> expected,
                                                                      std::int64_t current, bool has_submitted_inputs) {
  // With the draft at revision 4, a send naming 3 is a conflict and one naming 4 reserves 4. A
  // send naming none reserves 4 if it has submitted inputs; without them it gets revision 4 but
  // `reserve` false.
  if (expected && *expected != current) {
    return std::unexpected(
        ProductError::from(storage::input_draft_conflict(storage::sqlite::input_drafts::revision_conflict_code,
                                                         interaction_reads_detail::draft_revision_conflict_message)));
  }
  return InputDraftReservation{.revision = expected.value_or(current),
                               .reserve = expected.has_value() || has_submitted_inputs};
}

ProductResult<std::string> validated_interaction_input_digest(
    std::string_view text, std::span<const InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots,
    std::span<const graph::SubmittedInputDraft> submitted_inputs, std::optional<std::string_view> project_path) {
  if (snapshots.size() != contexts.size()) {
    return std::unexpected(
        ProductError::invalid_input("context snapshots must match the exact ordered context intents"));
  }
  // The limit is inclusive: 256 inputs pass and 257 are refused. This runs before the size
  // estimate, so an overlong list is turned away without being measured.
  if (submitted_inputs.size() > submitted_input_limit) {
    return std::unexpected(ProductError::input_validation(
        "submitted_input_limit_exceeded", "submittedInputs",
        "A Send may contain at most " + std::to_string(submitted_input_limit) + " submitted inputs."));
  }
  auto bytes = portable_interaction_input_bytes(project_path.value_or(""), text, contexts, snapshots, submitted_inputs);
  // A failed estimate is InvalidInput with the estimator's own message, whereas a successful
  // estimate above the limit is InputValidation. Exactly 16777216 bytes still pass.
  if (!bytes) return std::unexpected(ProductError::invalid_input(bytes.error()));
  if (*bytes > portable_turn_record_limit) {
    return std::unexpected(ProductError::input_validation("submitted_input_limit_exceeded", "submittedInputs",
                                                          "The submitted input set is too large for the portable " +
                                                              std::to_string(portable_turn_record_limit) +
                                                              "-byte turn record limit."));
  }
  // Blank text is accepted when there is at least one submitted input or one annotation that is
  // not blank. A context without annotations does not count as content.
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
    // Uniqueness goes by the target node alone. Two contexts on node 5 that came from different
    // source layers are still a repeat.
    if (!targets.insert(context.target.node_id.value()).second) {
      return std::unexpected(ProductError::invalid_input("a context target can only be attached once"));
    }
    // Stricter than the content check above, which is satisfied by a single good annotation: blank
    // text with the annotations "note" and " " passes there and is refused here.
    for (const auto& annotation : context.annotations) {
      if (text::is_blank(annotation)) {
        return std::unexpected(ProductError::invalid_input("context annotations must contain non-whitespace text"));
      }
    }
    drafts.push_back(graph::InteractionContextDraft{.target = context.target, .annotations = context.annotations});
  }
  // The context drafts are not used on this branch, yet the loop above has run, so a bad context
  // is refused whichever digest is returned.
  if (!submitted_inputs.empty()) return graph::interaction_input_authority_digest(text, submitted_inputs);
  return graph::interaction_input_digest(text, drafts);
}

boost::asio::awaitable<ProductResult<Interaction>> get_interaction(const ProductService& service, InteractionId id) {
  auto found = co_await service.store().get_interaction(id);
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // there was a row. Both must be tested before the double dereference below.
  if (!*found) co_return std::unexpected(ProductError::not_found("interaction " + id.to_string()));
  co_return std::move(**found);
}

boost::asio::awaitable<ProductResult<Thread>> read_thread(const ProductService& service, ThreadId id) {
  auto thread = co_await service.store().get_thread(id);
  if (!thread) co_return std::unexpected(ProductError::from(std::move(thread.error())));
  if (!*thread) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(id)));
  co_return std::move(**thread);
}

// Unlike the two reads above, an absent value is not an error here: it stays an empty optional
// inside a successful result.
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
  // The attachment stores the source node as a plain integer, hence the `value()` on the action's
  // side only.
  if (action.id != attachment.occurrence.action_id || action.source_node_id.value() != attachment.source_node_id) {
    return false;
  }
  if (action.state != graph::RecordState::accepted || action.kind != graph::ActionKind::input) return false;
  // Member for member: control, prompt, options (key, label and further
  // members, in order), minimum selections and further members.
  if (!action.question || *action.question != attachment.action) return false;
  // The snapshot equals the action's present question at this point, so a value valid against the
  // one is valid against the other.
  return validate_action_input_value(attachment.action, attachment.value).has_value();
}

}  // namespace vostrek::app_server::product
