/*
 * Builds a conversation's JSONL export as one string, in a full form and a share form. An attempt
 * reads the thread from the product store, snapshots its turns' graph views, reads the per-turn
 * inputs, then assembles the header, visual contents and turns, adds owners and bound inputs to
 * them, and validates and writes the result. One PortableIds and one redactor serve the whole
 * attempt, and later steps borrow from the locals of earlier ones. The two outer functions start a
 * fresh attempt when an asset changed after the snapshot. A failure comes back as a build error
 * without partial bytes.
 */
#include "app_server/product/export_build/export_build.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/builder/bound_inputs.h"
#include "app_server/conversation_export/builder/invocation_inventory.h"
#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/share_detail_bindings.h"
#include "app_server/conversation_export/builder/turn_contexts.h"
#include "app_server/conversation_export/builder/turn_export.h"
#include "app_server/conversation_export/builder/view_export.h"
#include "app_server/conversation_export/builder/visual_asset_collection.h"
#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/validator.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/export_build/export_snapshot.h"
#include "app_server/product/export_build/visual_asset_collection.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

namespace ce = conversation_export;
using product::Interaction;

// Counted in Unicode scalars, not bytes: a title of 120 passes and one of 121 is refused.
constexpr std::size_t share_title_limit = 120;
// Compared whole, and only for records that are not durable; see legacy_invocations.
constexpr std::string_view legacy_invocation_key = "legacy";

// Failure travels as a value, so a caller tests the result and hands the error on with co_return
// instead of catching.
template <class T>
using Task = boost::asio::awaitable<ExportBuildResult<T>>;

// An invalid state is moved across as it is; from a JSON error just the message is kept. The
// second std::get relies on the variant having no further alternative.
ConversationExportBuildError from_inventory(InventoryError error) {
  if (auto* state = std::get_if<InvalidExportState>(&error)) return ConversationExportBuildError(std::move(*state));
  return ConversationExportBuildError::json(std::get<SnapshotJsonError>(error).message);
}

// The attempt's action export, over its portable ids and redactor.
BoundInputExporter exporter_of(PortableIds& ids, const ProjectPathRedactor& redactor) {
  // The exporter holds references, so ids and redactor must outlive it. Both drivers keep them as
  // locals and pass the exporter to a single call.
  return [&ids, &redactor](const graph::GraphAction& action) { return export_action(action, ids, redactor); };
}

// The id by which the file names a turn, so sequence 3 gives "turn:3". The manifest, the context
// owners and the renumbered call results all build their ids here, which is what makes them agree.
std::string turn_text(std::int64_t sequence) { return "turn:" + std::to_string(sequence); }

// Where the share and the full export differ in their checks' words.
struct LegacyWords {
  // Completes a sentence that ends in "is outside the", so the phrase carries no article of its
  // own.
  std::string_view outside;  // "conversation snapshot" or "accepted snapshot"
  std::string_view order;
};
constexpr LegacyWords full_words{"conversation snapshot",
                                 "action invocation does not point from an earlier turn to a later turn"};
constexpr LegacyWords share_words{
    "accepted snapshot", "action invocation does not point from an earlier accepted turn to a later accepted turn"};

// The per-turn lists of one attempt, index by index with the turns.
struct TurnReads {
  // An empty entry means the turn has no context input; the slot is still there.
  std::vector<std::optional<ContextInput>> context_inputs;
  std::vector<std::vector<product::SubmittedInputEvidence>> evidence;
  // Holds what settled_attempt_outcome answered, and an empty answer takes a slot too.
  std::vector<std::optional<std::string>> settled;
};

// One graph-form context input per turn with a graph node, the stored
// input's durable form otherwise.
Task<TurnReads> read_turns(const product::ProductService& service, const runtime::RuntimeClient& runtime,
                           std::span<const Interaction* const> turns) {
  TurnReads reads;
  reads.context_inputs.reserve(turns.size());
  reads.evidence.reserve(turns.size());
  reads.settled.reserve(turns.size());
  // Each pass appends exactly once to each of the three lists or leaves with an error. A path that
  // skipped an append would shift the later turns against their inputs, since append_turns pairs
  // them by index.
  for (const auto* interaction : turns) {
    auto stored = co_await product::interaction_input(service, interaction->id);
    if (!stored) co_return std::unexpected(ConversationExportBuildError(std::move(stored.error())));
    // Without a graph node just the number of stored contexts is known. Two stored contexts give
    // DurableContextInput{2}, while a missing input or an empty context list gives an empty entry.
    if (!interaction->graph_node_id) {
      if (*stored && !(*stored)->contexts.empty()) {
        reads.context_inputs.emplace_back(DurableContextInput{(*stored)->contexts.size()});
      } else {
        reads.context_inputs.emplace_back();
      }
    } else {
      const auto node = graph::NodeId::unchecked(*interaction->graph_node_id);
      // For a turn with a graph node, the input and its context actions are both needed to form
      // one entry, so a failure of either read ends the whole list.
      auto input = co_await runtime::interaction_input(runtime, node);
      if (!input) co_return std::unexpected(ConversationExportBuildError::from(std::move(input.error())));
      auto actions = co_await runtime::interaction_context_actions(runtime, node);
      if (!actions) co_return std::unexpected(ConversationExportBuildError::from(std::move(actions.error())));
      reads.context_inputs.emplace_back(RuntimeContextInput{std::move(*input), std::move(*actions)});
    }
    auto evidence = co_await product::submitted_input_evidence(service, interaction->id);
    if (!evidence) co_return std::unexpected(ConversationExportBuildError(std::move(evidence.error())));
    reads.evidence.push_back(std::move(*evidence));
    auto settled = co_await settled_attempt_outcome(service, *interaction);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    reads.settled.push_back(std::move(*settled));
  }
  co_return reads;
}

