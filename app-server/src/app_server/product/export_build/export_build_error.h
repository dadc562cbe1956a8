#pragma once
// The one error of the conversation export builder. Errors of the layers it
// calls pass up unchanged in their kind: a runtime error in particular is
// never re-worded, since the build's retry reads the graph server's code in
// it. The share kinds are the share driver's refusals; their display texts
// are for logs, the HTTP answers carry sentences of their own (api/).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/product/product_error.h"

namespace vostrek::app_server::runtime {
class RuntimeError;
}

namespace vostrek::app_server::conversation_export_service {

inline constexpr std::uint64_t share_transport_limit = 16'777'216;

class [[nodiscard]] ConversationExportBuildError {
 public:
  // Shared, so that this header needs only the error's name.
  using Runtime = std::shared_ptr<const runtime::RuntimeError>;
  // The JSON reader's or writer's text.
  struct Json {
    std::string message;
  };
  struct ShareImportedConversation {};
  struct ShareNoAcceptedCompletion {};
  struct ShareTitleRequired {};
  struct ShareTitleTooLong {};
  struct ShareSnapshotTooLarge {
    std::uint64_t bytes = 0;  // what the share would have taken
  };
  struct ReusableInvocationPortabilityUnavailable {};

  using Variant =
      std::variant<product::ProductError, Runtime, InvalidExportState, conversation_export::ExportValidationError, Json,
                   ShareImportedConversation, ShareNoAcceptedCompletion, ShareTitleRequired, ShareTitleTooLong,
                   ShareSnapshotTooLarge, ReusableInvocationPortabilityUnavailable>;

  ConversationExportBuildError(product::ProductError error) : value_(std::move(error)) {}
  ConversationExportBuildError(InvalidExportState error) : value_(std::move(error)) {}
  ConversationExportBuildError(conversation_export::ExportValidationError error) : value_(std::move(error)) {}
  static ConversationExportBuildError from(runtime::RuntimeError error);
  static ConversationExportBuildError invalid_state(std::string message) {
    return ConversationExportBuildError(InvalidExportState{std::move(message)});
  }
  static ConversationExportBuildError json(std::string message) { return Variant(Json{std::move(message)}); }
  static ConversationExportBuildError share_imported_conversation() { return Variant(ShareImportedConversation{}); }
  static ConversationExportBuildError share_no_accepted_completion() { return Variant(ShareNoAcceptedCompletion{}); }
  static ConversationExportBuildError share_title_required() { return Variant(ShareTitleRequired{}); }
  static ConversationExportBuildError share_title_too_long() { return Variant(ShareTitleTooLong{}); }
  static ConversationExportBuildError share_snapshot_too_large(std::uint64_t bytes) {
    return Variant(ShareSnapshotTooLarge{bytes});
  }
  static ConversationExportBuildError reusable_invocation_portability_unavailable() {
    return Variant(ReusableInvocationPortabilityUnavailable{});
  }

  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  const runtime::RuntimeError* runtime_error() const noexcept;

  // The graph server's "asset_snapshot_changed" at /error/code of a remote
  // error: a picture changed while the attempt read it, worth one more.
  bool asset_snapshot_changed() const noexcept;
  std::string display() const;

 private:
  ConversationExportBuildError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using ExportBuildResult = std::expected<T, ConversationExportBuildError>;

}  // namespace vostrek::app_server::conversation_export_service
