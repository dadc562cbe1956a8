#pragma once
// Runs a restart left paused or interrupted, made in a running world (both
// binaries, the scripted harness): a thread whose first message was
// accepted, then rows written beside it as start-up leaves them, and the
// run-control routes called as the desktop calls them.
//
//   RestartWorld world;
//   const auto run = world.paused_run(2);
//   const auto answer = world.post("/api/threads/" + world.thread_text() + "/interactions/" + id(run) + "/resume");
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/run_fixture.h"
#include "testing/eventually.h"

namespace restart_fixture {

using vostrek::app_server::run_fixture::Json;
using Rows = std::vector<std::string>;
namespace harness_routes = vostrek::testing::harness_routes;

inline constexpr std::string_view paused_text = "Vostrek restarted before this run started. Resume starts it.";
inline constexpr std::string_view interrupted_text =
    "Vostrek restarted while this run was in progress. Resume runs it again.";

inline std::string id(std::int64_t value) { return std::to_string(value); }

struct Answer {
  unsigned status = 0;
  Json body;
};

class RestartWorld : public vostrek::app_server::run_fixture::RunServer {
 public:
  explicit RestartWorld(vostrek::app_server::run_fixture::RunServerOptions options = {})
      : RunServer(std::move(options)) {
    if (!server || !selection) return;
    project_id = project();
    thread_id = thread(project_id, "draw the modules");
    first = first_message(thread_id);
    EXPECT_TRUE(settled(first, "accepted")) << status(first);
  }

  std::string thread_text() const { return id(thread_id); }
  std::string run_path(std::int64_t run, std::string_view verb) const {
    return "/api/threads/" + thread_text() + "/interactions/" + id(run) + "/" + std::string(verb);
  }

  Answer post(std::string_view target, const std::optional<Json>& body = std::nullopt) {
    std::vector<std::string> headers = {vostrek::app_server::testing::write_cookie};
    if (body) headers.push_back(vostrek::app_server::testing::json_content);
    const auto answered = server->request("POST", target, headers, body ? body->dump() : "");
    EXPECT_TRUE(answered) << target;
    if (!answered) return {};
    return {static_cast<unsigned>(answered->status), Json::parse(answered->body, nullptr, false)};
  }

  // A message of the thread at `sequence` standing as start-up leaves it,
  // with the thread's model and harness; its id.
  std::int64_t paused_run(std::int64_t sequence, std::string_view status = "paused",
                          std::optional<std::int64_t> node = std::nullopt) {
    const std::string error(status == "interrupted" ? interrupted_text : paused_text);
    file->exec(
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,completion_error,"
        "model_family_id,model_provider_id,provider_model_id,harness_configuration_name) "
        "SELECT thread_id," +
        id(sequence) + ",'run " + id(sequence) + "','1000','" + std::string(status) + "','" + error +
        "',model_family_id,model_provider_id,provider_model_id,harness_configuration_name FROM interactions WHERE id=" +
        id(first));
    const auto run = std::stoll(file->rows("SELECT max(id) FROM interactions").at(0));
    if (node) {
      file->exec("INSERT INTO node_runs(result_interaction_id,thread_id,node_id) VALUES (" + id(run) + "," +
                 thread_text() + "," + id(*node) + ")");
    }
    return run;
  }

  std::string state(std::int64_t run) {
    const auto found = file->rows(
        "SELECT completion_status||'|'||COALESCE(completion_error,'-') FROM interactions "
        "WHERE id=" +
        id(run));
    return found.empty() ? "gone" : found[0];
  }
  std::size_t completes() { return harness.requests(harness_routes::complete).size(); }
  // The app server's standard error so far, waiting up to `limit` for `wanted`.
  std::string err_until(std::string_view wanted, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err.find(wanted) != std::string::npos) break;
      if (auto line = server->process().read_stderr_line(std::chrono::milliseconds(100))) err += *line + "\n";
    }
    return err;
  }

  std::int64_t project_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t first = 0;
  std::string err;
};

}  // namespace restart_fixture