// The turn whose accepted view holds each context's node, asked of the
// graph server once per source layer.
Task<ContextOwners> collect_context_owners(
    const runtime::RuntimeClient& runtime,
    std::span<const std::pair<const Interaction*, const graph::AcceptedGraphClosure*>> accepted,
    std::span<const std::pair<const Interaction*, const ContextInput*>> contexts,
    const SequenceByInteraction& sequence_by_interaction) {
  // Keyed by graph node id, because that is what an owner receipt names. The closure pointers are
  // borrowed from the caller's snapshot.
  std::unordered_map<std::int64_t, std::pair<std::string, const graph::AcceptedGraphClosure*>> owners_by_node;
  for (const auto& [interaction, closure] : accepted) {
    if (!interaction->graph_node_id) continue;
    const auto sequence = sequence_by_interaction.find(interaction->id.value);
    // A turn without a written number has no id in the file, so it cannot be named as an owner.
    if (sequence == sequence_by_interaction.end()) continue;
    owners_by_node[*interaction->graph_node_id] = {turn_text(sequence->second), closure};
  }
  ContextOwners owners;
  // Kept across all turns, so two actions whose source is layer 9 cost one request. The first turn
  // that needs a layer supplies the node named in that request.
  std::unordered_map<std::int64_t, std::int64_t> layer_owner;
  for (const auto& [interaction, input] : contexts) {
    // Only the graph form carries actions with a source layer; a durable input holds a bare count
    // and has nothing to look up.
    const auto* graph_input = std::get_if<RuntimeContextInput>(input);
    if (!graph_input || !interaction->graph_node_id) continue;
    for (const auto& action : graph_input->actions) {
      const auto layer = action.target.source_layer_id.value();
      auto cached = layer_owner.find(layer);
      if (cached == layer_owner.end()) {
        auto receipt = co_await runtime::get_layer_owner(runtime, graph::NodeId::unchecked(*interaction->graph_node_id),
                                                         action.target.source_layer_id);
        if (!receipt) co_return std::unexpected(ConversationExportBuildError::from(std::move(receipt.error())));
        // The receipt must speak of the layer that was asked for. Without this check a wrong owner
        // would be cached and reused for each later action of the same layer.
        if (receipt->layer_id != layer) {
          co_return std::unexpected(
              ConversationExportBuildError::invalid_state("context owner receipt layer mismatch"));
        }
        cached = layer_owner.emplace(layer, receipt->owner_interaction_node_id).first;
      }
      const auto owner = owners_by_node.find(cached->second);
      // An owner outside the accepted views, such as a turn that a share left out, gives no entry
      // instead of an error.
      if (owner == owners_by_node.end()) continue;
      // Owning the layer is not enough: the owner's accepted view must hold that layer with the
      // target node in it. If layer 9 belongs to turn:2 but its accepted copy lacks the node, the
      // action stays without an owner.
      for (const auto& resolved : owner->second.second->layers) {
        if (resolved.layer.id.value() != layer) continue;
        const auto& nodes = resolved.layer.nodes;
        if (std::find(nodes.begin(), nodes.end(), action.target.node_id) != nodes.end()) {
          owners[action.id.value()] = owner->second.first;
        }
        // The layer has been found, so the remaining layers are not searched even if the node was
        // missing from it.
        break;
      }
    }
  }
  co_return owners;
}

struct LegacyInvocations {
  // These pointers, and those in by_result, lead into the caller's invocation list, which must
  // stay alive and unchanged while this value is used.
  std::vector<const product::ActionInvocation*> legacy;
  std::unordered_map<std::int64_t, const product::ActionInvocation*> by_result;
};

LegacyInvocations legacy_invocations(std::span<const product::ActionInvocation> invocations,
                                     const std::unordered_map<std::int64_t, std::size_t>& index) {
  LegacyInvocations out;
  for (const auto& invocation : invocations) {
    if (invocation.durable || invocation.invocation_key != legacy_invocation_key) continue;
    // Both ends must be turns of this export. In a share, an invocation whose source or result was
    // left out is dropped here without an error.
    if (!index.contains(invocation.source_interaction_id) || !index.contains(invocation.result_interaction_id)) {
      continue;
    }
    out.legacy.push_back(&invocation);
    // When several invocations name the same result, the last one in input order is kept here,
    // while the list above keeps them all and legacy_checks tests each.
    out.by_result[invocation.result_interaction_id] = &invocation;
  }
  return out;
}

