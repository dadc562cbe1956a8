/*
 * Has the store pause the queued runs with the restart sentence, and logs their number when it is
 * above zero.
 */
#include "app_server/runs/queued_run_pause.h"

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_server/runs/run_lines.h"
#include "app_server/storage/sqlite/runs/run_capacity_waits.h"

namespace vostrek::app_server::runs {

async::Awaitable<std::expected<void, storage::StorageError>> pause_queued_runs(
    const storage::sqlite::SqliteProductStore& store) {
  auto paused =
      co_await storage::sqlite::run_capacity_waits::pause_queued_runs(store, std::string(restarted_before_start_text));
  // Returns before the log line, since the count exists only on success.
  if (!paused) co_return std::unexpected(std::move(paused.error()));
  if (*paused > 0) write_line("paused " + std::to_string(*paused) + " queued run(s) until the user resumes them");
  co_return std::expected<void, storage::StorageError>{};
}

}  // namespace vostrek::app_server::runs
