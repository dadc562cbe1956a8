/*
 * Turns submitted answers into one agreed byte form and hashes it. Both digest functions copy
 * their drafts into a document, put each value into canonical form, sort the list, write the
 * document as sorted compact JSON and hand it to the SHA-256 helper with a prefix of their own. In
 * the semantic digest the values must be canonical before the sort, because its sort key is the
 * JSON of question and answer together.
 */
#include "graph/model/input.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "support/json/compact.h"
#include "support/json/value.h"
#include "support/text/digest.h"

namespace vostrek::graph {

namespace {

// Written in the types' own form, then turned into a generic value whose
// objects keep their members in byte order, then written compactly.
template <class T>
std::string sorted_json(const T& record) {
  return json::write_value(json::to_value(record));
}

}  // namespace

SubmittedInputValue SubmittedInputValue::canonicalized() const {
  SubmittedInputValue copy = *this;
  // Options with equal keys keep their given order: with a1 and a2 sharing a key but not a label,
  // [b, a2, a1] becomes [a2, a1, b] and still writes other bytes than [a1, a2, b].
  if (auto* selection = std::get_if<Selected>(&copy.value)) {
    // std::string orders by unsigned bytes, a prefix first.
    std::ranges::stable_sort(selection->selected, std::less<>{}, &InputOption::key);
  }
  return copy;
}

PresentingInputOccurrence SubmittedInputDraft::occurrence() const {
  return PresentingInputOccurrence{presenting_interaction_node_id, presenting_layer_id, action_id};
}

std::string canonical_json(const SubmittedInputValue& value) { return sorted_json(value); }
std::string canonical_json(const SubmittedInputDraft& draft) { return sorted_json(draft); }
std::string canonical_json(const SubmittedInput& input) { return sorted_json(input); }
std::string canonical_json(const InteractionInputChild& child) { return sorted_json(child); }
std::string canonical_json(const SemanticDigestInput& document) { return sorted_json(document); }
std::string canonical_json(const AuthorityDigestInput& document) { return sorted_json(document); }

std::string canonical_submitted_input_bytes(const SubmittedInput& input) { return canonical_json(input); }

void sort_canonically(std::vector<SubmittedInput>& inputs) {
  // Each key is computed once; the sort then moves whole pairs.
  std::vector<std::pair<std::string, SubmittedInput>> keyed;
  keyed.reserve(inputs.size());
  // std::move is only a cast here; the contents leave `input` inside emplace_back, after the key
  // was computed, whichever argument is evaluated first.
  for (auto& input : inputs) keyed.emplace_back(canonical_submitted_input_bytes(input), std::move(input));
  std::ranges::stable_sort(keyed, std::less<>{}, &std::pair<std::string, SubmittedInput>::first);
  for (std::size_t index = 0; index < inputs.size(); ++index) inputs[index] = std::move(keyed[index].second);
}

void sort_by_occurrence(std::vector<SubmittedInputDraft>& drafts) {
  // Drafts alike in all three ids keep their incoming order, which then shows in the authority
  // digest.
  std::ranges::stable_sort(drafts, std::less<>{}, [](const SubmittedInputDraft& draft) {
    return std::tuple(draft.presenting_interaction_node_id.value(), draft.presenting_layer_id.value(),
                      draft.action_id.value());
  });
}

std::string interaction_input_semantic_digest(std::string_view text, std::span<const SubmittedInputDraft> drafts) {
  SemanticDigestInput document;
  document.text.assign(text);
  document.submitted_inputs.reserve(drafts.size());
  // The three occurrence ids are dropped here. Two equal answers stay two entries, so the count
  // matters though the order does not.
  for (const auto& draft : drafts) document.submitted_inputs.push_back({draft.action, draft.value.canonicalized()});
  sort_canonically(document.submitted_inputs);
  return text::sha256_digest(semantic_digest_prefix, canonical_json(document));
}

std::string interaction_input_authority_digest(std::string_view text, std::span<const SubmittedInputDraft> drafts) {
  AuthorityDigestInput document;
  document.text.assign(text);
  document.attachments.assign(drafts.begin(), drafts.end());
  for (auto& attachment : document.attachments) attachment.value = attachment.value.canonicalized();
  sort_by_occurrence(document.attachments);
  return text::sha256_digest(authority_digest_prefix, canonical_json(document));
}

}  // namespace vostrek::graph
