#include "app_server/runs/run_error.h"

#include <string_view>

#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"
#include "support/sqlite/error.h"

namespace vostrek::app_server::runs {

namespace {

// The engine's own refusal of an archive trigger, compared whole.
bool engine_refusal(const storage::StorageError& error, std::string_view message) {
  const auto* source = error.database_source();
  return source != nullptr && source->kind == vostrek::sqlite::SqliteErrorKind::database && source->message == message;
}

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
    case Kind::database:
      return engine_refusal(error, "thread_archive_busy") || engine_refusal(error, "thread_archived");
    default:
      return false;
  }
}

bool runtime_refusal(const runtime::RuntimeError& error) { return error.peer_refusal(); }

bool product_refusal(const product::ProductError& error) {
  using product::ProductError;
  if (const auto* stored = error.get_if<ProductError::Storage>()) return storage_refusal(stored->error);
  if (const auto* runtime = error.get_if<ProductError::Runtime>()) return runtime_refusal(*runtime->error);
  return true;
}

}  // namespace

RunError RunError::from(runtime::RuntimeError error) {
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

}  // namespace vostrek::app_server::runs
