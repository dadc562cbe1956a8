/*
 * Estimates the size of a message's input by writing its redacted JSON into a buffer, taking the
 * length and adding fixed allowances. Texts pass through the redactor before they are counted, so
 * a placeholder's length counts rather than that of the path it replaces. Option keys are mapped
 * for the whole question at once, because each portable key depends on those given out before it.
 */
#include "app_server/conversation_export/builder/portable_input_bytes.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "support/json/record.h"
#include "support/json/writer.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

// Trailing Unicode white space removed; only the end is trimmed.
std::string_view trim_end(std::string_view text) {
  // The trimmed view points into the given text, so its offset tells how much leading space to put
  // back. For "  a b " it is "a b" at offset 2, and the first 5 bytes are returned.
  const std::string_view both = text::trim_white_space(text);
  if (both.empty()) return {};
  const auto start = static_cast<std::size_t>(both.data() - text.data());
  return text.substr(0, start + both.size());
}

std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Compared before adding, since the unsigned sum would wrap to a small number.
  return left > most - right ? most : left + right;
}

std::uint64_t saturating_mul(std::uint64_t left, std::uint64_t right) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The zero check guards the division, and a product with zero is simply zero.
  return right != 0 && left > most / right ? most : left * right;
}

std::vector<std::string> option_keys(const graph::InputAction& question) {
  std::vector<std::string> keys;
  keys.reserve(question.options.size());
  for (const auto& option : question.options) keys.push_back(option.key);
  return keys;
}

// Works on its own copy of the input, so the caller's draft keeps the original keys and texts.
graph::SubmittedInputDraft portable_submitted_input(graph::SubmittedInputDraft input,
                                                    const ProjectPathRedactor& redactor) {
  // Built before any key is overwritten, because the lookups below go by the original key.
  const auto keys = injective_portable_option_keys(option_keys(input.action), redactor);
  input.action.prompt = redactor.text(input.action.prompt);
  for (auto& option : input.action.options) {
    const auto mapped = keys.find(option.key);
    // Every option's key went into the map just above, so a miss means broken code and not bad
    // input.
    if (mapped == keys.end()) throw std::logic_error("submitted option key was indexed");
    option.key = mapped->second;
    option.label = redactor.text(option.label);
  }
  if (auto* text = std::get_if<graph::SubmittedInputValue::Text>(&input.value.value)) {
    text->text = redactor.text(text->text);
  } else if (auto* selected = std::get_if<graph::SubmittedInputValue::Selected>(&input.value.value)) {
    for (auto& option : selected->selected) {
      const auto mapped = keys.find(option.key);
      // A selected key that is not among the question's options is only redacted; it is neither
      // cut to length nor made distinct.
      option.key = mapped != keys.end() ? mapped->second : redactor.text(option.key);
      option.label = redactor.text(option.label);
    }
    // Sorted after the mapping, so the order follows the portable keys and not the order of
    // selection. Equal keys keep their relative order.
    std::stable_sort(
        selected->selected.begin(), selected->selected.end(),
        [](const graph::InputOption& left, const graph::InputOption& right) { return left.key < right.key; });
  }
  return input;
}

void write_portable_context(json::Writer& out, const product::InteractionContextIntent& context,
                            const graph::InteractionInputNode& snapshot, std::size_t ordinal,
                            const ProjectPathRedactor& redactor) {
  const auto& target = context.target;
  out.begin_object();
  out.key("id");
  // The ordinal keeps two contexts on the same target apart, as the other three parts would then
  // be equal.
  out.write_string("action:" + target.source_interaction_node_id.to_string() + "-" +
                   target.source_layer_id.to_string() + "-" + target.node_id.to_string() + "-" +
                   std::to_string(ordinal));
  out.key("target");
  out.begin_object();
  out.key("id");
  out.write_string("node:" + target.node_id.to_string());
  out.key("kind");
  out.write_string(redactor.text(snapshot.kind));
  out.key("icon");
  out.write_string(redactor.text(snapshot.icon));
  out.key("title");
  out.write_string(redactor.text(snapshot.title));
  out.key("detail");
  out.write_string(redactor.text(snapshot.detail));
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
  for (const auto& annotation : context.annotations) out.write_string(redactor.text(annotation));
  out.end_array();
  out.end_object();
}

}  // namespace

std::string suffixed_portable_option_key(std::string_view base, std::size_t n) {
  const std::string suffix = "~" + std::to_string(n);
  // A suffix such as "~2" leaves 126 bytes for the base and "~10" leaves 125. The comparison keeps
  // the unsigned subtraction from wrapping when a suffix is longer than the limit.
  const std::size_t room = suffix.size() > portable_option_key_bytes ? 0 : portable_option_key_bytes - suffix.size();
  // Trimmed after the cut, because the cut itself can leave white space just before the suffix.
  std::string out(trim_end(text::truncate_to_bytes(base, room)));
  out += suffix;
  return out;
}

std::unordered_map<std::string, std::string> injective_portable_option_keys(std::span<const std::string> keys,
                                                                            const ProjectPathRedactor& redactor) {
  // Holds the portable keys already handed out. Clashes are judged on these and not on the
  // originals, since different keys can become equal through redaction or the cut to 128 bytes.
  std::set<std::string, std::less<>> given;
  std::unordered_map<std::string, std::string> portable;
  for (const auto& key : keys) {
    const std::string whole = redactor.text(key);
    const std::string base(trim_end(text::truncate_to_bytes(whole, portable_option_key_bytes)));
    std::string chosen = base;
    // The first key to reach a base keeps it plain. If "a" and "a~2" are both given out, the next
    // key with base "a" tries "a~2" and settles on "a~3". Each suffix starts again from the base,
    // so suffixes don't pile up.
    for (std::size_t n = 2; given.contains(chosen); ++n) chosen = suffixed_portable_option_key(base, n);
    given.insert(chosen);
    portable[key] = std::move(chosen);
  }
  return portable;
}

std::expected<std::uint64_t, std::string> portable_interaction_input_bytes(
    std::string_view project_path, std::string_view text, std::span<const product::InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots, std::span<const graph::SubmittedInputDraft> inputs) {
  const ProjectPathRedactor redactor(project_path);
  std::string buffer;
  json::Writer out(buffer);
  out.begin_array();
  out.write_string(redactor.text(text));
  // Entries beyond the shorter list are neither written nor counted in the allowance below.
  const std::size_t pairs = std::min(contexts.size(), snapshots.size());
  out.begin_array();
  for (std::size_t i = 0; i < pairs; ++i) write_portable_context(out, contexts[i], snapshots[i], i + 1, redactor);
  out.end_array();
  out.begin_array();
  for (const auto& input : inputs) {
    json::Codec<graph::SubmittedInputDraft>::write(out, portable_submitted_input(input, redactor));
  }
  out.end_array();
  out.end_array();

  // A buffer of 300 bytes with two contexts and one submitted input gives 300 + 1,024 + 1,024 +
  // 512 = 2,860. Saturation makes an enormous input read as the largest number instead of a small
  // one.
  std::uint64_t bytes = saturating_add(buffer.size(), 1024);
  bytes = saturating_add(bytes, saturating_mul(512, pairs));
  bytes = saturating_add(bytes, saturating_mul(512, inputs.size()));
  return bytes;
}

}  // namespace vostrek::app_server::conversation_export_service
