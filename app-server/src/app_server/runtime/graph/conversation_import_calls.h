#pragma once
// The graph server's conversation-import routes as the publication calls
// them, one request each, expecting 200 with a JSON body: begin a stage,
// check and stage one visual asset content, stage one turn, finalize. Each
// takes its deadline from the caller (the publication bounds finalize apart
// from the others); its passing is `Timeout` with the call's phase.
//
//   auto begun = runtime::begin_imported_conversation(client, stage, RuntimeDeadline::within(30s));
//   if (auto done = co_await std::move(begun); !done) ...
#include <cstdint>
#include <string>

#include "app_server/runtime/runtime_client.h"
#include "graph/model/ids.h"

namespace vostrek::graph {
struct ImportedConversationStage;
struct ImportedConversationReceipt;
struct ImportedTurn;
struct ImportedVisualAssetContent;
}  // namespace vostrek::graph

namespace vostrek::app_server::runtime {

// POST "api/control/conversation-import-stages".
[[nodiscard]] RuntimeTask<void> begin_imported_conversation(const RuntimeClient& client,
                                                            const graph::ImportedConversationStage& stage,
                                                            RuntimeDeadline deadline);
// POST "api/control/visual-assets/imports/validate": may this content be
// imported into the thread.
[[nodiscard]] RuntimeTask<void> validate_visual_asset_import(const RuntimeClient& client, graph::ThreadId thread,
                                                             const graph::ImportedVisualAssetContent& content,
                                                             RuntimeDeadline deadline);
// POST "api/control/conversation-import-stages/{import}/visual-asset-contents".
[[nodiscard]] RuntimeTask<void> stage_imported_visual_asset_content(const RuntimeClient& client,
                                                                    const std::string& import_id,
                                                                    const graph::ImportedVisualAssetContent& content,
                                                                    RuntimeDeadline deadline);
// POST "api/control/conversation-import-stages/{import}/turns".
[[nodiscard]] RuntimeTask<void> stage_imported_turn(const RuntimeClient& client, const std::string& import_id,
                                                    const graph::ImportedTurn& turn, RuntimeDeadline deadline);
// POST "api/control/conversation-import-stages/{import}/finalize", no body;
// an answer of another shape is `Json`.
[[nodiscard]] RuntimeTask<graph::ImportedConversationReceipt> finalize_imported_conversation(
    const RuntimeClient& client, const std::string& import_id, RuntimeDeadline deadline);

}  // namespace vostrek::app_server::runtime
