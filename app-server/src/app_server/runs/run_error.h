#pragma once
// What the run road refuses with: an error of a layer below, unchanged, or
// one of its own sentences, named for what went wrong: a refused input, a
// conflict with the run's state (with its stable code), something not
// found, or an internal failure for the log. The HTTP edge turns it into a
// status and body, a carried error with that error's own conversion; the
// road names it in its rows and lines with the texts of that answer.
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

// The texts of the client's answer to a run error, for the rows and lines
// that name an error as the client was answered: the one-line diagnostic
// of its body.
struct RunErrorAnswer {
  std::string diagnostic;
  // The body's "error" when it is a text, else "unknown API error": what a
  // background failure records.
  std::string message;
};

class [[nodiscard]] RunError {
 public:
  struct Invalid {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  struct Conflict {
    std::string code;
    std::string message;
  };
  struct NotFound {
    std::string message;
  };
  using Runtime = std::shared_ptr<const runtime::RuntimeError>;
  using Variant =
      std::variant<product::ProductError, permissions::PermissionError, Runtime, Invalid, Internal, Conflict, NotFound>;

  static RunError from(product::ProductError error) { return RunError(Variant(std::move(error))); }
  static RunError from(storage::StorageError error) { return from(product::ProductError::from(std::move(error))); }
  static RunError from(permissions::PermissionError error) { return RunError(Variant(std::move(error))); }
  static RunError from(runtime::RuntimeError error);
  static RunError invalid(std::string_view message) { return RunError(Variant(Invalid{std::string(message)})); }
  static RunError internal(std::string_view message) { return RunError(Variant(Internal{std::string(message)})); }
  static RunError conflict(std::string_view code, std::string_view message) {
    return RunError(Variant(Conflict{std::string(code), std::string(message)}));
  }
  static RunError not_found(std::string_view message) { return RunError(Variant(NotFound{std::string(message)})); }

  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  const runtime::RuntimeError* runtime_error() const noexcept;
  // The carried error's own text, or the sentence.
  std::string display() const;
  // A refusal of what the client asked (a refused input, a conflict,
  // something not found, a peer's refusal passed on), which the client may
  // correct and send again; every other error is a failure of the road's.
  bool client_refusal() const;
  // The sentence the client is answered with (the body's "error"): the
  // road's own, the permission error's text, the product error's
  // (ProductError::answer_text), a runtime failure's text; none for a
  // peer's refusal, whose own body is passed on.
  std::optional<std::string> answer_text() const;
  // The texts of that answer: the sentence twice, or the reading of the
  // peer's body ("error" as a text, or the code, path and message of an
  // "error" object, or the whole body compact).
  RunErrorAnswer answer() const;

 private:
  explicit RunError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using RunResult = std::expected<T, RunError>;

}  // namespace vostrek::app_server::runs
