#include "app_server/product/product_error.h"

#include <memory>

#include "app_server/runtime/runtime_error.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace vostrek::app_server::product {

ProductError ProductError::from(environment::EnvironmentError error) {
  return std::visit(
      [](auto&& error) -> ProductError {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, environment::EnvironmentError::InvalidInput>) {
          return invalid_input(error.text);
        } else {
          return checkout_changed(std::move(error.path), std::move(error.expected), std::move(error.current));
        }
      },
      std::move(error).take());
}

ProductError ProductError::from(runtime::RuntimeError error) {
  return ProductError(Runtime{std::make_shared<const runtime::RuntimeError>(std::move(error))});
}

std::string ProductError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, NotFound>) {
          return "not found: " + error.text;
        } else if constexpr (std::is_same_v<T, InvalidInput>) {
          return "invalid input: " + error.text;
        } else if constexpr (std::is_same_v<T, InputValidation>) {
          return "input validation failed at " + error.path + ": " + error.message;
        } else if constexpr (std::is_same_v<T, CheckoutChanged>) {
          return "selected checkout changed before sending";
        } else if constexpr (std::is_same_v<T, ProjectExists>) {
          return "project already exists";
        } else if constexpr (std::is_same_v<T, FolderUnavailable>) {
          return "folder unavailable at " + error.path + ": " + error.reason;
        } else if constexpr (std::is_same_v<T, Catalog>) {
          return error.error.display();
        } else if constexpr (std::is_same_v<T, Runtime>) {
          return error.error->to_string();
        } else {
          return error.error.display();
        }
      },
      value_);
}

}  // namespace vostrek::app_server::product
