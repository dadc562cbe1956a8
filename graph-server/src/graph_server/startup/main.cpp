#include <malloc.h>

#include <span>

#include "graph_server/startup/arguments.h"
#include "graph_server/startup/entry.h"
#include "telemetry/fault_hook.h"

int main(int argc, char** argv) {
  vostrek::telemetry::install_fault_terminate_handler();
  // SQLite's temporary tables and the JSON tapes allocate and free a few
  // hundred KiB per request on the worker threads; with glibc's default
  // trim threshold every such free hands the pages back and the next
  // request faults them in again.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  auto arguments = vostrek::graph_server::parse_arguments(std::span<const char* const>(argv, argc));
  if (!arguments) return vostrek::cli::print_answer(arguments.error());
  return vostrek::graph_server::run_program(*arguments);
}
