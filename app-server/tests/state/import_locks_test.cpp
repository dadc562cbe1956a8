// One lock per import id: holders of one id take turns in arrival order,
// other ids go meanwhile, and an id's entry goes with its last user.
#include "app_server/state/import_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/coroutines.h"

namespace import_locks_test {

using vostrek::app_server::state::ConversationImportLocks;
using vostrek::app_server::state::ImportLock;

TEST(ConversationImportLocks, OneIdTakesTurnsWhileOthersGo) {
  boost::asio::io_context io;
  ConversationImportLocks locks;
  std::vector<std::string> order;
  auto holder = [&](std::string id, std::string name, int hold_ms) -> boost::asio::awaitable<void> {
    auto locking = locks.lock(id);
    ImportLock held = co_await std::move(locking);
    order.push_back(name + " in");
    co_await vostrek::testing::sleep_for(std::chrono::milliseconds(hold_ms));
    order.push_back(name + " out");
  };
  vostrek::testing::spawn(io, [&]() { return holder("a", "first", 50); });
  vostrek::testing::spawn(io, [&]() { return holder("a", "second", 0); });
  vostrek::testing::spawn(io, [&]() { return holder("b", "other", 0); });
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"first in", "other in", "other out", "first out", "second in", "second out"}));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace import_locks_test
