#pragma once
// The product service's error: what every service operation refuses with.
// A route handler turns it into the app server's error body; the members a
// variant carries beyond its text (the two checkouts of CheckoutChanged)
// are added there, never to the text.
//
// Only the variants the work context raises are here so far; the service's
// others (NotFound before InvalidInput; InputValidation, ProjectExists,
// FolderUnavailable, Catalog and Storage after it, in that order) join as
// their operations land.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_server/product/checkout.h"

namespace vostrek::app_server::product {

class [[nodiscard]] ProductError {
 public:
  enum class Kind { invalid_input, checkout_changed };

  struct InvalidInput {
    std::string text;
  };
  // The folder no longer stands on the checkout the user confirmed.
  struct CheckoutChanged {
    std::string path;
    CheckoutContext expected;
    std::optional<CheckoutContext> current;  // none: no checkout there at all
  };

  using Variant = std::variant<InvalidInput, CheckoutChanged>;

  static ProductError invalid_input(std::string_view text) { return ProductError(InvalidInput{std::string(text)}); }
  static ProductError checkout_changed(std::string path, CheckoutContext expected,
                                       std::optional<CheckoutContext> current) {
    return ProductError(CheckoutChanged{std::move(path), std::move(expected), std::move(current)});
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "invalid input: …", "selected checkout changed before sending".
  std::string display() const;

 private:
  explicit ProductError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using ProductResult = std::expected<T, ProductError>;

}  // namespace vostrek::app_server::product
