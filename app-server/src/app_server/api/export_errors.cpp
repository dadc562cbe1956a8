/*
 * Turns a failed export build into its HTTP answer by asking the error for one alternative after
 * another; the first one it holds settles status, code and sentence. A carried product error takes
 * the shared conversion, and what no branch names falls through to the 500 at the end.
 */
#include "app_server/api/export_errors.h"

#include <string>

#include "app_server/product/export_build/export_build_error.h"

namespace vostrek::app_server::api {

ApiError from_export_build(const conversation_export_service::ConversationExportBuildError& error) {
  using Build = conversation_export_service::ConversationExportBuildError;
  if (const auto* product = error.get_if<product::ProductError>()) return ApiError::from(*product);
  if (error.get_if<Build::ShareImportedConversation>()) {
    return ApiError::make(422, "share_imported_conversation", "Imported conversations cannot be shared.");
  }
  if (error.get_if<Build::ShareNoAcceptedCompletion>()) {
    return ApiError::make(422, "share_no_accepted_completion", "The conversation has no accepted completion to share.");
  }
  if (error.get_if<Build::ShareTitleRequired>()) {
    return ApiError::make(422, "share_title_required", "A share title is required.");
  }
  if (error.get_if<Build::ShareTitleTooLong>()) {
    return ApiError::make(422, "share_title_too_long", "The share title exceeds 120 characters.");
  }
  // The size goes in as bare digits, which are already a JSON number: 5000000 bytes is written as
  // "snapshotBytes":5000000, without quotes.
  if (const auto* too_large = error.get_if<Build::ShareSnapshotTooLarge>()) {
    return ApiError::make(413, "share_snapshot_too_large", "The shared snapshot could not be created.")
        .with_member("snapshotBytes", std::to_string(too_large->bytes));
  }
  if (error.get_if<Build::ReusableInvocationPortabilityUnavailable>()) {
    return ApiError::make(422, "reusable_invocation_portability_unavailable",
                          "This conversation requires a share format that is not yet supported by the hosted viewer.");
  }
  // A kind added to the builder without a branch above also ends here, and its displayed text then
  // goes to the client.
  return ApiError::internal(error.display());
}

}  // namespace vostrek::app_server::api
