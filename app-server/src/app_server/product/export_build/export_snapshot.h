#pragma once
// The graph reads of an export build attempt that stand before its turns:
// every turn's accepted closure in one call with the snapshot's invocation
// inventory, and an attempt's outcome repaired when its run settled.
//
//   auto snapshot = co_await snapshot_closures(runtime, thread.interactions);
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/builder/accepted_closures.h"
#include "app_server/product/export_build/export_build_error.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}

namespace vostrek::app_server::product {
class ProductService;
}

namespace vostrek::app_server::conversation_export_service {

// No graph node among the interactions: absent closures and no call.
async::Awaitable<ExportBuildResult<SnapshotClosures>> snapshot_closures(
    const runtime::RuntimeClient& runtime, const std::vector<product::Interaction>& interactions);
// None unless a settled status still has a running latest attempt and its
// completion execution is settled.
async::Awaitable<ExportBuildResult<std::optional<std::string>>> settled_attempt_outcome(
    const product::ProductService& service, const product::Interaction& interaction);

}  // namespace vostrek::app_server::conversation_export_service
