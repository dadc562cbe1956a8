#pragma once
// The run road of both binaries (run_fixture::RunServer) with what the run
// control tests add: a graph server that writes root currents (so runs can
// be stopped), runs whose harness call is held until the test lets it go,
// rows written into the running server's product.sqlite3, and the app
// server's standard error read line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/run_fixture.h"
#include "testing/eventually.h"

namespace vostrek::app_server::control_world {

using Json = nlohmann::json;
using Rows = std::vector<std::string>;
using run_fixture::RunServer;
using run_fixture::RunServerOptions;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;
namespace harness_answers = vostrek::testing::harness_answers;
using namespace std::chrono_literals;

// This process's environment with `extra` ("NAME=value") added.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** at = ::environ; *at != nullptr; ++at) out.emplace_back(*at);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// "/sessions/{thread}/..." → thread.
inline std::int64_t session_thread(const SeenRequest& seen) {
  return std::stoll(seen.path.substr(10, seen.path.find('/', 10) - 10));
}

class ControlWorld {
 public:
  explicit ControlWorld(RunServerOptions options = {.stop_runs = true}) : world(std::move(options)) {
    // A quiet approval log for every run, and the held calls answered with
    // the agent's work once let go.
    world.harness.on(harness_routes::approval_events, [](const SeenRequest& seen) {
      return harness_answers::approval_snapshot("hs-" + std::to_string(session_thread(seen)), 0);
    });
    world.harness.reset(harness_routes::complete);
    world.harness.on_held(harness_routes::complete, [this, held = hold](const SeenRequest& seen) {
      while (held->load()) std::this_thread::sleep_for(5ms);
      return world.agent().answered(seen);
    });
  }
  ~ControlWorld() { hold->store(false); }

  bool ready() const { return world.server && world.selection; }

  std::optional<vostrek::testing::RawResponse> post(std::string_view target, std::string_view body = {},
                                                    const std::string& cookie = app_server::testing::write_cookie) {
    std::vector<std::string> headers = {cookie};
    if (!body.empty()) headers.push_back(app_server::testing::json_content);
    return world.server->request("POST", target, headers, body);
  }
  std::optional<vostrek::testing::RawResponse> get(std::string_view target) {
    return world.server->request("GET", target, {app_server::testing::write_cookie});
  }
  std::optional<vostrek::testing::RawResponse> stop(std::int64_t thread, std::int64_t id,
                                                    const std::string& cookie = app_server::testing::write_cookie) {
    return post("/api/threads/" + std::to_string(thread) + "/interactions/" + std::to_string(id) + "/stop", {}, cookie);
  }

  // A conversation of the project whose first message has been accepted.
  std::int64_t accepted_thread(std::string_view text = "draw the modules") {
    if (project_id == 0) project_id = world.project();
    const auto thread = world.thread(project_id, text);
    const auto first = world.first_message(thread);
    EXPECT_TRUE(world.settled(first, "accepted")) << world.status(first);
    return thread;
  }
  // A message sent to the thread whose harness call is now held: "running"
  // on its graph node.
  std::int64_t running_message(std::int64_t thread, std::string_view text = "and hold it") {
    hold->store(true);
    const auto before = world.harness.requests(harness_routes::complete).size();
    const auto id = world.send(thread, text);
    EXPECT_EQ(world.harness.wait_for(harness_routes::complete, before + 1, 30s).size(), before + 1);
    EXPECT_TRUE(world.settled(id, "running")) << world.status(id);
    return id;
  }
  void release() { hold->store(false); }

  // An interaction written beside the server's, at the thread's next
  // sequence; `columns` and `values` extend the row.
  std::int64_t row(std::int64_t thread, std::string_view status, std::string_view columns = "",
                   std::string_view values = "") {
    const auto next = world.file->rows("SELECT COALESCE(MAX(sequence),0)+1 FROM interactions WHERE thread_id=" +
                                       std::to_string(thread));
    std::string sql = "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status";
    if (!columns.empty()) sql += "," + std::string(columns);
    sql += ") VALUES (" + std::to_string(thread) + "," + next.at(0) + ",'written','1000','" + std::string(status) + "'";
    if (!values.empty()) sql += "," + std::string(values);
    sql += ")";
    world.file->exec(sql);
    return std::stoll(world.file->rows("SELECT MAX(id) FROM interactions").at(0));
  }
  std::int64_t node_of(std::int64_t id) {
    return std::stoll(world.file->rows("SELECT graph_node_id FROM interactions WHERE id=" + std::to_string(id)).at(0));
  }
  // "status|error" ("-" for none).
  std::string status_row(std::int64_t id) {
    const auto found = world.file->rows(
        "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM "
        "interactions WHERE id=" +
        std::to_string(id));
    return found.empty() ? "gone" : found[0];
  }
  bool becomes(std::int64_t id, std::string_view wanted, std::chrono::milliseconds limit = 30s) {
    return vostrek::testing::eventually([&] { return status_row(id) == wanted; }, limit);
  }
  std::vector<std::string> rows(const std::string& sql) { return world.file->rows(sql); }
  void exec(const std::string& sql) { world.file->exec(sql); }

  // Lines of the server's standard error until one holds `needle`; every
  // line read is kept in `lines`.
  bool stderr_line(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const auto& line : lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    while (std::chrono::steady_clock::now() < until) {
      auto line = world.server->process().read_stderr_line(500ms);
      if (!line) continue;
      lines.push_back(*line);
      if (line->find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Before the world: the harness's held calls look at it until the world
  // has stopped them.
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
  RunServer world;
  std::int64_t project_id = 0;
  std::vector<std::string> lines;
};

}  // namespace vostrek::app_server::control_world
