#pragma once
// Moving a graph node from one run to the next. A run gives its node back
// by departing (as it arrived) or by releasing (it held the node); either
// returns at once and leaves the work to a detached task that retries,
// from 100 ms and doubling up to 30 s, until the queue takes the change.
// When the queue names a next run that waited durably, the same task
// starts it. Every task here holds nothing between its tries and is lost
// with the process (start-up pauses what was queued).
#include <cstdint>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/runs/actions/node_run_queue.h"
#include "app_server/runs/interaction_start.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// The run leaves its node as it arrived.
void depart_node_run(const RunStart& start, const boost::asio::any_io_executor& executor, NodeRunKey key,
                     product::InteractionId run, Arrival arrival);

// The holder gives one hold back; with `settled_check` only once its status
// is no longer active.
void release_node_run(const RunStart& start, const boost::asio::any_io_executor& executor, NodeRunKey key,
                      product::InteractionId run, bool settled_check);

// Starts a run the queue has just moved from "queued" to "submitted".
[[nodiscard]] async::Awaitable<void> start_dispatched_node_run(RunStart start, NodeRunKey key,
                                                               product::InteractionId run);

// When a node-run preparation was abandoned: the node goes back, then a
// stop requested before the run started is settled, unless the run is
// being prepared again or nothing was prepared on the graph server.
[[nodiscard]] async::Awaitable<void> settle_abandoned_node_preparation(RunStart start, NodeRunKey key,
                                                                       product::InteractionId run);

// A node's arrival kept by its caller: dropped while armed, the run
// departs. `disarm` hands the departure to another path.
class NodeArrival {
 public:
  NodeArrival(RunStart start, const boost::asio::any_io_executor& executor, NodeRunKey key, product::InteractionId run,
              Arrival arrival);
  NodeArrival(NodeArrival&&) noexcept;
  NodeArrival& operator=(NodeArrival&&) = delete;
  NodeArrival(const NodeArrival&) = delete;
  NodeArrival& operator=(const NodeArrival&) = delete;
  ~NodeArrival();

  const NodeRunKey& key() const noexcept { return key_; }
  product::InteractionId run() const noexcept { return run_; }
  Arrival arrival() const noexcept { return arrival_; }
  void disarm() noexcept { disarmed_ = true; }

 private:
  RunStart start_;
  std::unique_ptr<boost::asio::any_io_executor> executor_;
  NodeRunKey key_;
  product::InteractionId run_;
  Arrival arrival_;
  bool disarmed_ = false;
};

// One arrival per resumed run, the runs as `NodeRunQueue::arrive_all` was
// given them and the arrivals as it answered; a list without its pair
// ends at the shorter.
std::vector<NodeArrival> join_all(const RunStart& start, const boost::asio::any_io_executor& executor, NodeRunKey key,
                                  const std::vector<product::Interaction>& runs, const std::vector<Arrival>& arrivals);

}  // namespace vostrek::app_server::runs
