#pragma once
// The desktop host keeps our standard input open for as long as it wants us
// running; its end (or the host's death) is the stop request.
#include <cstdio>
#include <functional>

#include "support/process/stop_channel.h"

namespace vostrek::process {

// Runs on the watch thread before the rest of the input is drained (the
// programs follow telemetry capability lines there).
using InputPrelude = std::function<void(std::FILE*)>;

// Starts a detached thread that runs `prelude` (when given), then reads `in`
// to its end and stops the server; returns the receiving side at once.
StopReceiver watch_parent_connection(InputPrelude prelude, std::FILE* in = stdin);

}  // namespace vostrek::process
