#pragma once
// The one validator of the export file, run by the builder on its own
// output (export policy) and by the import on every uploaded line (import
// policy): `with_policy` checks the header, `push_visual_asset_content` and
// `push_turn` take the later records in file order, `finish` runs the
// checks that need the whole file.
//
// The validator carries ids, fingerprints and image metadata from record to
// record, never image bytes or whole turns. It takes no locks and is used
// from one thread. After its first error every further call returns that
// error again.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app_server/conversation_export/record_stream.h"
#include "support/text/digest.h"

namespace vostrek::app_server::conversation_export {

using ExportCheck = std::expected<void, ExportValidationError>;
using Fingerprint = text::Sha256Bytes;
using Fingerprints = std::unordered_map<std::string, Fingerprint>;

// `Export` runs every check; `Import` skips the provenance of submitted
// inputs against earlier accepted turns and the repeated-occurrence check
// of submitted inputs within one turn.
enum class ExportValidationPolicy { Export, Import };

// A node's definition across the file: a fixed core and three digests that a
// later copy may leave out.
struct NodeDefinitionDigest {
  Fingerprint core{};
  std::optional<Fingerprint> authored_detail;
  std::optional<Fingerprint> artifact;
  std::optional<Fingerprint> assets;

  friend bool operator==(const NodeDefinitionDigest&, const NodeDefinitionDigest&) = default;
};
using NodeDefinitions = std::unordered_map<std::string, NodeDefinitionDigest>;

// Action id to the target layer of a converted invoke (none for a plain
// invoke), per accepted turn.
using InvokeTargets = std::unordered_map<std::string, std::optional<std::string>>;
using InvokeInventory = std::unordered_map<std::string, InvokeTargets>;

// Source node id to the icons of a view's layer actions, in layer and
// action order.
using NodeActionIcons = std::unordered_map<std::string, std::vector<const std::string*>>;

struct VisualAssetContentMetadata {
  std::string media_type;
  std::uint64_t byte_length = 0;
};

// Checks of single records, used by the validator and the import.
[[nodiscard]] ExportCheck validate_action(const ExportAction& action, std::string_view path);
[[nodiscard]] ExportCheck validate_input_action_snapshot(const ExportInputActionSnapshot& question,
                                                         std::string_view path);
// `path` is the caller's; the view's own path appends ".acceptedView".
[[nodiscard]] ExportCheck validate_accepted_view(const ExportAcceptedView& view, std::string_view path,
                                                 std::uint32_t export_version,
                                                 std::span<const ExportAction> bound_inputs);
[[nodiscard]] ExportCheck validate_turn(const ConversationExportTurn& turn, std::string_view path,
                                        const InvokeInventory& invokes, ExportValidationPolicy policy,
                                        std::uint32_t export_version, std::span<const ExportAction> bound_inputs);
[[nodiscard]] ExportCheck validate_materialized_turn_content(const ConversationExportTurn& turn, std::string_view path);
[[nodiscard]] ExportCheck validate_completion_attempt_outcome(std::optional<ExportAttemptOutcome> outcome,
                                                              ExportCompletionStatus status, std::string_view path);
[[nodiscard]] ExportCheck validate_optional_strings(const ExportCompletionReceipt& completion, std::string_view path);

// Whether the layer's nodes are connected by its edges, in either direction.
bool is_connected(std::span<const std::string> node_ids, std::span<const ExportEdge> edges);
// A cycle in expand navigation from the root layer, or, with `whole_graph`,
// anywhere in it. The graph lists each layer's expand targets in order.
bool has_cycle(std::string_view root_layer_id,
               const std::unordered_map<std::string, std::vector<std::string>>& expand_graph, bool whole_graph);

// "sha256:" + 64 lowercase hex digits over the domain of the plan's version,
// a zero byte and the plan's record form without "digest"; the message of
// the failure otherwise.
[[nodiscard]] std::expected<std::string, std::string> admitted_model_plan_digest(
    const ExportAdmittedExecutionModelPlan& plan);
// SHA-256 of a value's compact text with object members sorted by name.
Fingerprint callable_snapshot_digest(const json::SharedValue& value);

// SHA-256 of the record's compact text into `fingerprints` under `id`; a
// different earlier digest is a conflict with the record's code.
[[nodiscard]] ExportCheck register_definition(Fingerprints& fingerprints, const std::string& id,
                                              const ExportAction& action, std::string_view path);
[[nodiscard]] ExportCheck register_definition(Fingerprints& fingerprints, const std::string& id,
                                              const ExportInteractionContext& context, std::string_view path);
[[nodiscard]] ExportCheck register_node_definition(NodeDefinitions& definitions, const ExportNode& node,
                                                   std::string_view path, std::string_view code);
[[nodiscard]] ExportCheck register_immutable_view_records(std::span<const ExportResolvedLayer> layers,
                                                          std::string_view path, Fingerprints& layers_seen,
                                                          NodeDefinitions& nodes, Fingerprints& edges,
                                                          Fingerprints& actions,
                                                          const std::unordered_set<std::string>& root_action_ids);

class ConversationExportValidator {
 public:
  [[nodiscard]] static std::expected<ConversationExportValidator, ExportValidationError> with_policy(
      const ConversationExportHeader& header, ExportValidationPolicy policy);

