#include "graph_server/routes/visual_assets/visual_assets.h"

#include <charconv>
#include <mutex>
#include <utility>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/routes/visual_assets/visual_assets_records.h"
#include "graph_server/visual_assets/exchange.h"
#include "graph_server/visual_assets/handoff.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/text/web_url.h"

namespace vostrek::graph_server {

namespace {

// The token the graph server sends must not be guessable.
constexpr std::size_t shortest_bridge_token = 32;

bool is_special_scheme(std::string_view scheme) {
  for (const auto special : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme.size() == std::string_view(special).size()) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = scheme[i] >= 'A' && scheme[i] <= 'Z' ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
        same = same && c == special[i];
      }
      if (same) return true;
    }
  }
  return false;
}

// A port the URL standard can hold: empty, or digits up to 65535.
bool port_in_range(std::string_view port) {
  std::size_t start = 0;
  while (start < port.size() && port[start] == '0') ++start;
  const auto digits = port.substr(start);
  if (digits.size() > 5) return false;
  unsigned value = 0;
  if (digits.empty()) return true;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size() && value <= 65535;
}

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: {
      // The URL standard reads "127.1" or "0x7f.0.0.1" as IPv4 too.
      const auto host = text::parse_web_host(url.host());
      return host && host->kind == text::WebHostKind::ipv4 && host->ipv4 == 0x7F000001u;
    }
    default:
      return false;
  }
}

ApiError bridge_url_invalid() { return ApiError::invalid("visual-assets bridge URL is invalid"); }
ApiError registration_invalid() { return ApiError::invalid("visual-assets bridge registration is invalid"); }
ApiError generation_stale() {
  return ApiError::conflict("visual_assets_bridge_generation_stale", "Visual-assets bridge generation must advance.");
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The registration's answer or its error; the caller holds the hand-off
// lock.
boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> register_bridge(
    const ServerState& state, VisualAssetsHandoffPhase& phase, VisualAssetsBridgeRegistration registration) {
  switch (check_bridge_url(registration.url)) {
    case BridgeUrlCheck::not_a_url:
      co_return std::unexpected(bridge_url_invalid());
    case BridgeUrlCheck::not_acceptable:
      co_return std::unexpected(registration_invalid());
    case BridgeUrlCheck::accepted:
      break;
  }
  if (registration.generation == 0 || registration.token.size() < shortest_bridge_token) {
    co_return std::unexpected(registration_invalid());
  }

  const auto registered = registered_visual_assets_bridge(state);
  if (registered && registered->generation >= registration.generation) co_return std::unexpected(generation_stale());
  // The first registration has nobody to hand off from.
  if (registered) {
    auto handed = co_await hand_off_visual_assets(state, phase, registration.generation);
    if (!handed) co_return std::unexpected(std::move(handed.error()));
  }

  {
    auto& slot = *state.visual_assets.bridge_slot;
    std::lock_guard lock(slot.mutex);
    if (slot.bridge && slot.bridge->generation >= registration.generation) {
      co_return std::unexpected(generation_stale());
    }
    slot.bridge = VisualAssetsBridge{.url = without_trailing_slashes(std::move(registration.url)),
                                     .token = std::move(registration.token),
                                     .generation = registration.generation};
  }
  phase.recovery_required = false;
  co_return registration.generation;
}

ApiError import_bridge_restarted() {
  return ApiError::conflict("visual_assets_bridge_restarted",
                            "Visual-assets authority changed while validating imported content.");
}

nlohmann::json import_scope(const ValidateVisualAssetImportRequest& request) {
  if (request.project_id) {
    return {{"kind", "project"}, {"projectId", request.project_id->value()}, {"threadId", request.thread_id.value()}};
  }
  return {{"kind", "thread"}, {"threadId", request.thread_id.value()}};
}

}  // namespace

BridgeUrlCheck check_bridge_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return BridgeUrlCheck::not_a_url;
  const auto& view = *parsed;
  if (is_special_scheme(view.scheme())) {
    // The URL standard demands a host and a port it can hold for these.
    if (view.has_authority() && view.encoded_host().empty()) return BridgeUrlCheck::not_a_url;
    if (view.has_port() && !port_in_range(view.port())) return BridgeUrlCheck::not_a_url;
  }
  if (view.scheme_id() != boost::urls::scheme::http) return BridgeUrlCheck::not_acceptable;
  if (!view.has_authority() || !loopback_host(view)) return BridgeUrlCheck::not_acceptable;
  return BridgeUrlCheck::accepted;
}

boost::asio::awaitable<http::Response> register_visual_assets_bridge(ServerState state, http::Request& request) {
  auto body = http::read_json_body<VisualAssetsBridgeRegistration>(request);
  if (!body) co_return body.error().response();
  if (auto checked = authorize(state, request); !checked) co_return checked.error().response();

  // Held until the answer is built: registrations run one at a time, and
  // never beside a capability mint.
  auto handoff = state.visual_assets.handoff;
  auto held = co_await handoff->mutex.lock();
  auto registered = co_await register_bridge(state, handoff->phase, std::move(*body));
  if (!registered) co_return registered.error().response();
  co_return http::Response::json_text(200, json::write_text(VisualAssetsBridgeAnswer{.generation = *registered}));
}

boost::asio::awaitable<http::Response> visual_assets_operation(ServerState state, http::Request& request) {
  auto body = http::read_json_body<VisualAssetsOperationRequest>(request);
  if (!body) co_return body.error().response();
  auto authorized = authorize(state, request);
  if (!authorized) co_return authorized.error().response();
  const RuntimeAuthority session = authorized->value();

  auto result = co_await visual_assets_operation(state, session, std::move(body->operation));
  if (!result) co_return result.error().response();
  co_return http::Response::json(200, *result);
}

boost::asio::awaitable<http::Response> validate_visual_asset_import(ServerState state, http::Request& request) {
  auto body = http::read_json_body<ValidateVisualAssetImportRequest>(request);
  if (!body) co_return body.error().response();
  if (auto checked = authorize(state, request); !checked) co_return checked.error().response();

  const auto bridge = registered_visual_assets_bridge(state);
  if (!bridge) co_return ApiError::visual_assets_unavailable().response();
  const nlohmann::json envelope{
      {"authority", {{"kind", "control"}, {"scope", import_scope(*body)}}},
      {"generation", bridge->generation},
      {"operation", {{"content", std::move(body->content)}, {"kind", "validate-import-content"}}},
      {"version", 1},
  };
  auto reply = co_await exchange_visual_assets(state, *bridge, envelope);
  if (!reply) co_return ApiError::visual_assets_unavailable().response();

  // Taken only now, so the call itself never holds up a replacement; but
  // the final check cannot slip between a replacement's steps.
  auto handoff = state.visual_assets.handoff;
  auto held = co_await handoff->mutex.lock();
  const auto now = registered_visual_assets_bridge(state);
  if (!now || now->generation != bridge->generation) co_return import_bridge_restarted().response();

  if (!reply->success()) {
    co_return ApiError::relayed(static_cast<std::uint16_t>(reply->status), std::move(reply->text)).response();
  }
  const auto& answer = *reply->body;
  const auto result = answer.find("result");
  if (result == answer.end()) co_return ApiError::visual_assets_unavailable().response();
  co_return http::Response::json(200, *result);
}

}  // namespace vostrek::graph_server
