/*
 * Exercises two in-memory registries: one maps an interaction to the thread it runs in, the other
 * keeps an observation channel per completion that a caller can hold on until something newer
 * arrives. The hold tests start the wait as a coroutine on a pool, then publish or drop the
 * supervising guard from the test thread and read the outcome through a future. True means an
 * observation past the given revision or an ended lifecycle; false means the channel went away or
 * the bound ran out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app_server/runs/children/completion_observations.h"
#include "app_server/runs/children/running_child_providers.h"

namespace child_registries_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::runs::CompletionObservations;
using vostrek::app_server::runs::ObservedRevision;
using vostrek::app_server::runs::RunningChildProviders;
using vostrek::graph::CompletionLifecycle;

// How long a woken hold may take to answer; far below the hold's own bound.
constexpr auto observation_wake_bound = 50ms;

// The future lets the test thread act while the hold is still pending. Pool and registry are taken
// by reference, so both must outlive the hold.
std::future<bool> registries_hold(asio::thread_pool& pool, const CompletionObservations& observations,
                                  std::int64_t completion, std::uint64_t revision) {
  return asio::co_spawn(pool, observations.hold(completion, revision), asio::use_future);
}

TEST(RunningChildProviders, EntriesAreKeyedByInteractionAndScannedByThread) {
  const RunningChildProviders providers;
  EXPECT_FALSE(providers.in_thread(4));
  providers.insert(InteractionId{10}, 5);
  EXPECT_FALSE(providers.in_thread(4));
  const RunningChildProviders shared = providers;  // a copy shares the map
  // Inserting key 10 again replaces its thread, so the entry moves from 5 to 4 and a scan for 5
  // finds nothing.
  shared.insert(InteractionId{10}, 4);
  EXPECT_TRUE(providers.in_thread(4));
  EXPECT_FALSE(providers.in_thread(5));
  EXPECT_TRUE(providers.contains(InteractionId{10}));
  providers.remove(InteractionId{10});
  EXPECT_FALSE(shared.contains(InteractionId{10}));
  EXPECT_FALSE(shared.in_thread(4));
  providers.remove(InteractionId{10});  // absent: no error
}

TEST(CompletionObservations, AHoldAnswersAtOnceForAnObservationAlreadyPast) {
  asio::thread_pool pool(2);
  const CompletionObservations observations(30s);
  observations.publish(3, 9, CompletionLifecycle::active);  // before supervise: creates the channel
  auto guard = observations.supervise(3);                   // keeps its value
  ASSERT_TRUE(observations.subscribe(3));
  EXPECT_EQ(observations.subscribe(3)->borrow(), (ObservedRevision{9, CompletionLifecycle::active}));
  // Revision 9 is already past 7, so no further publish is needed. The 10s wait stays under the
  // 30s bound, so a hold that merely slept it out would fail here.
  auto past = registries_hold(pool, observations, 3, 7);
  ASSERT_EQ(past.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(past.get());
}

TEST(CompletionObservations, AHoldWakesOnANewerRevisionOrAnEndedLifecycle) {
  struct Case {
    const char* name;
    std::uint64_t revision;
    CompletionLifecycle lifecycle;
  };
  // Each case changes one thing against revision 7: 8 is newer while still active, and 7 again is
  // not newer but carries a stopped lifecycle, which must wake the hold by itself.
  for (const Case& c : {Case{"newer revision", 8, CompletionLifecycle::active},
                        Case{"same revision, stopped", 7, CompletionLifecycle::stopped}}) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(2);
    const CompletionObservations observations(30s);
    auto guard = observations.supervise(11);
    observations.publish(11, 7, CompletionLifecycle::active);
    auto holding = registries_hold(pool, observations, 11, 7);
    EXPECT_EQ(holding.wait_for(30ms), std::future_status::timeout);  // revision 7 is not past 7
    observations.publish(11, c.revision, c.lifecycle);
    ASSERT_EQ(holding.wait_for(observation_wake_bound), std::future_status::ready);
    EXPECT_TRUE(holding.get());
  }
}

TEST(CompletionObservations, AHoldEndsFalseAtTheGuardsDropOrItsBound) {
  asio::thread_pool pool(2);
  const CompletionObservations observations(30s);
  // Optional, so the guard can be dropped while the hold is still waiting.
  std::optional guard(observations.supervise(21));
  auto holding = registries_hold(pool, observations, 21, 0);
  EXPECT_EQ(holding.wait_for(30ms), std::future_status::timeout);
  guard.reset();
  ASSERT_EQ(holding.wait_for(observation_wake_bound), std::future_status::ready);
  EXPECT_FALSE(holding.get());
  EXPECT_FALSE(observations.subscribe(21));

  // Without a channel the hold sleeps out its bound.
  const CompletionObservations short_bound(40ms);
  EXPECT_FALSE(short_bound.subscribe(22));
  auto unobserved = registries_hold(pool, short_bound, 22, 0);
  ASSERT_EQ(unobserved.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(unobserved.get());
  // With a channel that never moves, likewise.
  auto quiet_guard = short_bound.supervise(23);
  // Nothing is published for 23, so a fresh channel must not count as past revision 0.
  auto quiet = registries_hold(pool, short_bound, 23, 0);
  ASSERT_EQ(quiet.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(quiet.get());
}

}  // namespace child_registries_test
