/*
 * Takes a stop through checks, a durable record and a settlement. The outer call checks the thread
 * and the status, then spawns the stop body and waits on a watch channel for its result. The body
 * records the stop, gives up the run's wait for a slot where that is due, and then spawns a
 * settlement, leaves the run to its preparation or tries to settle it on the spot. The run is read
 * again at the end, because the body's result tells how the stop was queued and not how the run
 * now stands.
 */
#include "app_server/runs/control/interaction_stop.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/actions/node_run_queue.h"
#include "app_server/runs/guarded_moves.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/stops.h"
#include "app_server/storage/sqlite/runs/stops.h"
#include "support/async/co_try.h"
#include "support/async/watch.h"

namespace vostrek::app_server::runs::control {

namespace asio = boost::asio;
using product::Interaction;
using product::InteractionId;
using product::RunStatus;
using storage::sqlite::stops::QueuedStop;

namespace {

// Statuses not named here, paused and interrupted among them, go on to the stop body.
bool stop_ended(RunStatus status) {
  return status == RunStatus::accepted || status == RunStatus::stopped || status == RunStatus::failed;
}

// The stop body: the durable record, then whatever settles it.
asio::awaitable<product::ProductResult<QueuedStop>> stop_body(RunStart start, std::int64_t thread_id,
                                                              InteractionId id) {
  // The record comes before all else: if it fails, the body returns the error with no slot given
  // up and no settlement begun.
  auto requesting = request_interaction_stop(*start.road.product, thread_id, id);
  auto stop = co_await std::move(requesting);
  if (!stop) co_return stop;
  // The stop's write has committed: the waiter may go, no slot reaches it.
  if (*stop != QueuedStop::requested && start.capacity) {
    auto forgetting = start.capacity->forget(id);
    co_await std::move(forgetting);
  }
  if (*stop == QueuedStop::awaiting_settlement) {
    const auto executor = co_await asio::this_coro::executor;
    // Detached, so the body can return while the settlement still works; the user may see a stop
    // that is recorded but not yet settled.
    asio::co_spawn(executor, settle_queued_stop(start, thread_id, id), asio::detached);
    co_return stop;
  }
  // A preparation under way looks at the stop request itself.
  if (start.node_queue && start.node_queue->is_preparing(id)) co_return stop;
  // The result is dropped because the stop is already recorded: a settlement that fails here does
  // not take the record back, so the answer is the same.
  auto settling = try_settle_unstarted_stop(start, thread_id, id);
  (void)co_await std::move(settling);
  co_return stop;
}

std::string stop_fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "unknown fault";
}

// The body in a task of its own, awaited; it runs on when the request goes.
asio::awaitable<RunResult<QueuedStop>> stop_in_own_task(RunStart start, std::int64_t thread_id, InteractionId id) {
  using Outcome = std::optional<RunResult<QueuedStop>>;
  auto outcome = std::make_shared<async::WatchSender<Outcome>>(std::nullopt);
  auto receiver = outcome->subscribe();
  // The fault is tested first, because after an exception the result argument is only a default
  // value and means nothing.
  auto finish = [outcome](std::exception_ptr fault, product::ProductResult<QueuedStop> result) mutable {
    if (fault) {
      write_line("stop request did not finish: " + stop_fault_text(fault));
      outcome->send(RunResult<QueuedStop>(std::unexpected(RunError::internal(stop_unconfirmed))));
    } else if (result) {
      outcome->send(RunResult<QueuedStop>(*result));
    } else {
      outcome->send(RunResult<QueuedStop>(std::unexpected(RunError::from(std::move(result.error())))));
    }
    outcome.reset();
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, stop_body(std::move(start), thread_id, id), std::move(finish));
  while (true) {
    // The value is looked at before each wait, so a result sent before the first wait is taken at
    // once. An empty optional means no answer yet.
    Outcome answered = receiver.borrow_and_mark();
    if (answered) co_return std::move(*answered);
    // The hour limits one wait, not the stop: when it runs out, the loop looks at the value again
    // and waits on.
    auto waiting = receiver.changed_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    const async::WatchWake wake = co_await std::move(waiting);
    if (wake == async::WatchWake::closed && !receiver.has_changed()) {
      write_line("stop request did not finish: the task ended without a result");
      co_return std::unexpected(RunError::internal(stop_unconfirmed));
    }
  }
}

}  // namespace

asio::awaitable<RunResult<Interaction>> stop_interaction(RunStart start, std::int64_t thread_id, InteractionId id) {
  // Taken out first, because start is moved into the task below and the last read still needs the
  // service.
  const auto product = start.road.product;
  VOSTREK_CO_TRY(interaction, product::get_interaction(*product, id), RunError::from);
  if (interaction->thread_id != thread_id) co_return std::unexpected(RunError::invalid(stop_foreign_interaction));
  if (stop_ended(interaction->completion_status)) co_return std::move(*interaction);
  VOSTREK_CO_TRY(stopped, stop_in_own_task(std::move(start), thread_id, id));
  VOSTREK_CO_TRY(read, product::get_interaction(*product, id), RunError::from);
  co_return std::move(*read);
}

}  // namespace vostrek::app_server::runs::control
