#pragma once
// The model catalog's one error. Every catalog rule, selection check and
// stored-value check refuses with it; the product store and service carry it
// inside their own errors, and the HTTP layer answers it with 422.
//
// What users see is the message alone: the code travels beside it (in the
// error body's "code"), never inside the displayed text.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vostrek::app_server::product {

struct ModelSelection;
struct ModelSelectionFailure;

class [[nodiscard]] CatalogError {
 public:
  enum class Kind { invalid, selection, stored_invariant };

  // A request, a definition or a derived value breaks a catalog rule.
  struct Invalid {
    std::string code;
    std::string message;
  };
  // A selection that cannot be used; the failure (model_selection.h) keeps
  // the refused ids, and lives apart so the error stays small.
  struct Selection {
    std::shared_ptr<const ModelSelectionFailure> failure;
  };
  // A value read back from the product database breaks a rule that writing
  // guarantees.
  struct StoredInvariant {
    std::string text;
  };

  using Variant = std::variant<Invalid, Selection, StoredInvariant>;

  // What the error body says for a stored invariant, which has no code.
  static constexpr std::string_view stored_invariant_code = "catalog_invariant_failed";

  static CatalogError invalid(std::string_view code, std::string_view message);
  // The message is copied from borrowed text or taken over when owned; the
  // four ids are copied from the refused selection.
  static CatalogError selection(std::string_view code, std::string message, const ModelSelection& refused);
  static CatalogError stored_invariant(std::string_view text);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The refused selection's failure; null for the other variants.
  const ModelSelectionFailure* selection_failure() const;

  // The message, and nothing else.
  const std::string& display() const;
  // The snake_case code; `stored_invariant_code` for a stored invariant.
  std::string_view code() const;

 private:
  explicit CatalogError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

}  // namespace vostrek::app_server::product
