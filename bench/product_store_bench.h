#pragma once
// What the product store's benchmarks share: a store opened on a fresh file
// in a temporary folder and filled once, the floor that reads every column
// of a statement's rows, and one awaited call as a route would make it.
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sqlite3.h>
#include <unistd.h>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"

namespace product_bench {

using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;

[[noreturn]] inline void fail(std::string_view what, const std::string& text) {
  fmt::print(stderr, "{}: {}\n", what, text);
  std::exit(1);
}

template <class... Params>
void run(vostrek::sqlite::Session& session, std::string_view sql, const Params&... params) {
  auto done = session.execute(sql, params...);
  if (!done) fail(sql, done.error().text());
}

// A store on product.sqlite3 in a folder of its own (removed at the end),
// filled by `fill(transaction)` in one write transaction.
struct BenchStore {
  std::filesystem::path folder;
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
  std::optional<SqliteProductStore> store;

  template <class Fill>
  BenchStore(std::string_view name, Fill fill) {
    folder = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto opened = SqliteProductStore::open(folder / "product.sqlite3", {.blocking = blocking});
    if (!opened) fail("open", opened.error().display());
    store.emplace(std::move(*opened));
    auto tx = store->pool().begin_write_sync();
    if (!tx) fail("begin", tx.error().text());
    fill(*tx);
    if (auto committed = tx->commit(); !committed) fail("commit", committed.error().text());
  }
  ~BenchStore() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
};

// Steps `statement` to its end reading every column as its stored type, and
// adds what it read to `values` (integers, text lengths), so that nothing is
// optimised away. The floor every read is measured against.
inline std::expected<void, StorageError> add_row_values(vostrek::sqlite::Statement& statement, std::int64_t& values) {
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return {};
    for (int c = 0; c < (*row)->column_count(); ++c) {
      switch (sqlite3_column_type(statement.handle(), c)) {
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER: {
          auto number = (*row)->get<std::int64_t>(c);
          if (!number) return std::unexpected(StorageError::database(std::move(number.error())));
          values += *number;
          break;
        }
        default: {
          auto text = (*row)->get<std::string>(c);
          if (!text) return std::unexpected(StorageError::database(std::move(text.error())));
          values += static_cast<std::int64_t>(text->size());
        }
      }
    }
  }
}

// One awaited call on a fresh run of the io_context, as a route would await it.
template <class T, class Make>
std::expected<T, StorageError> await_one(boost::asio::io_context& io, Make make) {
  std::optional<std::expected<T, StorageError>> out;
  auto work = [&]() -> boost::asio::awaitable<void> { out = co_await make(); };
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  io.restart();
  io.run();
  if (!out) fail("await", "no answer");
  return std::move(*out);
}

}  // namespace product_bench
