#pragma once
// What one finalisation of a staged import keeps between its phases. The
// phases run in order inside one write transaction; each walks the staged
// turns again through load_turn (position 0 to turn_count - 1) and reads and
// fills the maps below. Keys are portable ids (opaque texts); values are row
// ids of this store.
//
// Phase order (each phase is a function below, given the open transaction):
//   1 interaction nodes                  finalize_interaction_nodes
//   2 node registry, response icons,     finalize_content_nodes
//     content nodes
//   3 layers and edges                   finalize_layers
//   4 source layer keys, provenance      finalize_provenance_layers
//   5 layer members and placements       finalize_layer_members
//   6 context occurrence layers          finalize_context_occurrence_layers
//   7 frozen input payloads              finalize_frozen_input_payloads
//   8 root and layer actions,            finalize_actions
//     standalone inputs, invoke bindings
//   9 contexts, layer actions,           finalize_contexts, finalize_layer_actions,
//     completions, submitted inputs,     finalize_completions, finalize_submitted_inputs,
//     invoke origins, staged contents    finalize_invoke_origins, finalize_staged_contents
//  10 receipt outputs, search            (finalize_imported_conversation)
//     publication and commit
// The receipt's outputs are read inside the transaction and the receipt is
// stored with the import, so nothing is written after the commit and a
// repeated finalize answers the stored receipt.
#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/image_icon.h"
#include "graph/model/imported.h"
#include "graph/model/input_action.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::import {

using RowId = std::int64_t;

// The graph_imports row, read once inside the transaction.
struct StageMetadata {
  std::string import_id;
  std::string source_sha256;
  std::optional<ProjectId> project_id;
  ThreadId thread_id;
  std::string created_at;
  std::vector<nlohmann::json> inert_invocations;
  std::vector<ImportedAction> standalone_inputs;
};

// One snapshot per portable node id, merged across turns.
using ImportedNodeRegistry = std::map<std::string, ImportedNode>;

struct SourceLayerEntry {
  RowId owner = 0;                         // interaction node of the first naming turn
  std::optional<std::string> binding_key;  // the first authored binding key found
};

// Where an input action was shown without its question.
struct PayloadlessOccurrence {
  std::string interaction_node_id;
  std::string layer_id;
  std::string action_id;
  std::string source_node_id;

  friend auto operator<=>(const PayloadlessOccurrence&, const PayloadlessOccurrence&) = default;
};

struct FinalizeState {
  StageMetadata stage;
  std::int64_t turn_count = 0;
  // One per turn, in position order (phase 1), completed by later phases.
  std::vector<ImportedTurnReceipt> receipts;
  std::vector<SkippedSubmittedInput> skipped;

  // Phase 1.
  std::map<std::string, RowId> node_ids;  // interaction node keys and content nodes
  std::map<std::string, RowId> owning_interaction;
  std::map<std::string, std::int64_t> accepted_turn_positions;

  // Phase 2.
  ImportedNodeRegistry registry;
  std::map<std::string, std::vector<ImageIcon>> image_icon_pins;

  // Phases 3 to 6.
  std::map<std::string, RowId> edge_ids;
  std::map<std::string, RowId> layer_ids;  // accepted-view layers and provenance layers
  std::set<std::string> imported_layers;   // accepted-view layers only
  std::set<std::string> response_layers;   // root layers of the accepted views
  std::map<std::string, std::string> artifact_layers;
  std::map<std::string, SourceLayerEntry> source_layers;
  std::map<std::string, RowId> context_occurrence_layers;

  // Phases 7 and 8.
  std::set<std::string> payloadless_inputs;
  std::set<PayloadlessOccurrence> payloadless_occurrences;
  std::map<std::string, InputAction> frozen_input_payloads;
  std::map<std::string, ImportedAction> action_snapshots;
  std::map<std::string, RowId> action_rows;
};

// Reads the stage row and counts its turns inside the open transaction
// (the first read of the write target happens before it, on its own).
[[nodiscard]] GraphResult<FinalizeState> load_finalize_state(sqlite::Session& transaction, std::string_view import_id);

[[nodiscard]] GraphResult<void> finalize_interaction_nodes(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_content_nodes(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_layers(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_provenance_layers(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_layer_members(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_context_occurrence_layers(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_frozen_input_payloads(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_actions(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_contexts(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_layer_actions(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_completions(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_submitted_inputs(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_invoke_origins(sqlite::Session& transaction, FinalizeState& state);
[[nodiscard]] GraphResult<void> finalize_staged_contents(sqlite::Session& transaction, FinalizeState& state);

}  // namespace vostrek::graph::import
