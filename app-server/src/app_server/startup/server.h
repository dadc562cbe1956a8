#pragma once
// The server task: refuse any host but 127.0.0.1, bind, prepare the data
// and web directories, open the server, announce the ready line, serve
// until a stop is requested, then drain.
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "app_server/startup/arguments.h"
#include "app_server/startup/control_tokens.h"
#include "support/process/startup_error.h"
#include "support/process/stop_channel.h"

namespace vostrek::app_server::startup {

using process::StartupError;
using process::StopReceiver;

// Completes on a signal of `signals` (SIGTERM and SIGINT, installed just
// before the ready line), on the parent connection signal (one sent before
// it started included), or when the signal wait is cancelled.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<boost::asio::signal_set> signals, StopReceiver stop);

// Writes the ready line on `ready_out` and nothing else.
[[nodiscard]] boost::asio::awaitable<std::expected<void, StartupError>> run(Arguments arguments, ControlTokens tokens,
                                                                            StopReceiver stop,
                                                                            std::FILE* ready_out = stdout);

}  // namespace vostrek::app_server::startup
