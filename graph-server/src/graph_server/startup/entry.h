#pragma once
// The entry sequence after the command line: qualification mode, or the
// token line, the parent watch and the server task on the runtime. Returns
// the exit status (0, 1); a fatal fault of the server task ends the
// process here with 101.
#include "graph_server/startup/arguments.h"

namespace vostrek::graph_server {

int run_program(const Arguments& arguments);

}  // namespace vostrek::graph_server
