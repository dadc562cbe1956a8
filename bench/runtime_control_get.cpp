// The runtime client's control read of one interaction's metadata from the
// graph server, by many callers at once, beside support's bare HTTP client
// making the same requests (same URL, bearer and time-out; answers only
// checked for their status, never parsed): both with kept connections and
// with a connection per request. Modes take turns for several rounds in one
// run and each reports its median round, so a drift of the machine reaches
// all of them. Run by bench/runtime_control_get.sh.
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_server/runtime/runtime_client.h"
#include "support/http/client.h"

namespace {

namespace asio = boost::asio;
namespace runtime = vostrek::app_server::runtime;
namespace http = vostrek::http;
using Clock = std::chrono::steady_clock;

// Defaults for a run. Four modes of 5 rounds at 3 s each take about 60 s of measuring, plus
// whatever requests are still in flight when each round ends.
struct Settings {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t interaction = 1;
  unsigned callers = 16;
  unsigned threads = 2;
  double seconds = 3;
  unsigned rounds = 5;
};

// Figures of one round of one mode. The percentiles cover failed calls too, while the rate counts
// successes alone.
struct Round {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;
};

// One request of a mode: true when it got the answer it wanted.
using Call = std::function<asio::awaitable<bool>()>;

// Runs one mode for one round on its own io_context. Each caller is a coroutine that sends its
// next request only after the last was answered, so at most `callers` requests are in flight. The
// coroutines hold references to these locals, which is sound because the threads are joined before
// the function returns.
Round run_round(const Settings& settings, const Call& call) {
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::mutex mutex;
  std::vector<double> latencies;
  // Holds what a caller threw. That caller stops and its own samples are lost, the others go on to
  // the deadline, and a later fault replaces an earlier one.
  std::exception_ptr fault;
  const auto started = Clock::now();
  const auto deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  for (unsigned caller = 0; caller < settings.callers; ++caller) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Samples stay with the caller until its loop ends, so the shared mutex is taken once
          // per caller and not within the timed requests.
          std::vector<double> own;
          // The deadline is checked only before a request is sent; one already under way is
          // awaited and counted.
          while (Clock::now() < deadline) {
            const auto sent = Clock::now();
            auto calling = call();
            const bool ok = co_await std::move(calling);
            own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            // A failed call has already left its latency in `own`, which is why the rate below
            // subtracts the failures from the number of samples.
            if (!ok) ++failures;
          }
          std::lock_guard lock(mutex);
          latencies.insert(latencies.end(), own.begin(), own.end());
        },
        [&](std::exception_ptr error) {
          if (error) {
            std::lock_guard lock(mutex);
            fault = error;
          }
        });
  }
  std::vector<std::thread> threads;
  // Threads start after every caller has been spawned, since `run()` returns at once on a context
  // without work.
  for (unsigned i = 0; i < settings.threads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  if (fault) std::rethrow_exception(fault);
  // Measured after the join, so the rate divides by the time really taken. If the last answers
  // arrive at 3.2 s of a 3 s round, 3.2 is the divisor.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  Round round;
  round.failures = failures;
  round.per_second = static_cast<double>(latencies.size() - failures) / elapsed;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    round.p50_us = latencies[latencies.size() / 2];
    // With 200 samples the index is 198, the second largest; with 50 it is 49, the largest.
    round.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return round;
}

struct Mode {
  std::string name;
  Call call;
  std::vector<Round> rounds;

