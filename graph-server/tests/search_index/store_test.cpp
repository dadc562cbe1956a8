// The engine store: jobs run on its one thread in order, deadlines are
// checked before anything is queued, closing runs what was queued, and
// statements that would change data are refused as queries.
#include "graph_server/search_index/store.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "graph_server/search_index/statements.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::search_index {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DodovadStore> open_memory_store() {
  auto store =
      DodovadStore::open(std::string(in_memory), StoreOptions{.buffer_pool_bytes = 64u << 20, .max_threads = 1});
  EXPECT_TRUE(store) << store.error().full();
  return store ? *store : nullptr;
}

template <class T>
T run(boost::asio::io_context& io, std::function<boost::asio::awaitable<T>()> body) {
  std::optional<T> out;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await body()); });
  io.run();
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

using Count = std::expected<std::int64_t, ChainedError>;

TEST(DodovadStore, RunsJobsOnItsOwnThreadAndRefusesAPastDeadlineWithoutQueueing) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::atomic<int> ran = 0;

  auto answered = run<Count>(io, [&]() -> boost::asio::awaitable<Count> {
    auto work = [&](lbug::main::Connection& connection) -> Count {
      ++ran;
      EXPECT_NE(std::this_thread::get_id(), caller);
      auto rows = rows_with(connection, "RETURN $x + 1", [] {
        EngineParameters p;
        p.emplace("x", std::make_unique<lbug::common::Value>(std::int64_t{41}));
        return p;
      }());
      if (!rows) return std::unexpected(rows.error());
      return rows->at(0).at(0).getValue<std::int64_t>();
    };
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
  });
  ASSERT_TRUE(answered) << answered.error().full();
  EXPECT_EQ(*answered, 42);

  auto late = run<Count>(io, [&]() -> boost::asio::awaitable<Count> {
    auto work = [&](lbug::main::Connection&) -> Count {
      ++ran;
      return 0;
    };
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() - 1ms);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "the Dodovad operation deadline expired");
  EXPECT_EQ(ran, 1);
}

TEST(DodovadStore, ClosingRunsEveryQueuedJobFirst) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  std::vector<int> order;
  std::mutex mutex;
  // The first job holds the worker until the others are queued.
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(store->submit([held](lbug::main::Connection*) { held.wait(); }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store->submit([&, i](lbug::main::Connection*) {
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  release.set_value();
  store.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DodovadStore, StatementsThatChangeDataAreNotQueries) {
  auto store = open_memory_store();
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  using Rows = std::expected<std::size_t, ChainedError>;
  struct Case {
    std::string statement;
    std::string error;  // empty: succeeds with no rows
  };
  const Case cases[] = {
      {"CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))",
       "query was not parsed read-only: CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))"},
      {"UNWIND [] AS x RETURN x", ""},
      {"RETURN nothing_here", "prepare RETURN nothing_here: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto outcome = run<Rows>(io, [&]() -> boost::asio::awaitable<Rows> {
      auto work = [&](lbug::main::Connection& connection) -> Rows {
        auto rows = rows_with(connection, c.statement, {});
        if (!rows) return std::unexpected(rows.error());
        return rows->size();
      };
      co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
    });
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(*outcome, 0u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().full().substr(0, c.error.size()), c.error);
    }
  }
  // The refused statement made nothing: the table can still be created.
  auto created = run<Rows>(io, [&]() -> boost::asio::awaitable<Rows> {
    auto work = [](lbug::main::Connection& connection) -> Rows {
      auto done = exec(connection, "CREATE NODE TABLE Item(id INT64, PRIMARY KEY(id))");
      if (!done) return std::unexpected(done.error());
      return 0;
    };
    co_return co_await store->run_until(std::move(work), std::chrono::steady_clock::now() + 2s);
  });
  EXPECT_TRUE(created) << created.error().full();
}

TEST(DodovadStore, ADatabaseThatCannotOpenNamesWhere) {
  vostrek::testing::TempDir dir("vostrek-dodovad");
  const auto blocker = dir / "file";
  std::ofstream(blocker) << "not a directory";
  const auto location = (blocker / "store").string();
  auto store = DodovadStore::open(location, StoreOptions{});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().brief(), "open Dodovad store at " + location);
  EXPECT_GT(store.error().full().size(), store.error().brief().size());
}

}  // namespace
}  // namespace vostrek::graph_server::search_index
