#pragma once
// The app server's one client of the graph server's control routes and of
// the harness service. Opened once at start-up, read-only after it, and
// cloned into every holder: a clone copies the URLs, tokens, bounds and
// flags and shares the HTTP client (and its connection pool) and the
// harness catalog.
//
//   auto client = co_await RuntimeClient::open(options...);
//   auto read = client->request({.path = "api/control/interactions/7/state"});
//   auto state = co_await std::move(read);
//
// Make the request task in its own statement: g++ 12 copies a braced
// endpoint written inside a `co_await` expression byte for byte, and its
// strings then point into the copy it destroyed.
//
// Every request carries "Authorization: Bearer <token>" and names the one
// status it expects: another status is `Remote` {status, body or null}, an
// unreadable body on the expected status `ResponseDecode`. Tokens never
// appear in an error's text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app_server/runtime/runtime_error.h"
#include "app_server/runtime/runtime_url.h"
#include "graph/model/current.h"
#include "support/async/awaitable_fwd.h"
#include "support/http/client.h"
#include "support/json/record.h"

namespace vostrek::async {
class BlockingPool;
}  // namespace vostrek::async

namespace vostrek::app_server::runtime {

struct HarnessCatalog;

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;
template <class T>
using RuntimeTask = async::Awaitable<std::expected<T, RuntimeError>>;

using RuntimeDuration = std::chrono::steady_clock::duration;

// The largest answer body a request reads: a few MiB for features, metadata
// and other control answers; the export file's bound for closures, layers,
// outputs and snapshots. A larger answer fails as `ResponseDecode` before it
// is held whole.
inline constexpr std::uint64_t runtime_answer_limit = std::uint64_t{8} << 20;
inline constexpr std::uint64_t runtime_graph_answer_limit = std::uint64_t{256} << 20;

// The peer a request goes to; its bearer is that peer's control token
// unless the endpoint names a capability.
enum class RuntimePeer { graph, harness };

// How often a request may be sent.
enum class RuntimeRetry {
  once,
  // The bounded retry: at most `RuntimeClient::retry_attempts` attempts;
  // Timeout, ResponseDecode and Http are tried again after attempt ×
  // `retry_pause`, anything else (and the last attempt's error) is the
  // answer. The peer must take the same body up to four times.
  idempotent,
};

// How long one attempt may take.
struct RuntimeDeadline {
  enum class Kind {
    none,         // as long as the peer takes
    request,      // `request_timeout`, the HTTP client's limit: its passing is `Http`
    limit,        // `duration`, the HTTP client's limit: its passing is `Http`
    within,       // `duration` from the attempt's start: its passing is `Timeout` with the phase
    per_attempt,  // `within` the client's `attempt_timeout`
  };
  Kind kind = Kind::request;
  RuntimeDuration duration{};

  static constexpr RuntimeDeadline none() { return {Kind::none, {}}; }
  static constexpr RuntimeDeadline request() { return {Kind::request, {}}; }
  static constexpr RuntimeDeadline limit(RuntimeDuration d) { return {Kind::limit, d}; }
  static constexpr RuntimeDeadline within(RuntimeDuration d) { return {Kind::within, d}; }
  static constexpr RuntimeDeadline per_attempt() { return {Kind::per_attempt, {}}; }
};

// One request of the runtime client, all it needs but its body.
struct RuntimeEndpoint {
  RuntimePeer peer = RuntimePeer::graph;
  std::string method = "GET";
  std::string path;            // resolved against the peer's base URL
  std::uint16_t status = 200;  // the one expected status; `runtime_any_success` takes any 2xx
  RuntimeRetry retry = RuntimeRetry::once;
  RuntimeDeadline deadline = RuntimeDeadline::request();
  std::string phase;  // names the call in a `Timeout`
  std::uint64_t answer_limit = runtime_answer_limit;
  // Sent as the bearer in place of the peer's control token.
  std::optional<std::string> capability = std::nullopt;
  // Appended to the resolved URL as it is: an encoded path segment (and its
  // query) that resolution would otherwise take apart.
  std::string suffix = {};
};

// A request body: compact JSON of a record written through its Shape
// (members in its table's order), or of a value passed through (members in
// name order at every depth). None: no body and no content type.
class RuntimeBody {
 public:
  RuntimeBody() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RuntimeBody>) RuntimeBody(const T& record)
      : text_(json::write_text(record)) {}  // NOLINT(google-explicit-constructor)

