#include "app_server/runtime/runtime_client.h"

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/runtime/harness/harness_catalog.h"
#include "support/async/blocking_pool.h"
#include "support/async/co_try.h"
#include "support/json/compact.h"

namespace vostrek::app_server::runtime {

namespace {

using RuntimeAnswer = std::expected<http::ClientResponse, http::ClientError>;

// One request as it goes to the HTTP client.
struct RuntimeRequest {
  std::string method = "GET";
  RuntimeUrl url;
  std::string token;                       // sent as "Bearer <token>"
  std::optional<std::string> json_body;    // compact JSON text, sent as application/json
  std::optional<RuntimeDuration> timeout;  // the HTTP client's per-request limit
  std::uint64_t answer_limit = runtime_answer_limit;
};

// Visible bytes, spaces and tabs (and bytes above ASCII), as a header value
// may hold; a control byte would split or end the header.
bool runtime_client_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// The resolved URL as the HTTP client takes it: an http URL's parts are
// already split and in normal form; any other goes through the client's own
// reading, which refuses it.
std::expected<http::ClientRequest, http::ClientError> runtime_client_target(std::string method, const RuntimeUrl& url) {
  if (url.scheme != "http" || url.host.empty()) return http::ClientRequest::to(std::move(method), url.text);
  http::ClientRequest out;
  out.method = std::move(method);
  out.host = url.host;
  out.port = url.port.value_or(80);
  out.target = url.target;
  return out;
}

// The request is taken apart: its body moves into the HTTP request.
std::expected<http::ClientRequest, RuntimeError> runtime_client_request(RuntimeRequest&& request) {
  if (!runtime_client_header_value(request.token)) {
    // Said before anything is sent; the token itself is never shown.
    return std::unexpected(RuntimeError::http(
        http::ClientError{http::ClientError::Kind::protocol, "the bearer token is not a valid header value", {}}));
  }
  auto out = runtime_client_target(std::move(request.method), request.url);
  if (!out) {
    if (out.error().kind == http::ClientError::Kind::url)
      return std::unexpected(RuntimeError::url(out.error().message));
    return std::unexpected(RuntimeError::http(std::move(out.error())));
  }
  out->headers.reserve(2);
  std::string bearer;
  bearer.reserve(7 + request.token.size());
  bearer.append("Bearer ").append(request.token);
  out->headers.emplace_back("Authorization", std::move(bearer));
  if (request.json_body) {
    out->headers.emplace_back("Content-Type", "application/json");
    out->body = std::move(*request.json_body);
  }
  out->timeout = request.timeout;
  out->body_limit = request.answer_limit;
  return std::move(*out);
}

// A failure after the answer's head had arrived is an unreadable body: a
// decoding failure on the expected status, a Remote without body otherwise.
RuntimeResult<nlohmann::json> runtime_client_read(RuntimeAnswer answer, std::uint16_t expected_status) {
  if (answer) return response_json(*answer, expected_status);
  http::ClientError& failure = answer.error();
  if (failure.status) {
    if (*failure.status == expected_status) {
      std::string text = failure.message;
      return std::unexpected(RuntimeError::response_decode(std::move(text), std::move(failure)));
    }
    return std::unexpected(RuntimeError::remote_without_body(static_cast<std::uint16_t>(*failure.status)));
  }
  return std::unexpected(RuntimeError::http(std::move(failure)));
}

RuntimeTask<nlohmann::json> runtime_client_send(std::shared_ptr<http::Client> client, RuntimeRequest request,
                                                std::uint16_t expected_status) {
  auto built = runtime_client_request(std::move(request));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto sending = client->send(std::move(*built));
  RuntimeAnswer answer = co_await std::move(sending);
  co_return runtime_client_read(std::move(answer), expected_status);
}

// The whole exchange under a deadline from its start. The HTTP client's
// own limit covers connecting, writing and reading the whole answer, so the
// call is dropped exactly when the deadline passes, and whatever it had got
// by then counts as not there.
RuntimeTask<nlohmann::json> runtime_client_send_within(std::shared_ptr<http::Client> client, RuntimeRequest request,
                                                       std::uint16_t expected_status, std::string phase,
                                                       RuntimeDuration deadline) {
  request.timeout = deadline;
  auto built = runtime_client_request(std::move(request));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto sending = client->send(std::move(*built));
  RuntimeAnswer answer = co_await std::move(sending);
  if (!answer && answer.error().kind == http::ClientError::Kind::timeout) {
    co_return std::unexpected(RuntimeError::timeout(std::move(phase)));
  }
  co_return runtime_client_read(std::move(answer), expected_status);
}

RuntimeTask<nlohmann::json> runtime_client_fail(RuntimeError error) { co_return std::unexpected(std::move(error)); }

bool runtime_client_retryable(const RuntimeError& error) {
  return error.get_if<RuntimeError::Timeout>() != nullptr || error.get_if<RuntimeError::ResponseDecode>() != nullptr ||
         error.get_if<RuntimeError::Http>() != nullptr;
}

using RuntimeAttempt = std::function<RuntimeTask<nlohmann::json>(int attempt)>;

RuntimeTask<nlohmann::json> runtime_client_retry(RuntimeDuration pause, RuntimeAttempt attempt) {
  for (int number = 1;; ++number) {
    auto trying = attempt(number);
    RuntimeResult<nlohmann::json> result = co_await std::move(trying);
    if (result) co_return result;
    if (!runtime_client_retryable(result.error()) || number >= RuntimeClient::retry_attempts) co_return result;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause * number);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }
}

RuntimeResult<HarnessCatalog> runtime_client_read_catalog(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const std::error_code code(errno, std::generic_category());
    return std::unexpected(RuntimeError::io(code, "cannot read " + path + ": " + code.message()));
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    const std::error_code code(errno, std::generic_category());
    return std::unexpected(RuntimeError::io(code, "cannot read " + path + ": " + code.message()));
  }
  return read_harness_catalog(std::move(bytes).str());
}

