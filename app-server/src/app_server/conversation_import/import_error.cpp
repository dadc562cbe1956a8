/*
 * Wraps the failures of the layers below in one error type and turns them into a single text. Each
 * factory picks the variant alternative that fits its argument, and display() visits that variant,
 * so an alternative added later needs an overload in the visitor before this compiles.
 */
#include "app_server/conversation_import/import_error.h"

#include <fmt/format.h>

#include <utility>

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::conversation_import {

ConversationImportError ConversationImportError::from(conversation_export::ExportReadError error) {
  return ConversationImportError(Export{std::move(error)});
}

// Nested in an ExportReadError first, so read and validation failures both end up as Export and
// one get_if<Export>() finds either.
ConversationImportError ConversationImportError::from(conversation_export::ExportValidationError error) {
  return from(conversation_export::ExportReadError{std::move(error)});
}

ConversationImportError ConversationImportError::from(product::ProductError error) {
  return ConversationImportError(Product{std::move(error)});
}

// Copies of the import error share this one const RuntimeError; make_shared needs the complete
// type, hence the include above.
ConversationImportError ConversationImportError::from(runtime::RuntimeError error) {
  return ConversationImportError(Runtime{std::make_shared<const runtime::RuntimeError>(std::move(error))});
}

ConversationImportError ConversationImportError::invalid(std::string message) {
  return ConversationImportError(Invalid{std::move(message)});
}

// The order matters, as both are strings: ("a", "b") displays as "conversation import cleanup
// failed after a: b".
ConversationImportError ConversationImportError::cleanup_failed(std::string failure, std::string cleanup_error) {
  return ConversationImportError(CleanupFailed{std::move(failure), std::move(cleanup_error)});
}

std::string ConversationImportError::display() const {
  struct Text {
    std::string operator()(const Export& e) const { return e.error.text(); }
    std::string operator()(const Product& e) const { return e.error.display(); }
    std::string operator()(const Runtime& e) const { return e.error->to_string(); }
    std::string operator()(const Invalid& e) const { return fmt::format("invalid conversation import: {}", e.message); }
    std::string operator()(const CleanupFailed& e) const {
      return fmt::format("conversation import cleanup failed after {}: {}", e.failure, e.cleanup_error);
    }
  };
  return std::visit(Text{}, value_);
}

}  // namespace vostrek::app_server::conversation_import
