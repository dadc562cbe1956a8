#pragma once
// The receipt with which the upload and the publish routes answer: the
// import, the digest of its file, its thread, title and producer, one entry
// per turn in turn order (graph node and root layer null until the import
// is materialized, written as null, never left out), and the submitted
// inputs the graph server did not take over (left out when there are none).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/completion_receipt.h"
#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/producer.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "graph/model/skipped_submitted_input.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_import {

struct ConversationImportTurnReceipt {
  std::string source_turn_id;
  std::uint32_t sequence = 0;
  std::int64_t interaction_id = 0;
  std::optional<std::int64_t> graph_node_id;
  std::optional<std::int64_t> root_layer_id;
  conversation_export::ExportCompletionStatus completion_status =
      conversation_export::ExportCompletionStatus::not_started;

  friend bool operator==(const ConversationImportTurnReceipt&, const ConversationImportTurnReceipt&) = default;
};

// The graph server's own record, passed on as finalising answered it.
using SkippedSubmittedInput = graph::SkippedSubmittedInput;

struct ConversationImportReceipt {
  std::string import_id;
  std::string source_sha256;
  product::ThreadId thread_id = 0;
  std::string title;
  conversation_export::ExportProducer producer;
  std::vector<ConversationImportTurnReceipt> turns;
  std::vector<SkippedSubmittedInput> skipped_submitted_inputs;

  friend bool operator==(const ConversationImportReceipt&, const ConversationImportReceipt&) = default;
};

// A staged turn as the export records name its status; both enumerations
// list the seven statuses in one order.
conversation_export::ExportCompletionStatus export_completion_status(storage::ImportCompletionStatus status);

// The receipt of a staged import: its turns without graph node or root
// layer, no skipped inputs.
ConversationImportReceipt staged_receipt(std::string import_id, std::string digest, product::ThreadId thread_id,
                                         const conversation_export::ConversationExportHeader& header,
                                         std::span<const storage::StagedConversationTurnSummary> turns);

}  // namespace vostrek::app_server::conversation_import

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_import::ConversationImportTurnReceipt> {
  using T = app_server::conversation_import::ConversationImportTurnReceipt;
  static constexpr std::string_view name = "ConversationImportTurnReceipt";
  static constexpr auto members = json::members(
      json::required("sourceTurnId", &T::source_turn_id), json::required("sequence", &T::sequence),
      json::required("interactionId", &T::interaction_id), json::optional("graphNodeId", &T::graph_node_id),
      json::optional("rootLayerId", &T::root_layer_id), json::required("completionStatus", &T::completion_status));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::conversation_import::ConversationImportReceipt> {
  using T = app_server::conversation_import::ConversationImportReceipt;
  static constexpr std::string_view name = "ConversationImportReceipt";
  static constexpr auto members =
      json::members(json::required("importId", &T::import_id), json::required("sourceSha256", &T::source_sha256),
                    json::required("threadId", &T::thread_id), json::required("title", &T::title),
                    json::required("producer", &T::producer), json::required("turns", &T::turns),
                    json::defaulted("skippedSubmittedInputs", &T::skipped_submitted_inputs, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