// Confirms that each legacy invocation runs forward between two exported turns, names an action in
// the source's accepted view and agrees with its result turn. The index gives positions that must
// hold for both turns and closures. The first mismatch ends the export.
ExportBuildResult<void> legacy_checks(const LegacyInvocations& legacy,
                                      const std::unordered_map<std::int64_t, std::size_t>& index,
                                      std::span<const Interaction* const> turns,
                                      std::span<const graph::AcceptedGraphClosure* const> closures,
                                      const LegacyWords& words) {
  for (const auto* invocation : legacy.legacy) {
    const auto source = index.find(invocation->source_interaction_id);
    // With the index that legacy_invocations was given, both ends are known to be present. The two
    // lookups are still tested because the positions found here are used as subscripts below.
    if (source == index.end()) {
      return std::unexpected(ConversationExportBuildError::invalid_state(
          "action invocation source interaction " + std::to_string(invocation->source_interaction_id) +
          " is outside the " + std::string(words.outside)));
    }
    const auto result = index.find(invocation->result_interaction_id);
    if (result == index.end()) {
      return std::unexpected(ConversationExportBuildError::invalid_state(
          "action invocation result interaction " + std::to_string(invocation->result_interaction_id) +
          " is outside the " + std::string(words.outside)));
    }
    // Compares positions, not interaction ids. Source 2 with result 5 passes; 3 with 3 and 5 with
    // 2 are refused, so a turn cannot be its own source.
    if (source->second >= result->second) {
      return std::unexpected(ConversationExportBuildError::invalid_state(std::string(words.order)));
    }
    const graph::GraphAction* action = nullptr;
    // A source turn without a closure leaves the action null and so ends in the same error as an
    // action that was not found.
    if (const auto* closure = closures[source->second]) {
      for (const auto& layer : closure->layers) {
        for (const auto& candidate : layer.actions) {
          if (candidate.id.value() == invocation->action_id) {
            action = &candidate;
            break;
          }
        }
        // The inner break leaves just the action loop; this one stops the layer loop once a match
        // is held.
        if (action) break;
      }
    }
    if (!action) {
      return std::unexpected(ConversationExportBuildError::invalid_state("action invocation references action " +
                                                                         std::to_string(invocation->action_id) +
                                                                         " outside the source accepted view"));
    }
    // In the full export the result turn may have no closure, so the last argument can be null
    // here.
    if (!invocation_matches_snapshot(*action, *turns[result->second], closures[result->second])) {
      return std::unexpected(ConversationExportBuildError::invalid_state(
          "action invocation " + std::to_string(invocation->action_id) + " does not match its accepted invoke action"));
    }
  }
  return {};
}

// Either input actions or a reusable part makes an action callable. On a layer action this raises
// the full export to version 4 and makes a share refuse.
bool has_callable_bindings(const graph::GraphAction& action) {
  return !action.input_action_ids.empty() || action.reusable.has_value();
}

// Looks at the layers' actions alone. The root action is not among them, which is why the share
// driver tests it separately.
bool closure_has_callable_layer_action(const graph::AcceptedGraphClosure& closure) {
  for (const auto& layer : closure.layers) {
    for (const auto& action : layer.actions) {
      if (has_callable_bindings(action)) return true;
    }
  }
  return false;
}

// Header first, then the content records, then the turns; validated under
// the export policy and written line by line, both off the event loop.
struct Serialized {
  // Set on failure. The bytes may then hold the lines written before the failure and must not be
  // used.
  std::optional<ConversationExportBuildError> error;
  std::string bytes;
};

// Runs on a blocking pool thread, so it works on its arguments alone and reports failure through
// the returned value. Validation covers the whole record list first, and no line is written from a
// list that fails it.
Serialized validate_and_write(const std::vector<ce::ConversationExportRecord>& records, bool share) {
  Serialized out;
  if (auto valid = ce::validate_export_records(records); !valid) {
    out.error = ConversationExportBuildError(std::move(valid.error()));
    return out;
  }
  for (const auto& record : records) {
    std::string line = ce::write_export_line(record);
    const std::uint64_t length = line.size();
    if (share) {
      // A line that is too long by itself is reported with its own length, whatever has been
      // written before it.
      if (length > share_transport_limit) {
        out.error = ConversationExportBuildError::share_snapshot_too_large(length);
        return out;
      }
      // The comparison is >= because a newline is still to come. With a limit of 100 and 60 bytes
      // held, a line of 39 ends at exactly 100 and fits, while a line of 40 would end at 101 and
      // is refused. The reported size includes that newline.
      if (out.bytes.size() + length >= share_transport_limit) {
        out.error = ConversationExportBuildError::share_snapshot_too_large(out.bytes.size() + length + 1);
        return out;
      }
    } else {
      // The full export has separate limits for a line and for the file. The line length is
      // measured without its newline.
      if (length > ce::export_line_limit) {
        out.error = ConversationExportBuildError::invalid_state("serialized JSONL record exceeds " +
                                                                std::to_string(ce::export_line_limit) + " bytes");
        return out;
      }
      // As in the share branch, >= keeps one byte for the newline, so the finished file can reach
      // the limit but not pass it.
      if (out.bytes.size() + length >= ce::export_file_limit) {
        out.error = ConversationExportBuildError::invalid_state("serialized conversation export exceeds " +
                                                                std::to_string(ce::export_file_limit) + " bytes");
        return out;
      }
    }
    out.bytes += line;
    out.bytes += '\n';
  }
  return out;
}

Task<std::string> finish_records(const product::ProductService& service,
                                 const std::vector<ce::ConversationExportRecord>& records, bool share) {
  // The job refers to the caller's records. That holds because this coroutine waits for the job,
  // and its callers wait for this coroutine with the vector in their own frame.
  auto job = [&records, share] { return validate_and_write(records, share); };
  auto serialized = co_await async::blocking(service.store().blocking(), std::move(job));
  if (serialized.error) co_return std::unexpected(std::move(*serialized.error));
  // A member of a local is not moved implicitly on return, so without std::move the whole export
  // text would be copied.
  co_return std::move(serialized.bytes);
}

