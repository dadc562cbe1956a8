#pragma once
// The answers of the export builder, beside the one conversion of each lower
// error in error.h:
//
//   auto bytes = co_await build_conversation_export(...);
//   if (!bytes) co_return api::from_export_build(bytes.error()).response();
#include "app_server/api/error.h"

namespace vostrek::app_server::conversation_export_service {
class ConversationExportBuildError;
}  // namespace vostrek::app_server::conversation_export_service

namespace vostrek::app_server::api {

// The product error through its conversion; the share refusals 422 with
// their codes, the size 413 with "snapshotBytes"; every other kind 500 with
// the error's displayed text (a graph refusal included: an export that the
// graph server refused is the server's fault, not the caller's).
ApiError from_export_build(const conversation_export_service::ConversationExportBuildError& error);

}  // namespace vostrek::app_server::api
