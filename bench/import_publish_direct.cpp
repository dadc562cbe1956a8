// The publish benchmark's file and its floor. `write` makes an export file
// of a header and --turns accepted turns (the export records' fixture, each
// turn's answer one layer of one node). `direct` sends the graph requests a
// publication of that file makes (begin, one request per turn, finalize)
// straight to the graph server through the app server's runtime client,
// every record mapped before the clock starts, and prints the seconds of the
// requests and of finalize alone.
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_import/import_mapping.h"
#include "app_server/runtime/graph/conversation_import_calls.h"
#include "app_server/runtime/runtime_client.h"
#include "conversation_export/validation/export_fixture.h"
#include "graph/model/imported.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace {

namespace asio = boost::asio;
namespace ce = vostrek::app_server::conversation_export;
namespace imports = vostrek::app_server::conversation_import;
namespace runtime = vostrek::app_server::runtime;
namespace graph = vostrek::graph;
using Clock = std::chrono::steady_clock;

// Writes an export file, or replays one as graph requests and times them. For a replay,
// requests_of() reads and maps the whole file, send_direct() sets up the client and one coroutine,
// and send_all() sends begin, the turns in file order and finalize, each awaited before the next
// goes out. So 300 turns make 302 requests, never two at once. Failures travel as text inside the
// results and end as a line on stderr and exit code 1; stdout carries only the two figures.
int write_file(const std::string& path, int turns) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& line : export_fixture::File::accepted(turns).lines()) out << line << '\n';
  // A stream that failed to open or to write stays failed, so one check after the loop covers the
  // lines before it.
  return out ? 0 : 1;
}

// All that send_all() needs, owned here, so that no parsing or mapping falls into the timed part.
struct Requests {
  graph::ImportedConversationStage stage;
  std::vector<graph::ImportedTurn> turns;
};

// The stage and turns as materialization builds them from the staged file.
std::expected<Requests, std::string> requests_of(const std::string& path, const std::string& import_id,
                                                 std::int64_t thread_id) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The records are variants: the header is alternative 0 and a turn is alternative 2.
  auto records = ce::read_export_file(bytes);
  if (!records) return std::unexpected(records.error().text());
  // A reference into `records`, so `records` must outlive its uses. The loop that moves the turns
  // out comes later and leaves the header alone.
  const auto& header = *std::get<0>(records->front());
  Requests requests{.stage = {.import_id = import_id,
                              .source_sha256 = vostrek::text::sha256_digest("sha256:", bytes),
                              .project_id = std::nullopt,
                              .thread_id = graph::ThreadId::unchecked(thread_id),
                              .created_at = header.exported_at,
                              .inert_invocations = {},
                              .standalone_inputs = {}},
                    .turns = {}};
  for (const auto& invocation : header.invocations) {
    // Written out as text and parsed again, because the stage holds nlohmann values and the
    // header's invocations are of another JSON type.
    requests.stage.inert_invocations.push_back(nlohmann::json::parse(vostrek::json::write_text(invocation)));
  }
  for (const auto& bound : header.bound_inputs)
    requests.stage.standalone_inputs.push_back(imports::import_action(bound));
  // Keeps the turns in file order and passes over the other kinds of record. Each turn is moved
  // into its mapping, so `records` is used up after this loop.
  for (auto& record : *records) {
    if (auto* turn = std::get_if<2>(&record)) requests.turns.push_back(imports::import_turn(std::move(**turn)));
  }
  return requests;
}

// The finalize time is part of the requests time, not added to it. A text in `failure` means the
// two numbers are not to be used.
struct Timing {
  double requests = 0;  // begin to the finalize answer
  double finalize = 0;
  std::string failure;
};

