#include "app_server/startup/entry.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/startup/control_tokens.h"
#include "app_server/startup/server.h"
#include "support/process/parent_watch.h"
#include "support/process/server_task.h"
#include "telemetry/capability_bootstrap.h"
#include "telemetry/fault_hook.h"
#include "telemetry/panic_reporter.h"

namespace vostrek::app_server::startup {

namespace {

// One worker per core this process may run on (its affinity, not every
// core of the machine).
unsigned worker_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

int fail(const StartupError& error) { return error.report(); }

}  // namespace

int run_program(Arguments arguments) {
  // Standard input is read through the one buffered stream: the token and
  // first capability lines here, everything after by the watch thread.
  auto tokens = read_control_tokens(stdin, arguments.read_only_control_token_stdin);
  if (!tokens) return fail(tokens.error());

  std::optional<telemetry::PanicReporter> reporter;
  if (arguments.authenticated_error_capability_stdin) {
    // A line that does not read leaves the reporter without a capability.
    auto capability = telemetry::read_capability_bootstrap(stdin);
    reporter =
        telemetry::install_panic_reporter(capability ? std::move(*capability) : std::nullopt,
                                          telemetry::app_server_unexpected_exit, telemetry::app_server_source_prefix);
  }

  process::InputPrelude prelude;
  if (reporter) prelude = [reporter = *reporter](std::FILE* in) { telemetry::follow_capability_lines(in, reporter); };
  auto stop = process::watch_parent_connection(std::move(prelude), stdin);

  auto ended =
      process::run_server_task(worker_threads(), run(std::move(arguments), std::move(*tokens), std::move(stop)));
  if (ended.fault) telemetry::end_in_fault(ended.fault, reporter);
  if (!ended.result) return fail(StartupError("Vostrek app server task stopped unexpectedly: the task was cancelled"));
  return *ended.result ? 0 : fail(ended.result->error());
}

}  // namespace vostrek::app_server::startup
