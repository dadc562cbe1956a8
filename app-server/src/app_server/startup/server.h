#pragma once
// The server task: refuse any host but 127.0.0.1, bind, prepare the data
// and web directories, open the server, announce the ready line, serve
// until a stop is requested, then drain.
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>

#include "app_server/startup/arguments.h"
#include "app_server/startup/control_tokens.h"
#include "support/async/awaitable_fwd.h"
#include "support/process/startup_error.h"
#include "support/process/stop_channel.h"

namespace vostrek::app_server::startup {

using process::StartupError;
using process::StopReceiver;

// Writes the ready line on `ready_out` and nothing else.
[[nodiscard]] async::Awaitable<std::expected<void, StartupError>> run(Arguments arguments, ControlTokens tokens,
                                                                      StopReceiver stop, std::FILE* ready_out = stdout);

}  // namespace vostrek::app_server::startup