// The invocation asset closures: each invocation's current view, pinned
// at the revisions the snapshot captured.
std::vector<graph::AcceptedGraphClosure> invocation_asset_closures(
    std::span<const graph::InvocationGraphSnapshot> snapshots) {
  std::vector<graph::AcceptedGraphClosure> closures;
  for (const auto& snapshot : snapshots) {
    // An invocation without a current view adds nothing, so the result can be shorter than the
    // input and its positions do not match the snapshots.
    if (!snapshot.current) continue;
    graph::AcceptedGraphClosure closure;
    closure.node_id = snapshot.current->node_id;
    closure.interaction = snapshot.current->interaction;
    // Without a root action the closure keeps its default-constructed one.
    if (snapshot.current->root_action) closure.root_action = *snapshot.current->root_action;
    closure.root_layer_id = snapshot.current->root_layer_id;
    closure.layers = snapshot.current->layers;
    closure.detail_asset_revisions = snapshot.detail_asset_revisions;
    // These closures go to the asset collections alone. They are not among the turn closures that
    // needs_current_snapshot tests, so the two flags do not affect the export version.
    closure.has_persistent_mutations = true;
    closure.has_reusable_invocations = false;
    closures.push_back(std::move(closure));
  }
  return closures;
}

// Leaves the version, the turn manifest and the invocations to the drivers, since the version
// depends on contents that are collected first. Title and project name are written as the caller
// passes them.
ce::ConversationExportHeader header_of(const product::ThreadDetail& detail, ce::ExportProducer producer,
                                       std::string exported_at, std::string title,
                                       std::optional<std::string> project_name) {
  ce::ConversationExportHeader header;
  header.exported_at = std::move(exported_at);
  header.producer = std::move(producer);
  // The same in each export, so references inside the file do not depend on the thread's own id.
  header.conversation.id = "conversation:1";
  header.conversation.title = std::move(title);
  header.conversation.created_at = detail.thread.created_at;
  header.conversation.harness_configuration_name = detail.thread.harness_configuration_name;
  header.conversation.permission_profile_id = detail.thread.permission_profile_id;
  header.conversation.project_name = std::move(project_name);
  return header;
}

// Shared by both drivers: the turns, their owners, bound inputs, the
// inventory, validation and the bytes.
struct AttemptParts {
  // The whole struct is a borrowed view: its spans and references lead to the driver's locals, so
  // it must not outlive the attempt that built it.
  std::span<const Interaction* const> turns;
  std::span<const graph::AcceptedGraphClosure* const> closures;
  const TurnReads& reads;
  const SequenceByInteraction& sequences;  // the turn numbers written
  // This map and the next one are empty in a share, which refuses imported threads.
  const ImportedTurnNumbers& imported_turn_numbers;
  const std::unordered_map<std::int64_t, ImportedTurnView>& imported_by_interaction;
  const LegacyInvocations& legacy;
  const ProjectPathRedactor& redactor;
  const VisualAssets& assets;
};

// Exports the turns in list order behind the records already present. The same ids are passed to
// each turn, so the order of the calls is part of the result's making.
ExportBuildResult<void> append_turns(std::vector<ce::ConversationExportRecord>& records, const AttemptParts& parts,
                                     PortableIds& ids) {
  // The drivers build these lists with one entry per turn. Taking the smallest size keeps each
  // index below valid in all five.
  const std::size_t count = std::min({parts.turns.size(), parts.closures.size(), parts.reads.context_inputs.size(),
                                      parts.reads.evidence.size(), parts.reads.settled.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const auto& interaction = *parts.turns[i];
    const auto imported = parts.imported_by_interaction.find(interaction.id.value);
    const auto invocation = parts.legacy.by_result.find(interaction.id.value);
    const auto& context_input = parts.reads.context_inputs[i];
    // Parts a turn does not have are passed as null pointers: no import record, no context input,
    // no legacy invocation. The sequence lookup throws for an unknown turn, which cannot happen
    // here because both drivers fill the map from the same turns.
    TurnExportInputs inputs{
        .submitted_evidence = parts.reads.evidence[i],
        .imported_turn_numbers = parts.imported_turn_numbers,
        .imported = imported == parts.imported_by_interaction.end() ? nullptr : &imported->second,
        .sequence_by_interaction = parts.sequences,
        .redactor = parts.redactor,
        .associations = parts.assets.by_node,
        .sequence = parts.sequences.at(interaction.id.value),
        .closure = parts.closures[i],
        .context_input = context_input ? &*context_input : nullptr,
        .invocation = invocation == parts.legacy.by_result.end() ? nullptr : invocation->second,
        .settled_outcome = &parts.reads.settled[i],
    };
    auto turn = export_turn(interaction, inputs, ids);
    if (!turn) return std::unexpected(ConversationExportBuildError(std::move(turn.error())));
    records.emplace_back(ce::Boxed<ce::ConversationExportTurn>(std::move(*turn)));
  }
  return {};
}

// Drops the empty entries, so positions no longer match the turns. The pointers lead into the
// reads, whose vectors must not grow while they are in use.
std::vector<const ContextInput*> present_context_inputs(const TurnReads& reads) {
  std::vector<const ContextInput*> inputs;
  for (const auto& input : reads.context_inputs) {
    if (input) inputs.push_back(&*input);
  }
  return inputs;
}

// The tests run from the highest version down, so the most demanding feature decides. A callable
// export with contents is 4, contents alone give 2, and a plain conversation stays at 1.
std::uint32_t version_of(bool callable, bool current_snapshot, bool contents) {
  if (callable) return 4;
  if (current_snapshot) return 3;
  if (contents) return 2;
  return 1;
}

}  // namespace

