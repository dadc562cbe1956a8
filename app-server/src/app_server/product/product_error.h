#pragma once
// The product service's error: what every service operation refuses with.
// A route handler turns it into the app server's error body; the members a
// variant carries beyond its text (the two checkouts of CheckoutChanged, the
// stored project of ProjectExists) are added there, never to the text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_server/environment/environment_error.h"
#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/checkout.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::runtime {
class RuntimeError;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class [[nodiscard]] ProductError {
 public:
  // In declaration order; the order is that of `Kind` and of the variant.
  enum class Kind {
    not_found,
    invalid_input,
    input_validation,
    checkout_changed,
    project_exists,
    folder_unavailable,
    catalog,
    storage,
    runtime,
  };

  // What was not found, such as "thread 42".
  struct NotFound {
    std::string text;
  };
  struct InvalidInput {
    std::string text;
  };
  // `code` is a stable snake_case code for the error body and `path` the
  // JSON path of the offending field; neither is part of the display text
  // but the path.
  struct InputValidation {
    std::string code;
    std::string path;
    std::string message;
  };
  // The folder no longer stands on the checkout the user confirmed.
  struct CheckoutChanged {
    std::string path;
    CheckoutContext expected;
    std::optional<CheckoutContext> current;  // none: no checkout there at all
  };
  // The folder is already a project: the stored one.
  struct ProjectExists {
    Project project;
  };
  struct FolderUnavailable {
    std::string path;
    std::string reason;
  };
  struct Catalog {
    CatalogError error;
  };
  struct Storage {
    storage::StorageError error;
  };
  // A read of the graph server or the harness service failed; shared, so
  // that this header needs only the error's name.
  struct Runtime {
    std::shared_ptr<const runtime::RuntimeError> error;
  };

  using Variant = std::variant<NotFound, InvalidInput, InputValidation, CheckoutChanged, ProjectExists,
                               FolderUnavailable, Catalog, Storage, Runtime>;

  static ProductError not_found(std::string_view text) { return ProductError(NotFound{std::string(text)}); }
  static ProductError invalid_input(std::string_view text) { return ProductError(InvalidInput{std::string(text)}); }
  static ProductError input_validation(std::string_view code, std::string_view path, std::string_view message) {
    return ProductError(InputValidation{std::string(code), std::string(path), std::string(message)});
  }
  static ProductError checkout_changed(std::string path, CheckoutContext expected,
                                       std::optional<CheckoutContext> current) {
    return ProductError(CheckoutChanged{std::move(path), std::move(expected), std::move(current)});
  }
  static ProductError project_exists(Project project) { return ProductError(ProjectExists{std::move(project)}); }
  static ProductError folder_unavailable(std::string path, std::string reason) {
    return ProductError(FolderUnavailable{std::move(path), std::move(reason)});
  }
  static ProductError catalog(CatalogError error) { return ProductError(Catalog{std::move(error)}); }
  // The one conversion of each lower error: the store's error is kept
  // unchanged inside Storage; a Git inspection's keeps its variant.
  static ProductError from(storage::StorageError error) { return ProductError(Storage{std::move(error)}); }
  static ProductError from(environment::EnvironmentError error);
  static ProductError from(runtime::RuntimeError error);
  // An error of the SQL layer met inside a service operation.
  static ProductError database(vostrek::sqlite::SqliteError error) {
    return from(storage::StorageError::database(std::move(error)));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "not found: …", "invalid input: …", "input validation failed at <path>:
  // <message>", "selected checkout changed before sending", "project already
  // exists", "folder unavailable at <path>: <reason>"; a catalog, storage or
  // runtime error shows its own text, unchanged.
  std::string display() const;
  std::string to_string() const { return display(); }
  // The sentence the client is answered with (the body's "error"): "Not
  // found: …", the refused input's text, the validation's message, the
  // fixed sentences of a changed checkout, an existing project and an
  // unavailable folder, the catalog's text, the store's (below); none for
  // a peer's refusal, whose own body is passed on.
  std::optional<std::string> answer_text() const;

 private:
  explicit ProductError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

template <class T>
using ProductResult = std::expected<T, ProductError>;

// The sentence the client is answered with for a store's error: the
// archive triggers' sentences, the conflicts' own, the catalog's text, and
// the error's own text for every other one.
std::string answer_text(const storage::StorageError& error);

// A lower layer's answer as an operation's, through ProductError::from.
template <class T, class E>
ProductResult<T> product_result(std::expected<T, E>&& done) {
  if (!done) return std::unexpected(ProductError::from(std::move(done.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

}  // namespace vostrek::app_server::product
