// How the thread reads show a running child provider: the working list,
// the detail and the archive's answer raise a thread's archive guard, the
// archive list keeps the stored flag, and an agent's child invocation shows
// its provider running, in the detail and in the application state.
#include "app_server/product/threads/thread_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/product/service.h"
#include "app_server/product/threads/application_state.h"
#include "storage/sqlite/product_rows.h"
#include "testing/coroutines.h"

namespace product_threads_thread_reads_test {

namespace product = vostrek::app_server::product;

// The operation runs on a private io_context, so io.run() returns only once its work is done, and
// the captured references stay valid until then. The optional lets T be a type without a default
// constructor; it must be filled before the last line dereferences it.
template <class T>
T thread_reads_run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

class ThreadReadsProviders : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    // The base fixture supplies the store that the service is built from, so its set-up has to
    // come first.
    ProductRowsTest::SetUp();
    service.emplace(*store, false);
  }
  void TearDown() override {
    // The service goes before the base fixture takes down the store it was built from.
    service.reset();
    ProductRowsTest::TearDown();
  }

  // Every thread in `threads` and every interaction in `children` runs a
  // child provider.
  static product::ChildProviderChecks running(std::set<std::int64_t> threads, std::set<std::int64_t> children) {
    // Both callbacks copy their set, so the returned checks stay usable after the arguments are
    // gone. Threads are asked for by thread id, child providers by the id of the invocation's
    // result interaction.
    return {.in_thread = [threads](product::ThreadId id) { return threads.contains(id); },
            .running = [children](product::InteractionId id) { return children.contains(id.value); }};
  }

  std::optional<product::ProductService> service;
};

TEST_F(ThreadReadsProviders, ARunningChildProviderRaisesTheGuardOfAWorkingThreadOnly) {
  const auto working = thread("working");
  interaction(working, 0, "accepted");
  const auto quiet = thread("quiet");
  interaction(quiet, 0, "accepted");
  const auto archived = thread("archived");
  interaction(archived, 0, "accepted");
  // Writing the column directly archives the thread without going through set_thread_archived,
  // which is tested further down.
  exec("UPDATE threads SET archived_at='2025-01-01T00:00:00.000Z' WHERE id=" + std::to_string(archived));
  // The archived thread is in the set as well, so the lowered flag in the archive list below
  // cannot be explained by an idle registry.
  const auto providers = running({working, archived}, {});

  auto listed = thread_reads_run(product::list_threads(*service, false, providers));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2U);
  // Of the two listed threads only the working one is in the set, so the comparison expects true
  // for it and false for the quiet one.
  for (const auto& thread : *listed) EXPECT_EQ(thread.archive_blocked, thread.id == working) << thread.id;
  auto archive = thread_reads_run(product::list_threads(*service, true, providers));
  ASSERT_TRUE(archive) << archive.error().display();
  ASSERT_EQ(archive->size(), 1U);
  EXPECT_FALSE(archive->front().archive_blocked);

  auto detail = thread_reads_run(product::thread_detail(*service, nullptr, working, providers));
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_TRUE(detail->thread.archive_blocked);
  auto other = thread_reads_run(product::thread_detail(*service, nullptr, quiet, providers));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_FALSE(other->thread.archive_blocked);

  // Unarchiving answers the thread with its guard raised while one runs.
  auto unarchived = thread_reads_run(product::set_thread_archived(*service, archived, false, providers));
  ASSERT_TRUE(unarchived) << unarchived.error().display();
  EXPECT_TRUE(unarchived->archive_blocked);
  EXPECT_FALSE(unarchived->archived_at.has_value());
}

TEST_F(ThreadReadsProviders, AnAgentsChildShowsItsProviderRunningAndAUsersInvocationNever) {
  const auto id = thread("invoked");
  const auto source = interaction(id, 0, "accepted");
  const auto agent_result = interaction(id, 1, "running");
  const auto user_result = interaction(id, 2, "running");
  // Both rows share one source interaction and differ in their last column: agent_invoked is 1 for
  // action 1 and 0 for action 2.
  exec(
      "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,agent_invoked) "
      "VALUES (" +
      std::to_string(source) + ",1," + std::to_string(agent_result) + ",'1000',1),(" + std::to_string(source) + ",2," +
      std::to_string(user_result) + ",'1000',0)");
  // Both result interactions are reported as running, so the differing provider_running flags
  // below can only come from agent_invoked.
  auto detail =
      thread_reads_run(product::thread_detail(*service, nullptr, id, running({}, {agent_result, user_result})));
  ASSERT_TRUE(detail) << detail.error().display();
  ASSERT_EQ(detail->action_invocations.size(), 2U);
  EXPECT_TRUE(detail->action_invocations[0].provider_running);
  EXPECT_FALSE(detail->action_invocations[1].provider_running);
  EXPECT_EQ(detail->action_invocations[1].reusable, std::optional<bool>(false));
  EXPECT_TRUE(detail->invocation_inventory_available);

  // The application state asks the same registry for the selected thread's
  // invocations, and for each listed thread's archive guard (a quiet one,
  // whose stored flag is down).
  const auto quiet = thread("quiet");
  interaction(quiet, 0, "accepted");
  const auto state_of = [&](std::set<std::int64_t> threads, std::set<std::int64_t> children) {
    return thread_reads_run(product::compose_application_state(
        *service, nullptr, product::ApplicationStateQuery{.thread_id = id}, false, running(threads, children)));
  };
  // A thread missing from the list gives an empty optional, which equals neither true nor false,
  // so the comparisons below also prove that the quiet thread is listed.
  const auto guard = [quiet](const product::ApplicationStateResponse& answer) {
    for (const auto& view : answer.threads) {
      if (view.thread.id == quiet) return std::optional<bool>(view.thread.archive_blocked);
    }
    return std::optional<bool>();
  };
  auto state = state_of({quiet}, {agent_result});
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_EQ(state->action_invocations.size(), 2U);
  EXPECT_TRUE(state->action_invocations[0].provider_running);
  EXPECT_FALSE(state->action_invocations[1].provider_running);
  EXPECT_EQ(guard(*state), std::optional<bool>(true));
  // The stored rows are unchanged and only the registry is empty now, so both flags falling shows
  // that they are computed for each read and not kept from the one before.
  auto idle = state_of({}, {});
  ASSERT_TRUE(idle) << idle.error().display();
  ASSERT_EQ(idle->action_invocations.size(), 2U);
  EXPECT_FALSE(idle->action_invocations[0].provider_running);
  EXPECT_EQ(guard(*idle), std::optional<bool>(false));
}

}  // namespace product_threads_thread_reads_test