// On the blocking pool when there is one, so no network thread waits on the
// file.
RuntimeTask<HarnessCatalog> runtime_client_catalog(async::BlockingPool* pool, std::string path) {
  if (pool == nullptr) co_return runtime_client_read_catalog(path);
  auto job = [&path] { return runtime_client_read_catalog(path); };
  co_return co_await async::blocking(*pool, std::move(job));
}

}  // namespace

RuntimeTask<RuntimeClient> RuntimeClient::open(std::string graph_url, std::string harness_url,
                                               std::string graph_control_token, std::string harness_control_token,
                                               std::string catalog_path, RuntimeOpenBounds bounds) {
  // Nothing is read while the tokens could stand in for each other.
  if (graph_control_token == harness_control_token) {
    co_return std::unexpected(RuntimeError::configuration("graph and harness control tokens must be distinct"));
  }
  VOSTREK_CO_TRY(catalog, runtime_client_catalog(bounds.blocking, catalog_path));

  RuntimeClient client;
  client.http_client = std::make_shared<http::Client>();
  client.catalog = std::make_shared<const HarnessCatalog>(std::move(*catalog));
  auto graph = loopback_url(graph_url, "graph");
  if (!graph) co_return std::unexpected(std::move(graph.error()));
  auto harness = loopback_url(harness_url, "harness");
  if (!harness) co_return std::unexpected(std::move(harness.error()));
  client.graph_url = std::move(*graph);
  client.harness_url = std::move(*harness);
  client.graph_control_token = std::move(graph_control_token);
  client.harness_control_token = std::move(harness_control_token);

  // A graph server without the route, or not reachable, has every temporal
  // feature off; any other refusal ends the start.
  auto temporal_read = client.request(
      {.path = "api/control/temporal-features", .deadline = RuntimeDeadline::limit(bounds.feature_timeout)});
  RuntimeResult<nlohmann::json> temporal = co_await std::move(temporal_read);
  if (temporal) {
    auto features = read_answer<graph::TemporalFeatureConfig>(*temporal);
    if (!features) co_return std::unexpected(std::move(features.error()));
    client.temporal_features = *features;
  } else if (temporal.error().get_if<RuntimeError::Http>() == nullptr && temporal.error().remote_status() != 404) {
    co_return std::unexpected(std::move(temporal.error()));
  }

  // Never ends the start: whatever is not a plain true is false.
  auto interaction_read = client.request(
      {.path = "api/control/interaction-features", .deadline = RuntimeDeadline::limit(bounds.feature_timeout)});
  RuntimeResult<nlohmann::json> interaction = co_await std::move(interaction_read);
  if (interaction) {
    const auto flag = interaction->is_object() ? interaction->find("interactionGraph") : interaction->end();
    client.interaction_graph_enabled =
        interaction->is_object() && flag != interaction->end() && flag->is_boolean() && flag->get<bool>();
  } else if (interaction.error().remote_status() == 404) {
    client.interaction_features_missing = true;
  }

  client.request_timeout = std::chrono::seconds(5);
  client.personal_presentation_supported = false;
  co_return client;
}

