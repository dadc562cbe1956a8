#include "app_server/startup/server.h"

#include <boost/asio/awaitable.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app_server/startup/opening.h"
#include "app_server/state/api_state.h"
#include "support/async/blocking_pool.h"
#include "support/async/first_of.h"
#include "support/http/server.h"
#include "telemetry/fault_hook.h"

namespace vostrek::app_server::startup {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

std::unexpected<StartupError> failure(std::string_view context, const std::string& cause) {
  return std::unexpected(StartupError(cause).context(context));
}

// Like `mkdir -p`, each directory it makes readable by this user only:
// the product database and the workspaces hold the user's work.
std::expected<void, std::string> create_private_directories(const fs::path& path) {
  if (path.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(built.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

bool is_existing_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// All five runtime options, none, or a refusal.
std::expected<std::optional<VostrekRuntimeConfig>, StartupError> runtime_config(const Arguments& arguments) {
  const int given = int(arguments.graph_url.has_value()) + int(arguments.harness_url.has_value()) +
                    int(arguments.graph_control_token.has_value()) + int(arguments.harness_control_token.has_value()) +
                    int(arguments.harness_configurations.has_value());
  if (given == 0) return std::nullopt;
  if (given != 5) return std::unexpected(StartupError("Pellinorvaste runtime arguments must be supplied together"));
  return VostrekRuntimeConfig{
      .graph_url = *arguments.graph_url,
      .harness_url = *arguments.harness_url,
      .graph_control_token = *arguments.graph_control_token,
      .harness_control_token = *arguments.harness_control_token,
      .harness_configurations = *arguments.harness_configurations,
      .default_harness_configuration = arguments.default_harness_configuration,
      .workspaces_dir = arguments.data_dir / "workspaces",
      .allow_harness_override = arguments.allow_harness_override,
      .eval_mode = arguments.eval_mode,
  };
}

// One write of the whole line; a closed standard output is a fatal fault.
void write_ready_line(std::FILE* out, std::uint16_t port) {
  const auto line = fmt::format(R"({{"cookieName":"vostrek_control","origin":"http://127.0.0.1:{}","ready":true}})"
                                "\n",
                                port);
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    throw std::system_error(errno, std::generic_category(), "write the ready line");
  }
}

// Completes on a signal of `signals` (SIGTERM and SIGINT, installed just
// before the ready line), on the parent connection signal (one sent before
// it started included), or when the signal wait is cancelled.
asio::awaitable<void> shutdown_signal(std::shared_ptr<asio::signal_set> signals, StopReceiver stop) {
  // Whichever comes first; a cancelled signal wait (serving ended) counts too.
  auto signal = signals->async_wait(asio::as_tuple(asio::use_awaitable));
  auto received = stop.received();
  auto race = async::first_of(std::move(signal), std::move(received));
  co_await std::move(race);
}

}  // namespace

asio::awaitable<std::expected<void, StartupError>> run(Arguments arguments, ControlTokens tokens, StopReceiver stop,
                                                       std::FILE* ready_out) {
  if (arguments.host != "127.0.0.1") {
    co_return std::unexpected(StartupError("Vostrek app server only binds to 127.0.0.1"));
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), arguments.port);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) co_return failure("bind Vostrek app server", ec.message());
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) {
    co_return failure("bind Vostrek app server", ec.message());
  }
  if (acceptor.bind(endpoint, ec); ec) co_return failure("bind Vostrek app server", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    co_return failure("bind Vostrek app server", ec.message());
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(StartupError(ec.message()));
  std::string origin = fmt::format("http://127.0.0.1:{}", local.port());

  if (auto created = create_private_directories(arguments.data_dir); !created) {
    co_return failure("create product data directory", created.error());
  }
  if (!is_existing_directory(arguments.web_dir)) {
    co_return std::unexpected(StartupError("web directory does not exist: " + arguments.web_dir.string()));
  }
  const fs::path database_path = arguments.data_dir / "product.sqlite3";
  auto runtime = runtime_config(arguments);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));

  VostrekAppServerConfig config{
      .database_path = database_path,
      .web_dir = arguments.web_dir,
      .permission_catalog = arguments.permission_catalog,
      .desktop_control_token = std::move(tokens.desktop),
      .read_only_control_token = std::move(tokens.read_only),
      .producer_desktop_version = std::move(arguments.producer_desktop_version),
      .producer_build_commit = std::move(arguments.producer_build_commit),
      .producer_platform = std::move(arguments.producer_platform),
      .producer_architecture = std::move(arguments.producer_architecture),
      .runtime = std::move(*runtime),
      .origin = std::move(origin),
      .allow_conversation_import = arguments.allow_conversation_import,
  };
  async::BlockingPool pool(2);
  auto opened = co_await VostrekAppServer::open(std::move(config), pool);
  if (!opened) co_return std::unexpected(std::move(opened.error()).context("open Vostrek app server"));

  http::ServerOptions options;
  // An answer nobody reads is cut after the same two minutes as an upload
  // that sends nothing, and gives back what it holds (an export's place).
  options.write_stall = state::upload_silence_limit;
  // A fault ends its connection only; the hook still writes and records it.
  options.on_handler_fault = [](std::exception_ptr fault) { telemetry::notify_fault(fault); };
  auto server = std::make_shared<http::Server>(executor, std::move(acceptor), opened->router(), std::move(options));

  // The handlers go in before the ready line, so a host that has read it
  // and sends SIGTERM gets a graceful end, never a kill. A stop sent during
  // start-up waits in the channel and takes effect now.
  auto signals = std::make_shared<asio::signal_set>(executor);
  signals->add(SIGTERM, ec);
  if (ec) throw std::system_error(ec, "install SIGTERM handler");
  signals->add(SIGINT);
  auto watcher = [](std::shared_ptr<asio::signal_set> signals, StopReceiver stop,
                    std::shared_ptr<http::Server> server) -> asio::awaitable<void> {
    co_await shutdown_signal(std::move(signals), std::move(stop));
    server->shutdown();
  };
  auto watch = watcher(signals, std::move(stop), server);
  asio::co_spawn(executor, std::move(watch), asio::detached);
  write_ready_line(ready_out, local.port());

  const auto served = co_await server->serve();
  signals->cancel();
  if (served) co_return failure("serve Vostrek app server", served.message());
  co_return std::expected<void, StartupError>{};
}

}  // namespace vostrek::app_server::startup
