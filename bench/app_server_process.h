#pragma once
// What the benchmarks that start the app server binary share: the binary
// started over a data folder as the desktop host starts it (a web folder
// and a permission catalog beside the data, the tokens on standard input,
// an ephemeral port), the graph server binary started likewise, the graph
// server behind a forwarder that records a road's graph requests for its
// floor, runtime clients opened on either, and the percentiles of a run's
// samples.
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/runtime/runtime_client.h"
#include "product_store_bench.h"
#include "testing/failure_forwarder.h"
#include "testing/process.h"
#include "testing/raw_http.h"

namespace app_bench {

inline const std::string write_token = "bench-write-token-0123456789abcdefghijklmnop";
inline const std::string read_only_token = "bench-read-token-0123456789abcdefghijklmnopq";
inline const std::string graph_token = "bench-graph-control-token-0123456789abcdefghij";

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) product_bench::fail("write", path.string());
}

// All three profiles enabled, "ask" the default.
inline constexpr std::string_view permission_catalog =
    R"({"schemaVersion":1,"profiles":[{"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},)"
    R"({"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},)"
    R"({"id":"full","label":"Full","authority":"unrestricted","reviewer":"none"}],)"
    R"("enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"})";

struct AppServerOptions {
  // Hands the read-only token after the write token, so sessions exist.
  bool read_only = false;
  // After the required options: the runtime options, for instance.
  std::vector<std::string> extra;
};

// The app server over `data` (its product.sqlite3 may be filled already),
// ready once constructed; ends the run when it does not start.
struct AppServer {
  std::filesystem::path folder;
  std::optional<vostrek::testing::Process> process;
  std::uint16_t port = 0;

  AppServer(const std::string& binary, const std::filesystem::path& data, const AppServerOptions& options = {})
      : folder(data / "host") {
    std::filesystem::create_directories(folder / "web");
    write_text(folder / "web" / "index.html", "<!doctype html>");
    write_text(folder / "permissions.json", permission_catalog);
    std::vector<std::string> args = {"--data-dir",
                                     data.string(),
                                     "--web-dir",
                                     (folder / "web").string(),
                                     "--permission-catalog",
                                     (folder / "permissions.json").string(),
                                     "--producer-desktop-version",
                                     "bench",
                                     "--producer-build-commit",
                                     "bench",
                                     "--producer-platform",
                                     "linux",
                                     "--producer-architecture",
                                     "x86_64"};
    if (options.read_only) args.emplace_back("--read-only-control-token-stdin");
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    process.emplace(binary, args);
    process->write_stdin(write_token + "\n" + (options.read_only ? read_only_token + "\n" : std::string()));
    auto line = process->read_stdout_line(std::chrono::seconds(60));
    if (!line) product_bench::fail("start", process->read_stderr_to_end(std::chrono::seconds(1)));
    port = vostrek::testing::port_of_ready_line(*line);
  }
};

// The graph server on a database at `database` with `options` after it,
// the control token `graph_token` on its standard input; stopped with
// SIGTERM at the end.
struct GraphServer {
  std::optional<vostrek::testing::Process> process;
  std::uint16_t port = 0;

  GraphServer(const std::string& binary, const std::filesystem::path& database,
              const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"--database", database.string()};
    args.insert(args.end(), options.begin(), options.end());
    process.emplace(binary, args);
    process->write_stdin(graph_token + "\n");
    auto line = process->read_stdout_line(std::chrono::seconds(60));
    if (!line) product_bench::fail("graph server", process->read_stderr_to_end(std::chrono::seconds(1)));
    port = vostrek::testing::port_of_ready_line(*line);
  }
  ~GraphServer() {
    if (process && process->running()) {
      process->send_signal(SIGTERM);
      process->wait();
    }
  }
  GraphServer(const GraphServer&) = delete;
  GraphServer& operator=(const GraphServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// The runtime options of an app server (or a runtime client) pointed at
// the graph server on `graph_port` and a harness service on
// `harness_port`, with the configuration catalog at `catalog`.
inline const std::string harness_token = "bench-harness-control-token-0123456789abcd";

inline std::vector<std::string> runtime_args(std::uint16_t graph_port, std::uint16_t harness_port,
                                             const std::filesystem::path& catalog) {
  return {"--graph-url",
          fmt::format("http://127.0.0.1:{}/", graph_port),
          "--harness-url",
          fmt::format("http://127.0.0.1:{}/", harness_port),
          "--graph-control-token",
          graph_token,
          "--harness-control-token",
          harness_token,
          "--harness-configurations",
          catalog.string()};
}

// One configuration, "codex-basic" (implementation "codex"), binding the
// "ask" and "full" profiles.
inline constexpr std::string_view harness_catalog =
    R"({"schemaVersion":1,"configurations":[{"configuration":{"schemaVersion":1,"name":"codex-basic",)"
    R"("implementation":"codex","implementationVersion":1,"permissionBindings":{"ask":{},"full":{}},)"
    R"("settings":{}},"digest":"sha256:codex-basic"}],"unavailableConfigurations":[]})";

// The catalog above written as `folder`/harness-configurations.json; its path.
inline std::filesystem::path write_harness_catalog(const std::filesystem::path& folder) {
  auto path = folder / "harness-configurations.json";
  write_text(path, harness_catalog);
  return path;
}

// `operation` run to its end on `io`, which the bench's own thread runs.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  std::optional<T> out;
  auto work = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(operation)); };
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  io.restart();
  io.run();
  if (!out) product_bench::fail("await", "no answer");
  return std::move(*out);
}

