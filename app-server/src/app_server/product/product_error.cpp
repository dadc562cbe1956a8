/*
 * Wraps errors of lower layers in ProductError and renders them as two texts: the display text,
 * and the sentence a client is answered with. Each rendering visits the variant through a chain of
 * compile-time type tests whose last branch takes whatever is left, which is Storage in both. A
 * new alternative therefore needs its own test ahead of that branch, or it is handled as a storage
 * error or fails to compile.
 */
#include "app_server/product/product_error.h"

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_server/runtime/runtime_error.h"
#include "support/sqlite/error.h"

namespace vostrek::app_server::product {

namespace {

constexpr std::string_view checkout_changed_message =
    "The selected checkout changed. Review the current branch and commit before sending.";
constexpr std::string_view project_exists_message =
    "This folder is already a Vostrek project. Confirm before reusing it.";
constexpr std::string_view folder_unavailable_message =
    "Vostrek cannot access that folder. Choose it again or restore permission.";
constexpr std::string_view archive_busy_message = "Available when work finishes.";
constexpr std::string_view archived_message = "Open this archived chat again before starting work.";

}  // namespace

ProductError ProductError::from(environment::EnvironmentError error) {
  // `take()` gives up the variant as an rvalue, so the visitor can move the path and both
  // checkouts out instead of copying them.
  return std::visit(
      [](auto&& error) -> ProductError {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, environment::EnvironmentError::InvalidInput>) {
          return invalid_input(error.text);
        } else {
          // Takes every alternative other than InvalidInput, so each of them must have `path`,
          // `expected` and `current`.
          return checkout_changed(std::move(error.path), std::move(error.expected), std::move(error.current));
        }
      },
      std::move(error).take());
}

ProductError ProductError::from(runtime::RuntimeError error) {
  // Allocated here, where RuntimeError is a complete type; the header only forward-declares it.
  // Copies of the ProductError share this one constant object.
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

// Differs from the display text mostly by leaving out the prefix: an invalid input "x" displays as
// "invalid input: x" but is answered as "x". A validation error loses its path here too.
std::optional<std::string> ProductError::answer_text() const {
  return std::visit(
      [](const auto& error) -> std::optional<std::string> {
        using T = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<T, NotFound>) {
          return "Not found: " + error.text;
        } else if constexpr (std::is_same_v<T, InvalidInput>) {
          return error.text;
        } else if constexpr (std::is_same_v<T, InputValidation>) {
          return error.message;
        } else if constexpr (std::is_same_v<T, CheckoutChanged>) {
          return std::string(checkout_changed_message);
        } else if constexpr (std::is_same_v<T, ProjectExists>) {
          return std::string(project_exists_message);
        } else if constexpr (std::is_same_v<T, FolderUnavailable>) {
          return std::string(folder_unavailable_message);
        } else if constexpr (std::is_same_v<T, Catalog>) {
          return error.error.display();
        } else if constexpr (std::is_same_v<T, Runtime>) {
          // An empty answer tells the caller that there is no sentence of ours to send. Other
          // runtime errors are answered with their own text.
          if (error.error->peer_refusal()) return std::nullopt;
          return error.error->to_string();
        } else {
          // The qualification is needed: inside the class, the plain name finds the member
          // function, which takes no argument and hides the free one.
          return product::answer_text(error.error);
        }
      },
      value_);
}

std::string answer_text(const storage::StorageError& error) {
  using storage::StorageError;
  // The tests run in order and the first match answers. Any archive refusal other than
  // "thread_archived" gets the busy sentence.
  if (const auto archive = error.archive_refusal()) {
    return std::string(*archive == "thread_archived" ? archived_message : archive_busy_message);
  }
  if (const auto* conflicting = error.get_if<StorageError::ThreadCreationConflict>()) return conflicting->text;
  // Uses the catalog error's own text, so a rule refused by the store reads the same as one
  // refused by the service.
  if (const auto* catalog = error.catalog_source()) return catalog->display();
  if (const auto* draft = error.get_if<StorageError::ContextDraftConflict>()) return draft->message;
  if (const auto* draft = error.get_if<StorageError::ActionInputDraftConflict>()) return draft->message;
  return error.display();
}

}  // namespace vostrek::app_server::product
