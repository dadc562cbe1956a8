#pragma once
// The export file's records put together again in the graph server's import
// shapes. Every portable id and client key is copied as the same text; what
// the graph server does not take (sequences, times, completion receipts,
// record states, context owners) is dropped. The records were checked by the
// validator's import policy at upload, so nothing here can fail.
//
//   graph::ImportedTurn turn = conversation_import::import_turn(std::move(stored_turn));

namespace vostrek::graph {
struct ImportedTurn;
struct ImportedAction;
struct InputAction;
}  // namespace vostrek::graph

namespace vostrek::app_server::conversation_export {
struct ConversationExportTurn;
struct ExportAction;
struct ExportInputActionSnapshot;
}  // namespace vostrek::app_server::conversation_export

namespace vostrek::app_server::conversation_import {

[[nodiscard]] graph::ImportedTurn import_turn(conversation_export::ConversationExportTurn turn);
[[nodiscard]] graph::ImportedAction import_action(conversation_export::ExportAction action);
// The control "unsupported" never passes the import policy: meeting it is a
// programming fault (std::logic_error).
[[nodiscard]] graph::InputAction import_input_action(conversation_export::ExportInputActionSnapshot snapshot);

}  // namespace vostrek::app_server::conversation_import
