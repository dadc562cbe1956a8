/*
 * Finds icons by text and renders previews of chosen ones, drawing on the local symbol set and the
 * visual-assets service. Both handlers follow one path: check the body, obtain a granted scope,
 * gather the symbol and image parts, then ask for that same scope again before answering. Image
 * work goes through one shared helper that sends an operation under the caller's session. Any
 * failing step ends the request, so partial results are not returned.
 */
#include "graph_server/routes/icons/icons.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/query/candidates.h"
#include "graph/search_index.h"
#include "graph_server/api/auth.h"
#include "graph_server/api/caller.h"
#include "graph_server/routes/icons/icon_records.h"
#include "graph_server/visual_assets/exchange.h"
#include "graph_server/visual_assets/icon_previews.h"
#include "graph_server/visual_assets/image_bytes.h"
#include "graph_server/visual_assets/icon_scope.h"
#include "graph_server/visual_assets/symbol_candidates.h"
#include "support/http/extract.h"
#include "support/json/record.h"

namespace vostrek::graph_server {

namespace {

// Repeats the kinds and both limits by hand; change it together with the constants below and the
// kind test.
constexpr std::string_view discovery_refusal =
    "Icon discovery requires kind symbols/images/both, query at most 512 bytes, and limit 1..48";
constexpr std::size_t max_query_bytes = 512;
constexpr std::uint64_t max_limit = 48;
// The refusal text in the inspection handler spells this number out as well.
constexpr std::size_t max_inspected_icons = 8;
// Base64 bytes of all previews of one inspection.
constexpr std::size_t preview_byte_budget = 7 * 1024 * 1024;

// One image operation of the visual-assets service under the session's
// authority, with the operations route's checks; the service's "result".
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> image_operation(const ServerState& state,
                                                                                const http::Request& request,
                                                                                nlohmann::json operation) {
  // The session is taken from the request on each call, so an inspection of three images does this
  // three times.
  auto authority = caller_session(state, request);
  if (!authority) co_return std::unexpected(std::move(authority.error()));
  co_return co_await visual_assets_operation(state, *authority, std::move(operation));
}

bool known_kind(std::string_view kind) { return kind == "symbols" || kind == "images" || kind == "both"; }

// Free objects come out with their members in name order; the candidates
// are records and keep theirs.
std::string discovery_answer(const std::vector<graph::TextCandidate>& items) {
  return R"({"candidateSource":"catalog-text-v1","items":)" + json::write_text(items) + "}";
}

}  // namespace

boost::asio::awaitable<http::Response> discover_icons(ServerState state, http::Request& request) {
  auto body = http::read_json_body<IconDiscoveryRequest>(request);
  if (!body) co_return body.error().response();
  // The limit is inclusive at both ends: 1 and 48 pass, 0 and 49 are refused. An empty query
  // passes this test.
  if (body->query.size() > max_query_bytes || body->limit < 1 || body->limit > max_limit || !known_kind(body->kind)) {
    co_return ApiError::invalid(discovery_refusal).response();
  }
  auto granted = co_await icon_scope(state, request, body->scope);
  if (!granted) co_return granted.error().response();

  // The symbols are the index's resident candidates: it ranks them as if
  // they led the list, without receiving them with every call.
  graph::ResidentCandidates symbols;
  // The two tests overlap on purpose: "both" enters both branches, "symbols" leaves the image list
  // empty and skips the candidate request, and "images" leaves the resident symbols empty.
  if (body->kind != "images") symbols = symbol_candidates();
  std::vector<graph::TextCandidate> candidates;
  if (body->kind != "symbols") {
    const auto operation = nlohmann::json::object({{"kind", "icon-candidates"}, {"scope", *granted}});
    auto result = co_await image_operation(state, request, operation);
    if (!result) co_return result.error().response();
    // A result that is no object yields the end iterator, so the one test below covers both a
    // wrong type and a missing member.
    const auto listed = result->is_object() ? result->find("candidates") : result->end();
    if (listed == result->end()) co_return ApiError::visual_assets_unavailable().response();
    auto images = json::read_value<std::vector<graph::TextCandidate>>(*listed);
    if (!images) co_return ApiError::visual_assets_unavailable().response();
    candidates = std::move(*images);
  }

  if (!state.search.index) co_return ApiError::invalid("Icon discovery search engine unavailable").response();
  // The symbols, candidates and query are moved away here and must not be read afterwards.
  auto ranked = co_await state.search.index->discover_candidates(std::move(symbols), std::move(candidates),
                                                                 std::move(body->query), body->limit);
  if (!ranked) co_return ApiError::from(ranked.error()).response();

  // The calls above may suspend for a while, so the scope granted at the start is requested again;
  // if it is now refused, the ranked items are dropped.
  const std::optional<nlohmann::json> kept = *granted;
  auto still = co_await icon_scope(state, request, kept);
  if (!still) co_return still.error().response();
  co_return http::Response::json_text(200, discovery_answer(*ranked));
}

boost::asio::awaitable<http::Response> inspect_icons(ServerState state, http::Request& request) {
  auto body = http::read_json_body<IconInspectionRequest>(request);
  if (!body) co_return body.error().response();
  if (body->icons.empty() || body->icons.size() > max_inspected_icons) {
    co_return ApiError::invalid("Icon inspection accepts 1..8 icons").response();
  }
  auto granted = co_await icon_scope(state, request, body->scope);
  if (!granted) co_return granted.error().response();

  std::vector<nlohmann::json> previews;
  std::size_t preview_bytes = 0;
  // Icons are handled one after another, so the previews keep the request's order, and one bad
  // entry refuses the whole inspection.
  for (const auto& icon : body->icons) {
    nlohmann::json preview;
    // The type is tested first because a symbol name is a plain text with no members to search.
    const auto asset = icon.is_object() ? icon.find("assetId") : icon.end();
    const auto kind = icon.is_object() ? icon.find("kind") : icon.end();
    if (icon.is_string()) {
      auto symbol = symbol_preview(icon.get_ref<const std::string&>());
      if (!symbol) co_return symbol.error().response();
      preview = std::move(*symbol);
    } else if (asset != icon.end() && asset->is_string() && kind != icon.end() && *kind == "image") {
      const auto operation =
          nlohmann::json::object({{"kind", "inspect-icon"}, {"assetId", *asset}, {"scope", *granted}});
      auto result = co_await image_operation(state, request, operation);
      if (!result) co_return result.error().response();
      const auto given = result->is_object() ? result->find("preview") : result->end();
      // A missing preview becomes null instead of being skipped, so the entry at each position
      // still belongs to the icon at that position.
      preview = given == result->end() ? nlohmann::json(nullptr) : *given;
    } else {
      co_return ApiError::invalid("Inspection requires symbol strings or image asset references").response();
    }
    // Counts base64 characters, not decoded bytes: the budget of 7,340,032 characters holds about
    // 5,505,024 bytes of image. A preview without text content adds nothing.
    const auto content = preview.is_object() ? preview.find("contentBase64") : preview.end();
    if (content != preview.end() && content->is_string())
      preview_bytes += content->get_ref<const std::string&>().size();
    // Tested after each icon, so going over the budget stops the loop before further images are
    // requested; a total exactly at the budget passes.
    if (preview_bytes > preview_byte_budget) {
      co_return ApiError::invalid("Icon inspection exceeds preview byte budget; inspect fewer icons").response();
    }
    previews.push_back(std::move(preview));
  }

  // Stays null unless a sheet was asked for, and the answer carries the member either way.
  nlohmann::json sheet = nullptr;
  if (body->contact_sheet) {
    // Must run before the answer is put together, since the previews are moved into it.
    auto built = contact_sheet(previews);
    if (!built) co_return built.error().response();
    sheet = std::move(*built);
  }

  // Same second request as in discovery: previews built under a scope that is no longer granted
  // are not sent.
  const std::optional<nlohmann::json> kept = *granted;
  auto still = co_await icon_scope(state, request, kept);
  if (!still) co_return still.error().response();
  const auto answer = nlohmann::json::object({{"previews", std::move(previews)}, {"contactSheet", std::move(sheet)}});
  co_return with_image_headers(http::Response::json_text(200, answer.dump()), carries_svg(answer));
}

}  // namespace vostrek::graph_server
