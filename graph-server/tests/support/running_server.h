#pragma once
// A graph server process started on a fresh database in a temporary folder,
// with the control token on standard input, up to its ready line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "raw_http.h"
#include "testing/temp_dir.h"

namespace vostrek::graph_server::testing {

inline constexpr std::string_view test_control_token = "control-token-0123456789abcdefghijklmnopqrstuv";

struct RunningServer {
  std::unique_ptr<vostrek::testing::TempDir> dir;
  std::unique_ptr<Process> process;
  std::string ready_line;
  std::uint16_t port = 0;

  // Starts with `--database <dir>/graph.sqlite3` and `extra` options, writes
  // the token line unless `--control-token` is among them, and waits for
  // the ready line (empty `ready_line` when none came).
  static RunningServer start(const std::vector<std::string>& extra = {});

  std::string database() const { return (dir->path / "graph.sqlite3").string(); }
  // One request with the given header lines on a new connection.
  std::optional<RawResponse> request(std::string_view method, std::string_view target,
                                     const std::vector<std::string>& header_lines = {},
                                     std::string_view body = {}) const;
};

}  // namespace vostrek::graph_server::testing
