#pragma once
// What the run road refuses with: an error of a layer below, unchanged, or
// one of its own sentences for the user (a refused input, 422) or for the
// log (an internal failure, 500). The HTTP edge turns it into a status and
// body with the conversion of the error it carries.
#include <cstdint>
#include <memory>
#include <optional>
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
  // An answer fixed here, status and all: the send's own refusals.
  struct Refused {
    std::uint16_t status = 500;
    std::optional<std::string> code;
    std::string message;
  };
  using Runtime = std::shared_ptr<const runtime::RuntimeError>;
  using Variant =
      std::variant<product::ProductError, permissions::PermissionError, Runtime, Invalid, Internal, Refused>;

  static RunError from(product::ProductError error) { return RunError(Variant(std::move(error))); }
  static RunError from(storage::StorageError error) { return from(product::ProductError::from(std::move(error))); }
  static RunError from(permissions::PermissionError error) { return RunError(Variant(std::move(error))); }
  static RunError from(runtime::RuntimeError error);
  static RunError invalid(std::string_view message) { return RunError(Variant(Invalid{std::string(message)})); }
  static RunError internal(std::string_view message) { return RunError(Variant(Internal{std::string(message)})); }
  static RunError refused(std::uint16_t status, std::optional<std::string_view> code, std::string_view message) {
    return RunError(
        Variant(Refused{status, code ? std::optional<std::string>(*code) : std::nullopt, std::string(message)}));
  }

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

// What the HTTP edge makes of a run error, for the steps that decide by it
// (a client's refusal is answered, not recorded): its status and the
// one-line diagnostic of its body.
struct RunErrorAnswer {
  std::uint16_t status = 500;
  std::string diagnostic;
  // The body's "error" when it is a text, else "unknown API error": what a
  // background failure records.
  std::string message;

  // 400, 404, 409 or 422.
  bool client_refusal() const noexcept { return status == 400 || status == 404 || status == 409 || status == 422; }
};
// The edge's conversion, handed down with the run's handle, since the run
// road sits below the HTTP edge.
using RunErrorAnswering = RunErrorAnswer (*)(const RunError&);

}  // namespace vostrek::app_server::runs
