#include <malloc.h>

#include <csignal>
#include <span>

#include "app_server/startup/arguments.h"
#include "app_server/startup/entry.h"
#include "telemetry/fault_hook.h"

int main(int argc, char** argv) {
  // Each thread that runs a query would get an allocator arena of its own
  // and keep there the high water of its connection's page cache, which
  // SQLite drops and fills again after another connection's write: resident
  // size then grew with the database, about 2 MiB in each of some eight
  // arenas. Two arenas hold it flat; the server's threads mostly wait.
  mallopt(M_ARENA_MAX, 2);
  vostrek::telemetry::install_fault_terminate_handler();
  // A closed standard output fails the write of the ready line (a fault
  // with its report) instead of killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  auto arguments = vostrek::app_server::startup::parse_arguments(std::span<const char* const>(argv, argc));
  if (!arguments) return vostrek::cli::print_answer(arguments.error());
  return vostrek::app_server::startup::run_program(std::move(*arguments));
}
