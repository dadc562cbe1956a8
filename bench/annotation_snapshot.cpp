// POST /api/annotations/snapshot of the app server binary (with the
// read-only token, so sessions exist) for a session of 256 threads holding
// 4,000 annotations of 3 revisions each, one request at a time on one kept
// connection, beside its floor measured in the same run: fetch_annotations
// for the same threads in one read transaction, then the writing of the
// same array and its SHA-256, in process. Rounds of the two take turns so
// a drift of the machine reaches both; p50 and p99 of each are printed with
// their ratio (the target: p50 within 1.5x).
//
//   taskset -c 0-3 build/release/bench/annotation_snapshot --server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server/records/annotations/annotation.h"
#include "app_server/storage/sqlite/annotations.h"
#include "app_server_process.h"
#include "product_store_bench.h"
#include "support/json/record.h"
#include "support/text/digest.h"
#include "testing/process.h"
#include "testing/raw_http.h"

namespace {

namespace records = vostrek::app_server::annotations;
namespace stored = vostrek::app_server::storage::sqlite::annotations;
using Clock = std::chrono::steady_clock;
using app_bench::read_only_token;
using app_bench::write_token;
using product_bench::fail;
using product_bench::run;

// With 4,000 annotations dealt out in turn, threads 1 to 160 get 16 each and the other 96 get 15.
// Three revisions each make 12,000 revision rows.
constexpr int thread_count = 256;
constexpr int annotation_count = 4000;
constexpr int revisions_per_annotation = 3;
// Sent twice: in the body that registers the session, then in the cookie of each snapshot request.
// The two must match for the session to be found.
const std::string session_token = "bench-annotation-session-0123456789abcdefghij";

// Annotations spread over the threads in turn, each with a comment, a
// rating on some, a small navigation context and two references.
void fill(vostrek::sqlite::Session& tx) {
  for (int t = 1; t <= thread_count; ++t) {
    run(tx, "INSERT INTO threads(id,title,created_at,updated_at) VALUES(?1,?2,'1700000000000','1700000000000')", t,
        fmt::format("Thread {} under review", t));
    run(tx,
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) "
        "VALUES(?1,0,'root','1700000000000','accepted')",
        t);
  }
  for (int a = 1; a <= annotation_count; ++a) {
    // Ids start at 1, so the remainder is taken from a - 1: annotation 256 goes to thread 256 and
    // annotation 257 back to thread 1.
    const int t = (a - 1) % thread_count + 1;
    // One millisecond apart per annotation, so creation times rise with the id; the three
    // revisions of an annotation share its time.
    const std::string at = fmt::format("{}", 1'700'000'000'000 + a);
    run(tx, "INSERT INTO annotations(id,thread_id,anchor_json,created_at) VALUES(?1,?2,?3,?4)", a, t,
        fmt::format(R"({{"kind":"turn","interactionId":{}}})", a), at);
    for (int r = 1; r <= revisions_per_annotation; ++r) {
      // Revision 2 stores a null rating, while revisions 1 and 3 store 2 and 4, so both rated and
      // unrated rows are read.
      run(tx,
          "INSERT INTO annotation_revisions(annotation_id,revision,author_id,author_display_name,comment,rating,state,"
          "navigation_context_json,evidence_refs_json,created_at) VALUES(?1,?2,'reviewer-7','Reviewer Seven',?3,?4,"
          "'active',?5,'[\"turn:1\",\"node:2\"]',?6)",
          a, r, fmt::format("Revision {} of annotation {}: the layout reads well but the edge labels overlap.", r, a),
          r == 2 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(r + 1),
          fmt::format(R"({{"layerId":{},"scroll":{{"x":0.5,"y":0.25}},"zoom":1}})", a), at);
    }
  }
}

// The floor: every thread's annotations in one read transaction, then the
// same array written and digested.
std::size_t floor_once(boost::asio::io_context& io, const product_bench::SqliteProductStore& store) {
  using Snapshot = std::vector<records::ThreadAnnotationSnapshot>;
  // Two layers tell the outcomes apart: empty until the read has finished, then either the
  // snapshot or a storage error.
  std::optional<std::expected<Snapshot, product_bench::StorageError>> read;
  // The coroutine writes to locals by reference, which holds because io.run() below carries it to
  // its end before this function returns.
  auto work = [&]() -> boost::asio::awaitable<void> {
    // Runs wholly inside one transaction, so all 256 fetches see the same state of the database.
    // The first failing fetch ends the job, and no partial snapshot is returned.
    auto job = [](vostrek::sqlite::Session& tx) -> std::expected<Snapshot, product_bench::StorageError> {
      Snapshot out;
      for (int t = 1; t <= thread_count; ++t) {
        auto annotations = stored::fetch_annotations(tx, t);
        if (!annotations) return std::unexpected(std::move(annotations.error()));
        out.push_back({.thread_id = t, .annotations = std::move(*annotations)});
      }
      return out;
    };
    read = co_await store.read<Snapshot>(job);
  };
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  // An io_context that has run out of work stays stopped, so without the restart every call after
  // the first would return from run() at once with nothing read.
  io.restart();
  io.run();
  // fail must not return, since the next line dereferences both layers.
  if (!read || !*read) fail("floor", read ? read->error().display() : "no answer");
  const std::string array = vostrek::json::write_text(**read);
  const std::string digest = vostrek::text::sha256_digest("sha256:", array);
  // Counts the digest's text too, so the floor's printed bytes are a little more than the array
  // itself.
  return array.size() + digest.size();
}

