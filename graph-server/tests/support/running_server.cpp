/*
 * Launches the server binary on a database in a new temporary folder and turns its ready line into
 * a port, which request then uses for one fresh connection per call.
 */
#include "running_server.h"

#include <algorithm>

namespace vostrek::graph_server::testing {

RunningServer RunningServer::start(const std::vector<std::string>& extra) {
  RunningServer out;
  // database() reads dir->path, so the folder has to be set before the arguments are built.
  out.dir = std::make_unique<vostrek::testing::TempDir>("vostrek-graph-server");
  std::vector<std::string> args = {"--database", out.database()};
  args.insert(args.end(), extra.begin(), extra.end());
  out.process = std::make_unique<Process>(graph_server_binary(), args);
  if (std::find(extra.begin(), extra.end(), "--control-token") == extra.end()) {
    out.process->write_stdin(std::string(test_control_token) + "\n");
  }
  // When no line comes within 60 seconds, start still returns without throwing and port stays 0.
  if (auto line = out.process->read_stdout_line(60s)) {
    out.ready_line = *line;
    out.port = port_of_ready_line(*line);
  }
  return out;
}

std::optional<RawResponse> RunningServer::request(std::string_view method, std::string_view target,
                                                  const std::vector<std::string>& header_lines,
                                                  std::string_view body) const {
  return send_request(port, request_text(method, target, header_lines, body));
}

}  // namespace vostrek::graph_server::testing
