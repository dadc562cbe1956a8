#include "app_server/product/product_error.h"

namespace vostrek::app_server::product {

std::string ProductError::display() const {
  if (const auto* invalid = std::get_if<InvalidInput>(&value_)) return "invalid input: " + invalid->text;
  return "selected checkout changed before sending";
}

}  // namespace vostrek::app_server::product