// Picks the accepted turns whose source turn, if they have one, was picked too. A source must come
// before its result in the list, because the choice is made in one pass. The returned pointers
// lead into the caller's interactions.
std::vector<const Interaction*> share_accepted_interactions(std::span<const Interaction> interactions,
                                                            std::span<const product::ActionInvocation> invocations) {
  std::unordered_map<std::int64_t, std::int64_t> source_of;
  for (const auto& invocation : invocations) {
    // All invocations count here, durable ones included; for a repeated result the last source
    // stands.
    source_of[invocation.result_interaction_id] = invocation.source_interaction_id;
  }
  std::unordered_set<std::int64_t> selected;
  std::vector<const Interaction*> shared;
  for (const auto& interaction : interactions) {
    if (interaction.completion_status != product::RunStatus::accepted) continue;
    const auto source = source_of.find(interaction.id.value);
    // Leaving out a turn carries on to what was called from it. If turn 2 was not accepted, turn 3
    // called from 2 is skipped, and turn 4 called from 3 is skipped as well, even when both were
    // accepted.
    if (source != source_of.end() && !selected.contains(source->second)) continue;
    selected.insert(interaction.id.value);
    shared.push_back(&interaction);
  }
  return shared;
}

// One attempt at the full export, with all turns whether accepted or not. The detail, the import
// records and the snapshot are locals that later steps point into, so they must stay in place
// until the records are finished.
boost::asio::awaitable<ExportBuildResult<std::string>> build_conversation_export_once(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    ce::ExportProducer producer, std::string exported_at) {
  auto detail = co_await product::get_thread_for_export(service, thread_id);
  if (!detail) co_return std::unexpected(ConversationExportBuildError(std::move(detail.error())));
  auto export_invocations = co_await product::action_invocations_for_export(service, thread_id);
  if (!export_invocations)
    co_return std::unexpected(ConversationExportBuildError(std::move(export_invocations.error())));
  auto imported_turns = co_await product::imported_turn_export_records(service, thread_id);
  if (!imported_turns) co_return std::unexpected(ConversationExportBuildError(std::move(imported_turns.error())));
  auto imported_invocations = co_await product::imported_invocation_export_records(service, thread_id);
  if (!imported_invocations) {
    co_return std::unexpected(ConversationExportBuildError(std::move(imported_invocations.error())));
  }
  // One imported turn from version 3 or later is enough to set current_snapshot below, so
  // exporting it again does not give a version under 3.
  const bool imported_current = std::any_of(imported_turns->begin(), imported_turns->end(),
                                            [](const auto& turn) { return turn.export_version >= 3; });

  const auto& interactions = detail->interactions;
  ProjectPathRedactor redactor(detail->project ? std::string_view(detail->project->path) : std::string_view());
  std::optional<std::string> project_name;
  if (detail->project) {
    project_name = redactor.text(detail->project->name);
  } else {
    // An imported thread leaves again with the project name it came with.
    auto imported_name = co_await product::imported_project_name(service, thread_id);
    if (!imported_name) co_return std::unexpected(ConversationExportBuildError(std::move(imported_name.error())));
    if (*imported_name) project_name = redactor.text(**imported_name);
  }

  std::vector<const Interaction*> turns;
  turns.reserve(interactions.size());
  std::unordered_map<std::int64_t, std::size_t> index;
  SequenceByInteraction sequences;
  for (std::size_t i = 0; i < interactions.size(); ++i) {
    turns.push_back(&interactions[i]);
    // Two different numbers: index holds the position in the turn list, used as a subscript, while
    // sequences holds the stored number that the file shows.
    index[interactions[i].id.value] = i;
    sequences[interactions[i].id.value] = interactions[i].sequence;
  }
  const auto legacy = legacy_invocations(*export_invocations, index);

  ImportedTurnNumbers imported_turn_numbers;
  std::unordered_map<std::int64_t, ImportedTurnView> imported_by_interaction;
  for (const auto& imported : *imported_turns) {
    // Each import record must belong to a turn read above, because its source id is about to be
    // tied to that turn's number.
    const auto sequence = sequences.find(imported.product_interaction_id);
    if (sequence == sequences.end()) {
      co_return std::unexpected(ConversationExportBuildError::invalid_state("imported turn " + imported.source_turn_id +
                                                                            " is outside the conversation snapshot"));
    }
    // The record names its source turn twice. The number map is keyed by the first and the view
    // passed to export_turn carries the second, so a difference would tie two identities to one
    // turn.
    if (imported.source_turn_id != imported.source_completion.id) {
      co_return std::unexpected(ConversationExportBuildError::invalid_state(
          "stored imported turn " + imported.source_turn_id + " has inconsistent source identity"));
    }
    imported_turn_numbers[imported.source_turn_id] = sequence->second;
    // The view points into the import records, so that list must not change before append_turns
    // has run.
    imported_by_interaction.insert_or_assign(imported.product_interaction_id,
                                             ImportedTurnView{&imported.source_origin, &imported.source_completion});
  }
  // Result ids still name turns as the source file numbered them. If the turn so named now has
  // sequence 2, the id becomes turn:2. An id that matches no imported turn would point outside the
  // file and ends the attempt, while an invocation without a result is left as it is.
  for (auto& invocation : *imported_invocations) {
    if (!invocation.result_turn_id) continue;
    const auto number = imported_turn_numbers.find(*invocation.result_turn_id);
    if (number == imported_turn_numbers.end()) {
      co_return std::unexpected(
          ConversationExportBuildError::invalid_state("Imported call result is outside its conversation"));
    }
    invocation.result_turn_id = turn_text(number->second);
  }

  // New for each attempt, so a retry takes over no ids from the attempt before it.
  PortableIds ids;
  auto snapshot = co_await snapshot_closures(runtime, interactions);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  // Only the bound actions are moved out. The snapshot's closures and invocation snapshots stay in
  // place, since later steps read and point to them.
  const auto standalone = standalone_bound_inputs(std::move(snapshot->bound_input_actions), snapshot->closures,
                                                  snapshot->invocation_snapshots);
  std::vector<const graph::AcceptedGraphClosure*> closures;
  closures.reserve(snapshot->closures.size());
  // A turn without a closure gets a null entry instead of being skipped, so position i means the
  // same turn in both lists.
  for (const auto& closure : snapshot->closures) closures.push_back(closure ? &*closure : nullptr);

  auto reads = co_await read_turns(service, runtime, turns);
  if (!reads) co_return std::unexpected(std::move(reads.error()));

  if (auto checked = legacy_checks(legacy, index, turns, closures, full_words); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  std::vector<ce::ExportTurnManifestEntry> manifest;
  manifest.reserve(turns.size());
  for (const auto* interaction : turns) {
    // The call is qualified because the new local already hides the function's name inside its own
    // initializer. A stored number that the function refuses ends the attempt.
    auto sequence = conversation_export_service::sequence(interaction->sequence);
    if (!sequence) co_return std::unexpected(ConversationExportBuildError(std::move(sequence.error())));
    manifest.push_back(ce::ExportTurnManifestEntry{turn_text(interaction->sequence), *sequence});
  }

  std::vector<std::pair<const Interaction*, const graph::AcceptedGraphClosure*>> accepted_pairs;
  std::vector<std::pair<const Interaction*, const ContextInput*>> context_pairs;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (closures[i]) accepted_pairs.emplace_back(turns[i], closures[i]);
    // Imported turns are kept out of the owner lookup. Their context inputs still count when the
    // context image nodes are gathered below.
    if (reads->context_inputs[i] && !imported_by_interaction.contains(turns[i]->id.value)) {
      context_pairs.emplace_back(turns[i], &*reads->context_inputs[i]);
    }
  }
  auto owners = co_await collect_context_owners(runtime, accepted_pairs, context_pairs, sequences);
  if (!owners) co_return std::unexpected(std::move(owners.error()));

  // An imported turn of version 3 or later, a found context owner or a closure that needs it each
  // suffices. The result does two jobs: it raises the version to at least 3 and makes the asset
  // reads name the snapshot's revisions.
  const bool current_snapshot =
      imported_current || !owners->empty() || std::any_of(closures.begin(), closures.end(), [](const auto* closure) {
        return closure && needs_current_snapshot(*closure);
      });

  const auto context_nodes = context_image_nodes(present_context_inputs(*reads));
  const auto invocation_closures = invocation_asset_closures(snapshot->invocation_snapshots);
  // Turn closures come first, then the invocation views. Null entries are dropped, so positions
  // here are not turn positions, and the pointers need both source vectors to stay unchanged.
  std::vector<const graph::AcceptedGraphClosure*> collected;
  for (const auto* closure : closures) {
    if (closure) collected.push_back(closure);
  }
  for (const auto& closure : invocation_closures) collected.push_back(&closure);
  auto assets =
      co_await collect_visual_assets_with_context_icons(runtime, collected, context_nodes, redactor, current_snapshot);
  if (!assets) co_return std::unexpected(std::move(assets.error()));
  auto bound_assets = co_await collect_bound_input_assets(runtime, standalone, collected, redactor);
  if (!bound_assets) co_return std::unexpected(std::move(bound_assets.error()));
  // The bound inputs' contents are merged into the one list that becomes records; their icon
  // associations stay in bound_assets for attach_bound_inputs.
  if (auto merged = merge_visual_contents(assets->contents, std::move(bound_assets->contents)); !merged) {
    co_return std::unexpected(ConversationExportBuildError(std::move(merged.error())));
  }

  auto stored_contents = co_await product::imported_invocation_asset_contents(service, thread_id);
  if (!stored_contents) co_return std::unexpected(ConversationExportBuildError(std::move(stored_contents.error())));
  // The list keeps one content per digest. With a and c held, a stored b is added and an equal c
  // is passed over, but a c that differs in some other field is a conflict and ends the attempt.
  for (auto& content : *stored_contents) {
    const auto held = std::find_if(assets->contents.begin(), assets->contents.end(), [&](const auto& existing) {
      return existing.digest_sha256 == content.digest_sha256;
    });
    if (held == assets->contents.end()) {
      assets->contents.push_back(std::move(content));
    } else if (!(*held == content)) {
      co_return std::unexpected(ConversationExportBuildError::invalid_state(
          "Imported Invocation asset content conflicts with the accepted snapshot"));
    }
  }
  // Orders the content records by digest, so their place in the file does not depend on which
  // source supplied them.
  std::sort(assets->contents.begin(), assets->contents.end(),
            [](const auto& left, const auto& right) { return left.digest_sha256 < right.digest_sha256; });

  // An imported invocation is enough for version 4, even when no closure has a callable action.
  // This must be worked out before the invocation list is moved into the header.
  const bool callable =
      !imported_invocations->empty() || std::any_of(closures.begin(), closures.end(), [](const auto* closure) {
        return closure && closure_has_callable_layer_action(*closure);
      });
  auto header = header_of(*detail, std::move(producer), std::move(exported_at), redactor.text(detail->thread.title),
                          std::move(project_name));
  // Set after the stored contents were added: one content from there alone turns version 1 into 2.
  header.export_version = version_of(callable, current_snapshot, !assets->contents.empty());
  header.turns = std::move(manifest);
  header.invocations = std::move(*imported_invocations);

  std::vector<ce::ConversationExportRecord> records;
  records.reserve(1 + assets->contents.size() + turns.size());
  // The header has to be the first record, and the contents go before the turns.
  records.emplace_back(ce::Boxed<ce::ConversationExportHeader>(std::move(header)));
  for (const auto& content : assets->contents) records.emplace_back(ce::Boxed<ce::ExportVisualAssetContent>(content));

  const AttemptParts parts{turns,  closures, *reads, sequences, imported_turn_numbers, imported_by_interaction,
                           legacy, redactor, *assets};
  if (auto appended = append_turns(records, parts, ids); !appended)
    co_return std::unexpected(std::move(appended.error()));
  // This and the two attach steps work on the finished list, so they come after append_turns. They
  // share its ids, so that what they add uses the same ids as the turns.
  enrich_context_owners(records, *owners, ids);

  auto imported_bound = co_await product::imported_bound_input_records(service, thread_id);
  if (!imported_bound) co_return std::unexpected(ConversationExportBuildError(std::move(imported_bound.error())));
  if (auto attached = attach_bound_inputs(records, standalone, std::move(*imported_bound), exporter_of(ids, redactor),
                                          bound_assets->icon_assets);
      !attached) {
    co_return std::unexpected(ConversationExportBuildError(std::move(attached.error())));
  }
  if (auto attached = attach_invocation_inventory(records, snapshot->invocation_snapshots, interactions, sequences, ids,
                                                  redactor, assets->by_node);
      !attached) {
    // The inventory has its own error type, which may hold a JSON failure, so it goes through
    // from_inventory instead of the usual constructor.
    co_return std::unexpected(from_inventory(std::move(attached.error())));
  }
  // The false selects the file format's line and file limits instead of the share transport limit.
  co_return co_await finish_records(service, records, false);
}

