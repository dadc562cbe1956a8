#include "app_server/startup/entry.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/startup/control_tokens.h"
#include "app_server/startup/server.h"
#include "support/process/parent_watch.h"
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

  const unsigned threads = worker_threads();
  boost::asio::io_context io(static_cast<int>(threads));
  std::optional<std::expected<void, StartupError>> result;
  std::exception_ptr fault;
  auto task = run(std::move(arguments), std::move(*tokens), std::move(stop));
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, std::expected<void, StartupError> outcome) {
    if (error) {
      fault = error;
    } else {
      result.emplace(std::move(outcome));
    }
    io.stop();
  });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();

  if (fault) telemetry::end_in_fault(fault, reporter);
  if (!result) return fail(StartupError("Vostrek app server task stopped unexpectedly: the task was cancelled"));
  return *result ? 0 : fail(result->error());
}

}  // namespace vostrek::app_server::startup