RuntimeResult<RuntimeUrl> RuntimeClient::graph_endpoint(std::string_view path) const {
  return resolve(graph_url, path);
}

RuntimeResult<RuntimeUrl> RuntimeClient::harness_endpoint(std::string_view path) const {
  return resolve(harness_url, path);
}

std::optional<RuntimeDuration> RuntimeClient::http_limit(const RuntimeDeadline& deadline) const {
  switch (deadline.kind) {
    case RuntimeDeadline::Kind::request:
      return request_timeout;
    case RuntimeDeadline::Kind::limit:
      return deadline.duration;
    case RuntimeDeadline::Kind::none:
    case RuntimeDeadline::Kind::within:
    case RuntimeDeadline::Kind::per_attempt:
      break;
  }
  return std::nullopt;
}

RuntimeTask<nlohmann::json> RuntimeClient::request(RuntimeEndpoint endpoint, RuntimeBody body) const {
  auto url = endpoint.peer == RuntimePeer::graph ? graph_endpoint(endpoint.path) : harness_endpoint(endpoint.path);
  if (!url) return runtime_client_fail(std::move(url.error()));
  url->target += endpoint.suffix;
  url->text += endpoint.suffix;
  std::string token = endpoint.capability                   ? std::move(*endpoint.capability)
                      : endpoint.peer == RuntimePeer::graph ? graph_control_token
                                                            : harness_control_token;
  RuntimeRequest request{std::move(endpoint.method),    std::move(*url),      std::move(token), std::move(body).take(),
                         http_limit(endpoint.deadline), endpoint.answer_limit};
  std::optional<RuntimeDuration> raced;
  if (endpoint.deadline.kind == RuntimeDeadline::Kind::within) raced = endpoint.deadline.duration;
  if (endpoint.deadline.kind == RuntimeDeadline::Kind::per_attempt) raced = attempt_timeout;
  // A request sent once gives its parts to that one attempt; a retried one
  // keeps them for the next.
  if (endpoint.retry == RuntimeRetry::once) {
    if (raced) {
      return runtime_client_send_within(http_client, std::move(request), endpoint.status, std::move(endpoint.phase),
                                        *raced);
    }
    return runtime_client_send(http_client, std::move(request), endpoint.status);
  }
  RuntimeAttempt attempt = [client = http_client, request = std::move(request), status = endpoint.status,
                            phase = std::move(endpoint.phase), raced](int) {
    if (raced) return runtime_client_send_within(client, request, status, phase, *raced);
    return runtime_client_send(client, request, status);
  };
  return runtime_client_retry(retry_pause, std::move(attempt));
}

std::string compact_json(const nlohmann::json& value) { return json::write_value(value); }

RuntimeResult<nlohmann::json> response_json(const http::ClientResponse& response, std::uint16_t expected_status) {
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  const bool expected = expected_status == runtime_any_success ? response.status >= 200 && response.status < 300
                                                               : response.status == expected_status;
  if (expected) {
    if (value.is_discarded()) {
      return std::unexpected(
          RuntimeError::response_decode(response.body.empty() ? "the body is empty" : "the body is not JSON"));
    }
    return value;
  }
  if (value.is_discarded()) value = nullptr;
  return std::unexpected(RuntimeError::remote(static_cast<std::uint16_t>(response.status), value));
}

}  // namespace vostrek::app_server::runtime