// A runtime client of the graph server on `port` (the harness service a
// closed port), with the configuration catalog at `catalog`.
inline vostrek::app_server::runtime::RuntimeClient open_client(boost::asio::io_context& io, std::uint16_t port,
                                                               const std::filesystem::path& catalog) {
  auto opened = run_on(io, vostrek::app_server::runtime::RuntimeClient::open(fmt::format("http://127.0.0.1:{}/", port),
                                                                             "http://127.0.0.1:9/", graph_token,
                                                                             harness_token, catalog.string()));
  if (!opened) product_bench::fail("runtime", opened.error().debug_string());
  return std::move(*opened);
}

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

// The requests `forwarder` logged from `mark` on.
inline std::vector<RecordedRequest> recorded_since(const vostrek::testing::FailureForwarder& forwarder,
                                                   std::size_t mark) {
  std::vector<RecordedRequest> out;
  const auto seen = forwarder.requests();
  for (std::size_t i = mark; i < seen.size(); ++i) {
    const auto& request = seen[i].request;
    out.push_back(
        {request.method, request.query.empty() ? request.path : request.path + "?" + request.query, request.body});
  }
  return out;
}

// The graph server (as GraphServer starts it) with a forwarder in front of
// it that logs every request: a road sent once through the forwarder tells
// its graph requests, which replayed directly are the road's floor.
struct RecordedGraph {
  GraphServer graph;
  vostrek::testing::FailureForwarder forwarder;

  RecordedGraph(const std::string& binary, const std::filesystem::path& database,
                const std::vector<std::string>& options = {})
      : graph(binary, database, options), forwarder(graph.port) {}

  std::uint16_t port() const { return graph.port; }
  std::uint16_t recording_port() const { return forwarder.port(); }
  // Where the requests sent from now on begin.
  std::size_t mark() const { return forwarder.requests().size(); }
  std::vector<RecordedRequest> since(std::size_t mark) const { return recorded_since(forwarder, mark); }
};

// One request with a body on a kept connection.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view headers,
                                std::string_view body = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}{}Content-Length: {}\r\n\r\n{}", method, target, headers,
                     body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
}

// The requests in order on the kept connection, each with the graph
// control token; a request without an answer within `limit` (or, with
// `require_ok`, with another status than 200) ends the run.
inline void replay(vostrek::testing::RawConnection& connection, const std::vector<RecordedRequest>& requests,
                   bool require_ok = true, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (const RecordedRequest& request : requests) {
    connection.send(
        request_text(request.method, request.target, "Authorization: Bearer " + graph_token + "\r\n", request.body));
    auto answer = connection.receive(limit);
    if (!answer || (require_ok && answer->status != 200)) {
      product_bench::fail(request.target, answer ? answer->body : "no answer");
    }
  }
}

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

inline Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::ranges::sort(samples);
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// Microseconds since `start`.
inline double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The two lines and the ratio every measured road prints beside its floor.
inline void print_pair(std::string_view road_name, const std::vector<double>& road, const std::vector<double>& floor,
                       std::string_view note = {}) {
  const auto measured = percentiles(road);
  const auto base = percentiles(floor);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  ({} samples{})\n", road_name, measured.p50_us, measured.p99_us,
             road.size(), note);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  ({} samples)\n", "  floor", base.p50_us, base.p99_us,
             floor.size());
  fmt::print("{:<28} p50 {:9.2f}     p99 {:9.2f}\n", "  ratio", measured.p50_us / base.p50_us,
             measured.p99_us / base.p99_us);
}

}  // namespace app_bench
