#pragma once
// The entry sequence after the command line: the token lines, the
// telemetry capability and reporter, the parent watch, and the server task
// on the runtime. Returns the exit status (0, 1); a fatal fault of the
// server task ends the process here with 101.
#include "app_server/startup/arguments.h"

namespace vostrek::app_server::startup {

int run_program(Arguments arguments);

}  // namespace vostrek::app_server::startup
