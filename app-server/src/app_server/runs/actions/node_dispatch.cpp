/*
 * Gives a node back from a detached task and carries the result on to the start of the next run.
 * Each such task asks `start.node_queue` for the change, pauses and tries again on an error, and
 * ends once the queue answers. If the answer names a run, the same coroutine loads it with its
 * thread and starts it. `NodeArrival` ties a departure to a scope, so a caller that leaves early
 * still gives up its place. An abandoned preparation is released the same way, with a separate
 * check for a stop to settle.
 */
#include "app_server/runs/actions/node_dispatch.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/actions/held_runs.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runs/stops.h"

namespace vostrek::app_server::runs {

namespace asio = boost::asio;
using product::InteractionId;

namespace {

// An executor that does not wrap an `io_context` executor directly, such as a strand, gives no
// target and counts as running.
bool dispatch_context_stopped(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->context().stopped();
  return false;
}

// `detached` drops an exception that escapes the task, so the tasks log the errors they retry on
// themselves.
void dispatch_spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  if (dispatch_context_stopped(executor)) return;
  asio::co_spawn(executor, std::move(task), asio::detached);
}

asio::awaitable<void> dispatch_departure_task(RunStart start, NodeRunKey key, InteractionId run, Arrival arrival) {
  RetryDelay delay;
  for (;;) {
    auto departed = co_await start.node_queue->depart(*start.road.product, key, run, arrival);
    if (!departed) {
      write_line("node run queue could not release run " + run.to_string() + "; retrying in " + delay.text() + ": " +
                 departed.error().display());
      co_await delay.sleep_and_grow();
      continue;
    }
    // The queue has already claimed this run and made it the node's holder, so ending here without
    // starting it would leave the node held by a run nobody starts.
    if (*departed) {
      auto dispatching = start_dispatched_node_run(start, key, **departed);
      co_await std::move(dispatching);
    }
    co_return;
  }
}

asio::awaitable<void> dispatch_release_task(RunStart start, NodeRunKey key, InteractionId run, bool settled_check) {
  RetryDelay delay;
  for (;;) {
    NodeDispatch released;
    if (settled_check) {
      // Sharing `delay` lets the pauses inside `release_settled` and those of this loop grow as
      // one series instead of starting over.
      released = co_await start.node_queue->release_settled(*start.road.product, key, run, delay);
    } else {
      released = co_await start.node_queue->release(*start.road.product, key, run);
    }
    if (!released) {
      write_line("node run queue could not hand node " + std::to_string(key.node_id) + " of thread " +
                 std::to_string(key.thread_id) + " on; retrying in " + delay.text() + ": " +
                 released.error().display());
      co_await delay.sleep_and_grow();
      continue;
    }
    if (*released) {
      auto dispatching = start_dispatched_node_run(start, key, **released);
      co_await std::move(dispatching);
    }
    co_return;
  }
}

// One look at an abandoned preparation; true when nothing is left to do.
asio::awaitable<product::ProductResult<bool>> dispatch_inspect_abandoned(const RunStart& start, NodeRunKey key,
                                                                         InteractionId run) {
  // Another preparation still counts for this run, so its state is not final and nothing is
  // settled here.
  if (start.node_queue->is_preparing(run)) co_return true;
  const auto& service = *start.road.product;
  auto read = co_await product::get_interaction(service, run);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->thread_id != key.thread_id) co_return true;
  // Either trace is enough to call the run prepared: a graph node on the interaction or, failing
  // that, one recorded for its invocation.
  bool prepared = read->graph_node_id.has_value();
  if (!prepared) {
    auto node = co_await product::prepared_invocation_node(service, run);
    if (!node) co_return std::unexpected(std::move(node.error()));
    prepared = node->has_value();
  }
  if (!prepared) co_return true;
  auto settled = co_await try_settle_unstarted_stop(start, key.thread_id, run);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return true;
}

}  // namespace

