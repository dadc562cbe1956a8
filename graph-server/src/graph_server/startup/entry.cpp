/*
 * Turns parsed arguments into a finished run and an exit status. Qualification mode takes an early
 * path that starts no server. Otherwise standard input is consumed strictly in sequence: the token
 * line, then an optional capability line, then whatever the parent watch reads. Each reader must
 * be done before the next begins, or one would swallow another's line.
 */
#include "graph_server/startup/entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "telemetry/capability_bootstrap.h"
#include "graph_server/startup/control_token.h"
#include "telemetry/fault_hook.h"
#include "telemetry/panic_reporter.h"
#include "support/process/parent_watch.h"
#include "support/process/server_task.h"
#include "graph_server/startup/qualification.h"
#include "graph_server/startup/server.h"

namespace vostrek::graph_server {

namespace {

constexpr unsigned worker_threads = 4;

int fail(const StartupError& error) { return error.report(); }

}  // namespace

int run_program(const Arguments& arguments) {
  if (arguments.ladybug_qualification) {
    auto outcome = run_dodovad_qualification(arguments.database, arguments.ladybug_qualification_hold);
    return outcome ? 0 : fail(outcome.error());
  }

  std::string control_token;
  const bool token_from_stdin = !arguments.control_token;
  if (arguments.control_token) {
    control_token = *arguments.control_token;
  } else {
    auto token = read_control_token(stdin);
    if (!token) return fail(StartupError(token.error()));
    control_token = std::move(*token);
  }

  std::optional<telemetry::PanicReporter> reporter;
  if (arguments.authenticated_error_capability_stdin) {
    // A line that does not read leaves the reporter without a capability.
    auto capability = telemetry::read_capability_bootstrap(stdin);
    reporter = telemetry::install_panic_reporter(capability ? std::move(*capability) : std::nullopt,
                                                 telemetry::graph_server_unexpected_exit,
                                                 telemetry::graph_server_source_prefix);
  }

  // Stays empty when the token came as an argument; the server task then has no stop channel, and
  // end of input does not stop it.
  std::optional<StopReceiver> stop;
  if (token_from_stdin) {
    process::InputPrelude prelude;
    // The prelude captures its own copy of the reporter, because the original is still needed
    // below if the task ends in a fault.
    if (reporter) prelude = [reporter = *reporter](std::FILE* in) { telemetry::follow_capability_lines(in, reporter); };
    stop.emplace(process::watch_parent_connection(std::move(prelude), stdin));
  }

  auto ended = process::run_server_task(worker_threads, run(arguments, std::move(control_token), std::move(stop)));
  // The fault is looked at first; an empty result without one means cancellation.
  if (ended.fault) telemetry::end_in_fault(ended.fault, reporter);
  if (!ended.result) return fail(StartupError("the server task was cancelled"));
  return *ended.result ? 0 : fail(ended.result->error());
}

}  // namespace vostrek::graph_server
