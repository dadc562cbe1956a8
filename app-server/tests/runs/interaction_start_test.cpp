// The admission and start of a run over a real product file, for what
// happens before the graph server is asked.
#include "app_server/runs/interaction_start.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/runs/run_capacity.h"
#include "app_server/storage/sqlite/store.h"
#include "runs/capacity_fixture.h"
#include "testing/sql_rows.h"

namespace interaction_start_test {

namespace runs = vostrek::app_server::runs;
namespace product = vostrek::app_server::product;

// The tests work on runs that are settled by a pending stop or by the capacity queue. They compare
// three views of each result: the returned interaction, the stored row, and what the capacity
// holds or has waiting.
class InteractionStart : public run_capacity_fixture::CapacityTest {
 protected:
  // Fills in the product and the capacity and leaves the runtime unset, so these handles suit
  // paths that end before a graph server is needed.
  runs::RunStart start() {
    runs::RunStart handle;
    handle.road.product = std::make_shared<const product::ProductService>(*service);
    handle.capacity = std::make_shared<const runs::RunCapacity>(capacity);
    return handle;
  }
  product::Thread thread_record(std::int64_t id) {
    auto found = await(store->get_thread(id));
    EXPECT_TRUE(found && *found);
    return **found;
  }
  product::Interaction record(std::int64_t id) {
    auto found = await(product::get_interaction(*service, product::InteractionId{id}));
    EXPECT_TRUE(found) << found.error().display();
    return *found;
  }
  std::string row(std::int64_t id) {
    return vostrek::testing::rows(*connection,
                                  "SELECT completion_status||'|'||COALESCE(completion_error,'') "
                                  "FROM interactions WHERE id=" +
                                      std::to_string(id))[0];
  }
};

TEST_F(InteractionStart, ASubmittedRunWithAPendingStopIsStoppedBeforeItStartsWhetherOrNotASlotIsFree) {
  const auto thread_id = thread();
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "every slot taken" : "a slot free");
    std::vector<std::int64_t> holders;
    if (full) {
      // Sixteen admitted runs take every slot. Their sequence numbers 100 to 115 keep clear of the
      // tested messages, which use 1 and 2 in the same thread.
      for (std::int64_t at = 0; at < 16; ++at) holders.push_back(admitted_run(thread_id, 100 + at));
    }
    const auto id = interaction(thread_id, full ? 2 : 1, "submitted");
    // The stop is on record before the start is asked for, so the start has to look for it before
    // running or queueing the message.
    stop_request(id);
    auto answered = await(runs::admit_and_start_interaction(start(), thread_record(thread_id), record(id), true, true));
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(answered->completion_status, product::RunStatus::stopped);
    EXPECT_EQ(row(id), "stopped|Stopped before it started.");
    EXPECT_EQ(wait_rows(), 0);
    // Nothing is held for it: the sixteen holders are all there is.
    auto view = await(capacity.view());
    // With a free slot this expects 0 active runs, and with all taken 16. A slot kept for the
    // stopped run would show as one more.
    EXPECT_EQ(view.active, holders.size());
    EXPECT_TRUE(view.waiting.empty());
    for (const auto holder : holders) await(capacity.release(*service, product::InteractionId{holder}));
  }
}

TEST_F(InteractionStart, ARunThatAlreadyWaitsIsOnlyAcknowledgedAsQueuedForCapacity) {
  const auto thread_id = thread();
  for (std::int64_t at = 0; at < 16; ++at) admitted_run(thread_id, 100 + at);
  const auto id = interaction(thread_id, 1, "submitted");
  // All sixteen slots are taken, so this admission has to queue. It writes the wait row that the
  // start below must find and leave as it is.
  auto queued = await(capacity.admit(*service, product::InteractionId{id}));
  ASSERT_TRUE(queued && std::holds_alternative<runs::CapacityAdmission::Queued>(queued->outcome));
  auto answered = await(runs::admit_and_start_interaction(start(), thread_record(thread_id), record(id), true, true));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->completion_status, product::RunStatus::queued);
  EXPECT_TRUE(answered->capacity_wait);
  // Still one wait row and one waiting entry: asking again neither queues the run twice nor
  // changes its place to running.
  EXPECT_EQ(wait_rows(), 1);
  EXPECT_EQ(await(capacity.view()).waiting.size(), 1U);
}

}  // namespace interaction_start_test