  // Picks a whole round by its rate, so the percentiles and failures shown come from that same
  // round and are not medians themselves. Five rounds give index 2, the middle one; four also give
  // index 2, the faster of the middle two.
  Round median() const {
    std::vector<Round> sorted = rounds;
    std::sort(sorted.begin(), sorted.end(), [](const Round& a, const Round& b) { return a.per_second < b.per_second; });
    return sorted[sorted.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"runtime client control reads against the bare HTTP client"};
  app.add_option("--port", settings.port, "graph server port on 127.0.0.1")->required();
  app.add_option("--token", settings.token, "graph control token")->required();
  app.add_option("--interaction", settings.interaction, "interaction whose metadata is read");
  app.add_option("--callers", settings.callers, "concurrent callers");
  app.add_option("--threads", settings.threads, "event loop threads");
  app.add_option("--seconds", settings.seconds, "length of one round of one mode");
  app.add_option("--rounds", settings.rounds, "rounds of every mode, taken in turn");
  CLI11_PARSE(app, argc, argv);

  // The slash belongs to the base and not to the path, because the bare request joins the two
  // directly.
  const std::string base = fmt::format("http://127.0.0.1:{}/", settings.port);
  const std::string path = fmt::format("api/control/interactions/{}", settings.interaction);
  auto graph_url = runtime::loopback_url(base, "graph");
  if (!graph_url) {
    std::fprintf(stderr, "bad graph URL: %s\n", graph_url.error().to_string().c_str());
    return 2;
  }

  // Each call makes a new HTTP client, so the two control_get modes share none with each other or
  // with the bare modes.
  const auto runtime_client = [&](bool reuse) {
    runtime::RuntimeClient client;
    client.graph_url = *graph_url;
    client.graph_control_token = settings.token;
    client.http_client = std::make_shared<http::Client>(http::ClientOptions{.reuse_connections = reuse});
    return client;
  };
  const auto bare_request = [&] {
    auto request = http::ClientRequest::to("GET", base + path);
    request->headers.emplace_back("Authorization", "Bearer " + settings.token);
    request->timeout = std::chrono::seconds(5);
    return *std::move(request);
  };
  const auto bare = [&](bool reuse) -> Call {
    auto client = std::make_shared<http::Client>(http::ClientOptions{.reuse_connections = reuse});
    // The request is built once, outside the timing. The coroutine reads these captures through
    // the closure, so the `Call` kept in its `Mode` must outlive every request.
    return [client, request = bare_request()]() -> asio::awaitable<bool> {
      auto sending = client->send(request);
      const auto answer = co_await std::move(sending);
      co_return answer && answer->status == 200;
    };
  };
  const auto control_get = [&](bool reuse) -> Call {
    return [client = runtime_client(reuse), path]() -> asio::awaitable<bool> {
      auto reading = client.request({.path = path});
      const auto answer = co_await std::move(reading);
      co_return answer.has_value() && answer->is_object();
    };
  };

  // The order matters: the first read below and the closing ratios pick modes by index.
  std::vector<Mode> modes;
  modes.push_back({"bare client, kept connections", bare(true), {}});
  modes.push_back({"control_get, kept connections", control_get(true), {}});
  modes.push_back({"bare client, a connection per request", bare(false), {}});
  modes.push_back({"control_get, a connection per request", control_get(false), {}});

  // One read first, so a missing interaction or a wrong token shows at once.
  {
    asio::io_context io;
    bool ok = false;
    // The exception is not looked at: a throwing call delivers a default `answer` of false, so it
    // ends in the same message and exit code 1.
    asio::co_spawn(io, modes[1].call(), [&](std::exception_ptr, bool answer) { ok = answer; });
    io.run();
    if (!ok) {
      std::fprintf(stderr, "GET /%s did not answer 200 with a JSON object\n", path.c_str());
      return 1;
    }
  }

  for (unsigned round = 0; round < settings.rounds; ++round) {
    for (auto& mode : modes) mode.rounds.push_back(run_round(settings, mode.call));
  }

  fmt::print("GET /{}: {} callers, {} threads, {} rounds of {} s each, medians\n", path, settings.callers,
             settings.threads, settings.rounds, settings.seconds);
  for (const auto& mode : modes) {
    const Round median = mode.median();
    fmt::print("  {:<40} {:>9.0f} requests/s  p50 {:>7.0f} us  p99 {:>7.0f} us  failures {}\n", mode.name,
               median.per_second, median.p50_us, median.p99_us, median.failures);
  }
  // Ratios compare median rates by position in `modes`. Rates of 9000 for mode 1 and 10000 for
  // mode 0 print 0.900, meaning control_get reaches 90% of the bare client's throughput.
  const auto rate = [&](std::size_t i) { return modes[i].median().per_second; };
  fmt::print("control_get / bare client, kept connections: {:.3f}\n", rate(1) / rate(0));
  fmt::print("control_get / bare client, a connection per request: {:.3f}\n", rate(3) / rate(2));
  fmt::print("kept connections / a connection per request, bare client: {:.3f}\n", rate(0) / rate(2));
  return 0;
}
