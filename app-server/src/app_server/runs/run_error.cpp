/*
 * Sorts a RunError into refusal or failure and turns it into text, by visiting whichever
 * alternative its variant holds. A product error is opened one level further, since it may itself
 * carry a storage or runtime error, and the local helpers decide for each layer what counts as a
 * refusal. client_refusal gives that verdict and display gives a text whatever is held. answer
 * builds on answer_text and turns to the peer's own body only when that yields no sentence.
 */
#include "app_server/runs/run_error.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_server/runs/answer_texts.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"
#include "support/sqlite/error.h"

namespace vostrek::app_server::runs {

namespace {

// The archive's refusals, the creation and draft conflicts and the
// catalog's refusals; every other storage error is a fault.
bool storage_refusal(const storage::StorageError& error) {
  using Kind = storage::StorageError::Kind;
  switch (error.kind()) {
    case Kind::thread_archive_busy:
    case Kind::thread_creation_conflict:
    case Kind::catalog:
    case Kind::context_draft_conflict:
    case Kind::action_input_draft_conflict:
      return true;
    // A database error counts only when it carries an archive refusal; without one it is a fault.
    case Kind::database:
      return error.archive_refusal().has_value();
    // A kind added later lands here and counts as a fault until it is listed above.
    default:
      return false;
  }
}

bool runtime_refusal(const runtime::RuntimeError& error) { return error.peer_refusal(); }

bool product_refusal(const product::ProductError& error) {
  using product::ProductError;
  if (const auto* stored = error.get_if<ProductError::Storage>()) return storage_refusal(stored->error);
  if (const auto* runtime = error.get_if<ProductError::Runtime>()) return runtime_refusal(*runtime->error);
  // A product error that carries neither a storage nor a runtime error is a refusal without
  // further checks.
  return true;
}

// The peer's refusal the error passes on, itself or carried by the product.
const runtime::RuntimeError* relayed_refusal(const RunError& error) {
  // The variant holds either a runtime error or a product error, so the assignment below never
  // replaces a pointer already found. The result is borrowed from `error` and must not outlive it.
  const runtime::RuntimeError* runtime = error.runtime_error();
  if (const auto* product = error.get_if<product::ProductError>()) {
    if (const auto* carried = product->get_if<product::ProductError::Runtime>()) runtime = carried->error.get();
  }
  return runtime != nullptr && runtime->peer_refusal() ? runtime : nullptr;
}

}  // namespace

RunError RunError::from(runtime::RuntimeError error) {
  // Held through a shared pointer to const, so copies of the RunError share one runtime error.
  return RunError(Variant(std::make_shared<const runtime::RuntimeError>(std::move(error))));
}

const runtime::RuntimeError* RunError::runtime_error() const noexcept {
  const auto* shared = std::get_if<Runtime>(&value_);
  return shared == nullptr ? nullptr : shared->get();
}

std::string RunError::display() const {
  struct Text {
    std::string operator()(const product::ProductError& error) const { return error.display(); }
    std::string operator()(const permissions::PermissionError& error) const { return error.to_string(); }
    std::string operator()(const Runtime& error) const { return error->to_string(); }
    std::string operator()(const Invalid& error) const { return error.message; }
    std::string operator()(const Internal& error) const { return error.message; }
    std::string operator()(const Conflict& error) const { return error.message; }
    std::string operator()(const NotFound& error) const { return error.message; }
  };
  return std::visit(Text{}, value_);
}

// A permission error counts only when it has a selection. Each alternative has its own overload,
// so a new one must be sorted here before the visit compiles.
bool RunError::client_refusal() const {
  struct Refusal {
    bool operator()(const product::ProductError& error) const { return product_refusal(error); }
    bool operator()(const permissions::PermissionError& error) const { return error.selection() != nullptr; }
    bool operator()(const Runtime& error) const { return runtime_refusal(*error); }
    bool operator()(const Invalid&) const { return true; }
    bool operator()(const Internal&) const { return false; }
    bool operator()(const Conflict&) const { return true; }
    bool operator()(const NotFound&) const { return true; }
  };
  return std::visit(Refusal{}, value_);
}

std::optional<std::string> RunError::answer_text() const {
  struct Text {
    std::optional<std::string> operator()(const product::ProductError& error) const { return error.answer_text(); }
    std::optional<std::string> operator()(const permissions::PermissionError& error) const { return error.to_string(); }
    std::optional<std::string> operator()(const Runtime& error) const {
      // The empty value is what sends answer() on to the peer's body; display() still gives a text
      // for the same error.
      if (error->peer_refusal()) return std::nullopt;
      return error->to_string();
    }
    std::optional<std::string> operator()(const Invalid& error) const { return error.message; }
    std::optional<std::string> operator()(const Internal& error) const { return error.message; }
    std::optional<std::string> operator()(const Conflict& error) const { return error.message; }
    std::optional<std::string> operator()(const NotFound& error) const { return error.message; }
  };
  return std::visit(Text{}, value_);
}

RunErrorAnswer RunError::answer() const {
  // Braced initialisers run left to right, so the diagnostic copies the sentence before the
  // message moves it out. A Conflict with the message "busy" gives "busy" twice, and its code in
  // neither.
  if (auto text = answer_text()) return RunErrorAnswer{.diagnostic = *text, .message = std::move(*text)};
  // Only a peer's refusal has no sentence: its body is read as the client
  // receives it, compact.
  const runtime::RuntimeError* refusal = relayed_refusal(*this);
  // A refusal without a body is read as the JSON text "null".
  const nlohmann::json* sent = refusal != nullptr ? refusal->remote_body() : nullptr;
  return answer_texts(sent != nullptr ? runtime::compact_json(*sent) : std::string("null"));
}

}  // namespace vostrek::app_server::runs
