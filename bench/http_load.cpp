// Closed-loop HTTP/1.1 load generator: N keep-alive connections, each sending
// the next request as soon as the previous answer is read. Prints requests
// per second and latency percentiles. Used by bench/http_bench.sh.
//
// With --numbered, every "{n}" in the body becomes the request's own number
// (0, 1, 2, ... across all connections), for requests that must differ.
// With --record FILE, the body of every answer below 400 is written to
// FILE, one line each, once the run ends.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Sends one prepared request again and again from coroutines on an io_context that several threads
// run. main() builds the bytes once and hands them to every drive(), which has a socket and a
// Tally of its own, so the connections share for writing only two atomics: the request number and
// the error count. Latencies are kept for requests sent after the warm-up. The tallies are merged
// and sorted once all the threads have been joined, which is why they need no lock.
struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string method = "GET";
  std::string target = "/health";
  std::vector<std::string> headers;
  std::string body;
  unsigned connections = 64;
  double seconds = 10;
  double warmup = 1;
  unsigned threads = 2;
  bool numbered = false;
  // Where the body of every answer below 400 goes, one line each.
  std::string record;
};

// The request's bytes: the head up to its headers, then Content-Length and
// the body, where a numbered body has its "{n}" replaced.
struct RequestBytes {
  std::string head;
  std::string body;
  bool numbered = false;
  // Mutable so that make() can count through the const reference the connections hold. The atomic
  // also makes the struct impossible to copy, so all of them draw from this one counter.
  mutable std::atomic<std::uint64_t> next{0};
  // The complete request for a run without numbering, sent as it is with nothing built per
  // request.
  std::string fixed;

  std::string make() const {
    std::string text = body;
    // Relaxed order is enough: the numbers have to be distinct, but they order no other memory.
    const std::string number = std::to_string(next.fetch_add(1, std::memory_order_relaxed));
    // The search goes on behind the digits just inserted. Each "{n}" in one body gets the same
    // number.
    for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + number.size())) {
      text.replace(at, 3, number);
    }
    // The length is taken after the replacement, since the number may be shorter or longer than
    // the three bytes of "{n}": request 7 shrinks the body by two bytes for each place, request
    // 12345 grows it by two.
    return head + fmt::format("Content-Length: {}\r\n\r\n", text.size()) + text;
  }
};

// One connection's results. Only its own drive() writes here, and main() reads it after the run.
struct Tally {
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t failures = 0;
  std::vector<std::string> answers;
};

// Runs one connection until the end time or until the server closes it. A failed connect, write or
// read throws out of the coroutine and is counted by the completion handler in main(); what the
// tally held by then still counts. The references must outlive the io_context's run.
asio::awaitable<void> drive(const Settings& settings, const RequestBytes& request, Clock::time_point start,
                            Clock::time_point end, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const tcp::endpoint server(asio::ip::make_address(settings.host), settings.port);
  co_await socket.async_connect(server, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  // Kept across the loop because a read may take in bytes past the end of one response, and the
  // next read must find them.
  beast::flat_buffer buffer;
  // Checked only before sending, so a request already under way at the end time is still finished
  // and counted.
  while (Clock::now() < end) {
    std::string made;
    if (request.numbered) made = request.make();
    // Binds to one string or the other without a copy. `made` lives in the loop body, so the bytes
    // stay valid while the write is suspended.
    const std::string& request_bytes = request.numbered ? made : request.fixed;
    const auto sent = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request_bytes), asio::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(socket, buffer, response, asio::use_awaitable);
    const auto done = Clock::now();
    // Failures and recorded answers count from the first request on, warm-up included; a failed
    // answer's latency is kept like any other.
    if (response.result_int() >= 400) {
      ++tally.failures;
    } else if (!settings.record.empty()) {
      tally.answers.push_back(std::move(response.body()));
    }
    if (sent >= start) {
      tally.latencies_us.push_back(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(done - sent).count()));
    }
    if (!response.keep_alive()) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"HTTP keep-alive load generator"};
  app.add_option("--host", settings.host);
  app.add_option("--port", settings.port)->required();
  app.add_option("--method", settings.method);
  app.add_option("--target", settings.target);
  app.add_option("--header", settings.headers);
  app.add_option("--body", settings.body);
  app.add_option("--connections", settings.connections);
  app.add_option("--seconds", settings.seconds);
  app.add_option("--warmup", settings.warmup);
  app.add_option("--threads", settings.threads);
  app.add_flag("--numbered", settings.numbered);
  app.add_option("--record", settings.record);
  CLI11_PARSE(app, argc, argv);

  RequestBytes request_bytes;
  std::string& request = request_bytes.fixed;
  request =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n", settings.method, settings.target, settings.host, settings.port);
  for (const auto& header : settings.headers) request += header + "\r\n";
  // The head is copied here, before Content-Length is added, because make() writes its own length
  // for each body.
  request_bytes.head = request;
  request_bytes.body = settings.body;
  request_bytes.numbered = settings.numbered;
  // A GET without a body carries no length; any other method does, so an empty POST says
  // Content-Length: 0.
  if (!settings.body.empty() || settings.method != "GET") {
    request += fmt::format("Content-Length: {}\r\n", settings.body.size());
  }
  request += "\r\n" + settings.body;

  asio::io_context io(static_cast<int>(settings.threads));
  // The warm-up starts before the sockets connect, so the time to connect falls into it.
  const auto start =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.warmup));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  // Sized once and not grown afterwards, as each coroutine holds a reference to its element.
  std::vector<Tally> tallies(settings.connections);
  std::atomic<unsigned> errors = 0;
  for (unsigned i = 0; i < settings.connections; ++i) {
    asio::co_spawn(io, drive(settings, request_bytes, start, end, tallies[i]), [&](std::exception_ptr error) {
      if (error) ++errors;
    });
  }
  std::vector<std::thread> threads;
  // Starts at 1 because the main thread runs the io_context too. The coroutines are spawned first,
  // since run() returns at once when there is no work.
  for (unsigned i = 1; i < settings.threads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : threads) thread.join();

  std::vector<std::uint32_t> all;
  std::uint64_t failures = 0;
  for (auto& tally : tallies) {
    all.insert(all.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    failures += tally.failures;
  }
  std::sort(all.begin(), all.end());
  if (!settings.record.empty()) {
    std::ofstream out(settings.record);
    // Answers come out grouped by connection, not in the order they arrived.
    for (const auto& tally : tallies) {
      for (const auto& answer : tally.answers) out << answer << '\n';
    }
  }
  auto percentile = [&](double p) -> double {
    if (all.empty()) return 0;
    // The index is cut to the last element, and microseconds become milliseconds: of 1000 samples
    // p50 is all[500], and 1500 there prints as 1.500.
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  fmt::print("requests/s {:.0f}  p50 {:.3f} ms  p99 {:.3f} ms  answers>=400 {}  connection errors {}\n",
             static_cast<double>(all.size()) / settings.seconds, percentile(0.50), percentile(0.99), failures,
             errors.load());
  return errors.load() == 0 ? 0 : 1;
}