// Gives [1,2,...,256]; the first id alone goes without a leading comma. The same text serves the
// registration and the snapshot request.
std::string thread_ids_json() {
  std::string out = "[";
  for (int t = 1; t <= thread_count; ++t) out += fmt::format("{}{}", t == 1 ? "" : ",", t);
  return out + "]";
}

// Writes the whole request by hand. Content-Length is the body's size in bytes, and with no
// Connection header HTTP/1.1 keeps the connection open for the next request.
std::string post(std::string_view path, std::string_view cookies, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      path, cookies, body.size(), body);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"POST /api/annotations/snapshot beside the floor of its reads, writing and digest"};
  std::string binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 40;
  app.add_option("--server", binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "samples of each kind per round");
  CLI11_PARSE(app, argc, argv);

  // The rows are in place before the server starts on the same folder. Declaration order also
  // matters at the end: the connection goes first, then the server, then the fixture.
  product_bench::BenchStore fixture("annotation-snapshot", [](vostrek::sqlite::Session& tx) { fill(tx); });
  boost::asio::io_context io;
  const app_bench::AppServer server(binary, fixture.folder, {.read_only = true});

  vostrek::testing::RawConnection connection(server.port);
  const std::string ids = thread_ids_json();
  // Registration takes the write token and must succeed before any snapshot, whose cookie names
  // this session. Success is a 204 without a body.
  connection.send(post("/api/internal/annotation-sessions", "vostrek_control=" + write_token,
                       fmt::format(R"({{"token":"{}","threadIds":{},"authorId":"bench","authorDisplayName":"Bench"}})",
                                   session_token, ids)));
  auto registered = connection.receive(std::chrono::seconds(20));
  if (!registered || registered->status != 204) fail("register", registered ? registered->body : "no answer");

  // Built once, outside the timed loops, so formatting the ids isn't charged to the route.
  const std::string request =
      post("/api/annotations/snapshot",
           fmt::format("vostrek_control={}; vostrek_annotation={}", read_only_token, session_token),
           fmt::format(R"({{"threadIds":{}}})", ids));
  std::size_t route_bytes = 0;
  std::size_t floor_bytes = 0;
  // One full round trip. The status is checked on every call, so a refused request can't slip in
  // as a fast sample.
  auto route_once = [&] {
    connection.send(request);
    auto answer = connection.receive(std::chrono::seconds(20));
    if (!answer || answer->status != 200) fail("snapshot", answer ? answer->body : "no answer");
    route_bytes = answer->body.size();
  };
  // Ten untimed turns of each, so that first-use costs such as cold caches stay out of the
  // samples.
  for (int i = 0; i < 10; ++i) {
    route_once();
    floor_bytes = floor_once(io, *fixture.store);
  }

  std::vector<double> route_samples;
  std::vector<double> floor_samples;
  // With the defaults, 5 rounds of 40 give 200 samples of each kind.
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      // The floor's time includes spawning the coroutine and running the io_context, as well as
      // the reads, writing and digest.
      const auto start = Clock::now();
      floor_bytes = floor_once(io, *fixture.store);
      floor_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      route_once();
      route_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  // Both sample lists are in microseconds, matching the units printed below.
  const auto route = app_bench::percentiles(route_samples);
  const auto floor = app_bench::percentiles(floor_samples);
  fmt::print("snapshot route  p50 {:9.1f} us  p99 {:9.1f} us  ({} bytes, {} samples)\n", route.p50_us, route.p99_us,
             route_bytes, route_samples.size());
  fmt::print("floor           p50 {:9.1f} us  p99 {:9.1f} us  ({} bytes, {} samples)\n", floor.p50_us, floor.p99_us,
             floor_bytes, floor_samples.size());
  // Route over floor, so 300 us against 200 us prints 1.50, and a value above 1 is what the server
  // adds to the bare work.
  fmt::print("ratio           p50 {:9.2f}     p99 {:9.2f}\n", route.p50_us / floor.p50_us, route.p99_us / floor.p99_us);
  return 0;
}
