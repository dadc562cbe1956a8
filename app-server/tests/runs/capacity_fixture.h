#pragma once
// A run capacity over a product store on a fresh file, with plain SQL for
// the rows, an io_context for the coroutines and standard error sent to a
// file the test can read while the capacity writes its lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "app_server/product/service.h"
#include "app_server/runs/run_capacity.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace run_capacity_fixture {

namespace runs = vostrek::app_server::runs;
using vostrek::app_server::product::InteractionId;

// Points fd 2 at a file while it lives; `text()` reads what came so far.
class StderrFile {
 public:
  explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

class CapacityTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    if (HasFatalFailure()) return;
    service.emplace(*store, false);
  }

  // Runs `task` to its end on `io`, with every handler it left behind.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    auto whole = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    boost::asio::co_spawn(io, std::move(whole), [](std::exception_ptr fault) {
      if (fault) std::rethrow_exception(fault);
    });
    io.restart();
    io.run();
    return std::move(*out);
  }
  void await(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr fault) {
      if (fault) std::rethrow_exception(fault);
    });
    io.restart();
    io.run();
  }

  std::string status(std::int64_t id) {
    auto found = vostrek::testing::rows(*connection,
                                        "SELECT completion_status FROM interactions WHERE id=" + std::to_string(id));
    return found.empty() ? "gone" : found[0];
  }
  std::int64_t wait_rows() {
    return std::stoll(vostrek::testing::rows(*connection, "SELECT count(*) FROM run_capacity_waits")[0]);
  }
  void stop_request(std::int64_t id, std::string_view error = "NULL") {
    exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + std::to_string(id) + "," +
         std::string(error) + ")");
  }

  // A submitted run admitted to the capacity.
  std::int64_t admitted_run(std::int64_t thread_id, std::int64_t sequence) {
    const auto id = interaction(thread_id, sequence, "submitted");
    auto admitted = await(capacity.admit(*service, InteractionId{id}));
    EXPECT_TRUE(admitted && std::holds_alternative<runs::CapacityAdmission::Admitted>(admitted->outcome));
    return id;
  }

  boost::asio::io_context io;
  std::optional<vostrek::app_server::product::ProductService> service;
  runs::RunCapacity capacity;
};

}  // namespace run_capacity_fixture
