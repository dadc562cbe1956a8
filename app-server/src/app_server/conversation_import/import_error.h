#pragma once
// The one error of the conversation import: a read or validation failure of
// the export file (Export), a product store failure (Product), a graph
// server failure (Runtime), a refusal with its message (Invalid), and a
// cleanup that failed after another failure (CleanupFailed). Its display
// text is what the import routes carry on as a failure text; its answer is
// ApiError::from (api/error.h).
#include <memory>
#include <string>
#include <variant>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/product/product_error.h"

namespace vostrek::app_server::runtime {
class RuntimeError;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::conversation_import {

class [[nodiscard]] ConversationImportError {
 public:
  struct Export {
    conversation_export::ExportReadError error;
  };
  struct Product {
    product::ProductError error;
  };
  // Shared, so that this header needs only the error's name.
  struct Runtime {
    std::shared_ptr<const runtime::RuntimeError> error;
  };
  struct Invalid {
    std::string message;
  };
  struct CleanupFailed {
    std::string failure;
    std::string cleanup_error;
  };
  using Variant = std::variant<Export, Product, Runtime, Invalid, CleanupFailed>;

  static ConversationImportError from(conversation_export::ExportReadError error);
  static ConversationImportError from(conversation_export::ExportValidationError error);
  static ConversationImportError from(product::ProductError error);
  static ConversationImportError from(runtime::RuntimeError error);
  static ConversationImportError invalid(std::string message);
  static ConversationImportError cleanup_failed(std::string failure, std::string cleanup_error);

  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  // The carried error's own text; "invalid conversation import: {}";
  // "conversation import cleanup failed after {}: {}".
  std::string display() const;

 private:
  explicit ConversationImportError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

}  // namespace vostrek::app_server::conversation_import