  [[nodiscard]] ExportCheck push_visual_asset_content(const ExportVisualAssetContent& content);
  [[nodiscard]] ExportCheck push_turn(const ConversationExportTurn& turn);
  // Ends the run; later calls return the result again.
  [[nodiscard]] ExportCheck finish();

  [[nodiscard]] ExportCheck validate_node_visual_assets(const ExportNode& node,
                                                        std::span<const ExportResolvedLayer> layers,
                                                        std::string_view path);
  [[nodiscard]] ExportCheck validate_icon_carrier(const std::optional<std::string>& icon,
                                                  const std::optional<ExportVisualAssetAssociation>& association,
                                                  std::string_view path);
  [[nodiscard]] ExportCheck validate_root_icon_asset(const ExportAction& root_action, std::string_view path);
  void remember_invocation_source(const ExportAction& action);

 private:
  ConversationExportValidator() = default;
  ExportCheck fail(ExportValidationError error);
  ExportCheck push_turn_checks(const ConversationExportTurn& turn);
  ExportCheck finish_checks();
  ExportCheck validate_invocation_inventory(const ConversationExportHeader& header);
  ExportCheck check_node_visual_assets(const ExportNode& node, const NodeActionIcons& action_icons,
                                       std::string_view path);
  // Every node of a view's layers, layer by layer; `positional` reports at
  // path + ".layers[l].nodes[n]", `fixed` at the path itself.
  enum class NodePaths { positional, fixed };
  ExportCheck check_view_visual_assets(std::span<const ExportResolvedLayer> layers, std::string_view path,
                                       NodePaths paths);
  ExportCheck check_view_actions(const ExportAcceptedView& view, const std::string& path);
  ExportCheck check_origin(const ConversationExportTurn& turn, const std::string& path);
  ExportCheck check_contexts(const ConversationExportTurn& turn, const std::string& path);
  ExportCheck record_accepted_view(const ConversationExportTurn& turn, const std::string& path);
  ExportCheck check_invocation_current(const ExportInvocation& invocation);
  ExportCheck check_bound_inputs();

  std::vector<ExportTurnManifestEntry> manifest_;
  std::vector<ExportInvocation> invocations_;
  std::vector<ExportAction> bound_inputs_;
  std::uint32_t export_version_ = 0;
  ExportValidationPolicy policy_ = ExportValidationPolicy::Export;
  std::size_t turns_seen_ = 0;
  std::optional<ExportValidationError> first_error_;
  bool finished_ = false;

  struct AcceptedResult {
    std::string root_layer_id;
    std::optional<std::string> source_action_id;
  };
  std::vector<AcceptedResult> accepted_results_;
  InvokeInventory invoke_inventory_;
  std::unordered_map<std::string, std::set<std::string>> converted_invoke_targets_;
  std::unordered_set<std::string> converted_result_origins_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_set<std::string>>>
      accepted_layer_nodes_;
  std::unordered_map<std::string, std::string> context_layer_owners_;
  std::unordered_set<std::string> interaction_node_ids_;
  std::unordered_set<std::string> root_action_ids_;
  Fingerprints layer_fingerprints_;
  NodeDefinitions node_definitions_;
  Fingerprints edge_fingerprints_;
  Fingerprints action_definitions_;
  Fingerprints context_fingerprints_;
  std::unordered_set<std::string> accepted_input_action_ids_;
  std::unordered_set<std::string> submitted_input_ids_;
  std::unordered_map<std::string, Fingerprint> callable_snapshots_;
  std::unordered_map<std::string, VisualAssetContentMetadata> contents_;
  std::unordered_set<std::string> reached_digests_;

  // Built once by `with_policy`: invocation positions by source action id,
  // and the arguments of accepted captures with defined bindings by the id
  // of the action they answer.
  std::unordered_map<std::string, std::vector<std::size_t>> invocations_by_source_action_;
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> bound_arguments_by_action_;
  std::unordered_map<std::string, std::size_t> invocations_by_id_;
  std::unordered_set<std::string> result_turn_ids_;
};

// A whole record list under the export policy, header first.
[[nodiscard]] ExportCheck validate_export_records(std::span<const ConversationExportRecord> records);

}  // namespace vostrek::app_server::conversation_export
