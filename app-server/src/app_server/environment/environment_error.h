#pragma once
// What an inspection of a folder's Git checkout refuses with. The product
// layer turns it into its own error (ProductError::from) with the same
// texts, so a route answers it as any other refusal of an operation.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_server/records/checkout.h"

namespace vostrek::app_server::environment {

class [[nodiscard]] EnvironmentError {
 public:
  // The folder or Git cannot tell what is asked: the reason as shown.
  struct InvalidInput {
    std::string text;
  };
  // The folder no longer stands on the checkout the user confirmed.
  struct CheckoutChanged {
    std::string path;
    product::CheckoutContext expected;
    std::optional<product::CheckoutContext> current;  // none: no checkout there at all
  };

  using Variant = std::variant<InvalidInput, CheckoutChanged>;

  static EnvironmentError invalid_input(std::string_view text) {
    return EnvironmentError(InvalidInput{std::string(text)});
  }
  static EnvironmentError checkout_changed(std::string path, product::CheckoutContext expected,
                                           std::optional<product::CheckoutContext> current) {
    return EnvironmentError(CheckoutChanged{std::move(path), std::move(expected), std::move(current)});
  }

  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  Variant&& take() && { return std::move(value_); }

  // "invalid input: …" or "selected checkout changed before sending", as
  // the product layer shows them.
  std::string display() const {
    if (const auto* invalid = get_if<InvalidInput>()) return "invalid input: " + invalid->text;
    return "selected checkout changed before sending";
  }

 private:
  explicit EnvironmentError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using EnvironmentResult = std::expected<T, EnvironmentError>;

}  // namespace vostrek::app_server::environment
