/*
 * Reads back what a build error holds: the runtime error if there is one, whether it is the graph
 * server's changed-picture answer, and a text for logs. The changed-picture check goes through the
 * runtime accessor, so an error of another kind answers false there. The log text is chosen by the
 * type the variant holds.
 */
#include "app_server/product/export_build/export_build_error.h"

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::conversation_export_service {

ConversationExportBuildError ConversationExportBuildError::from(runtime::RuntimeError error) {
  // Copies of the build error share this one immutable runtime error.
  return Variant(std::make_shared<const runtime::RuntimeError>(std::move(error)));
}

const runtime::RuntimeError* ConversationExportBuildError::runtime_error() const noexcept {
  // The variant holds a shared pointer, so a second step reaches the error itself. The result is
  // borrowed and must not outlive the last build error sharing it.
  const auto* shared = std::get_if<Runtime>(&value_);
  return shared == nullptr ? nullptr : shared->get();
}

bool ConversationExportBuildError::asset_snapshot_changed() const noexcept {
  const auto* error = runtime_error();
  if (error == nullptr || !error->remote_status()) return false;
  const nlohmann::json* body = error->remote_body();
  if (body == nullptr || !body->is_object()) return false;
  const auto outer = body->find("error");
  if (outer == body->end() || !outer->is_object()) return false;
  const auto code = outer->find("code");
  // The string check must come before get_ref, which throws on another type and would end the
  // process in this noexcept method. {"error":{"code":"asset_snapshot_changed"}} gives true;
  // {"error":"asset_snapshot_changed"} has already stopped at the object check.
  return code != outer->end() && code->is_string() && code->get_ref<const std::string&>() == "asset_snapshot_changed";
}

std::string ConversationExportBuildError::display() const {
  return std::visit(
      [](const auto& variant) -> std::string {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, product::ProductError>) {
          return variant.display();
        } else if constexpr (std::is_same_v<T, Runtime>) {
          return variant->to_string();
        } else if constexpr (std::is_same_v<T, InvalidExportState>) {
          return variant.display();
        } else if constexpr (std::is_same_v<T, conversation_export::ExportValidationError>) {
          return variant.text();
        } else if constexpr (std::is_same_v<T, Json>) {
          return variant.message;
        } else if constexpr (std::is_same_v<T, ShareImportedConversation>) {
          return "share export is unavailable for imported conversations";
        } else if constexpr (std::is_same_v<T, ShareNoAcceptedCompletion>) {
          return "share export requires at least one accepted completion";
        } else if constexpr (std::is_same_v<T, ShareTitleRequired>) {
          return "share title is required";
        } else if constexpr (std::is_same_v<T, ShareTitleTooLong>) {
          return "share title exceeds 120 characters";
        } else if constexpr (std::is_same_v<T, ShareSnapshotTooLarge>) {
          return "share snapshot exceeds the " + std::to_string(share_transport_limit) + "-byte transport limit";
        } else {
          // Takes whatever kind has no branch above, so a kind added to the variant needs its own
          // branch or it gets this text.
          return "hosted reusable invocation portability is not qualified";
        }
      },
      value_);
}

}  // namespace vostrek::app_server::conversation_export_service
