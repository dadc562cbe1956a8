#pragma once
// The app server's one client of the graph server's control routes and of
// the harness service. Opened once at start-up, read-only after it, and
// cloned into every holder: a clone copies the URLs, tokens, bounds and
// flags and shares the HTTP client (and its connection pool) and the
// harness catalog.
//
//   auto client = co_await RuntimeClient::open(options...);
//   auto state = co_await client->control_get("api/control/interactions/7/state");
//
// Every request carries "Authorization: Bearer <token>" and names the one
// status it expects: another status is `Remote` {status, body or null}, an
// unreadable body on the expected status `ResponseDecode`. Tokens never
// appear in an error's text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app_server/runtime/runtime_error.h"
#include "app_server/runtime/runtime_url.h"
#include "graph/model/current.h"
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
using RuntimeTask = boost::asio::awaitable<std::expected<T, RuntimeError>>;

using RuntimeDuration = std::chrono::steady_clock::duration;

// The largest answer body a request reads: a few MiB for features, metadata
// and other control answers; the export file's bound for closures, layers,
// outputs and snapshots. A larger answer fails as `ResponseDecode` before it
// is held whole.
inline constexpr std::uint64_t runtime_answer_limit = std::uint64_t{8} << 20;
inline constexpr std::uint64_t runtime_graph_answer_limit = std::uint64_t{256} << 20;

// One request as the request layer sends it.
struct RuntimeRequest {
  std::string method = "GET";
  RuntimeUrl url;
  std::string token;                       // sent as "Bearer <token>"
  std::optional<std::string> json_body;    // compact JSON text, sent as application/json
  std::optional<RuntimeDuration> timeout;  // the HTTP client's per-request limit
  std::uint64_t answer_limit = runtime_answer_limit;
};

// Bounds of `open` beyond the client's own fields.
struct RuntimeOpenBounds {
  RuntimeDuration feature_timeout = std::chrono::seconds(5);  // each feature read
  // Where the catalog file is read; on the calling thread when none.
  async::BlockingPool* blocking = nullptr;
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
  // The bounded retry: the limit raced around each attempt, and the pause
  // unit (attempt × pause before the next attempt).
  RuntimeDuration attempt_timeout = std::chrono::seconds(5);
  RuntimeDuration retry_pause = std::chrono::milliseconds(25);

  static constexpr int retry_attempts = 4;

  // Equal tokens are refused before anything is read; then the catalog file,
  // the two URLs (graph first) and the graph server's feature reads.
  [[nodiscard]] static RuntimeTask<RuntimeClient> open(std::string graph_url, std::string harness_url,
                                                       std::string graph_control_token,
                                                       std::string harness_control_token, std::string catalog_path,
                                                       RuntimeOpenBounds bounds = {});

  // Paths resolved against the graph server's and the harness service's base
  // URLs.
  [[nodiscard]] RuntimeResult<RuntimeUrl> graph_endpoint(std::string_view path) const;
  [[nodiscard]] RuntimeResult<RuntimeUrl> harness_endpoint(std::string_view path) const;

  // GET under the graph URL with the graph control token, `request_timeout`,
  // expecting 200.
  [[nodiscard]] RuntimeTask<nlohmann::json> control_get(std::string path,
                                                        std::uint64_t answer_limit = runtime_answer_limit) const;
  // DELETE "api/control/capabilities" with the body, as `control_get`.
  [[nodiscard]] RuntimeTask<nlohmann::json> delete_control(nlohmann::json body) const;
  // GET under the harness URL with the harness control token and the given
  // limit, expecting 200.
  [[nodiscard]] RuntimeTask<nlohmann::json> control_harness_get(std::string path, RuntimeDuration timeout) const;
  // POST under the graph URL with a graph capability token, `request_timeout`,
  // expecting 200.
  [[nodiscard]] RuntimeTask<nlohmann::json> graph_capability_post(
      std::string path, std::string capability_token, nlohmann::json body,
      std::uint64_t answer_limit = runtime_answer_limit) const;
  // POST without a limit of its own.
  [[nodiscard]] RuntimeTask<nlohmann::json> post(RuntimeUrl url, nlohmann::json body, std::string token,
                                                 std::uint16_t expected_status) const;
  // `post` raced against a deadline from its start: when the deadline passes
  // first the call is dropped and the result is `Timeout` with the phase.
  [[nodiscard]] RuntimeTask<nlohmann::json> post_within(RuntimeUrl url, nlohmann::json body, std::string token,
                                                        std::uint16_t expected_status, std::string phase,
                                                        RuntimeDuration deadline) const;
  // `post_within` under the bounded retry, `attempt_timeout` per attempt.
  // The peer must take the same body up to four times.
  [[nodiscard]] RuntimeTask<nlohmann::json> post_idempotent(RuntimeUrl url, std::string token, nlohmann::json body,
                                                            std::string phase, std::uint16_t expected_status) const;

  // Any request of the request layer's form, read by `response_json`.
  [[nodiscard]] RuntimeTask<nlohmann::json> send(RuntimeRequest request, std::uint16_t expected_status) const;

  // The bounded retry around any idempotent attempt: at most four attempts;
  // Timeout, ResponseDecode and Http are tried again after attempt ×
  // `retry_pause`; anything else, and the fourth attempt's error, is
  // returned. The attempt is given its number (1 to 4).
  using Attempt = std::function<RuntimeTask<nlohmann::json>(int attempt)>;
  [[nodiscard]] RuntimeTask<nlohmann::json> retry_idempotent(Attempt attempt) const;
};

// Compact JSON text of a value, members in byte order of their names.
std::string compact_json(const nlohmann::json& value);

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