void depart_node_run(const RunStart& start, const asio::any_io_executor& executor, NodeRunKey key, InteractionId run,
                     Arrival arrival) {
  dispatch_spawn_detached(executor, dispatch_departure_task(start, key, run, arrival));
}

void release_node_run(const RunStart& start, const asio::any_io_executor& executor, NodeRunKey key, InteractionId run,
                      bool settled_check) {
  dispatch_spawn_detached(executor, dispatch_release_task(start, key, run, settled_check));
}

// The run already holds the node when it gets here, so a failed load is retried without end:
// returning would keep the node taken with no run started.
asio::awaitable<void> start_dispatched_node_run(RunStart start, NodeRunKey key, InteractionId run) {
  RetryDelay delay;
  for (;;) {
    auto interaction = co_await product::get_interaction(*start.road.product, run);
    std::optional<product::ProductResult<product::Thread>> thread;
    if (interaction) {
      auto reading = product::read_thread(*start.road.product, interaction->thread_id);
      thread.emplace(co_await std::move(reading));
    }
    if (!interaction || !*thread) {
      const std::string failure = !interaction ? interaction.error().display() : (*thread).error().display();
      write_line("queued run " + run.to_string() + " could not be loaded to start; retrying in " + delay.text() + ": " +
                 failure);
      co_await delay.sleep_and_grow();
      continue;
    }
    // The last argument says the run is already claimed, which `release` did before it named the
    // run.
    auto starting = start_held_action_interaction(start, std::move(**thread), std::move(*interaction), key, true);
    auto started = co_await std::move(starting);
    (void)started;
    co_return;
  }
}

asio::awaitable<void> settle_abandoned_node_preparation(RunStart start, NodeRunKey key, InteractionId run) {
  const auto executor = co_await asio::this_coro::executor;
  // Spawned first, the release polls the run's status on its own, so the loop below can fail and
  // retry without holding it back.
  release_node_run(start, executor, key, run, true);
  RetryDelay delay;
  for (;;) {
    auto inspected = co_await dispatch_inspect_abandoned(start, key, run);
    if (inspected) co_return;
    write_line("could not inspect an abandoned node preparation for Stop; retrying in " + delay.text() + ": " +
               inspected.error().display());
    co_await delay.sleep_and_grow();
  }
}

NodeArrival::NodeArrival(RunStart start, const asio::any_io_executor& executor, NodeRunKey key, InteractionId run,
                         Arrival arrival)
    : start_(std::move(start)),
      executor_(std::make_unique<asio::any_io_executor>(executor)),
      key_(key),
      run_(run),
      arrival_(arrival) {}

// Only one object may depart the run, so the source is disarmed, while an arrival that was already
// disarmed stays so in its new place.
NodeArrival::NodeArrival(NodeArrival&& other) noexcept
    : start_(std::move(other.start_)),
      executor_(std::move(other.executor_)),
      key_(other.key_),
      run_(other.run_),
      arrival_(other.arrival_),
      disarmed_(other.disarmed_) {
  other.disarmed_ = true;
}

NodeArrival::~NodeArrival() {
  if (disarmed_ || !executor_ || !start_.node_queue) return;
  // Spawning can throw, and an exception leaving a destructor would end the process.
  try {
    depart_node_run(start_, *executor_, key_, run_, arrival_);
  } catch (...) {
    // A context torn down refuses the task; the queue goes with it.
  }
}

// Each guard is armed as it is made, so if building the list throws, those already in it depart.
// With three runs and two arrivals, two guards are made and the third run has none.
std::vector<NodeArrival> join_all(const RunStart& start, const asio::any_io_executor& executor, NodeRunKey key,
                                  const std::vector<product::Interaction>& runs, const std::vector<Arrival>& arrivals) {
  std::vector<NodeArrival> joined;
  const std::size_t count = std::min(runs.size(), arrivals.size());
  joined.reserve(count);
  for (std::size_t i = 0; i < count; ++i) joined.emplace_back(start, executor, key, runs[i].id, arrivals[i]);
  return joined;
}

}  // namespace vostrek::app_server::runs