// One attempt at the share form. It differs from the full form in that it takes a title from the
// caller, keeps only the turns chosen by share_accepted_interactions, numbers them anew, and
// refuses imported threads and reusable invocations.
boost::asio::awaitable<ExportBuildResult<std::string>> build_share_conversation_export_once(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    ce::ExportProducer producer, std::string exported_at, std::string title) {
  // Trimming serves this test alone. The title is counted and written as it came, so spaces around
  // it count towards the limit.
  if (text::trim_white_space(title).empty()) {
    co_return std::unexpected(ConversationExportBuildError::share_title_required());
  }
  if (text::count_scalars(title) > share_title_limit) {
    co_return std::unexpected(ConversationExportBuildError::share_title_too_long());
  }
  auto detail = co_await product::get_thread_for_export(service, thread_id);
  if (!detail) co_return std::unexpected(ConversationExportBuildError(std::move(detail.error())));
  if (detail->thread.imported) co_return std::unexpected(ConversationExportBuildError::share_imported_conversation());
  auto export_invocations = co_await product::action_invocations_for_export(service, thread_id);
  if (!export_invocations)
    co_return std::unexpected(ConversationExportBuildError(std::move(export_invocations.error())));

  const auto turns = share_accepted_interactions(detail->interactions, *export_invocations);
  if (turns.empty()) co_return std::unexpected(ConversationExportBuildError::share_no_accepted_completion());

  ProjectPathRedactor redactor(detail->project ? std::string_view(detail->project->path) : std::string_view());
  // Set before the redactor reaches its first user, so the whole attempt runs in the same mode.
  redactor.set_share_mode();

  std::unordered_map<std::int64_t, std::size_t> index;
  SequenceByInteraction sequences;
  // The snapshot and the inventory take a run of interactions, not pointers, so the chosen turns
  // are copied. The turns list still points into detail.
  std::vector<Interaction> shared;
  shared.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    index[turns[i]->id.value] = i;
    // Numbers run from 1 without gaps: stored turns 1, 4 and 6 are written as 1, 2 and 3.
    sequences[turns[i]->id.value] = static_cast<std::int64_t>(i + 1);
    shared.push_back(*turns[i]);
  }
  const auto legacy = legacy_invocations(*export_invocations, index);
  // AttemptParts holds references and needs objects to refer to. Both stay empty because an
  // imported thread has been refused above.
  const ImportedTurnNumbers no_imported_numbers;
  const std::unordered_map<std::int64_t, ImportedTurnView> no_imported_turns;

  PortableIds ids;
  auto snapshot = co_await snapshot_closures(runtime, shared);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  std::vector<graph::AcceptedGraphClosure> closures;
  closures.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Each turn here is accepted, so a missing closure is an inconsistent state. The full export,
    // which also holds turns that were not accepted, stores a null instead.
    if (!snapshot->closures[i]) {
      co_return std::unexpected(ConversationExportBuildError::invalid_state(
          "accepted interaction " + turns[i]->id.to_string() + " has no accepted closure"));
    }
    closures.push_back(std::move(*snapshot->closures[i]));
  }
  const auto standalone =
      standalone_bound_inputs(std::move(snapshot->bound_input_actions), closures, snapshot->invocation_snapshots);
  const bool callable = std::any_of(closures.begin(), closures.end(), [](const auto& closure) {
    return has_callable_bindings(closure.root_action) || closure_has_callable_layer_action(closure);
  });
  // Reusable invocations, standalone bound inputs and callable actions each refuse the share. Past
  // this point there are none, which is why version_of is later given false and the attach steps
  // are given empty lists.
  if (!snapshot->invocation_snapshots.empty() || !standalone.empty() || callable) {
    co_return std::unexpected(ConversationExportBuildError::reusable_invocation_portability_unavailable());
  }

  // With a node on each turn, read_turns takes its graph branch throughout, and each context input
  // holds the graph form.
  for (const auto* interaction : turns) {
    if (!interaction->graph_node_id) {
      co_return std::unexpected(ConversationExportBuildError::invalid_state(
          "accepted interaction " + interaction->id.to_string() + " has no graph node"));
    }
  }
  auto reads = co_await read_turns(service, runtime, turns);
  if (!reads) co_return std::unexpected(std::move(reads.error()));

  std::vector<const graph::AcceptedGraphClosure*> closure_refs;
  closure_refs.reserve(closures.size());
  // Taken once the closures are all in place, because another push_back could move them and leave
  // these pointers dangling.
  for (const auto& closure : closures) closure_refs.push_back(&closure);
  if (auto checked = legacy_checks(legacy, index, turns, closure_refs, share_words); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  std::vector<ce::ExportTurnManifestEntry> manifest;
  manifest.reserve(turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Must give position i the same number as the sequences map above, or the manifest would name
    // turns differently from the records.
    manifest.push_back(
        ce::ExportTurnManifestEntry{turn_text(static_cast<std::int64_t>(i + 1)), static_cast<std::uint32_t>(i + 1)});
  }

  // Works on the same ids that append_turns uses later. A failure here ends the attempt before the
  // asset collections run.
  if (auto bound = share_bindings::project_share_bindings(closures, ids); !bound) {
    co_return std::unexpected(ConversationExportBuildError(std::move(bound.error())));
  }

  std::vector<std::pair<const Interaction*, const graph::AcceptedGraphClosure*>> accepted_pairs;
  std::vector<std::pair<const Interaction*, const ContextInput*>> context_pairs;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    accepted_pairs.emplace_back(turns[i], closure_refs[i]);
    if (reads->context_inputs[i]) context_pairs.emplace_back(turns[i], &*reads->context_inputs[i]);
  }
  auto owners = co_await collect_context_owners(runtime, accepted_pairs, context_pairs, sequences);
  if (!owners) co_return std::unexpected(std::move(owners.error()));
  // Without imported turns, just the owners and the closures can ask for the current form.
  const bool current_snapshot = !owners->empty() || std::any_of(closures.begin(), closures.end(), [](const auto& c) {
    return needs_current_snapshot(c);
  });

  const auto context_nodes = context_image_nodes(present_context_inputs(*reads));
  auto assets = co_await collect_visual_assets_with_context_icons(runtime, closure_refs, context_nodes, redactor,
                                                                  current_snapshot);
  if (!assets) co_return std::unexpected(std::move(assets.error()));
  auto bound_assets = co_await collect_bound_input_assets(runtime, standalone, closure_refs, redactor);
  if (!bound_assets) co_return std::unexpected(std::move(bound_assets.error()));
  if (auto merged = merge_visual_contents(assets->contents, std::move(bound_assets->contents)); !merged) {
    co_return std::unexpected(ConversationExportBuildError(std::move(merged.error())));
  }

  std::optional<std::string> project_name;
  if (detail->project) project_name = detail->project->name;
  auto header =
      header_of(*detail, std::move(producer), std::move(exported_at), std::move(title), std::move(project_name));
  header.export_version = version_of(false, current_snapshot, !assets->contents.empty());
  header.turns = std::move(manifest);

  std::vector<ce::ConversationExportRecord> records;
  records.reserve(1 + assets->contents.size() + turns.size());
  records.emplace_back(ce::Boxed<ce::ConversationExportHeader>(std::move(header)));
  for (const auto& content : assets->contents) records.emplace_back(ce::Boxed<ce::ExportVisualAssetContent>(content));

  const AttemptParts parts{turns,  closure_refs, *reads, sequences, no_imported_numbers, no_imported_turns,
                           legacy, redactor,     *assets};
  if (auto appended = append_turns(records, parts, ids); !appended)
    co_return std::unexpected(std::move(appended.error()));
  enrich_context_owners(records, *owners, ids);
  // The standalone and imported lists are empty after the refusals above.
  if (auto attached = attach_bound_inputs(records, {}, {}, exporter_of(ids, redactor), bound_assets->icon_assets);
      !attached) {
    co_return std::unexpected(ConversationExportBuildError(std::move(attached.error())));
  }
  if (auto attached = attach_invocation_inventory(records, {}, shared, sequences, ids, redactor, assets->by_node);
      !attached) {
    co_return std::unexpected(from_inventory(std::move(attached.error())));
  }
  // The true applies the transport limit to each line and to the whole text.
  co_return co_await finish_records(service, records, true);
}

