/*
 * Discards a run in two halves. One storage call decides the outcome, and only the outcome that
 * leaves a stop pending starts the detached second half. Each branch that does not refuse ends in
 * a new read of the run, which is the answer. The second half settles the stop first and writes
 * the discard text afterwards, so that text is the last one written.
 */
#include "app_server/runs/control/discard.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/control/resume.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/stops.h"
#include "app_server/storage/sqlite/runs/paused_runs.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs {

namespace {

namespace asio = boost::asio;
namespace paused_runs = storage::sqlite::paused_runs;
using paused_runs::DiscardOutcome;
using product::Interaction;
using product::InteractionId;

asio::awaitable<RunResult<Interaction>> discard_read(const RunStart& start, InteractionId id) {
  VOSTREK_CO_TRY(read, product::get_interaction(*start.road.product, id), RunError::from);
  co_return std::move(*read);
}

}  // namespace

asio::awaitable<RunResult<Interaction>> discard_interaction(RunStart start, std::int64_t thread_id,
                                                            std::int64_t interaction_id) {
  const auto& product = *start.road.product;
  // Called for its refusals alone: a bad id, an imported or archived thread, or a run of another
  // thread ends the discard before anything is written.
  VOSTREK_CO_TRY(named, restart_run_of_thread(start, thread_id, interaction_id));
  const InteractionId id{interaction_id};

  VOSTREK_CO_TRY(outcome,
                 paused_runs::discard_restart_run(product.store(), thread_id, id, start.road.runtime != nullptr),
                 RunError::from);
  switch (*outcome) {
    case DiscardOutcome::runtime_needed:
      co_return std::unexpected(RunError::invalid("Pellinorvaste runtime is unavailable"));
    case DiscardOutcome::stop_pending: {
      const auto executor = co_await asio::this_coro::executor;
      // The task takes its own copy of start, because this coroutine may end while the stop is
      // still being settled.
      asio::co_spawn(executor, settle_discarded_run(start, thread_id, id), asio::detached);
      break;
    }
    case DiscardOutcome::not_discardable: {
      // Tells a repeated Discard from a run that never could be discarded: the repeat goes on to
      // the read, the other is a conflict.
      VOSTREK_CO_TRY(discarded, paused_runs::was_discarded(product.store(), id), RunError::from);
      if (!*discarded) {
        co_return std::unexpected(RunError::conflict(
            "run_not_resumable", "Only a run that a restart paused or interrupted can be discarded."));
      }
      break;
    }
    case DiscardOutcome::stopped:
      break;
  }
  auto again = discard_read(start, id);
  co_return co_await std::move(again);
}

asio::awaitable<void> settle_discarded_run(RunStart start, std::int64_t thread_id, InteractionId id) {
  auto settling = settle_queued_stop(start, thread_id, id);
  co_await std::move(settling);
  auto marking =
      paused_runs::mark_restart_discarded(start.road.product->store(), id, std::string(paused_runs::discarded_text));
  auto marked = co_await std::move(marking);
  // No one awaits this task, so the log is the one place a failed mark can show.
  if (!marked) write_line("could not mark discarded run " + id.to_string() + ": " + marked.error().display());
}

}  // namespace vostrek::app_server::runs
