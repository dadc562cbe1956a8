/*
 * Answers with the product error when there is one, and otherwise with a 500 carrying the fixed
 * runtime message.
 */
#include "app_server/api/composer_errors.h"

#include "app_server/product/composer/composer_occurrences.h"

namespace vostrek::app_server::api {

ApiError from_composer(const product::ComposerOccurrencesError& error) {
  if (const auto* refused = error.product_error()) return ApiError::from(*refused);
  return ApiError::internal(product::input_scope_runtime_unavailable_message);
}

}  // namespace vostrek::app_server::api
