/*
 * Turns a clock reading into the millisecond text that stamps recovery rows, and a reconciliation
 * error into the text used for log lines and quarantined interactions.
 */
#include "app_server/runs/recovery/startup_clock.h"

#include <stdexcept>

#include "app_server/records/run_status.h"

namespace vostrek::app_server::runs::recovery {

std::string startup_timestamp() { return startup_timestamp(std::chrono::system_clock::now()); }

std::string startup_timestamp(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    throw std::runtime_error("system time is before unix epoch");
  }
  // The cast cuts toward zero, which is rounding down only because negative values were refused
  // above: 1999.9 ms gives "1999".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string StartupReconciliationError::to_string() const {
  struct Text {
    std::string operator()(const runtime::RuntimeError& error) const { return error.to_string(); }
    std::string operator()(const storage::StorageError& error) const { return error.display(); }
    std::string operator()(const std::string& message) const { return message; }
  };
  // Each alternative of Cause needs an overload in Text.
  return std::visit(Text{}, cause_);
}

std::string StartupReconciliationError::quarantine_text() const {
  return std::string(product::quarantine_prefix) + " " + to_string();
}

}  // namespace vostrek::app_server::runs::recovery