// Stops at the first request that fails and returns its text, with the seconds left at 0. Both
// arguments are references held across suspensions, so the caller keeps them alive until the
// io_context has run.
asio::awaitable<Timing> send_all(const runtime::RuntimeClient& client, const Requests& requests) {
  // Made once before the clock starts and passed to every request, so it is not renewed from turn
  // to turn.
  const auto bound = runtime::RuntimeDeadline::within(std::chrono::seconds(120));
  Timing timing;
  const auto began = Clock::now();
  auto beginning = runtime::begin_imported_conversation(client, requests.stage, bound);
  if (auto begun = co_await std::move(beginning); !begun) {
    timing.failure = "begin: " + begun.error().to_string();
    co_return timing;
  }
  for (const auto& turn : requests.turns) {
    auto staging = runtime::stage_imported_turn(client, requests.stage.import_id, turn, bound);
    // Awaited inside the loop, so a turn is sent only after the server has answered the one before
    // it.
    if (auto staged = co_await std::move(staging); !staged) {
      timing.failure = "turn " + turn.source_turn_id + ": " + staged.error().to_string();
      co_return timing;
    }
  }
  // Taken after the last turn's answer, so the second figure holds finalize and nothing of the
  // staging.
  const auto finalizing_at = Clock::now();
  auto finalizing = runtime::finalize_imported_conversation(client, requests.stage.import_id, bound);
  auto receipt = co_await std::move(finalizing);
  if (!receipt) {
    timing.failure = "finalize: " + receipt.error().to_string();
    co_return timing;
  }
  // An answer with another number of turns counts as a failure even though the request succeeded.
  // The times are still filled in, but send_direct() looks at the text first and does not print
  // them.
  if (receipt->turns.size() != requests.turns.size()) timing.failure = "finalize answered another turn count";
  const auto done = Clock::now();
  timing.requests = std::chrono::duration<double>(done - began).count();
  timing.finalize = std::chrono::duration<double>(done - finalizing_at).count();
  co_return timing;
}

// Does all its setup first, then runs one coroutine to its end on this thread. The import and
// thread ids go into the stage as given.
int send_direct(const std::string& path, std::uint16_t port, const std::string& token, const std::string& import_id,
                std::int64_t thread_id) {
  auto requests = requests_of(path, import_id, thread_id);
  // The comma operator prints the message and then yields 1 as the exit code; the returns below
  // use the same form.
  if (!requests) return std::fprintf(stderr, "%s\n", requests.error().c_str()), 1;
  auto graph_url = runtime::loopback_url(fmt::format("http://127.0.0.1:{}/", port), "graph");
  if (!graph_url) return std::fprintf(stderr, "%s\n", graph_url.error().to_string().c_str()), 1;
  runtime::RuntimeClient client;
  client.graph_url = *graph_url;
  client.graph_control_token = token;
  // Connections are reused, so the figure is not made up of a new TCP connection for each turn.
  client.http_client = std::make_shared<vostrek::http::Client>(vostrek::http::ClientOptions{.reuse_connections = true});
  asio::io_context io;
  Timing timing;
  // Carries an exception from the coroutine out of the io_context. Without it, a throw would leave
  // `timing` at its defaults and the program would print 0.000 0.000 as if it had succeeded.
  std::exception_ptr fault;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sending = send_all(client, *requests);
        timing = co_await std::move(sending);
      },
      [&](std::exception_ptr error) { fault = error; });
  io.run();
  if (fault) std::rethrow_exception(fault);
  if (!timing.failure.empty()) return std::fprintf(stderr, "%s\n", timing.failure.c_str()), 1;
  // Seconds for all requests first, then for finalize alone.
  std::printf("%.3f %.3f\n", timing.requests, timing.finalize);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("conversation import publish benchmark file and floor");
  // One variable serves the --path of both subcommands, which works because exactly one of them
  // has to be given.
  std::string path;
  int turns = 300;
  std::uint16_t port = 0;
  std::string token;
  std::string import_id;
  std::int64_t thread_id = 0;
  auto* write = app.add_subcommand("write");
  write->add_option("--path", path)->required();
  write->add_option("--turns", turns);
  auto* direct = app.add_subcommand("direct");
  direct->add_option("--path", path)->required();
  direct->add_option("--port", port, "graph server port on 127.0.0.1")->required();
  direct->add_option("--token", token, "graph control token")->required();
  direct->add_option("--import-id", import_id)->required();
  direct->add_option("--thread-id", thread_id)->required();
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);
  return write->parsed() ? write_file(path, turns) : send_direct(path, port, token, import_id, thread_id);
}