  const std::optional<std::string>& text() const noexcept { return text_; }
  std::optional<std::string> take() && noexcept { return std::move(text_); }

 private:
  std::optional<std::string> text_;
};

// Bounds of `open` beyond the client's own fields.
struct RuntimeOpenBounds {
  RuntimeDuration feature_timeout = std::chrono::seconds(5);  // each feature read
  // Where the catalog file is read; on the calling thread when none.
  async::BlockingPool* blocking = nullptr;
};

// The graph nodes whose completion the graph server answered for, so that
// a read sets a missing one up at most once in a process.
class KnownCompletions {
 public:
  bool contains(std::int64_t node) const {
    std::lock_guard lock(mutex_);
    return nodes_.contains(node);
  }
  void add(std::int64_t node) {
    std::lock_guard lock(mutex_);
    nodes_.insert(node);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::int64_t> nodes_;
};

struct RuntimeClient {
  RuntimeUrl graph_url;
  RuntimeUrl harness_url;
  std::string graph_control_token;
  std::string harness_control_token;
  RuntimeDuration request_timeout = std::chrono::seconds(5);
  std::shared_ptr<http::Client> http_client = std::make_shared<http::Client>();
  // The available and the unavailable configurations, by name.
  std::shared_ptr<const HarnessCatalog> catalog;
  graph::TemporalFeatureConfig temporal_features;
  bool personal_presentation_supported = false;
  bool interaction_graph_enabled = false;
  bool interaction_features_missing = false;
  std::shared_ptr<KnownCompletions> known_completions = std::make_shared<KnownCompletions>();
  // The bounded retry: the limit raced around each attempt, and the pause
  // unit (attempt × pause before the next attempt).
  RuntimeDuration attempt_timeout = std::chrono::seconds(5);
  RuntimeDuration retry_pause = std::chrono::milliseconds(25);
  // How long one wait for an invoked completion's provider may take: the
  // harness holds the request four fifths of it.
  RuntimeDuration harness_observation_window = std::chrono::seconds(30);

  static constexpr int retry_attempts = 4;

  // Equal tokens are refused before anything is read; then the catalog file,
  // the two URLs (graph first) and the graph server's feature reads.
  [[nodiscard]] static RuntimeTask<RuntimeClient> open(std::string graph_url, std::string harness_url,
                                                       std::string graph_control_token,
                                                       std::string harness_control_token, std::string catalog_path,
                                                       RuntimeOpenBounds bounds = RuntimeOpenBounds());

  // Paths resolved against the graph server's and the harness service's base
  // URLs.
  [[nodiscard]] RuntimeResult<RuntimeUrl> graph_endpoint(std::string_view path) const;
  [[nodiscard]] RuntimeResult<RuntimeUrl> harness_endpoint(std::string_view path) const;

  // The one request verb: the endpoint's method and path on its peer, with
  // the body when there is one, read by `response_json` against the
  // endpoint's status.
  //
  //   auto answer = co_await client.request(
  //       {.method = "POST", .path = "api/control/interactions", .retry = RuntimeRetry::idempotent,
  //        .deadline = RuntimeDeadline::per_attempt(), .phase = "graph interaction creation"},
  //       body);
  [[nodiscard]] RuntimeTask<nlohmann::json> request(RuntimeEndpoint endpoint, RuntimeBody body = RuntimeBody()) const;

  // What the endpoint's deadline leaves to the HTTP client's own limit;
  // none for `none`, and for the raced kinds, which set it per attempt.
  [[nodiscard]] std::optional<RuntimeDuration> http_limit(const RuntimeDeadline& deadline) const;
};

// Compact JSON text of a value, members in byte order of their names.
std::string compact_json(const nlohmann::json& value);

// An expected status that takes every success status (200 to 299).
inline constexpr std::uint16_t runtime_any_success = 0;

// The answer against its one expected status: the body's JSON value, or
// `ResponseDecode` for the expected status with a body that is not JSON, or
// `Remote` {status, body or null} for any other status.
[[nodiscard]] RuntimeResult<nlohmann::json> response_json(const http::ClientResponse& response,
                                                          std::uint16_t expected_status);

// An answer value read as a record under the app side's reading rules; a
// value that does not fit is `Json`.
template <class T>
[[nodiscard]] RuntimeResult<T> read_answer(const nlohmann::json& value) {
  auto record = json::read_value<T>(value, json::Profile::app);
  if (!record) return std::unexpected(RuntimeError::json(std::move(record.error())));
  return std::move(*record);
}

}  // namespace vostrek::app_server::runtime
