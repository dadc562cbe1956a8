#pragma once
// Runs a program's server task to its end on an io_context of its own,
// served by `threads` threads (the calling one included), and says how it
// ended: its result, or the fault that escaped it. A task that never
// completed (the runtime stopped under it) has neither.
#include <exception>
#include <expected>
#include <optional>

#include "support/async/awaitable_fwd.h"
#include "support/process/startup_error.h"

namespace vostrek::process {

struct TaskEnd {
  std::optional<std::expected<void, StartupError>> result;
  std::exception_ptr fault;
};

TaskEnd run_server_task(unsigned threads, async::Awaitable<std::expected<void, StartupError>> task);

}  // namespace vostrek::process
