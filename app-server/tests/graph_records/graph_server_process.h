#pragma once
// The graph server binary the tests start (testing/programs.h), started as
// the desktop host starts it beside the app server: a fresh database in a
// temporary folder, the control token on standard input, an ephemeral port
// on 127.0.0.1, and requests sent to it with the control token or a graph
// token.
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/clean_end.h"
#include "testing/process.h"
#include "testing/programs.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

#ifndef VOSTREK_GRAPH_SERVER_BINARY
#define VOSTREK_GRAPH_SERVER_BINARY ""
#endif

namespace vostrek::app_server::testing {

inline constexpr std::string_view graph_control_token = "graph-control-token-0123456789abcdefghijklmn";

inline std::string graph_server_binary() {
  return vostrek::testing::program_path(vostrek::testing::graph_server_variable, VOSTREK_GRAPH_SERVER_BINARY);
}

class GraphServerProcess {
 public:
  // Started with `options` after the database; `port()` stays 0 when no
  // ready line came.
  explicit GraphServerProcess(const std::vector<std::string>& options)
      : dir_(std::make_unique<vostrek::testing::TempDir>("vostrek-graph-records")) {
    start(dir_->path / "graph.sqlite3", options);
  }
  // The same over `database`, which outlives the process: a store the test
  // keeps for a later start, or a copy of one.
  GraphServerProcess(const std::filesystem::path& database, const std::vector<std::string>& options) {
    start(database, options);
  }
  ~GraphServerProcess() {
    if (process_) vostrek::testing::expect_clean_end(*process_, "vostrek-graph-server");
  }
  GraphServerProcess(const GraphServerProcess&) = delete;
  GraphServerProcess& operator=(const GraphServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string standard_error() { return process_->read_stderr_to_end(std::chrono::seconds(1)); }

  // One request on a new connection with `token` as bearer.
  std::optional<vostrek::testing::RawResponse> call(std::string_view method, std::string_view target,
                                                    std::string_view token, std::string_view body = {}) const {
    std::vector<std::string> headers = {"Authorization: Bearer " + std::string(token)};
    if (!body.empty()) headers.emplace_back("Content-Type: application/json");
    return vostrek::testing::send_request(port_, vostrek::testing::request_text(method, target, headers, body));
  }
  std::optional<vostrek::testing::RawResponse> control(std::string_view method, std::string_view target,
                                                       std::string_view body = {}) const {
    return call(method, target, graph_control_token, body);
  }

 private:
  void start(const std::filesystem::path& database, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--database", database.string()};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<vostrek::testing::Process>(graph_server_binary(), args);
    process_->write_stdin(std::string(graph_control_token) + "\n");
    if (auto line = process_->read_stdout_line(std::chrono::seconds(60))) {
      port_ = vostrek::testing::port_of_ready_line(*line);
    }
  }

  std::unique_ptr<vostrek::testing::TempDir> dir_;
  std::unique_ptr<vostrek::testing::Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace vostrek::app_server::testing
