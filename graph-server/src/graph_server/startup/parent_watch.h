#pragma once
// The desktop host keeps our standard input open for as long as it wants us
// running; its end (or the host's death) is the stop request.
#include <cstdio>
#include <optional>

#include "telemetry/panic_reporter.h"
#include "graph_server/startup/stop_channel.h"

namespace vostrek::graph_server {

// Starts a detached thread that follows capability lines while a reporter
// is installed, then reads `in` to its end and stops the server; returns the
// receiving side at once.
StopReceiver watch_parent_connection(std::optional<telemetry::PanicReporter> reporter, std::FILE* in = stdin);

}  // namespace vostrek::graph_server
