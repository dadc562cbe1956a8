#pragma once
// The two kinds of cause one interaction's reconciliation names itself: a
// message of its own that says whether trying later can help, and a failure
// of the product store, which may pass.
#include <string>
#include <utility>

#include "app_server/runs/recovery/startup_clock.h"

namespace vostrek::app_server::runs::recovery {

inline StartupReconciliationError permanent_error(std::string text) { return {true, std::move(text)}; }
inline StartupReconciliationError transient_error(std::string text) { return {false, std::move(text)}; }
inline StartupReconciliationError store_error(storage::StorageError error) { return {false, std::move(error)}; }

}  // namespace vostrek::app_server::runs::recovery
