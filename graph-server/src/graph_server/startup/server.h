#pragma once
// The server task: open the store and the shared state in their fixed
// order, bind 127.0.0.1, announce the ready line, serve until a stop is
// requested, then drain.
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "graph_server/startup/arguments.h"
#include "graph_server/state/server_state.h"
#include "support/process/startup_error.h"
#include "support/process/stop_channel.h"

namespace vostrek::graph_server {

using process::StartupError;
using process::StopReceiver;

// Database, temporal features and search index, built into the state.
// Errors carry the context "open graph database".
[[nodiscard]] boost::asio::awaitable<std::expected<ServerState, StartupError>> open_server_state(
    const Arguments& arguments, std::string control_token);

// Completes on a signal of `signals` (SIGTERM and SIGINT, installed before
// the ready line), on the stop channel when there is one, or when the
// signal wait is cancelled.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                             std::optional<StopReceiver> stop);

// Writes the ready line on `ready_out` and nothing else.
[[nodiscard]] boost::asio::awaitable<std::expected<void, StartupError>> run(Arguments arguments,
                                                                            std::string control_token,
                                                                            std::optional<StopReceiver> stop,
                                                                            std::FILE* ready_out = stdout);

}  // namespace vostrek::graph_server
