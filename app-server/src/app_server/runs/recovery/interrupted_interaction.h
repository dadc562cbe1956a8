#pragma once
// The sentences start-up stores on the interactions a stopped process cut
// off, and the settlement of one of them (declared in recovery_road.h).
#include <string_view>

#include "app_server/runs/recovery/recovery_road.h"

namespace vostrek::app_server::runs::recovery {

namespace recovery_text {
inline constexpr std::string_view resume = "Vostrek restarted while this run was in progress. Resume runs it again.";
inline constexpr std::string_view stop_interrupted =
    "Stop was interrupted when Vostrek restarted. Send a follow-up to continue.";
inline constexpr std::string_view submitted_input =
    "Submitted interaction input was interrupted before graph acceptance. The input draft was restored; send it "
    "again to create a new attempt.";
inline constexpr std::string_view approval =
    "Approval request was aborted because its harness session ended when Vostrek stopped.";
inline constexpr std::string_view invocation =
    "Action invocation was interrupted before graph acceptance. Invoke the action again to resume its leased result.";
inline constexpr std::string_view delegated =
    "Delegated work was interrupted when Vostrek stopped. It ends as soon as the graph can be reached.";
inline constexpr std::string_view legacy =
    "Legacy action invocation was interrupted before graph acceptance. Its action remains unresolved.";
inline constexpr std::string_view follow_up =
    "Interaction was interrupted when Vostrek stopped. Send a follow-up to continue.";
// Followed by the error's text and the rest of the sentence.
inline constexpr std::string_view provenance_before =
    "Submitted interaction input could not be reconciled with canonical graph provenance: ";
inline constexpr std::string_view provenance_after =
    ". The input draft was restored; send it again only after resolving the provenance mismatch.";
inline constexpr std::string_view unbound_before =
    "Submitted interaction input could not be bound to a canonical graph interaction during startup: ";
inline constexpr std::string_view unbound_after =
    ". The input draft was restored; send it again to create a new attempt.";
// The reason a restart gives the graph for a completion it ends.
inline constexpr std::string_view restart_reason = "application_restart";
inline constexpr std::string_view stop_operation_prefix = "interrupted-product-stop:";
inline constexpr std::string_view unknown_harness = "unknown";
}  // namespace recovery_text

}  // namespace vostrek::app_server::runs::recovery
