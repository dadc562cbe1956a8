#pragma once
// What the steps that settle a previous process's work share: the clock
// that stamps their rows, the error of one interaction's reconciliation
// with its permanent or transient flag, and the mark of a quarantined
// interaction.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::runs::recovery {

// Unix milliseconds as decimal text, rounded down. A clock before 1970 is
// a fault of the machine, not of the request: it throws.
[[nodiscard]] std::string startup_timestamp();
// The same reading of a given instant.
[[nodiscard]] std::string startup_timestamp(std::chrono::system_clock::time_point now);

class [[nodiscard]] StartupReconciliationError {
 public:
  // A message of the reconciliation step itself.
  using Cause = std::variant<runtime::RuntimeError, storage::StorageError, std::string>;

  StartupReconciliationError(bool permanent, Cause cause) : permanent_(permanent), cause_(std::move(cause)) {}

  // Permanent exactly when trying the start-up again could not help.
  static StartupReconciliationError from_runtime(runtime::RuntimeError error) {
    const bool permanent = !error.is_retryable_startup_failure();
    return {permanent, std::move(error)};
  }

  // True: the interaction must be quarantined or failed; false: the graph
  // server or the harness may answer next time.
  bool permanent() const noexcept { return permanent_; }
  const Cause& cause() const noexcept { return cause_; }
  const runtime::RuntimeError* runtime_error() const noexcept { return std::get_if<runtime::RuntimeError>(&cause_); }

  // The cause's text alone; the flag is not shown.
  std::string to_string() const;
  // The quarantine prefix, one space, and this error's text.
  std::string quarantine_text() const;

 private:
  bool permanent_;
  Cause cause_;
};

}  // namespace vostrek::app_server::runs::recovery
