/*
 * Builds each variant of the catalog error through its own factory and reads message and code back
 * from whichever variant is held. The accessors try the variants in turn and return references or
 * views into the error, so their results must not outlive it.
 */
#include "app_server/records/catalog/catalog_error.h"

#include "app_server/records/catalog/model_selection.h"

namespace vostrek::app_server::product {

CatalogError CatalogError::invalid(std::string_view code, std::string_view message) {
  return CatalogError(Invalid{std::string(code), std::string(message)});
}

CatalogError CatalogError::selection(std::string_view code, std::string message, const ModelSelection& refused) {
  // Held as shared and const, so copies of the error point to one failure that none of them can
  // change.
  auto failure = std::make_shared<const ModelSelectionFailure>(ModelSelectionFailure{
      .code = std::string(code),
      .message = std::move(message),
      .harness_id = refused.harness_id,
      .family_id = refused.family_id,
      .provider_id = refused.provider_id,
      .model_id = refused.model_id,
  });
  return CatalogError(Selection{std::move(failure)});
}

CatalogError CatalogError::stored_invariant(std::string_view text) {
  return CatalogError(StoredInvariant{std::string(text)});
}

const ModelSelectionFailure* CatalogError::selection_failure() const {
  const auto* selection = std::get_if<Selection>(&value_);
  return selection != nullptr ? selection->failure.get() : nullptr;
}

const std::string& CatalogError::display() const {
  if (const auto* invalid = std::get_if<Invalid>(&value_)) return invalid->message;
  if (const auto* failure = selection_failure()) return failure->message;
  // Reached only when no other variant answered. This relies on a Selection holding a failure, as
  // the factory ensures; with a null one std::get would throw.
  return std::get<StoredInvariant>(value_).text;
}

std::string_view CatalogError::code() const {
  if (const auto* invalid = std::get_if<Invalid>(&value_)) return invalid->code;
  if (const auto* failure = selection_failure()) return failure->code;
  return stored_invariant_code;
}

}  // namespace vostrek::app_server::product
