/*
 * Runs one coroutine on a private io_context and returns its outcome once every thread serving
 * that context has finished, so `end` is never read while a worker runs.
 */
#include "support/process/server_task.h"

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vostrek::process {

TaskEnd run_server_task(unsigned threads, boost::asio::awaitable<std::expected<void, StartupError>> task) {
  if (threads == 0) threads = 1;
  boost::asio::io_context io(static_cast<int>(threads));
  TaskEnd end;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, std::expected<void, StartupError> outcome) {
    if (error) {
      end.fault = error;
    } else {
      end.result.emplace(std::move(outcome));
    }
    // Makes each `run` return even if the task left other work pending.
    io.stop();
  });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return end;
}

}  // namespace vostrek::process
