#pragma once
// What the run road refuses with: an error of a layer below, unchanged, or
// one of its own sentences for the user (a refused input, 422) or for the
// log (an internal failure, 500). The HTTP edge turns it into a status and
// body with the conversion of the error it carries.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app_server/product/product_error.h"
#include "app_server/records/permissions/permission_error.h"

namespace vostrek::app_server::runtime {
class RuntimeError;
}

namespace vostrek::app_server::runs {

class [[nodiscard]] RunError {
 public:
  struct Invalid {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  using Runtime = std::shared_ptr<const runtime::RuntimeError>;
  using Variant = std::variant<product::ProductError, permissions::PermissionError, Runtime, Invalid, Internal>;

  static RunError from(product::ProductError error) { return RunError(Variant(std::move(error))); }
  static RunError from(storage::StorageError error) { return from(product::ProductError::from(std::move(error))); }
  static RunError from(permissions::PermissionError error) { return RunError(Variant(std::move(error))); }
  static RunError from(runtime::RuntimeError error);
  static RunError invalid(std::string_view message) { return RunError(Variant(Invalid{std::string(message)})); }
  static RunError internal(std::string_view message) { return RunError(Variant(Internal{std::string(message)})); }

  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  const runtime::RuntimeError* runtime_error() const noexcept;
  // The carried error's own text, or the sentence.
  std::string display() const;

 private:
  explicit RunError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using RunResult = std::expected<T, RunError>;

}  // namespace vostrek::app_server::runs