// Repeats the full export while an attempt fails because an asset changed after its snapshot. Each
// attempt takes its own copy of the producer and the time, since it moves them into its header.
boost::asio::awaitable<ExportBuildResult<std::string>> build_conversation_export(const product::ProductService& service,
                                                                                 const runtime::RuntimeClient& runtime,
                                                                                 product::ThreadId thread_id,
                                                                                 const ce::ExportProducer& producer,
                                                                                 const std::string& exported_at) {
  for (int attempt = 0;; ++attempt) {
    auto built = co_await build_conversation_export_once(service, runtime, thread_id, producer, exported_at);
    // Success, the last attempt or another kind of error ends the loop. With a limit of 3,
    // attempts 0, 1 and 2 run, and the third result is returned whatever it is. The success test
    // must come first, because error() may be read only on a failed result.
    if (built || attempt + 1 >= export_build_attempts || !built.error().asset_snapshot_changed()) co_return built;
  }
}

// The same retry rule for the share. The title is copied for each attempt too, and a new attempt
// chooses and numbers the turns afresh.
boost::asio::awaitable<ExportBuildResult<std::string>> build_share_conversation_export(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    const ce::ExportProducer& producer, const std::string& exported_at, const std::string& title) {
  for (int attempt = 0;; ++attempt) {
    auto built =
        co_await build_share_conversation_export_once(service, runtime, thread_id, producer, exported_at, title);
    if (built || attempt + 1 >= export_build_attempts || !built.error().asset_snapshot_changed()) co_return built;
  }
}

}  // namespace vostrek::app_server::conversation_export_service
